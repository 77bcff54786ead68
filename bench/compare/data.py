"""Seeded synthetic survey data and targets shared by every tool in the comparison.

Four weighting variables: region (12 texts), age band (6 texts), sex (Int8, 2 values) and
education (Int8, 5 values), each cut from a latent value shared by all four plus noise, so
the variables are correlated and the sample leans towards the low categories while the
targets are nearly even: raking takes about 10 iterations at a threshold of 0.01. The
grouped variant adds a "panel" column of 50 groups assigned at random.
"""

import numpy as np
import pyarrow as pa

REGIONS = [f"region {c + 1:02}" for c in range(12)]
AGES = ["18-24", "25-34", "35-44", "45-54", "55-64", "65+"]
SEXES = [1, 2]
EDUCATIONS = [1, 2, 3, 4, 5]
LEVELS = {"region": REGIONS, "age": AGES, "sex": SEXES, "education": EDUCATIONS}
COLUMNS = list(LEVELS)
GROUPS = 50


def targets() -> dict:
    """Shares per column (they sum to 1): 1.0, 1.3, 1.6, 1.0, ... normalised."""
    out = {}
    for name, keys in LEVELS.items():
        raw = [1.0 + 0.3 * (c % 3) for c in range(len(keys))]
        out[name] = {key: r / sum(raw) for key, r in zip(keys, raw)}
    return out


def picks(rows: int, seed: int = 42) -> dict:
    """Category numbers (0-based, in LEVELS order) per column, plus the panel number."""
    rng = np.random.default_rng(seed)
    latent = rng.standard_normal(rows)
    out = {}
    for name, keys in LEVELS.items():
        k = len(keys)
        x = 0.93 * latent + 0.368 * rng.standard_normal(rows)
        u = (np.argsort(np.argsort(x)) + 0.5) / rows  # the rank as a uniform value
        out[name] = np.minimum(k - 1, np.floor(k * u * u)).astype(np.int32)
    out["panel"] = rng.integers(0, GROUPS, rows).astype(np.int32)
    return out


def table(p: dict, grouped: bool = False) -> pa.Table:
    """One Arrow batch: region and age as plain Utf8, sex and education as Int8."""
    columns = {
        "region": pa.array(REGIONS).take(pa.array(p["region"])),
        "age": pa.array(AGES).take(pa.array(p["age"])),
        "sex": pa.array(np.asarray(SEXES, np.int8)[p["sex"]]),
        "education": pa.array(np.asarray(EDUCATIONS, np.int8)[p["education"]]),
    }
    if grouped:
        columns["panel"] = pa.array(p["panel"])
    return pa.table(columns).combine_chunks()


def export_for_r(p: dict, folder, grouped: bool) -> None:
    """Raw 0-based int32 codes per column, level labels and target shares, for survey.R."""
    names = COLUMNS + (["panel"] if grouped else [])
    shares = targets()
    (folder / "columns.txt").write_text("\n".join(COLUMNS) + "\n")
    for name in names:
        p[name].astype("<i4").tofile(folder / f"{name}.i32")
    for name in COLUMNS:
        (folder / f"{name}.levels").write_text("\n".join(str(v) for v in LEVELS[name]) + "\n")
        (folder / f"{name}.shares").write_text("\n".join(repr(shares[name][v]) for v in LEVELS[name]) + "\n")
