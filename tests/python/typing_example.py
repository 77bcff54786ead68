"""Typed use of _tarvo_engine: checked with mypy --strict and run by tests/python/test_typing.py."""

from types import CapsuleType
from typing import TYPE_CHECKING, assert_type

import polars as pl

import _tarvo_engine as te

if TYPE_CHECKING:
    from _tarvo_engine import ArrowStreamExportable


def rake_survey() -> pl.DataFrame:
    survey = pl.DataFrame({"sex": ["m", "f", "f", "m", "f"], "age": [1, 2, 2, 3, 1]})
    # Targets assigned to a variable need an annotation when the columns mix text and
    # integer categories; written inline in the call they need none.
    targets: dict[str, dict[str | int, float]] = {
        "sex": {"m": 0.49, "f": 0.51},
        "age": {1: 30, 2: 40, 3: 30},
    }
    weighted, result = te.rim_rake(survey, ["sex", "age"], targets, max_cap=3.0, total=500.0)
    assert_type(weighted, te._ArrowData)
    assert_type(result, te.RakeResult)
    assert_type(result.n_valid, int)
    assert_type(result.converged, bool)
    assert_type(result.weight_ratio, float)
    assert_type(result.summary(), dict[str, float])
    margin = result.margins()[0]
    assert_type(margin["weighted_count"], float)
    assert_type(margin["category"], str | int | tuple[str | int, ...] | None)
    assert_type(margin["target"], float | None)
    assert_type(margin["start_share"], float)
    assert_type(result.replicates(), dict[str, te.RakeResult])
    assert margin["status"] in ("raked", "target below 1e-10", "no rows", "no target", "no category")
    assert_type(weighted.__arrow_c_stream__(), CapsuleType)
    assert result.converged, result
    return pl.DataFrame(weighted)


def rake_groups(frame: pl.DataFrame) -> dict[str, float]:
    age_only = {"age": {1: 30, 2: 40, 3: 30}}  # one kind of key: no annotation needed
    _, by_sex = te.rim_rake_grouped(frame.drop("weight"), ["age"], age_only, ["sex"], weight_column="w")
    assert_type(by_sex, dict[str, te.RakeResult])
    schemes = {"m": {"age": {1: 50, 2: 50}}, "f": age_only}
    _, by_scheme = te.rim_rake_by_scheme(
        frame, "sex", schemes, default_scheme=None, group_totals={"m": 49, "f": 51}, weight_column="w"
    )
    return {group: r.efficiency for group, r in by_scheme.items()} | {g: r.efficiency for g, r in by_sex.items()}


def rake_crossed(frame: pl.DataFrame) -> te.RakeResult:
    joint = {("m", 1): 0.2, ("m", 2): 0.2, ("m", 3): 0.1, ("f", 1): 0.1, ("f", 2): 0.2, ("f", 3): 0.2}
    _, result = te.rim_rake(frame.drop("weight"), ["sex_age"], {"sex_age": joint},
                            crossed_columns={"sex_age": ("sex", "age")})
    assert isinstance(result.margins()[0]["category"], tuple)
    return result


class OneBatch:
    """Any object with __arrow_c_stream__ is a valid input, the module's own output too."""

    def __init__(self, source: te._ArrowData) -> None:
        self.source = source

    def __arrow_c_stream__(self, requested_schema: object | None = None) -> object:
        return self.source.__arrow_c_stream__(requested_schema)


def rerake(frame: pl.DataFrame) -> te.RakeResult:
    first, _ = te.rim_rake(frame, ["sex"], {"sex": {"m": 0.5, "f": 0.5}}, weight_column="w1")
    source: ArrowStreamExportable = OneBatch(first)
    # The first weights are the second rake's design weights.
    _, result = te.rim_rake(source, ("sex",), {"sex": {"m": 0.5, "f": 0.5}}, weight_column="w2",
                            base_weight_column="w1", bounds=(0.8, 1.25))
    return result


def rejected_by_the_type_checker(result: te.RakeResult, frame: pl.DataFrame) -> None:
    """Never called: every line is an error that the stubs must let mypy report."""
    result.n_valid = 3  # type: ignore[misc]
    result.margins()[0]["weight"]  # type: ignore[typeddict-item]
    te.rim_rake(object(), ["sex"], {})  # type: ignore[arg-type]
    te.rim_rake(frame, ["sex"], {"sex": ["m", "f"]})  # type: ignore[dict-item]
    te.rim_rake(frame, ["sex"], {"sex": {"m": 1.0}}, drop_nulls=None)  # type: ignore[arg-type]
    te.rim_rake_by_scheme(frame, ["sex"], {})  # type: ignore[arg-type]
    te.rim_rake(frame, ["sex"], {}, base_weight_column=1)  # type: ignore[arg-type]
    te.rim_rake(frame, ["sex"], {}, crossed_columns=["sex", "age"])  # type: ignore[arg-type]
    te.rim_rake(frame, ["sex"], {}, bounds=1.5)  # type: ignore[arg-type]

    class Derived(te.RakeResult):  # type: ignore[misc]
        pass


if __name__ == "__main__":
    weighted = rake_survey()
    print(weighted)
    print(rake_groups(weighted))
    print(rerake(weighted))
    print(rake_crossed(weighted))
