"""Benchmark of a whole rim_rake call from Python, from a pyarrow Table, a pandas and a polars DataFrame.

    PYTHONPATH=<build dir> python3 bench/rim_rake_bench.py [rows] [runs]

The table matches the C++ table benchmark's: a 12-category dictionary column, a plain text
column of 6 texts, an Int8 column of 2 values and a Float64 column of 5 values, seeded and
skewed away from the targets so that raking takes about 10 iterations at 0.01.
"""

import statistics
import sys
import time

import numpy as np
import pandas as pd
import polars as pl
import pyarrow as pa
import pyarrow.compute as pc

import _tarvo_engine as te

COLUMNS = {"region": 12, "age": 6, "sex": 2, "income": 5}
REGIONS = [f"region {c + 1:02}" for c in range(12)]
AGES = [f"age band {c + 1}" for c in range(6)]
SEXES = [1, 2]
INCOMES = [1000.0 * (c + 1) for c in range(5)]


def picks(rows: int) -> dict:
    """Category numbers per column: correlated through a shared latent value, leaning low."""
    rng = np.random.default_rng(42)
    latent = rng.standard_normal(rows)
    out = {}
    for name, k in COLUMNS.items():
        x = 0.93 * latent + 0.368 * rng.standard_normal(rows)
        u = (np.argsort(np.argsort(x)) + 0.5) / rows  # the rank as a uniform value
        out[name] = np.minimum(k - 1, np.floor(k * u * u)).astype(np.int32)
    return out


def make_table(rows: int) -> pa.Table:
    p = picks(rows)
    # The dictionary lists its texts in reverse, so that keys and codes differ.
    region = pa.DictionaryArray.from_arrays(pa.array(11 - p["region"], pa.int32()), pa.array(REGIONS[::-1]))
    age = pc.take(pa.array(AGES, pa.string()), pa.array(p["age"]))
    sex = pa.array(np.asarray(SEXES, np.int8)[p["sex"]])
    income = pa.array(np.asarray(INCOMES)[p["income"]])
    return pa.table({"region": region, "age": age, "sex": sex, "income": income})


def make_targets() -> dict:
    """Nearly even percentages: 1.0, 1.3, 1.6, 1.0, ... normalised to 100."""
    keys = {"region": REGIONS, "age": AGES, "sex": SEXES, "income": [int(v) for v in INCOMES]}
    targets = {}
    for name, column_keys in keys.items():
        raw = [1.0 + 0.3 * (c % 3) for c in range(len(column_keys))]
        targets[name] = {key: 100.0 * r / sum(raw) for key, r in zip(column_keys, raw)}
    return targets


def time_calls(data, targets: dict, runs: int) -> tuple:
    columns = list(COLUMNS)
    te.rim_rake(data, columns, targets)  # warm-up
    times = []
    for _ in range(runs):
        start = time.perf_counter()
        out, result = te.rim_rake(data, columns, targets)
        times.append(time.perf_counter() - start)
        del out
    return times, result


def main() -> None:
    rows = int(sys.argv[1]) if len(sys.argv) > 1 else 1_000_000
    runs = int(sys.argv[2]) if len(sys.argv) > 2 else 7
    table = make_table(rows)
    targets = make_targets()
    clients = {
        "pyarrow Table": table,
        "pandas DataFrame": table.to_pandas(),
        "polars DataFrame": pl.from_arrow(table),
    }
    print(f"rim_rake_bench: {rows} rows, region dictionary 12, age text 6, sex Int8 2, income Float64 5; "
          f"median of {runs} calls")
    print(f"  {'client':<18} {'median ms':>10} {'best ms':>9} {'vs pyarrow':>10}  column types seen by the call")
    base = None
    for name, data in clients.items():
        times, result = time_calls(data, targets, runs)
        median = statistics.median(times)
        base = base or median
        schema = pa.RecordBatchReader.from_stream(data).schema
        types = ", ".join(str(field.type) for field in schema)
        print(f"  {name:<18} {median * 1e3:>10.2f} {min(times) * 1e3:>9.2f} {median / base:>9.2f}x  {types}")
    print(f"  iterations {result.iterations}, converged {result.converged}, n_valid {result.n_valid}")


if __name__ == "__main__":
    main()
