"""Runs the module and the tools users would pick instead on the same survey data, to the same
stopping rule, checks that their weights agree with ours, and writes docs/benchmarks.md,
docs/benchmarks.png and the README's speed section from this run's figures alone.

    PYTHONPATH=<build dir> python3 bench/compare/run.py [--ten-million] [--sizes 10000,100000]
        [--no-r] [--no-weightipy] [--no-svy] [--no-replicates] [--no-peers] [--only-peers]
        [--scaling-sizes 1000000,10000000] [--no-scaling] [--table-bench PATH] [--docs DIR] [--readme PATH]

The stopping rule is the module's: unit starting weights, stop after the first iteration whose
largest gap |s - t| / (t + 1), taken before each category is scaled, is below 0.01. The numpy
and pandas peers implement it exactly. survey::rake and weightipy have rules of their own, so
they run twice: once for exactly as many rounds as we iterate (the timed row, whose weights
must agree with ours) and once by their own rule set as close to ours as it goes.

The replicate section (replicate_rows.py) and the peers' section (peer_rows.py: the polars cells
script, svy, balance, ipfn, leafblower, and samplics at 100,000 rows) run once, at 1,000,000 rows
or the run's largest size below it; --only-peers runs that section and the keyword rows alone
and writes no page. The scaling table (scaling.py) times rim_rake and rim_rake_grouped at
--scaling-sizes rows on 1, 2, 4 and 8 cores and all of them, each in a process confined to its
cores; a warm call's page faults are counted in processes of their own, with and without
transparent huge pages.

Every call is timed the same way: one run not counted, then the median of the counted runs
(R's calls are timed inside R, with printing off; their rounds are counted in another run);
where a goal judges a ratio closely, the two calls run in turn, timing.ALTERNATING_RUNS times each.
"""

import argparse
import contextlib
import importlib.metadata
import io
import json
import os
import pathlib
import platform
import shlex
import subprocess
import sys
import tempfile
import time

import numpy as np
import pyarrow as pa

import _tarvo_engine as te

import data
import peer_rows
import peers
import polars_rows
import replicate_rows
from agreement import largest_relative_difference, weight_column
from figures import iteration_span
from labels import (DESIGN, DESIGN_PER_ROW, DESIGN_PER_ROW_UNIT, DESIGN_UNIT, NUMPY_DESIGN, NUMPY_DESIGN_PER_ROW,
                    NUMPY_GROUPS, NUMPY_WHOLE, OURS, PANDAS, PANDAS_OBJECT_TEXT, R_DESIGN, R_GROUPS, R_RAKE, SAME_TABLE,
                    grouped_label, schemes_label, thread_text, two_columns_label)
from timing import ALTERNATING_RUNS, Timing, alternating_runs, timed_runs

HERE = pathlib.Path(__file__).resolve().parent
TOP = HERE.parent.parent
THRESHOLD = 0.01
MAX_ITERATIONS = 1000
DEFAULT_SIZES = [10_000, 100_000, 1_000_000]
TEN_MILLION = 10_000_000
CHUNKS = 10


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
        "timing": Timing([float(s) for s in fields["seconds"]]),
        "iterations": fields["iterations"][0],
        "weights": np.fromfile(folder / out, dtype="<f8"),
    }


def weightipy_rake(df, max_iterations: int) -> tuple:
    import weightipy as wp  # installed by the comparison command only

    percent = {c: {k: 100.0 * v for k, v in d.items()} for c, d in data.targets().items()}
    scheme = wp.Rim("survey", max_iterations=max_iterations, convcrit=THRESHOLD)
    scheme.set_targets(targets=[{c: percent[c]} for c in data.COLUMNS])
    with contextlib.redirect_stdout(io.StringIO()):  # it prints when it stops at its limit
        out = wp.weight_dataframe(df, scheme, weight_column="w")
    return out["w"].to_numpy(), scheme.groups["_default_name_"]["iterations"]


def not_converged_note(not_converged: dict, groups: int) -> str:
    """The groups that did not converge, with their iterations, or an empty text."""
    if not not_converged:
        return ""
    listed = ", ".join(f"'{key}' after {k}" for key, k in list(not_converged.items())[:3])
    more = ", ..." if len(not_converged) > 3 else ""
    return f"**{len(not_converged)} of {groups} groups did not converge** ({listed}{more} iterations)"


