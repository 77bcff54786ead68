"""Coding time against the number of distinct texts, and what the full layout validation of
text columns on import costs beside a whole call.

    env/root.sh run bash -c 'PYTHONPATH=build/release python3 bench/coding_scale.py'

Coding is linear when the time per row stays about the same from 250,000 to 1,000,000
distinct texts (hash map growth and cache misses make it rise somewhat)."""

import time

import numpy as np
import pyarrow as pa

import _tarvo_engine as te


def best_of(repeats, call):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        call()
        times.append(time.perf_counter() - start)
    return min(times)


def distinct_texts(n):
    return pa.table({"id": pa.array([f"respondent-{i:08d}" for i in range(n)])})


def main():
    print("distinct texts   seconds   ns per row")
    per_row = {}
    for n in (250_000, 500_000, 1_000_000):
        table = distinct_texts(n)
        seconds = best_of(5, lambda: te.rim_rake(table, ["id"], {"id": {}}))
        per_row[n] = seconds / n * 1e9
        print(f"{n:>14,}   {seconds:7.3f}   {per_row[n]:10.1f}")
    print(f"ratio of time per row, 1M to 250k: {per_row[1_000_000] / per_row[250_000]:.2f}")

    rows = 10_000_000
    rng = np.random.default_rng(1)
    words = pa.array(["north", "south", "east", "west", "centre"])
    text = words.take(pa.array(rng.integers(0, 5, rows))).cast(pa.utf8())
    table = pa.table({"region": text, "n": pa.array(rng.integers(0, 3, rows))})
    whole = best_of(3, lambda: te.rim_rake(table, ["region"], {"region": {w: 0.2 for w in words.to_pylist()}}))
    check = best_of(3, lambda: text.view(pa.binary()).validate(full=True))
    print(f"{rows:,} rows of text: whole call {whole:.3f} s, full layout validation {check:.4f} s "
          f"({100 * check / whole:.1f}%)")


if __name__ == "__main__":
    main()
