"""One peer's rake of the comparison's whole-table data, in a process of its own.

    python3 bench/compare/peer_rake.py PEER FOLDER ROWS ROUNDS OUT    prints one JSON object

PEER is svy, balance, samplics, ipfn or leafblower; FOLDER (peer_folders.py's) goes first on
this process's path only. The data is data.table(data.picks(ROWS)), handed to the peer as its
users hold it (a polars DataFrame for svy, a pandas DataFrame for the rest). Where the peer lets
its rounds be set, it runs exactly ROUNDS rounds (our iterations: rule "ours", so its weights
must agree with ours). balance rakes its columns in alphabetical order; the caller gives it the
rounds of rim_rake in that order.
Only the rake is timed (timing.timed_runs), with what the peer needs to turn its result into
one weight per row. Writes the weights to OUT as little-endian float64 and prints the times,
the rounds the peer reports, its version, the rule and a note of what it does.
"""

import contextlib
import importlib.metadata
import io
import json
import sys
import warnings

sys.path.insert(0, sys.argv[2])

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

import data  # noqa: E402
import timing  # noqa: E402

def counts(rows: int) -> dict:
    return {name: {key: share * rows for key, share in column.items()} for name, column in data.targets().items()}


def quiet(call):
    """The call with its printing and warnings (at the round limit) silenced."""
    def run():
        with contextlib.redirect_stdout(io.StringIO()), warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return call()
    return run


def svy_rake(table, rounds: int) -> tuple:
    import polars as pl
    import svy

    frame = pl.from_arrow(table).with_columns(pl.lit(1.0).alias("w"))
    sample = svy.Sample(frame, svy.Design(wgt="w"))
    shares = data.targets()
    # tol 0 never stops it early: exactly `rounds` rounds.
    took, raked = timing.timed_runs(quiet(lambda: sample.weighting.rake(
        shares=shares, tol=0.0, max_iter=rounds, on_nonconvergence="ignore")), slow=True)
    note = (f"Sample.weighting.rake(shares=..., tol=0, max_iter={rounds}) on a polars DataFrame with a unit "
            f"weight column: our rounds")
    return took, raked.data.get_column("rk_wgt").to_numpy(), rounds, "ours", note


def balance_rake(table, rounds: int) -> tuple:
    import logging

    logging.disable(logging.WARNING)  # it logs every call's set-up and the round limit
    from balance.weighting_methods.rake import rake

    frame = table.to_pandas()
    rows = len(frame)
    # Categories as texts, so that no transformation buckets the Int8 columns.
    sample = frame.astype(str)
    # The targets as a target frame of every combination of categories, weighted by the product
    # of their shares: its margins are the targets exactly (target_margins would realise them as
    # at most 10,000 synthetic rows, rounding them).
    shares = data.targets()
    combinations = pd.MultiIndex.from_product([list(shares[name]) for name in data.COLUMNS], names=data.COLUMNS)
    target = combinations.to_frame(index=False).astype(str)
    target_weights = pd.Series(rows * np.prod([combinations.get_level_values(name).map(shares[name]).to_numpy()
                                               for name in data.COLUMNS], axis=0))
    unit = pd.Series(np.ones(rows))

    def call():
        # Its loop runs max_iteration + 1 rounds when neither rule stops it.
        return rake(sample, unit, target, target_weights, variables=data.COLUMNS, transformations=None,
                    max_iteration=rounds - 1, convergence_rate=0.0, rate_tolerance=0.0)

    took, found = timing.timed_runs(quiet(call), slow=True)
    k = len(found["model"]["iterations"])
    note = (f"weighting_methods.rake(..., transformations=None, max_iteration={rounds - 1}, convergence_rate=0, "
            f"rate_tolerance=0) on the pandas DataFrame (columns as texts), the targets as a weighted frame of the "
            f"720 combinations: IPF on the table of cells, our rounds")
    return took, found["weight"].to_numpy(), k, "ours", note


