"""Shared fixtures: small survey tables and helpers to read the module's output back."""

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


class Producer:
    """An object whose __arrow_c_stream__ returns whatever `make` returns."""

    def __init__(self, make):
        self.make = make
        self.calls = []

    def __arrow_c_stream__(self, requested_schema=None):
        self.calls.append(requested_schema)
        return self.make()
