"""The peers a user would pick instead of the module, on the whole-table data and to our rounds:
the polars cells script and the numpy loop, each in turn with rim_rake (the medians of
timing.ALTERNATING_RUNS runs each, for the goals' ratios), then svy, balance, ipfn on the cells,
leafblower and, at SAMPLICS_ROWS rows only, samplics, each from its own folder in a process of
its own (peer_rake.py), run for as many rounds as rim_rake iterates; and the rows of the
keywords crossed_columns and bounds against the plain call, when the module takes them.

A peer that does not install or does not run here gets a row that says so; the run goes on.
"""

import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc

import _tarvo_engine as te

import data
import peer_folders
import peers
import polars_cells
from agreement import largest_relative_difference, weight_column
from labels import (BOUNDS, CROSSED, CROSSED_GLUED, NUMPY_BESIDE, OURS_BESIDE_CELLS, OURS_BESIDE_NUMPY,
                    OURS_BESIDE_PEERS, PEER_LABELS, PLAIN_BESIDE_BOUNDS, PLAIN_BESIDE_CROSSED, POLARS_CELLS)
from timing import Timing, alternating_runs, timed_runs

HERE = pathlib.Path(__file__).resolve().parent
SAMPLICS_ROWS = 100_000  # samplics loops in Python over every category: too slow for more
BALANCE_ORDER = sorted(data.COLUMNS)  # balance rakes its variables in alphabetical order
BOUNDS_GIVEN = (0.2, 4.0)


def child_env() -> dict:
    return dict(os.environ, PYTHONPATH=os.pathsep.join([str(HERE), os.environ.get("PYTHONPATH", "")]))


def run_peer(peer: str, rows: int, rounds: int, workdir: pathlib.Path) -> dict:
    """peer_rake.py's figures for `peer`, with its weights; or {"why": ...} when it cannot run."""
    folder, why = peer_folders.ensure(peer)
    if not folder:
        return {"why": why}
    out = workdir / f"{peer}.f64"
    proc = subprocess.run([sys.executable, str(HERE / "peer_rake.py"), peer, folder, str(rows), str(rounds), str(out)],
                          capture_output=True, text=True, env=child_env())
    if proc.returncode != 0:
        last = [line for line in proc.stderr.strip().splitlines() if line.strip()]
        return {"why": f"did not run here: {last[-1] if last else f'exit status {proc.returncode}'}"}
    found = json.loads(proc.stdout)
    found["weights"] = np.fromfile(out, dtype="<f8")
    out.unlink()
    return found


def add_peer(results, peer: str, rows: int, rounds: int, ours, workdir: pathlib.Path, note: str = "") -> None:
    found = run_peer(peer, rows, rounds, workdir)
    label = PEER_LABELS[peer]
    if "why" in found:
        results.add_unmeasured(label, "peers", rows, found["why"])
        return
    results.add(f"{label} {found['version']}", "peers", rows, Timing(found["times"]), found["iterations"],
                largest_relative_difference(found["weights"], ours), rule=found["rule"],
                note="; ".join(filter(None, [found["note"], note])))


def run_peers(rows: int, table: pa.Table, results, workdir: pathlib.Path, with_samplics: bool = True) -> None:
    import polars as pl

    shares = data.targets()
    frame = pl.from_arrow(table)
    took, cells, (out, result), (w, k) = alternating_runs(
        lambda: te.rim_rake(table, data.COLUMNS, shares), lambda: polars_cells.rake_cells(frame, data.COLUMNS, shares))
    ours = weight_column(out)
    rounds = result.iterations
    results.add(OURS_BESIDE_CELLS, "peers", rows, took, rounds, reference=True,
                note="pyarrow Table of one batch, timed in turn with the row below")
    results.add(POLARS_CELLS, "peers", rows, cells, k, largest_relative_difference(w, ours), rule="ours",
                note=f"polars {pl.__version__}: `group_by` the four columns once (counts), our rule on the cells in "
                     f"a numpy loop, the factors joined back onto the rows; bench/compare/polars_cells.py")
    del frame

    df = table.to_pandas()
    took, numpy_took, (out, result), (w, k) = alternating_runs(
        lambda: te.rim_rake(table, data.COLUMNS, shares), lambda: peers.numpy_rake(df, data.COLUMNS, shares))
    results.add(OURS_BESIDE_NUMPY, "peers", rows, took, result.iterations, largest_relative_difference(
        weight_column(out), ours), rule="ours", note="timed in turn with the row below")
    results.add(NUMPY_BESIDE, "peers", rows, numpy_took, k, largest_relative_difference(w, ours), rule="ours",
                note="the whole-table numpy loop (pd.factorize, np.bincount)")
    del df

    for peer in ("svy", "ipfn", "leafblower"):
        add_peer(results, peer, rows, rounds, ours, workdir)
    # balance's rounds and weights are rim_rake's in its column order.
    ordered, ordered_result = te.rim_rake(table, BALANCE_ORDER, {name: shares[name] for name in BALANCE_ORDER})
    add_peer(results, "balance", rows, ordered_result.iterations, weight_column(ordered), workdir,
             note=f"it rakes its columns in alphabetical order: difference to rim_rake in that order "
                  f"({ordered_result.iterations} iterations)")

    if with_samplics:
        small = data.table(data.picks(SAMPLICS_ROWS))
        took, (out, result) = timed_runs(lambda: te.rim_rake(small, data.COLUMNS, shares))
        results.add(OURS_BESIDE_PEERS, "peers", SAMPLICS_ROWS, took, result.iterations, reference=True,
                    note="the reference of samplics, which runs at this size only")
        add_peer(results, "samplics", SAMPLICS_ROWS, result.iterations, weight_column(out), workdir)


