"""Runs the module and the tools users would pick instead on the same survey data, to the same
stopping rule, checks that their weights agree with ours, and writes docs/benchmarks.md and
docs/benchmarks.png.

    PYTHONPATH=<build dir> python3 bench/compare/run.py [--ten-million] [--sizes 10000,100000]
        [--table-bench PATH] [--docs DIR]

The stopping rule is the module's: unit starting weights, stop after the first iteration whose
largest gap |s - t| / (t + 1), taken before each category is scaled, is below 0.01. The numpy
and pandas peers implement it exactly. survey::rake and weightipy have rules of their own, so
they run twice: once for exactly as many rounds as we iterate (the timed row, whose weights
must agree with ours) and once by their own rule set as close to ours as it goes.
"""

import argparse
import contextlib
import io
import json
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

import _tarvo_engine as te

import data
import peers

HERE = pathlib.Path(__file__).resolve().parent
THRESHOLD = 0.01
DEFAULT_SIZES = [10_000, 100_000, 1_000_000]
TEN_MILLION = 10_000_000


def timed_runs(call, slow: bool = False) -> tuple:
    """(median seconds, last value): a warm-up, then as many runs as fit a small time budget."""
    start = time.perf_counter()
    value = call()
    first = time.perf_counter() - start
    budget = 4.0 if slow else 2.0
    runs = int(min(15, max(3 if first < 5 else 1, budget / max(first, 1e-9))))
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        value = call()
        times.append(time.perf_counter() - start)
    return statistics.median(times), value


def r_runs(rows: int) -> int:
    return 5 if rows <= 100_000 else 3 if rows <= 1_000_000 else 1


def run_r(folder, task, runs, maxit, epsilon, out) -> dict:
    proc = subprocess.run(
        ["Rscript", str(HERE / "survey.R"), str(folder), task, str(runs), str(maxit), repr(epsilon), out],
        capture_output=True, text=True,
    )
    if proc.returncode != 0:
        raise RuntimeError(f"survey.R {task} failed:\n{proc.stderr}")
    fields = {line.split()[0]: line.split()[1:] for line in proc.stdout.splitlines() if line.strip()}
    return {
        "seconds": statistics.median(float(s) for s in fields["seconds"]),
        "iterations": fields["iterations"][0],
        "weights": np.fromfile(folder / out, dtype="<f8"),
    }


def largest_relative_difference(weights, ours) -> float:
    return float(np.max(np.abs(weights - ours) / np.abs(ours)))


def weight_column(out) -> np.ndarray:
    return pa.table(out).column("weight").to_numpy()


def weightipy_rake(df, max_iterations: int) -> tuple:
    import weightipy as wp  # installed by the comparison command only

    percent = {c: {k: 100.0 * v for k, v in d.items()} for c, d in data.targets().items()}
    scheme = wp.Rim("survey", max_iterations=max_iterations, convcrit=THRESHOLD)
    scheme.set_targets(targets=[{c: percent[c]} for c in data.COLUMNS])
    with contextlib.redirect_stdout(io.StringIO()):  # it prints when it stops at its limit
        out = wp.weight_dataframe(df, scheme, weight_column="w")
    return out["w"].to_numpy(), scheme.groups["_default_name_"]["iterations"]


class Results:
    def __init__(self):
        self.rows = []  # dicts: tool, kind (plain or grouped), rows, seconds, iterations, agreement, note
        self.notes = []

    def add(self, tool, kind, rows, seconds, iterations, agreement=None, note=""):
        entry = dict(tool=tool, kind=kind, rows=rows, seconds=seconds, iterations=str(iterations),
                     agreement=agreement, note=note)
        self.rows.append(entry)
        shown = "" if agreement is None else f"  agreement {agreement:.2e}"
        print(f"  {tool:<44} {seconds * 1e3:>11.1f} ms  iterations {iterations!s:<7}{shown}  {note}", flush=True)

    def seconds(self, tool, rows):
        for r in self.rows:
            if r["tool"] == tool and r["rows"] == rows:
                return r["seconds"]
        return None


OURS = "rim_rake"
OURS_GROUPED = "rim_rake_grouped"
NUMPY_WHOLE = "numpy: coding + raking"
NUMPY_GROUPS = "numpy per-group loop: coding + raking"
R_RAKE = "survey::rake, our rounds"
R_GROUPS = "survey::rake per-group loop, our rounds"


