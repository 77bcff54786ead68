#!/usr/bin/env bash
# The main job: builds the module inside the build root and rakes the demonstration survey.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -z "${TARVO_IN_ROOT:-}" ]]; then
    exec env/root.sh run bash scripts/demo.sh "$@"
fi
build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_TESTS=ON >/dev/null
cmake --build "$build" --target _tarvo_engine >/dev/null
PYTHONPATH="$PWD/$build" exec python3 examples/demo.py "$@"
