"""rim_rake with replicate weight columns: data.replicate_table's bootstrap replicates raked in
one call, with the module's pool, on two CPUs and on one, beside t1 (the same table raked from
its design weights alone on one CPU), the two workarounds a user has without the parameter
(a rim_rake call per replicate, a long table through rim_rake_grouped) and svy's rake of the
same replicate design.

Every row's weights are compared with the pool call's: the weight column and each replicate's,
a row weighted 0 there being 0 in theirs too (an infinite difference otherwise). svy rakes every
replicate to the design weight's total where rim_rake keeps each replicate's own total (the
targets are shares), so svy's replicates are scaled to ours before they are compared.
"""

import json
import math
import os
import pathlib
import subprocess
import sys

import numpy as np
import pyarrow as pa

import _tarvo_engine as te

import data
import peer_folders
import peers
from figures import iteration_span
from labels import REPLICATES_LONG, REPLICATES_ONE_BY_ONE, REPLICATES_T1, SVY_REPLICATES, replicates_label
from timing import Timing, timed_runs

HERE = pathlib.Path(__file__).resolve().parent
SVY_TOLERANCE = 0.01  # svy's rule nearest ours: the largest |sum - target| / target


def child_env() -> dict:
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))


def weight_columns(out, names: list) -> list:
    """The weight column, then each replicate's, as numpy arrays over the output's buffers."""
    weighted = pa.table(out)
    return [weighted.column(name).to_numpy() for name in ["weight", *(f"weight_{n}" for n in names)]]


def difference(theirs, ours) -> float:
    """The largest |w - w_ours| / w_ours over the rows of every column pair that ours weights
    above 0; infinite when theirs weights a row that ours weights 0."""
    largest = 0.0
    for w, o in zip(theirs, ours, strict=True):
        kept = o > 0
        if np.any(w[~kept] != 0):
            return math.inf
        largest = max(largest, float(np.max(np.abs(w[kept] - o[kept]) / o[kept])))
    return largest


def read_columns(path: pathlib.Path, rows: int) -> np.ndarray:
    found = np.fromfile(path, dtype="<f8").reshape(-1, rows)
    path.unlink()
    return found


def run_child(script: str, arguments: list, rows: int, out: pathlib.Path) -> dict:
    """The JSON object `script` prints when run with `arguments` and then `out`, with the weights
    it wrote there."""
    proc = subprocess.run([sys.executable, str(HERE / script), *arguments, str(out)], capture_output=True, text=True,
                          env=child_env())
    if proc.returncode != 0:
        raise RuntimeError(f"{script} {' '.join(arguments)} failed:\n{proc.stderr}")
    found = json.loads(proc.stdout)
    found["weights"] = read_columns(out, rows)
    return found


def confined(cpus: int, rows: int, workdir: pathlib.Path) -> dict:
    """one_thread.py's replicate call on `cpus` CPUs, with the weights it wrote."""
    return run_child("one_thread.py", ["--replicates", str(cpus), str(rows)], rows,
                     workdir / f"replicates-{cpus}-cpus.f64")


def run_svy(rows: int, workdir: pathlib.Path, folder: str) -> dict:
    return run_child("svy_rake.py", [folder, str(rows), repr(SVY_TOLERANCE)], rows, workdir / "svy-replicates.f64")


def replicate_notes(result) -> str:
    replicates = result.replicates().values()
    not_converged = sum(not r.converged for r in replicates)
    converged = ("every replicate converged" if not not_converged else
                 f"**{not_converged} of {len(replicates)} replicates did not converge**")
    return (f"the weight column from the design weights ({result.iterations} iterations), then each replicate "
            f"from its own column; {converged}")