def run_plain(rows, p, results, workdir, with_r, with_weightipy):
    table = data.table(p)
    df = table.to_pandas()
    shares = data.targets()
    seconds, (out, result) = timed_runs(lambda: te.rim_rake(table, data.COLUMNS, shares))
    ours = weight_column(out)
    k = result.iterations
    results.add(OURS, "plain", rows, seconds, k, note="(pyarrow Table)")

    seconds, (w, kn) = timed_runs(lambda: peers.numpy_rake(df, data.COLUMNS, shares))
    results.add(NUMPY_WHOLE, "plain", rows, seconds, kn, largest_relative_difference(w, ours))
    seconds, coded = timed_runs(lambda: peers.code_columns(df, data.COLUMNS, shares))
    results.add("numpy: coding (pd.factorize)", "plain", rows, seconds, "-")
    seconds, (w, kn) = timed_runs(lambda: peers.rake_coded(coded, THRESHOLD))
    results.add("numpy: raking (np.bincount)", "plain", rows, seconds, kn, largest_relative_difference(w, ours))

    seconds, (w, kp) = timed_runs(lambda: peers.pandas_rake(df, data.COLUMNS, shares, THRESHOLD), slow=True)
    results.add("pandas groupby", "plain", rows, seconds, kp, largest_relative_difference(w, ours))

    if with_weightipy:
        seconds, (w, kw) = timed_runs(lambda: weightipy_rake(df, k), slow=True)
        results.add("weightipy, our rounds", "plain", rows, seconds, kw, largest_relative_difference(w, ours))
        seconds, (w, kw) = timed_runs(lambda: weightipy_rake(df, 1000), slow=True)
        results.add("weightipy, own rule (convcrit 0.01)", "plain", rows, seconds, kw,
                    largest_relative_difference(w, ours))

    if with_r:
        folder = workdir / f"plain-{rows}"
        folder.mkdir()
        data.export_for_r(p, folder, grouped=False)
        runs = r_runs(rows)
        # epsilon < 1 is a share of the total weight: 0 never stops, so rake runs exactly k rounds.
        r = run_r(folder, "rake", runs, k, 0.0, "rake.f64")
        results.add(R_RAKE, "plain", rows, r["seconds"], r["iterations"], largest_relative_difference(r["weights"], ours))
        # Its own rule: the largest change of a margin cell between rounds below epsilon
        # (in weighted counts); 1% of the smallest target count + 1 is closest to our gap.
        smallest = min(min(v.values()) for v in shares.values()) * rows
        epsilon = max(1.0, THRESHOLD * (smallest + 1.0))
        r = run_r(folder, "rake", runs, 1000, epsilon, "rake-own.f64")
        results.add("survey::rake, own rule", "plain", rows, r["seconds"], r["iterations"],
                    largest_relative_difference(r["weights"], ours), note=f"(epsilon {epsilon:.3g})")
        if rows <= TEN_MILLION // 10:
            # calibrate's rule is ours in form (|misfit| / (1 + |total|) < epsilon) but it
            # takes Newton steps, so it stops at different weights after fewer iterations.
            r = run_r(folder, "calibrate", runs, 50, THRESHOLD, "calibrate.f64")
            results.add("survey::calibrate raking, epsilon 0.01", "plain", rows, r["seconds"], r["iterations"],
                        largest_relative_difference(r["weights"], ours))
        if rows <= 100_000:
            # Both run to the end agree: the same solution, reached by different roads.
            r = run_r(folder, "calibrate", 1, 50, 1e-12, "calibrate-full.f64")
            full, _ = te.rim_rake(table, data.COLUMNS, shares, convergence_threshold=1e-13)
            results.notes.append(
                f"{rows:,} rows: survey::calibrate at epsilon 1e-12 ({r['iterations']} iterations) against our "
                f"rim_rake at threshold 1e-13: largest relative difference "
                f"{largest_relative_difference(r['weights'], weight_column(full)):.2e}.")
    return ours


def run_grouped(rows, p, results, workdir, with_r, plain_weights):
    table = data.table(p, grouped=True)
    df = table.to_pandas()
    shares = data.targets()
    seconds, (out, by_group) = timed_runs(lambda: te.rim_rake_grouped(table, data.COLUMNS, shares, ["panel"]))
    ours = weight_column(out)
    iterations = [r.iterations for r in by_group.values()]
    span = f"{min(iterations)}-{max(iterations)}"
    results.add(OURS_GROUPED, "grouped", rows, seconds, span, note=f"({len(by_group)} groups)")

    # The grouped road with every row in one group: what grouping costs beyond rim_rake's road.
    one = table.set_column(table.schema.get_field_index("panel"), "panel", pa.array(np.zeros(rows, np.int32)))
    seconds, (out, by_group) = timed_runs(lambda: te.rim_rake_grouped(one, data.COLUMNS, shares, ["panel"]))
    results.add("rim_rake_grouped, all rows in one group", "grouped", rows, seconds,
                next(iter(by_group.values())).iterations, largest_relative_difference(weight_column(out), plain_weights),
                note="(agreement against rim_rake)")
    del one

    # Every group has the same targets: half of them by scheme, the rest by the default.
    schemes = {g: shares for g in range(0, data.GROUPS, 2)}
    seconds, (out, _) = timed_runs(
        lambda: te.rim_rake_by_scheme(table, "panel", schemes, default_scheme=shares))
    results.add("rim_rake_by_scheme", "grouped", rows, seconds, span,
                largest_relative_difference(weight_column(out), ours))

    seconds, (w, kg) = timed_runs(lambda: peers.numpy_rake_groups(df, data.COLUMNS, shares, "panel"), slow=True)
    results.add(NUMPY_GROUPS, "grouped", rows, seconds, f"{min(kg)}-{max(kg)}", largest_relative_difference(w, ours))

    if with_r:
        folder = workdir / f"grouped-{rows}"
        folder.mkdir()
        data.export_for_r(p, folder, grouped=True)
        # Our iterations per group, in order of first occurrence, which is the dict's order.
        (folder / "maxit.txt").write_text("\n".join(str(k) for k in iterations) + "\n")
        # One run: a group that never converges makes R rake it for the full 1000 rounds, as we do.
        r = run_r(folder, "rake_groups", 1, folder / "maxit.txt", 0.0, "groups.f64")
        results.add(R_GROUPS, "grouped", rows, r["seconds"], r["iterations"],
                    largest_relative_difference(r["weights"], ours))


