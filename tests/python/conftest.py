"""Shared fixtures: small survey tables and helpers to read the module's output back."""

import math
import random

import pyarrow as pa
import pytest

import _tarvo_engine as te

# A small survey: text, dictionary, integer and float columns, with a few nulls.
SURVEY = {
    "gender": ["m", "f", "f", "m", "f", None, "m", "f", "f", "m"],
    "age": ["18-34", "35-54", "55+", "18-34", "55+", "35-54", "35-54", "18-34", "55+", "55+"],
    "region": [1, 2, 2, 3, 1, 3, 2, 1, 3, 1],
    "score": [0.5, 1.5, 2.5, 0.5, 1.5, 2.5, 0.5, 1.5, None, 2.5],
}

# Reachable targets (percentages for age, shares otherwise), close to the sample's own mix.
SURVEY_TARGETS = {
    "gender": {"m": 0.45, "f": 0.55},
    "age": {"18-34": 30, "35-54": 25, "55+": 45},
    "region": {1: 0.42, 2: 0.33, 3: 0.25},
}


def survey_table() -> pa.Table:
    table = pa.table(SURVEY)
    # The age column as a dictionary column, the way categorical data arrives.
    return table.set_column(1, "age", table.column("age").dictionary_encode())


@pytest.fixture
def survey() -> pa.Table:
    return survey_table()


@pytest.fixture
def small() -> pa.Table:
    """Three rows, two input columns: the smallest table that rakes."""
    return pa.table({"a": ["x", "y", "x"], "b": [1, 2, 2]})


def rake(data, target_columns=("a",), targets=None, **kwargs):
    if targets is None:
        targets = {"a": {"x": 0.5, "y": 0.5}}
    return te.rim_rake(data, list(target_columns), targets, **kwargs)


def weights_of(arrow_data, name="weight") -> list:
    table = pa.table(arrow_data)
    return table.column(table.num_columns - 1).to_pylist() if name is None else table[name].to_pylist()


def diagnostics_of(result) -> tuple:
    """Every diagnostic of a RakeResult but n_valid, in field order."""
    return (
        result.iterations,
        result.converged,
        result.stalled,
        result.max_target_gap,
        result.efficiency,
        result.weight_min,
        result.weight_max,
    )


def weighted_shares(table: pa.Table, column: str, weight: list) -> dict:
    """Share of the total weight per category of `column`, over rows where it is not null."""
    sums: dict = {}
    for value, w in zip(table[column].to_pylist(), weight):
        if value is not None:
            sums[value] = sums.get(value, 0.0) + w
    total = sum(sums.values())
    return {k: v / total for k, v in sums.items()}


def random_survey(rows, seed, regions=("north", "south", "east", "west", "centre"), waves=(1, 2), sexes=("m", "f"),
                  missing=0.02) -> pa.Table:
    """A survey of `rows` random rows: region (None in about `missing` of them), wave,
    sex (None in about 5%) and age 1, 2 or 3."""
    rng = random.Random(seed)
    return pa.table({
        "region": [rng.choice(regions) if rng.random() > missing else None for _ in range(rows)],
        "wave": [rng.choice(waves) for _ in range(rows)],
        "sex": [rng.choice(sexes) if rng.random() > 0.05 else None for _ in range(rows)],
        "age": [rng.choice([1, 2, 2, 3]) for _ in range(rows)],
    })


def many_categories(categories, targeted, seed, regions=("north", "south", "east")) -> tuple:
    """A table whose text column c holds `categories` categories, each in every region,
    beside a column sex, in random row order; and targets for the first `targeted`
    categories of c, so that the rows of the others are of no target, and for sex."""
    rng = random.Random(seed)
    rows = [(region, rng.randrange(categories) if i >= categories else i)
            for region in regions for i in range(categories + 400)]
    rng.shuffle(rows)
    table = pa.table({
        "region": [region for region, _ in rows],
        "c": [f"c{c}" for _, c in rows],
        "sex": [rng.choice("mmf" if c % 2 else "mff") for _, c in rows],
    })
    shares = [k % 5 + 1.0 for k in range(targeted)]
    targets = {
        "c": {f"c{k}": 0.85 * share / sum(shares) for k, share in enumerate(shares)},
        "sex": {"m": 0.48, "f": 0.52},
    }
    return table, targets