class Results:
    def __init__(self):
        # dicts: tool, kind (plain or grouped), rows, timing, iterations, agreement, rule, reference, note
        #   rule: "ours" (our rule or our rounds, so the weights must agree), "own" (the tool's own
        #   rule) or "" (no weights to compare)
        self.rows = []
        self.notes = []
        self.threads = {}
        self.scaling = []  # scaling.py's figures: cpus, rows, times per call
        self.faults = []  # scaling.py --faults' figures
        self.hugepages = ""

    def add(self, tool, kind, rows, timing, iterations, agreement=None, rule="", reference=False, note=""):
        entry = dict(tool=tool, kind=kind, rows=rows, timing=timing, seconds=timing.median, iterations=str(iterations),
                     agreement=agreement, rule=rule, reference=reference, note=note)
        self.rows.append(entry)
        shown = "" if agreement is None else f"  agreement {agreement:.2e}"
        print(f"  {tool:<52} {timing.median * 1e3:>11.2f} ms  ({len(timing.times)} runs)  iterations "
              f"{iterations!s:<7}{shown}  {note}", flush=True)

    def add_unmeasured(self, tool, kind, rows, why):
        """A row that says why this run has no figure for the tool."""
        self.rows.append(dict(tool=tool, kind=kind, rows=rows, timing=None, seconds=None, iterations="-",
                              agreement=None, rule="", reference=False, note=why))
        print(f"  {tool:<52} {why}", flush=True)

    def find(self, tool, rows):
        for r in self.rows:
            if r["tool"] == tool and r["rows"] == rows:
                return r
        return None

    def seconds(self, tool, rows):
        r = self.find(tool, rows)
        return None if r is None else r["seconds"]


