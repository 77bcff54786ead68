#!/usr/bin/env bash
# Checks that the C++ sources keep the house layout (.clang-format), with the build root's
# clang-format:
#   scripts/check_format.sh         shows what clang-format would change, and fails if anything
#   scripts/check_format.sh --fix   rewrites the files in place instead
# The files are the tracked *.h and *.cpp under src/, tests/ and bench/. git lists them before
# the script enters the root: the root holds no git, and a worktree's repository lies outside
# the checkout that the root sees. Inside the root, name the files after "--".
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

fix=()
if [[ ${1:-} == --fix ]]; then fix=(--fix); shift; fi

if [[ -z "${TARVO_IN_ROOT:-}" ]]; then
    [[ $# -eq 0 ]] || { echo "scripts/check_format.sh: unknown option $1" >&2; exit 2; }
    listed="$(git ls-files -- 'src/*.h' 'src/*.cpp' 'tests/*.h' 'tests/*.cpp' 'bench/*.h' 'bench/*.cpp')"
    mapfile -t files <<<"$listed"
    exec env/root.sh run bash scripts/check_format.sh "${fix[@]}" -- "${files[@]}"
fi

[[ ${1:-} == -- ]] || { echo "scripts/check_format.sh: inside the build root, name the files after --" >&2; exit 2; }
shift
files=()
for file in "$@"; do [[ -n $file ]] && files+=("$file"); done
[[ ${#files[@]} -gt 0 ]] || exit 0

if [[ ${#fix[@]} -gt 0 ]]; then
    clang-format -i "${files[@]}"
    exit 0
fi
if ! report="$(clang-format --dry-run --Werror "${files[@]}" 2>&1)"; then
    printf '%s\n' "$report" >&2
    # clang-format names each place "file:line:column: error: ..."; the files, once each.
    mapfile -t off < <(sed -n 's/^\([^: ]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$report" | sort -u)
    [[ ${#off[@]} -gt 0 ]] || { echo "scripts/check_format.sh: clang-format failed" >&2; exit 1; }
    echo "scripts/check_format.sh: ${#off[@]} of ${#files[@]} files differ from .clang-format's layout" \
        "($(clang-format --version)):" >&2
    printf '  %s\n' "${off[@]}" >&2
    echo "scripts/check_format.sh --fix rewrites them." >&2
    exit 1
fi