def running_sum(values) -> float:
    """The sum in row order, as the module adds (sum() and math.fsum() compensate)."""
    total = 0.0
    for v in values:
        total += v
    return total


# Targets whose raked weights span four orders of magnitude, for random_survey_of_sizes.
SIZE_TARGETS = {
    "size": {1: 0.9, 2: 0.09, 3: 0.009, 4: 0.0009, 5: 0.0001},
    "sex": {"m": 0.48, "f": 0.52},
    "age": {1: 0.3, 2: 0.3, 3: 0.4},
}


def random_survey_of_sizes(rows, seed) -> pa.Table:
    """random_survey with a column size, 1 to 5 in about equal numbers, whose SIZE_TARGETS
    make weights from about 0.0005 to 5: their sums depend on the order they are added in."""
    table = random_survey(rows, seed)
    rng = random.Random(seed)
    return table.append_column("size", pa.array([rng.randint(1, 5) for _ in range(rows)]))


def factor_in_row_order(values, total) -> float:
    """total over the running sum of `values` in row order. The sum in reverse order must
    give another factor, else the values could not tell the two orders apart."""
    values = list(values)
    factor = total / running_sum(values)
    assert total / running_sum(reversed(values)) != factor
    return factor


class Index:
    """A number read through __index__, distinct from the int in a dict."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Real:
    """A number read through __float__, distinct from the float in a dict."""

    def __init__(self, value):
        self.value = value

    def __float__(self):
        return self.value


def consumed_capsule(table: pa.Table):
    """A stream capsule of `table` that has been read to its end and released."""
    capsule = table.__arrow_c_stream__()
    pa.RecordBatchReader._import_from_c_capsule(capsule).read_all()
    return capsule


class Producer:
    """An object whose __arrow_c_stream__ returns whatever `make` returns."""

    def __init__(self, make):
        self.make = make
        self.calls = []

    def __arrow_c_stream__(self, requested_schema=None):
        self.calls.append(requested_schema)
        return self.make()


def random_grouped_table(rng: random.Random) -> pa.Table:
    """Rows in groups of very unequal sizes (some of a row or two, so that a column can have
    more targets than a group has rows), a column "a" of up to 40 categories, a column "b"
    with nulls and design weights "d"."""
    rows = rng.choice([1, 9, 80, 600, 2500])
    groups = rng.randint(1, 80)
    chances = [1.0 / (g + 1) ** rng.uniform(0.5, 2.5) for g in range(groups)]
    categories = rng.randint(2, 40)
    return pa.table({
        "g": pa.array([g if rng.random() > 0.03 else None for g in rng.choices(range(groups), chances, k=rows)],
                      pa.int32()),
        "a": pa.array([rng.randrange(categories) for _ in range(rows)], pa.int64()),
        "b": pa.array([rng.choice([1, 2, 3]) if rng.random() > 0.05 else None for _ in range(rows)], pa.int8()),
        "d": [rng.uniform(0.2, 5.0) for _ in range(rows)],
    })


def random_grouped_targets(rng: random.Random, table: pa.Table) -> dict:
    """Targets of "a" naming some of its categories and keys that no row holds, as shares or
    percentages, now and then one below the smallest target count; and of "b"."""
    categories = max(table["a"].to_pylist()) + 1
    keys = rng.sample(range(categories + 30), rng.randint(1, categories + 30))
    a = {key: rng.choice([rng.uniform(0.0, 1.0), 1e-13, 0.0]) for key in keys}
    if rng.random() < 0.5:
        total = sum(a.values()) or 1.0
        a = {key: 100.0 * value / total for key, value in a.items()}
    b = {key: rng.uniform(0.1, 1.0) for key in rng.sample([1, 2, 3, 4], rng.randint(1, 4))}
    return {"a": a, "b": b}


def random_grouped_options(rng: random.Random) -> dict:
    options = {"drop_nulls": rng.random() < 0.7}
    if rng.random() < 0.5:
        options["base_weight_column"] = "d"
    if rng.random() < 0.3:
        options.update(min_cap=0.5, max_cap=rng.choice([2.0, 4.0]))
    if rng.random() < 0.3:
        options["max_iterations"] = rng.randint(1, 4)
    return options


def comparable_margins(margins: list) -> list:
    """Margins with NaN written as text, so that lists of them compare equal."""
    return [{k: "nan" if isinstance(v, float) and math.isnan(v) else v for k, v in m.items()} for m in margins]
