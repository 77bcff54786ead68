"""Scale: ten million rows with four target columns rake within memory, and a million
distinct texts in one column are coded. The peak resident memory is printed with
    bash scripts/test.sh -- tests/python/test_reliability_scale.py -s
Coding time against the number of distinct texts is measured by bench/coding_scale.py,
not asserted here."""

import os
import resource

import numpy as np
import pyarrow as pa
import pytest

import _tarvo_engine as te

SANITIZED = os.environ.get("TARVO_SANITIZE") == "1"


def peak_rss_bytes():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def big_table(rows, seed=3):
    rng = np.random.default_rng(seed)
    sex = pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, 2, rows, dtype=np.int8)), pa.array(["m", "f"]))
    return pa.table({
        "sex": sex.cast(pa.utf8()),  # a plain text column
        "age": pa.array(rng.integers(1, 7, rows, dtype=np.int8)),
        "region": pa.array(rng.integers(0, 10, rows, dtype=np.int32)),
        "education": pa.DictionaryArray.from_arrays(pa.array(rng.integers(0, 4, rows, dtype=np.int8)),
                                                    pa.array(["none", "school", "college", "degree"])),
    })


TARGETS = {
    "sex": {"m": 0.49, "f": 0.51},
    "age": {1: 0.12, 2: 0.18, 3: 0.2, 4: 0.2, 5: 0.15, 6: 0.15},
    "region": {r: 0.1 for r in range(10)},
    "education": {"none": 0.1, "school": 0.4, "college": 0.3, "degree": 0.2},
}


@pytest.mark.skipif(SANITIZED, reason="ten million rows under the sanitizer's allocator take too long")
def test_ten_million_rows_with_four_target_columns():
    rows = 10_000_000
    table = big_table(rows)
    input_bytes = table.nbytes
    before = peak_rss_bytes()
    data, result = te.rim_rake(table, list(TARGETS), TARGETS, total=float(rows))
    peak = peak_rss_bytes()
    print(f"\n{rows} rows, input {input_bytes / 2**20:.0f} MiB, peak RSS {before / 2**20:.0f} MiB before the call, "
          f"{peak / 2**20:.0f} MiB after; {result!r}")
    assert result.converged and result.n_valid == rows
    weights = pa.table(data)["weight"]
    assert len(weights) == rows
    assert abs(pa.compute.sum(weights).as_py() - rows) < 1e-3 * rows
    # Every row's codes, the valid rows and the weights are 8 bytes a row each: well
    # within a few hundred bytes a row, far within the machine.
    assert peak - before < 150 * rows
    del data, weights

    # The grouped road keeps each group's codes and weights besides the table's.
    data, results = te.rim_rake_grouped(
        table, ["sex", "age", "education"], {k: v for k, v in TARGETS.items() if k != "region"}, ["region"])
    grouped_peak = peak_rss_bytes()
    print(f"grouped by region: peak RSS {grouped_peak / 2**20:.0f} MiB")
    assert len(results) == 10 and all(r.converged for r in results.values())
    assert grouped_peak - before < 250 * rows


def test_a_million_distinct_texts_code_and_rake():
    rows = 200_000 if SANITIZED else 1_000_000
    texts = pa.array([f"respondent-{i:07d}" for i in range(rows)])
    # Targets for a few of them only; the rest are categories without a target.
    data, result = te.rim_rake(pa.table({"id": texts}), ["id"], {"id": {"respondent-0000000": 0.5}})
    assert result.n_valid == rows
    data, groups = te.rim_rake_grouped(pa.table({"id": texts.slice(0, rows // 10)}), [], {}, ["id"])
    assert len(groups) == rows // 10