def run_replicates(rows: int, results, workdir: pathlib.Path, with_svy: bool) -> None:
    table, names = data.replicate_table(data.picks(rows))
    shares = data.targets()
    count = len(names)
    pool = results.threads["pool"]

    def ours_call():
        return te.rim_rake(table, data.COLUMNS, shares, base_weight_column="design", replicate_weight_columns=names)

    took, (out, result) = timed_runs(ours_call, slow=True)  # more runs: the pool's time varies with the load
    ours = weight_columns(out, names)
    zeros = float(np.mean([np.mean(w == 0) for w in ours[1:]]))
    results.add(replicates_label(pool, count), "replicates", rows, took,
                iteration_span([r.iterations for r in result.replicates().values()]), reference=True,
                note=f"{replicate_notes(result)}; {100 * zeros:.1f}% of the replicates' rows weighted 0")

    for cpus in (2, 1):
        if cpus >= pool:
            continue
        found = confined(cpus, rows, workdir)
        results.add(replicates_label(found["cpus"], count), "replicates", rows, Timing(found["times"]),
                    iteration_span(found["iterations"]), difference(found["weights"], ours), rule="ours",
                    note="; ".join(filter(None, [
                        f"a process confined to {cpus} CPU{'s' if cpus > 1 else ''}",
                        f"{found['threads_started']} worker thread{'s' if found['threads_started'] != 1 else ''} "
                        f"started by the call" if found["threads_started"] else "",
                        f"**{found['not_converged']} replicates did not converge**" if found["not_converged"] else ""])))
        if cpus == 1:
            design_only, design_result = te.rim_rake(table, data.COLUMNS, shares, base_weight_column="design")
            results.add(REPLICATES_T1, "replicates", rows, Timing(found["t1_times"]), design_result.iterations,
                        difference(weight_columns(design_only, [])[:1], ours[:1]), rule="ours",
                        note="the same table, its replicate columns not named; the one-CPU process above; "
                             "difference of its weight column")
        del found

    took, theirs = timed_runs(lambda: peers.rake_replicates_one_by_one(table, names, data.COLUMNS, shares))
    results.add(REPLICATES_ONE_BY_ONE, "replicates", rows, took, "-", difference(theirs, ours[1:]), rule="ours",
                note=f"{count} calls, each on its replicate's rows and its start column (pyarrow filter), "
                     "weights put back into the rows in numpy; replicates only")
    del theirs

    took, (theirs, by_replicate) = timed_runs(lambda: peers.rake_replicates_long(table, names, data.COLUMNS, shares))
    long_rows = sum(int(np.count_nonzero(table.column(name).to_numpy())) for name in names)
    results.add(REPLICATES_LONG, "replicates", rows, took, iteration_span([r.iterations for r in by_replicate.values()]),
                difference(theirs, ours[1:]), rule="ours",
                note=f"{long_rows:,} rows, the replicate's number as the group and its weights as the design "
                     f"weights, region and age dictionary-encoded first; the table's making and the numpy step "
                     f"that puts the weights back are timed too; replicates only")
    del theirs, by_replicate, table

    if not with_svy:
        results.add_unmeasured(SVY_REPLICATES, "replicates", rows, "left out of this run (--no-svy)")
        return
    folder, why = peer_folders.ensure("svy")
    if not folder:
        results.add_unmeasured(SVY_REPLICATES, "replicates", rows, f"not measured here: {why}")
        return
    found = run_svy(rows, workdir, folder)
    theirs = found["weights"]
    scaled = [theirs[0]] + [w * (o.sum() / w.sum()) for w, o in zip(theirs[1:], ours[1:], strict=True)]
    results.add(SVY_REPLICATES, "replicates", rows, Timing(found["times"]), "-",
                difference(scaled, ours), rule="own",
                note=f"svy {found['version']}: Sample.weighting.rake(shares=..., tol={SVY_TOLERANCE:g}) on a "
                     f"Design with BootstrapWgts of the {found['replicates']} columns, a polars DataFrame; its "
                     f"CPU time {found['cpu_over_wall']:.2f}x its wall time; replicates raked to the design "
                     f"weight's total, each scaled to ours for the difference")
