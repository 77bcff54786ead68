#!/usr/bin/env bash
# Benchmarks the module against numpy, pandas, polars, R's survey package, weightipy, svy, balance,
# ipfn, leafblower and samplics on the same data and writes docs/benchmarks.md, docs/benchmarks.png
# and the README's speed section from that run's figures. Installs the benchmark-only packages when
# missing: env/packages-bench.txt into the build root, weightipy (pinned in
# env/requirements-bench.txt) into the root's virtual environment; the other peers' pinned
# packages go into folders of their own under build/bench-peers (bench/compare/peer_folders.py).
#   scripts/compare.sh [--ten-million] [--sizes N,N,...] [--no-r] [--no-weightipy] [--no-peers]
#                      [--scaling-sizes N,N,...] [--no-scaling] [--only-peers]
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
if [[ -z "${TARVO_IN_ROOT:-}" ]]; then
    mapfile -t packages < <(grep -v '^\s*#' env/packages-bench.txt | grep -v '^\s*$')
    if ! env/root.sh run dpkg-query -W "${packages[@]}" >/dev/null 2>&1; then
        echo "scripts/compare.sh: installing ${packages[*]} into the build root" >&2
        env/root.sh run apt-get install -y -qq "${packages[@]}" >/dev/null \
            || { env/root.sh run apt-get update -qq && env/root.sh run apt-get install -y -qq "${packages[@]}" >/dev/null; }
    fi
    # The root has no git: the commit measured is read here.
    source=""
    if commit="$(git rev-parse --short HEAD 2>/dev/null)"; then
        source="commit $commit"
        [[ -z "$(git status --porcelain --untracked-files=no)" ]] || source+=" with uncommitted changes"
    fi
    # The root does not show /sys: the huge-page setting is read here for the page-fault figures.
    hugepages="$(cat /sys/kernel/mm/transparent_hugepage/enabled 2>/dev/null || true)"
    exec env/root.sh run env TARVO_HUGEPAGES="$hugepages" bash scripts/compare.sh --source "$source" "$@"
fi

# weightipy is pure Python; it goes into the venv here only, never into the test requirements.
weightipy="$(grep -o '^weightipy==[^ ]*' env/requirements-bench.txt)"
if [[ "$(python3 -c 'import importlib.metadata as m; print("weightipy==" + m.version("weightipy"))' 2>/dev/null)" \
      != "$weightipy" ]]; then
    echo "scripts/compare.sh: installing $weightipy into the virtual environment" >&2
    PIP_CERT=/etc/ssl/certs/ca-certificates.crt pip install -q --disable-pip-version-check "$weightipy" \
        || echo "scripts/compare.sh: $weightipy did not install; it is left out" >&2
fi

build=build/bench
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTARVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --parallel 2 --target table_bench _tarvo_engine >/dev/null
PYTHONPATH="$PWD/$build" python3 bench/compare/run.py --table-bench "$build/table_bench" "$@"