def run_plain(rows, p, results, workdir, with_r, with_weightipy):
    table = data.table(p)
    df = table.to_pandas()
    shares = data.targets()
    took, (out, result) = timed_runs(lambda: te.rim_rake(table, data.COLUMNS, shares))
    ours = weight_column(out)
    k = result.iterations
    results.add(OURS, "plain", rows, took, k, reference=True,
                note="pyarrow Table of one batch" + ("" if result.converged else "; **did not converge**"))

    took, (w, kn) = timed_runs(lambda: peers.numpy_rake(df, data.COLUMNS, shares))
    results.add(NUMPY_WHOLE, "plain", rows, took, kn, largest_relative_difference(w, ours), rule="ours")
    took, coded = timed_runs(lambda: peers.code_columns(df, data.COLUMNS, shares))
    results.add("numpy: coding (pd.factorize)", "plain", rows, took, "-")
    took, (w, kn) = timed_runs(lambda: peers.rake_coded(coded, THRESHOLD))
    results.add("numpy: raking (np.bincount)", "plain", rows, took, kn, largest_relative_difference(w, ours), rule="ours")

    # What a pandas user would hold: the text columns as `category`. The object-dtype run,
    # which hashes every string again each iteration, stays as a second row.
    categorical = df.astype({name: "category" for name in data.COLUMNS if df[name].dtype == object})
    took, (w, kp) = timed_runs(lambda: peers.pandas_rake(categorical, data.COLUMNS, shares, THRESHOLD), slow=True)
    results.add(PANDAS, "plain", rows, took, kp, largest_relative_difference(w, ours), rule="ours")
    objects = df.astype({name: object for name in data.COLUMNS if df[name].dtype == "category"})
    took, (w, kp) = timed_runs(lambda: peers.pandas_rake(objects, data.COLUMNS, shares, THRESHOLD), slow=True)
    results.add(PANDAS_OBJECT_TEXT, "plain", rows, took, kp, largest_relative_difference(w, ours), rule="ours")

    if with_weightipy:
        version = f"weightipy {importlib.metadata.version('weightipy')} (env/requirements-bench.txt)"
        took, (w, kw) = timed_runs(lambda: weightipy_rake(df, k), slow=True)
        results.add("weightipy, our rounds", "plain", rows, took, kw, largest_relative_difference(w, ours), rule="ours",
                    note=version)
        took, (w, kw) = timed_runs(lambda: weightipy_rake(df, MAX_ITERATIONS), slow=True)
        results.add("weightipy, own rule (convcrit 0.01)", "plain", rows, took, kw,
                    largest_relative_difference(w, ours), rule="own", note=version)

    if with_r:
        folder = workdir / f"plain-{rows}"
        folder.mkdir()
        data.export_for_r(p, folder, grouped=False)
        runs = r_runs(rows)
        # epsilon < 1 is a share of the total weight: 0 never stops, so rake runs exactly k rounds.
        r = run_r(folder, "rake", runs, k, 0.0, "rake.f64")
        results.add(R_RAKE, "plain", rows, r["timing"], r["iterations"],
                    largest_relative_difference(r["weights"], ours), rule="ours")
        # Its own rule: the largest change of a margin cell between rounds below epsilon
        # (in weighted counts); 1% of the smallest target count + 1 is closest to our gap.
        smallest = min(min(v.values()) for v in shares.values()) * rows
        epsilon = max(1.0, THRESHOLD * (smallest + 1.0))
        r = run_r(folder, "rake", runs, MAX_ITERATIONS, epsilon, "rake-own.f64")
        results.add("survey::rake, own rule", "plain", rows, r["timing"], r["iterations"],
                    largest_relative_difference(r["weights"], ours), rule="own", note=f"epsilon {epsilon:.3g}")
        if rows <= TEN_MILLION // 10:
            # calibrate's rule is ours in form (|misfit| / (1 + |total|) < epsilon) but it
            # takes Newton steps, so it stops at other weights after fewer iterations.
            r = run_r(folder, "calibrate", runs, 50, THRESHOLD, "calibrate.f64")
            results.add("survey::calibrate raking, epsilon 0.01", "plain", rows, r["timing"], r["iterations"],
                        largest_relative_difference(r["weights"], ours), rule="own")
        if rows <= 100_000:
            # Both run to the end: how far apart the two solutions are.
            r = run_r(folder, "calibrate", 1, 50, 1e-12, "calibrate-full.f64")
            full, full_result = te.rim_rake(table, data.COLUMNS, shares, convergence_threshold=1e-13)
            results.notes.append(
                f"{rows:,} rows: survey::calibrate at epsilon 1e-12 ({r['iterations']} iterations) against our "
                f"rim_rake at threshold 1e-13 ({full_result.iterations} iterations"
                f"{'' if full_result.converged else ', **did not converge**'}): largest relative difference "
                f"{largest_relative_difference(r['weights'], weight_column(full)):.2e}.")
    return table, ours