def machine() -> str:
    model = "unknown"
    for line in pathlib.Path("/proc/cpuinfo").read_text().splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    memory = 0
    for line in pathlib.Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal"):
            memory = int(line.split()[1]) / (1 << 20)
    return (f"{os.cpu_count()} cores (nproc {len(os.sched_getaffinity(0))}), {model}, {memory:.1f} GiB memory; "
            f"Python {platform.python_version()}, numpy {np.__version__}, pandas {__import__('pandas').__version__}, "
            f"pyarrow {pa.__version__}")


def stage_breakdown(table_bench, rows) -> str:
    if not table_bench or not pathlib.Path(table_bench).exists():
        return "(table_bench not built)"
    proc = subprocess.run([table_bench, str(rows), "5" if rows <= 1_000_000 else "3"], capture_output=True, text=True)
    return proc.stdout.strip() or proc.stderr.strip()


def memory_report(rows) -> dict:
    proc = subprocess.run([sys.executable, str(HERE / "memory.py"), str(rows)], capture_output=True, text=True,
                          env=os.environ)
    if proc.returncode != 0:
        raise RuntimeError(f"memory.py failed:\n{proc.stderr}")
    return json.loads(proc.stdout)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--ten-million", action="store_true", help="add a 10,000,000-row size")
    parser.add_argument("--sizes", help="comma-separated row counts instead of the default sizes")
    parser.add_argument("--no-r", action="store_true")
    parser.add_argument("--no-weightipy", action="store_true")
    parser.add_argument("--table-bench", help="path of the built table_bench, for the stage breakdown")
    parser.add_argument("--docs", default=str(HERE.parent.parent / "docs"))
    args = parser.parse_args()
    sizes = [int(s) for s in args.sizes.split(",")] if args.sizes else list(DEFAULT_SIZES)
    if args.ten_million:
        sizes.append(TEN_MILLION)
    with_weightipy = not args.no_weightipy
    if with_weightipy:
        try:
            import weightipy  # noqa: F401
        except ImportError:
            with_weightipy = False
            print("weightipy is not installed: left out")

    results = Results()
    started = time.perf_counter()
    with tempfile.TemporaryDirectory(prefix="tarvo-compare-") as tmp:
        workdir = pathlib.Path(tmp)
        for rows in sizes:
            p = data.picks(rows)
            # The slowest peers are left out at ten million rows; numpy and pandas stay.
            big = rows >= TEN_MILLION
            if big:
                results.notes.append(f"{rows:,} rows: weightipy, survey::calibrate and the R group loop are left "
                                     f"out (minutes per call); survey::rake runs once.")
            print(f"== {rows:,} rows", flush=True)
            plain_weights = run_plain(rows, p, results, workdir, with_r=not args.no_r,
                                      with_weightipy=with_weightipy and not big)
            print(f"== {rows:,} rows, {data.GROUPS} groups", flush=True)
            run_grouped(rows, p, results, workdir, with_r=not args.no_r and not big, plain_weights=plain_weights)
            del p, plain_weights
    stages = {}
    for rows in [1_000_000] + [r for r in sizes if r > 1_000_000]:
        print(f"== stage breakdown, {rows:,} rows (table_bench)", flush=True)
        stages[rows] = stage_breakdown(args.table_bench, rows)
        print(stages[rows])
    print("== peak memory", flush=True)
    memory = [memory_report(rows) for rows in sizes if rows >= 1_000_000]
    for m in memory:
        print(f"  {m['rows']:,} rows: {json.dumps(m)}")
    elapsed = time.perf_counter() - started

    import report

    report.write(pathlib.Path(args.docs), results, machine(), stages, memory, sizes, elapsed)
    print(f"wrote {args.docs}/benchmarks.md and benchmarks.png in {elapsed:.0f} s")


if __name__ == "__main__":
    main()
