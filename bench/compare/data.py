"""The comparison's survey data and targets, shared by every tool in it.

Four weighting variables: region (12 texts), age band (6 texts), sex (Int8, 2 values) and
education (Int8, 5 values), drawn by survey_data.skewed_picks so that the sample leans away
from nearly even targets. The grouped variant adds a "panel" column of 50 groups assigned at
random. The scheme table has four more weighting variables and a "cell" column of 200 groups,
each raked to a scheme of its own that names its own set of columns. The replicate table adds
a design weight and REPLICATES columns of bootstrap replicate weights.
"""

import itertools
import pathlib
import sys

import numpy as np
import pyarrow as pa

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent))
import survey_data  # noqa: E402

REGIONS = [f"region {c + 1:02}" for c in range(12)]
AGES = ["18-24", "25-34", "35-44", "45-54", "55-64", "65+"]
SEXES = [1, 2]
EDUCATIONS = [1, 2, 3, 4, 5]
LEVELS = {"region": REGIONS, "age": AGES, "sex": SEXES, "education": EDUCATIONS}
COLUMNS = list(LEVELS)
GROUPS = 50
PANELS = [f"panel {g + 1:02}" for g in range(GROUPS)]
# The panel as two columns whose pairs of values split the rows into the same 50 groups.
WAVES, MODES = 10, 5
# The scheme table's further variables: income (Int8, 4 values), household size (Int8, 5
# values), tenure (3 texts) and work (Int8, 3 values).
MORE_LEVELS = {"income": [1, 2, 3, 4], "household": [1, 2, 3, 4, 5], "tenure": ["own", "rent", "other"],
               "work": [1, 2, 3]}
SCHEME_LEVELS = {**LEVELS, **MORE_LEVELS}
SCHEME_GROUPS = 200
REPLICATES = 80


def targets() -> dict:
    """Shares per column (they sum to 1)."""
    return {name: survey_data.nearly_even_shares(keys) for name, keys in LEVELS.items()}


def picks(rows: int, seed: int = 42) -> dict:
    """Category numbers (0-based, in LEVELS order) per column, plus the panel number."""
    rng = np.random.default_rng(seed)
    out = survey_data.skewed_picks(rows, {name: len(keys) for name, keys in LEVELS.items()}, rng)
    out["panel"] = rng.integers(0, GROUPS, rows).astype(np.int32)
    return out


def level_array(levels: list, picks: np.ndarray) -> pa.Array:
    """The picked levels: plain Utf8 for text levels, Int8 for numbers."""
    if isinstance(levels[0], str):
        return pa.array(levels).take(pa.array(picks))
    return pa.array(np.asarray(levels, np.int8)[picks])


def table(p: dict, grouped: bool = False) -> pa.Table:
    """One Arrow batch: region and age as plain Utf8, sex and education as Int8, panel as Int32."""
    columns = {name: level_array(levels, p[name]) for name, levels in LEVELS.items()}
    if grouped:
        columns["panel"] = pa.array(p["panel"])
    return pa.table(columns).combine_chunks()


def design_weights(p: dict, seed: int = 7) -> np.ndarray:
    """Design weights as a sample drawn at unequal rates carries: higher in the later regions
    and among the young, times a household factor drawn at random (0.42 to 5.4)."""
    rng = np.random.default_rng(seed)
    region = 0.6 + 0.1 * p["region"]
    age = np.array([1.6, 1.4, 1.0, 0.9, 0.8, 0.7])[p["age"]]
    household = rng.choice([1.0, 1.0, 1.5, 2.0], size=len(p["region"]))
    return region * age * household


def per_row_design_weights(rows: int, seed: int = 11) -> np.ndarray:
    """A different design weight on every row, as real data has: lognormal (median 1, sigma
    0.5), about 0.1 to 10."""
    return np.random.default_rng(seed).lognormal(0.0, 0.5, rows)


