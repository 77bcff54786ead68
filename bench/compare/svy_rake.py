"""svy's rake of the comparison's replicate design, in a process of its own.

    python3 bench/compare/svy_rake.py FOLDER ROWS TOLERANCE OUT    prints one JSON object

FOLDER is svy's own (peer_folders.py's, with the packages it needs beyond the root's), which goes
first on this process's path only. The data is data.replicate_table's, as
a polars DataFrame; the design carries the design weight and the replicate columns as
bootstrap replicates, and Sample.weighting.rake rakes the design weight and every replicate
to the shares with its own rule (the largest |sum - target| / target at most TOLERANCE).
Only the rake is timed; its CPU time (all its threads) is reported over its wall time. Writes
the raked design weight, then each raked replicate, to OUT as little-endian float64.
"""

import json
import sys
import time

sys.path.insert(0, sys.argv[1])

import polars as pl  # noqa: E402
import svy  # noqa: E402

import data  # noqa: E402
import timing  # noqa: E402

MAX_ITERATIONS = 1000


def main() -> None:
    rows, tolerance, out_path = int(sys.argv[2]), float(sys.argv[3]), sys.argv[4]
    table, names = data.replicate_table(data.picks(rows))
    frame = pl.from_arrow(table)
    del table
    design = svy.Design(wgt="design", rep_wgts=svy.BootstrapWgts(prefix="rep", n_reps=len(names)))
    sample = svy.Sample(frame, design)
    del frame
    shares = data.targets()
    wall, cpu = time.perf_counter(), time.process_time()
    took, raked = timing.timed_runs(
        lambda: sample.weighting.rake(shares=shares, tol=tolerance, max_iter=MAX_ITERATIONS), slow=True)
    wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
    columns = ["rk_wgt", *(f"rk_wgt{r + 1}" for r in range(len(names)))]
    frame = raked.data
    with open(out_path, "wb") as out:
        for name in columns:
            frame.get_column(name).to_numpy().astype("<f8").tofile(out)
    print(json.dumps({"times": took.times, "version": svy.__version__, "replicates": len(names),
                      "cpu_over_wall": cpu / wall}))


if __name__ == "__main__":
    main()