def run_design(rows, p, results, workdir, with_r):
    """Raking from design weights: ours against raking the same table from 1.0, the numpy loop
    started from the same design weights, and survey::rake on a design that carries them."""
    design = data.design_weights(p)
    table = data.table(p).append_column("design", pa.array(design))
    shares = data.targets()
    # In turn with the same table raked from 1.0: the goal's ratio is of these two medians.
    runs = ALTERNATING_RUNS if rows <= 1_000_000 else 5
    took, took_unit, (out, result), (_, unit) = alternating_runs(
        lambda: te.rim_rake(table, data.COLUMNS, shares, base_weight_column="design"),
        lambda: te.rim_rake(table, data.COLUMNS, shares), runs)
    ours = weight_column(out)
    k = result.iterations
    results.add(DESIGN, "design", rows, took, k, reference=True,
                note="design weights 0.42 to 5.4, following region and age; timed in turn with the row below" +
                     ("" if result.converged else "; **did not converge**"))
    results.add(DESIGN_UNIT, "design", rows, took_unit, unit.iterations,
                note="every row from 1.0: what starting from design weights costs")

    per_row = data.per_row_design_weights(rows)
    per_row_table = data.table(p).append_column("design", pa.array(per_row))
    took, took_unit, (out, result), (_, unit) = alternating_runs(
        lambda: te.rim_rake(per_row_table, data.COLUMNS, shares, base_weight_column="design"),
        lambda: te.rim_rake(per_row_table, data.COLUMNS, shares), runs)
    per_row_ours = weight_column(out)
    results.add(DESIGN_PER_ROW, "design", rows, took, result.iterations,
                note=f"a different design weight on every row, lognormal ({per_row.min():.2g} to {per_row.max():.2g}); "
                     f"{took.median / took_unit.median:.2f}x the row below, timed in turn with it" +
                     ("" if result.converged else "; **did not converge**"))
    results.add(DESIGN_PER_ROW_UNIT, "design", rows, took_unit, unit.iterations, note="every row from 1.0")
    per_row_df = per_row_table.to_pandas()
    took, (w, kn) = timed_runs(
        lambda: peers.rake_coded(peers.code_columns(per_row_df, data.COLUMNS, shares), THRESHOLD, start=per_row))
    results.add(NUMPY_DESIGN_PER_ROW, "design", rows, took, kn, largest_relative_difference(w, per_row_ours),
                rule="ours", note="difference to rim_rake from the per-row design weights")
    del per_row_table, per_row_df

    df = table.to_pandas()
    took, (w, kn) = timed_runs(
        lambda: peers.rake_coded(peers.code_columns(df, data.COLUMNS, shares), THRESHOLD, start=design))
    results.add(NUMPY_DESIGN, "design", rows, took, kn, largest_relative_difference(w, ours), rule="ours")

    if with_r:
        folder = workdir / f"design-{rows}"
        folder.mkdir()
        data.export_for_r(p, folder, grouped=False)
        design.astype("<f8").tofile(folder / "design.f64")
        r = run_r(folder, "rake_design", r_runs(rows), k, 0.0, "rake-design.f64")
        results.add(R_DESIGN, "design", rows, r["timing"], r["iterations"],
                    largest_relative_difference(r["weights"], ours), rule="ours",
                    note="svydesign(ids = ~1, weights = ~design)")
        if rows <= 100_000:
            # Both to the end: the one solution that raking from these design weights has.
            r = run_r(folder, "rake_design", 1, MAX_ITERATIONS, 1e-13, "rake-design-full.f64")
            full, full_result = te.rim_rake(table, data.COLUMNS, shares, base_weight_column="design",
                                            convergence_threshold=1e-13)
            results.notes.append(
                f"{rows:,} rows from design weights: survey::rake at epsilon 1e-13 ({r['iterations']} rounds) "
                f"against our rim_rake at threshold 1e-13 ({full_result.iterations} iterations): largest relative "
                f"difference {largest_relative_difference(r['weights'], weight_column(full)):.2e}.")