def samplics_rake(table, rounds: int) -> tuple:
    from samplics.weighting import SampleWeight

    frame = table.to_pandas()
    rows = len(frame)
    margins = {name: frame[name].to_numpy() for name in data.COLUMNS}
    control = counts(rows)
    unit = np.ones(rows)
    # tol 0 never stops it early: exactly `rounds` rounds.
    took, w = timing.timed_runs(quiet(lambda: SampleWeight().rake(
        samp_weight=unit, margins=margins, control=control, tol=0.0, ctrl_tol=0.0, max_iter=rounds)), slow=True)
    note = f"SampleWeight().rake(margins=..., control=counts, tol=0, max_iter={rounds}) on numpy arrays: our rounds"
    return took, np.asarray(w, dtype=np.float64), rounds, "ours", note


def ipfn_rake(table, rounds: int) -> tuple:
    from ipfn import ipfn

    frame = table.to_pandas()
    rows = len(frame)
    shares = data.targets()

    def call():
        # The 720 cells: each column coded by pd.factorize, the cells counted, raked, spread back.
        coded = [pd.factorize(frame[name]) for name in data.COLUMNS]
        shape = tuple(len(uniques) for _, uniques in coded)
        cell = np.ravel_multi_index([codes for codes, _ in coded], shape)
        count = np.bincount(cell, minlength=int(np.prod(shape))).astype(np.float64)
        aggregates = [np.array([shares[name][key] * rows for key in uniques.tolist()])
                      for name, (_, uniques) in zip(data.COLUMNS, coded)]
        # Its loop runs max_iteration + 1 rounds when neither rule stops it.
        fitted = ipfn.ipfn(count.reshape(shape).copy(), aggregates, [[d] for d in range(len(shape))],
                           max_iteration=rounds - 1,
                           convergence_rate=0.0, rate_tolerance=0.0).iteration()
        factor = np.divide(fitted.ravel(), count, out=np.zeros_like(count), where=count > 0)
        return factor[cell]

    took, w = timing.timed_runs(quiet(call), slow=True)
    note = (f"ipfn.ipfn(cells, margins, max_iteration={rounds - 1}, convergence_rate=0, rate_tolerance=0) on the "
            f"numpy array of the {12 * 6 * 2 * 5} cells' counts; coding (pd.factorize), counting and spreading "
            f"back timed too: our rounds")
    return took, w, rounds, "ours", note


def leafblower_rake(table, rounds: int) -> tuple:
    import leafblower

    frame = table.to_pandas()
    shares = data.targets()
    found = {}

    def call():
        # An absolute tolerance of 0 never stops it early: max_iterations rounds exactly.
        found.update(leafblower.harvest(frame, shares, method="raking", min_weight=0.0, max_weight=1e6,
                                        max_iterations=rounds, convergence={"absolute": 0.0}, attach_weights=False))
        return found["weights"]

    took, w = timing.timed_runs(quiet(call), slow=True)
    note = (f"harvest(method='raking', min_weight=0, max_weight=1e6, max_iterations={rounds}, "
            f"convergence={{'absolute': 0}}) on the pandas DataFrame: our rounds (its own rule measures the "
            f"largest |share - target share|)")
    return took, w, found["result"].get("iterations", "-"), "ours", note


PEERS = {"svy": svy_rake, "balance": balance_rake, "samplics": samplics_rake, "ipfn": ipfn_rake,
         "leafblower": leafblower_rake}


def main() -> None:
    peer, rows, rounds, out_path = sys.argv[1], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    table = data.table(data.picks(rows))
    took, w, k, rule, note = PEERS[peer](table, rounds)
    np.asarray(w, dtype="<f8").tofile(out_path)
    print(json.dumps({"times": took.times, "iterations": str(k), "version": importlib.metadata.version(peer),
                      "rule": rule, "note": note}))


if __name__ == "__main__":
    main()