def replicate_table(p: dict, replicates: int = REPLICATES, seed: int = 31) -> tuple:
    """(table, replicate column names): the whole-table data with its design weights ("design",
    as design_weights gives) and `replicates` columns "rep1", "rep2", ... of full bootstrap
    replicate weights, each the design weight times how often a draw of as many rows as the
    table has, with replacement, took the row (about 37% zeros). The replicate columns share
    the buffers of one replicates x rows array."""
    design = design_weights(p)
    rows = len(design)
    rng = np.random.default_rng(seed)
    weights = np.empty((replicates, rows))
    for r in range(replicates):
        np.multiply(design, np.bincount(rng.integers(0, rows, rows), minlength=rows), out=weights[r])
    names = [f"rep{r + 1}" for r in range(replicates)]
    out = table(p).append_column("design", pa.array(design))
    for name, column in zip(names, weights):
        out = out.append_column(name, pa.array(column))
    return out, names


def two_column_groups(grouped: pa.Table) -> pa.Table:
    """The grouped table with "wave" (panel // 5) and "mode" (panel % 5) added: Int32 columns
    whose pairs of values make the same 50 groups as the panel, holding the same rows."""
    panel = grouped.column("panel").to_numpy()
    return grouped.append_column("wave", pa.array(panel // MODES)).append_column("mode", pa.array(panel % MODES))


def scheme_table(rows: int, seed: int = 43) -> pa.Table:
    """One Arrow batch of the eight weighting variables of SCHEME_LEVELS and "cell" (Int32,
    SCHEME_GROUPS groups assigned at random)."""
    rng = np.random.default_rng(seed)
    p = survey_data.skewed_picks(rows, {name: len(keys) for name, keys in SCHEME_LEVELS.items()}, rng)
    columns = {name: level_array(levels, p[name]) for name, levels in SCHEME_LEVELS.items()}
    columns["cell"] = pa.array(rng.integers(0, SCHEME_GROUPS, rows).astype(np.int32))
    return pa.table(columns).combine_chunks()


def many_schemes() -> dict:
    """A scheme per cell, each naming a set of columns no other scheme names: every pair of the
    eight variables, then every three, four and so on, until there is one set per cell."""
    sets = [names for size in range(2, len(SCHEME_LEVELS) + 1)
            for names in itertools.combinations(SCHEME_LEVELS, size)][:SCHEME_GROUPS]
    return {cell: {name: survey_data.nearly_even_shares(SCHEME_LEVELS[name]) for name in names}
            for cell, names in enumerate(sets)}


def chunked_table(p: dict, batches: int, seed: int = 7) -> pa.Table:
    """The grouped data in `batches` batches, as a Parquet reader hands it over: region, age and
    the panel (as texts) dictionary-encoded, each batch with its own dictionary in its own order."""
    rng = np.random.default_rng(seed)
    rows = len(p["panel"])
    bounds = np.linspace(0, rows, batches + 1).astype(np.int64)
    schema = pa.schema([("region", pa.dictionary(pa.int32(), pa.utf8())), ("age", pa.dictionary(pa.int32(), pa.utf8())),
                        ("sex", pa.int8()), ("education", pa.int8()), ("panel", pa.dictionary(pa.int32(), pa.utf8()))])

    def encoded(levels, codes):
        order = rng.permutation(len(levels))  # this batch's dictionary order
        position = np.empty_like(order)
        position[order] = np.arange(len(levels))
        return pa.DictionaryArray.from_arrays(pa.array(position[codes].astype(np.int32)),
                                              pa.array([levels[i] for i in order]))

    out = []
    for start, stop in zip(bounds[:-1], bounds[1:]):
        part = {name: p[name][start:stop] for name in p}
        out.append(pa.record_batch([
            encoded(REGIONS, part["region"]),
            encoded(AGES, part["age"]),
            pa.array(np.asarray(SEXES, np.int8)[part["sex"]]),
            pa.array(np.asarray(EDUCATIONS, np.int8)[part["education"]]),
            encoded(PANELS, part["panel"]),
        ], schema=schema))
    return pa.Table.from_batches(out, schema)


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


def export_targets(path) -> None:
    """The targets as lines of column, key and share, tab-separated, for table_bench."""
    lines = [f"{name}\t{key}\t{share!r}" for name, column in targets().items() for key, share in column.items()]
    pathlib.Path(path).write_text("\n".join(lines) + "\n")