def run_one_thread(rows, workdir) -> dict:
    out = workdir / f"one-thread-{rows}.f64"
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))
    proc = subprocess.run([sys.executable, str(HERE / "one_thread.py"), str(rows), str(out)],
                          capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        raise RuntimeError(f"one_thread.py failed:\n{proc.stderr}")
    found = json.loads(proc.stdout)
    found["weights"] = np.fromfile(out, dtype="<f8")
    return found


def run_grouped(rows, p, results, workdir, with_r, plain_weights):
    table = data.table(p, grouped=True)
    df = table.to_pandas()
    shares = data.targets()
    threads = results.threads["pool"]
    label = grouped_label(threads)
    before = len(os.listdir("/proc/self/task"))
    took, (out, by_group) = timed_runs(lambda: te.rim_rake_grouped(table, data.COLUMNS, shares, ["panel"]))
    # The pool starts its workers on its first grouped call, and keeps them.
    results.threads.setdefault("started", len(os.listdir("/proc/self/task")) - before)
    ours = weight_column(out)
    iterations = [r.iterations for r in by_group.values()]
    not_converged = {k: r.iterations for k, r in by_group.items() if not r.converged}
    results.add(label, "grouped", rows, took, iteration_span(iterations), reference=True,
                note="; ".join(filter(None, [f"{len(by_group)} groups", not_converged_note(not_converged, len(by_group))])))

    # Our two calls that the grouped goals set against it, timed right after it so that they meet
    # the same load on the machine. rim_rake on this very table (it reads no panel): what grouping
    # into 50 costs or saves.
    took, (out, result) = timed_runs(lambda: te.rim_rake(table, data.COLUMNS, shares))
    results.add(SAME_TABLE, "grouped", rows, took, result.iterations,
                largest_relative_difference(weight_column(out), plain_weights), rule="ours",
                note="no groups; difference against rim_rake on the whole-table section's table"
                     + ("" if result.converged else "; **did not converge**"))

    # The same 50 groups named by two columns: what a second group column costs.
    two = data.two_column_groups(table)
    took, (out, by_group) = timed_runs(lambda: te.rim_rake_grouped(two, data.COLUMNS, shares, ["wave", "mode"]))
    two_not_converged = {k: r.iterations for k, r in by_group.items() if not r.converged}
    results.add(two_columns_label(threads), "grouped", rows, took,
                iteration_span([r.iterations for r in by_group.values()]),
                largest_relative_difference(weight_column(out), ours), rule="ours",
                note="; ".join(filter(None, [
                    f"{len(by_group)} groups by wave (panel // {data.MODES}) and mode (panel % {data.MODES}), "
                    f"both Int32: the panel's groups, with the same rows",
                    not_converged_note(two_not_converged, len(by_group))])))
    del two

    one = run_one_thread(rows, workdir)
    results.add(grouped_label(one["cpus"]), "grouped", rows, Timing(one["times"]), iteration_span(one["iterations"]),
                largest_relative_difference(one["weights"], ours), rule="ours",
                note="; ".join(filter(None, [
                    "a process confined to one CPU",
                    "" if one["threads_started"] == 0 else f"{one['threads_started']} threads started by the call",
                    not_converged_note(one["not_converged"], len(one["iterations"]))])))

    # The grouped road with every row in one group: what grouping costs beyond rim_rake's road.
    single = table.set_column(table.schema.get_field_index("panel"), "panel", pa.array(np.zeros(rows, np.int32)))
    took, (out, by_group) = timed_runs(lambda: te.rim_rake_grouped(single, data.COLUMNS, shares, ["panel"]))
    whole = next(iter(by_group.values()))
    results.add(f"{label}, all rows in one group", "grouped", rows, took, whole.iterations,
                largest_relative_difference(weight_column(out), plain_weights), rule="ours",
                note="difference against rim_rake" + ("" if whole.converged else "; **did not converge**"))
    del single

    # The same data in several batches whose dictionaries differ: joining and validating them
    # is part of the call.
    chunked = data.chunked_table(p, CHUNKS)
    took, (out, by_group) = timed_runs(lambda: te.rim_rake_grouped(chunked, data.COLUMNS, shares, ["panel"]))
    chunk_not_converged = {k: r.iterations for k, r in by_group.items() if not r.converged}
    results.add(f"{label}, {CHUNKS} batches", "grouped", rows, took,
                iteration_span([r.iterations for r in by_group.values()]),
                largest_relative_difference(weight_column(out), ours), rule="ours",
                note="; ".join(filter(None, [
                    "region, age and panel dictionary-encoded, each batch with its own dictionary",
                    not_converged_note(chunk_not_converged, len(by_group))])))
    del chunked

    # Every group has the same targets: half of them by scheme, the rest by the default.
    schemes = {g: shares for g in range(0, data.GROUPS, 2)}
    took, (out, by_scheme) = timed_runs(lambda: te.rim_rake_by_scheme(table, "panel", schemes, default_scheme=shares))
    scheme_not_converged = {k: r.iterations for k, r in by_scheme.items() if not r.converged}
    results.add(f"rim_rake_by_scheme, {thread_text(threads)}", "grouped", rows, took,
                iteration_span([r.iterations for r in by_scheme.values()]),
                largest_relative_difference(weight_column(out), ours), rule="ours",
                note=not_converged_note(scheme_not_converged, len(by_scheme)))

    took, (w, kg) = timed_runs(lambda: peers.numpy_rake_groups(df, data.COLUMNS, shares, "panel"), slow=True)
    at_limit = sum(k >= MAX_ITERATIONS for k in kg)
    results.add(NUMPY_GROUPS, "grouped", rows, took, iteration_span(kg), largest_relative_difference(w, ours),
                rule="ours", note=f"{at_limit} of {len(kg)} groups stopped at {MAX_ITERATIONS} iterations" if at_limit else "")

    if with_r:
        folder = workdir / f"grouped-{rows}"
        folder.mkdir()
        data.export_for_r(p, folder, grouped=True)
        # Our iterations per group, in order of first occurrence, which is the dict's order.
        (folder / "maxit.txt").write_text("\n".join(str(k) for k in iterations) + "\n")
        r = run_r(folder, "rake_groups", 1, folder / "maxit.txt", 0.0, "groups.f64")
        results.add(R_GROUPS, "grouped", rows, r["timing"], r["iterations"],
                    largest_relative_difference(r["weights"], ours), rule="ours",
                    note="each group for our number of rounds in it")


def run_schemes(rows, results):
    """rim_rake_by_scheme over SCHEME_GROUPS groups, each with a scheme naming its own columns."""
    table = data.scheme_table(rows)
    schemes = data.many_schemes()
    sets = {frozenset(scheme) for scheme in schemes.values()}
    sizes = sorted({len(scheme) for scheme in schemes.values()})
    took, (out, by_scheme) = timed_runs(lambda: te.rim_rake_by_scheme(table, "cell", schemes))
    not_converged = {k: r.iterations for k, r in by_scheme.items() if not r.converged}
    results.add(schemes_label(results.threads["pool"], len(schemes)), "schemes", rows, took,
                iteration_span([r.iterations for r in by_scheme.values()]), reference=True,
                note="; ".join(filter(None, [
                    f"{len(by_scheme)} groups, {len(sets)} distinct column sets of {sizes[0]} to {sizes[-1]} of "
                    f"{len(data.SCHEME_LEVELS)} target columns",
                    not_converged_note(not_converged, len(by_scheme))])))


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
    return (f"{os.cpu_count()} cores (this process may use {len(os.sched_getaffinity(0))}), {model}, "
            f"{memory:.1f} GiB memory; Python {platform.python_version()}, numpy {np.__version__}, "
            f"pandas {__import__('pandas').__version__}, pyarrow {pa.__version__}{polars_version()}")


def polars_version() -> str:
    try:
        import polars
    except ImportError:
        return ""
    return f", polars {polars.__version__}"


def load_average() -> str:
    one, five, fifteen = os.getloadavg()
    return f"{one:.2f}, {five:.2f}, {fifteen:.2f}"


def stage_breakdown(table_bench, table, rows, workdir) -> str:
    """table_bench on this run's own table (one batch, through an Arrow IPC file) and targets."""
    if not table_bench or not pathlib.Path(table_bench).exists():
        return ""
    path = workdir / f"table-{rows}.arrow"
    with pa.ipc.new_file(path, table.schema) as writer:
        writer.write_table(table, max_chunksize=rows)
    targets = workdir / "targets.tsv"
    data.export_targets(targets)
    proc = subprocess.run([table_bench, "--table", str(path), "--targets", str(targets),
                           "5" if rows <= 1_000_000 else "3"], capture_output=True, text=True)
    path.unlink()
    if proc.returncode != 0:
        raise RuntimeError(f"table_bench failed:\n{proc.stdout}{proc.stderr}")
    return proc.stdout.strip().replace(str(path), f"this run's {rows:,}-row table")


def memory_report(rows, call, cpus=None) -> dict:
    proc = subprocess.run([sys.executable, str(HERE / "memory.py"), str(rows), call,
                           *([] if cpus is None else [str(cpus)])], capture_output=True, text=True, env=os.environ)
    if proc.returncode != 0:
        raise RuntimeError(f"memory.py failed:\n{proc.stderr}")
    return json.loads(proc.stdout)


def scaling_cores(available: int) -> list:
    """The core counts of the scaling table: 1, 2, 4 and 8 where the machine has them, and all."""
    return sorted({c for c in (1, 2, 4, 8) if c <= available} | {available})


def child_env() -> dict:
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))


