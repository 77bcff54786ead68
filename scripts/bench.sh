#!/usr/bin/env bash
# Builds the benchmarks and the module inside the build root (optimised), then runs them all:
# the engine alone, the whole-table road stage by stage, grouped raking, and rim_rake from Python.
#   scripts/bench.sh
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -z "${TARVO_IN_ROOT:-}" ]]; then
    exec env/root.sh run bash scripts/bench.sh "$@"
fi
[[ $# -eq 0 ]] || { echo "scripts/bench.sh: takes no arguments" >&2; exit 2; }

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel 2 --target engine_bench table_bench grouped_bench _tarvo_engine >/dev/null

for bench in engine_bench table_bench grouped_bench; do
    echo "== $bench"
    "$build/$bench"
done
echo "== rim_rake_bench.py"
PYTHONPATH="$PWD/$build" python3 bench/rim_rake_bench.py