def takes_keyword(name: str) -> bool:
    """Whether rim_rake accepts the keyword `name` in this build."""
    return f"{name}=" in (te.rim_rake.__text_signature__ or "")


def unavailable(results, rows: int, *labels) -> None:
    for label in labels:
        results.add_unmeasured(label, "features", rows, "not available in this build")


def run_features(rows: int, table: pa.Table, results) -> None:
    """crossed_columns and bounds, each in turn with the plain call on the same table."""
    shares = data.targets()

    def plain():
        return te.rim_rake(table, data.COLUMNS, shares)

    if takes_keyword("crossed_columns"):
        crossed_shares = {"region_sex": {(r, s): shares["region"][r] * shares["sex"][s]
                                         for r in data.REGIONS for s in data.SEXES},
                          "age": shares["age"], "education": shares["education"]}
        columns = list(crossed_shares)
        took_plain, took, _, (out, result) = alternating_runs(plain, lambda: te.rim_rake(
            table, columns, crossed_shares, crossed_columns={"region_sex": ["region", "sex"]}))
        crossed = weight_column(out)
        glued_table = table.append_column("region_sex", pc.binary_join_element_wise(
            table.column("region"), pc.cast(table.column("sex"), pa.string()), "|"))
        glued_shares = dict(crossed_shares, region_sex={f"{r}|{s}": v for (r, s), v in
                                                         crossed_shares["region_sex"].items()})
        took_glued, (glued, _) = timed_runs(lambda: te.rim_rake(glued_table, columns, glued_shares))
        results.add(PLAIN_BESIDE_CROSSED, "features", rows, took_plain, "-", reference=True,
                    note="the plain call: region, age, sex and education, in turn with the row below")
        results.add(CROSSED, "features", rows, took, result.iterations,
                    note=f"{took.median / took_plain.median:.2f}x the plain call in turn with it; "
                         f"crossed_columns={{'region_sex': ['region', 'sex']}}, targets region_sex (24 pairs), age, "
                         f"education; difference to the glued column's weights "
                         f"{largest_relative_difference(crossed, weight_column(glued)):.1e}"
                         + ("" if result.converged else "; **did not converge**"))
        results.add(CROSSED_GLUED, "features", rows, took_glued, "-",
                    note="a Utf8 column region|sex made before the timed runs, the same targets keyed by text")
    else:
        unavailable(results, rows, CROSSED)
    if takes_keyword("bounds"):
        took_plain, took, _, (bounded, result) = alternating_runs(
            plain, lambda: te.rim_rake(table, data.COLUMNS, shares, bounds=BOUNDS_GIVEN))
        g = weight_column(bounded)
        results.add(PLAIN_BESIDE_BOUNDS, "features", rows, took_plain, "-",
                    reference=not takes_keyword("crossed_columns"), note="the plain call, in turn with the row below")
        results.add(BOUNDS, "features", rows, took, result.iterations,
                    note=f"{took.median / took_plain.median:.2f}x the plain call in turn with it; g from "
                         f"{g.min():.4g} to {g.max():.4g}" + ("" if result.converged else "; **did not converge**"))
    else:
        unavailable(results, rows, BOUNDS)
