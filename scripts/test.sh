#!/usr/bin/env bash
# Builds the module and the C++ tests inside the build root, then runs every test.
#   scripts/test.sh              optimised build
#   scripts/test.sh --sanitize   AddressSanitizer + UndefinedBehaviorSanitizer build
# Both builds treat compiler warnings as errors (TARVO_WERROR; a plain `pip install .` only warns).
# Extra arguments after "--" go to pytest.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -z "${TARVO_IN_ROOT:-}" ]]; then
    exec env/root.sh run bash scripts/test.sh "$@"
fi

kind=release
cmake_args=(-DCMAKE_BUILD_TYPE=Release)
pytest_args=()
while [[ $# -gt 0 ]]; do
    case "$1" in
        --sanitize) kind=sanitize; cmake_args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DTARVO_SANITIZE=ON) ;;
        --) shift; pytest_args=("$@"); break ;;
        *) echo "scripts/test.sh: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done

build="build/$kind"
cmake -S . -B "$build" -G Ninja -DTARVO_BUILD_TESTS=ON -DTARVO_WERROR=ON "${cmake_args[@]}" >/dev/null
cmake --build "$build"
ctest --test-dir "$build" --output-on-failure -j2

export PYTHONPATH="$PWD/$build"
if [[ $kind == sanitize ]]; then
    # The interpreter is not instrumented: load the sanitizer runtime first, and leave
    # leak checking to the leak tests (the interpreter keeps its objects at exit).
    export LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libubsan.so)"
    export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1
    export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    export TARVO_SANITIZE=1
fi
# Paths among the pytest arguments narrow the run; without any, every Python test runs.
paths=(tests/python)
for arg in "${pytest_args[@]}"; do [[ $arg == tests/* ]] && paths=(); done
python3 -m pytest "${paths[@]}" -q "${pytest_args[@]}"