def run_child(*args) -> dict:
    proc = subprocess.run([sys.executable, str(HERE / "scaling.py"), *map(str, args)], capture_output=True, text=True,
                          env=child_env())
    if proc.returncode != 0:
        raise RuntimeError(f"scaling.py {' '.join(map(str, args))} failed:\n{proc.stderr}")
    return json.loads(proc.stdout)


def run_scaling(sizes: list, results) -> None:
    """rim_rake and rim_rake_grouped by cores and rows, each core count in a process of its own."""
    for rows in sizes:
        for cpus in scaling_cores(results.threads["pool"]):
            found = run_child(cpus, rows, ALTERNATING_RUNS if rows <= 1_000_000 else 5)
            results.scaling.append(found)
            shown = "  ".join(f"{name} {Timing(times).median * 1e3:.2f} ms" for name, times in found["times"].items())
            print(f"  {rows:>10,} rows, {found['cpus']:>2} cores: {shown}  ({len(found['times']['rim_rake'])} runs "
                  f"each)", flush=True)


def hugepages() -> str:
    """The system's transparent huge-page setting, as scripts/compare.sh read it outside the root."""
    found = os.environ.get("TARVO_HUGEPAGES", "")
    if not found:
        with contextlib.suppress(OSError):
            found = pathlib.Path("/sys/kernel/mm/transparent_hugepage/enabled").read_text().strip()
    return found or "not readable here"


