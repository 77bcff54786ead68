#!/usr/bin/env bash
# Checks that `pip install .` builds and installs an importable module (inside the build root).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -z "${TARVO_IN_ROOT:-}" ]]; then
    exec env/root.sh run bash scripts/install_check.sh "$@"
fi
target="$(mktemp -d)"
trap 'rm -rf "$target"' EXIT
# The build backend comes from the root's own packages, so no download is needed.
pip install --quiet --no-build-isolation --target "$target" .
# The type stubs come along: beside the extension, and as the stub-only package.
for stub in _tarvo_engine.pyi _tarvo_engine-stubs/__init__.pyi; do
    [[ -f "$target/$stub" ]] || { echo "scripts/install_check.sh: $stub was not installed" >&2; exit 1; }
done
cd "$target"
PYTHONPATH="$target" python3 -c '
import _tarvo_engine, pyarrow as pa
weighted, result = _tarvo_engine.rim_rake(pa.table({"a": ["x", "y", "y"]}), ["a"], {"a": {"x": 0.5, "y": 0.5}})
assert pa.table(weighted)["weight"].to_pylist() == [1.5, 0.75, 0.75], result
print("pip install . gives a working module:", _tarvo_engine.__file__)
'