def run_faults(rows: int, results) -> None:
    """A warm rim_rake call's minor page faults, with the system's huge pages and without."""
    for flags in ([], ["--no-thp"]):
        found = run_child("--faults", rows, *flags)
        results.faults.append(found)
        print(f"  {rows:,} rows, huge pages {found['huge_pages']}: {found['minor_faults']:,} minor faults, "
              f"{found['beyond_output']:,} beyond the output column's {found['output_pages']:,} pages", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--ten-million", action="store_true", help="add a 10,000,000-row size")
    parser.add_argument("--sizes", help="comma-separated row counts instead of the default sizes")
    parser.add_argument("--no-r", action="store_true")
    parser.add_argument("--no-weightipy", action="store_true")
    parser.add_argument("--no-svy", action="store_true", help="leave svy out of the replicate section")
    parser.add_argument("--no-replicates", action="store_true", help="leave the replicate section out")
    parser.add_argument("--no-peers", action="store_true", help="leave out the peers run in processes of their own")
    parser.add_argument("--only-peers", action="store_true",
                        help="run only the peers' section and the keyword rows, at the largest size up to "
                             "1,000,000 rows, and write no page")
    parser.add_argument("--scaling-sizes", default="1000000,10000000",
                        help="comma-separated row counts of the scaling table by cores")
    parser.add_argument("--no-scaling", action="store_true", help="leave the scaling table by cores out")
    parser.add_argument("--table-bench", help="path of the built table_bench, for the stage breakdown")
    parser.add_argument("--docs", default=str(TOP / "docs"))
    parser.add_argument("--readme", default=str(TOP / "README.md"), help="README whose speed section is rewritten")
    parser.add_argument("--source", default="", help="what code was measured, such as the commit")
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
    # The command as its user typed it: without what scripts/compare.sh adds itself.
    shown, skip = [], False
    for a in sys.argv[1:]:
        if skip:
            skip = False
        elif a in ("--table-bench", "--source"):
            skip = True
        elif not a.startswith(("--table-bench=", "--source=")):
            shown.append(shlex.quote(a))
    command = " ".join(["bash scripts/compare.sh", *shown])

    results = Results()
    # The module's pool takes as many threads as the CPUs this process may use.
    results.threads["pool"] = len(os.sched_getaffinity(0))
    load_before = load_average()
    started = time.perf_counter()
    stage_sizes = [max([r for r in sizes if r <= 1_000_000] or [min(sizes)])] + [r for r in sizes if r > 1_000_000]
    stages = {}
    peer_rows_at = max([r for r in sizes if r <= 1_000_000] or [min(sizes)])
    results.hugepages = hugepages()
    with tempfile.TemporaryDirectory(prefix="tarvo-compare-") as tmp:
        workdir = pathlib.Path(tmp)
        if args.only_peers:
            table = data.table(data.picks(peer_rows_at))
            print(f"== {peer_rows_at:,} rows, the peers", flush=True)
            peer_rows.run_peers(peer_rows_at, table, results, workdir)
            print(f"== {peer_rows_at:,} rows, crossed columns and bounds", flush=True)
            peer_rows.run_features(peer_rows_at, table, results)
            print(f"only the peers ran: no page written ({time.perf_counter() - started:.0f} s)")
            return
        for rows in sizes:
            p = data.picks(rows)
            # The slowest peers are left out at ten million rows; numpy and pandas stay.
            big = rows >= TEN_MILLION
            if big:
                results.notes.append(f"{rows:,} rows: weightipy, survey::calibrate and the R group loop are left "
                                     f"out; survey::rake runs once after its first run.")
            print(f"== {rows:,} rows", flush=True)
            table, plain_weights = run_plain(rows, p, results, workdir, with_r=not args.no_r,
                                             with_weightipy=with_weightipy and not big)
            print(f"== {rows:,} rows, polars", flush=True)
            polars_rows.run_polars(rows, table, results)
            if rows == peer_rows_at and not args.no_peers:
                print(f"== {rows:,} rows, the peers", flush=True)
                peer_rows.run_peers(rows, table, results, workdir)
            print(f"== {rows:,} rows, crossed columns and bounds", flush=True)
            peer_rows.run_features(rows, table, results)
            if rows in stage_sizes:
                print(f"== stage breakdown, {rows:,} rows (table_bench)", flush=True)
                stages[rows] = stage_breakdown(args.table_bench, table, rows, workdir)
                print(stages[rows] or "(table_bench not built)")
            del table
            print(f"== {rows:,} rows from design weights", flush=True)
            run_design(rows, p, results, workdir, with_r=not args.no_r)
            print(f"== {rows:,} rows, {data.GROUPS} groups", flush=True)
            run_grouped(rows, p, results, workdir, with_r=not args.no_r and not big, plain_weights=plain_weights)
            del p, plain_weights
            print(f"== {rows:,} rows, {data.SCHEME_GROUPS} schemes", flush=True)
            run_schemes(rows, results)
        replicate_sizes = [max([r for r in sizes if r <= 1_000_000] or [min(sizes)])] if not args.no_replicates else []
        for rows in replicate_sizes:
            print(f"== {rows:,} rows, {data.REPLICATES} replicate weight columns", flush=True)
            replicate_rows.run_replicates(rows, results, workdir, with_svy=not args.no_svy)
    if not args.no_scaling:
        print(f"== scaling by cores ({', '.join(map(str, scaling_cores(results.threads['pool'])))})", flush=True)
        run_scaling([int(s) for s in args.scaling_sizes.split(",")], results)
    print(f"== page faults of a warm rim_rake call, {peer_rows_at:,} rows (transparent huge pages: "
          f"{results.hugepages})", flush=True)
    run_faults(peer_rows_at, results)
    print("== peak memory", flush=True)
    # The memory goal is stated for tables of a million rows or more.
    memory = [memory_report(rows, call) for rows in sizes if rows >= 1_000_000
              for call in ("rim_rake", "rim_rake_grouped", "rim_rake_by_scheme")]
    # The replicate call with the pool's threads and on two CPUs: what a thread at work adds.
    memory += [memory_report(rows, "rim_rake_replicates", cpus) for rows in replicate_sizes
               for cpus in sorted({results.threads["pool"], min(2, results.threads["pool"])}, reverse=True)]
    for m in memory:
        print(f"  {m['rows']:,} rows: {json.dumps(m)}")
    elapsed = time.perf_counter() - started

    import report

    run = report.Run(results=results, machine=machine(), version=args.source, command=command,
                     stages={rows: text for rows, text in stages.items() if text}, memory=memory, sizes=sizes,
                     elapsed=elapsed, load=(load_before, load_average()),
                     when=time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), chunks=CHUNKS)
    report.write(pathlib.Path(args.docs), run)
    report.write_readme_speed(pathlib.Path(args.readme), run)
    print(f"wrote {args.docs}/benchmarks.md, benchmarks.png and the speed section of {args.readme} "
          f"in {elapsed:.0f} s")


if __name__ == "__main__":
    main()
