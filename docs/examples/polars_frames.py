"""Raking a polars DataFrame, and a LazyFrame collected first; both read back into polars."""

import polars as pl

import _tarvo_engine

survey = pl.DataFrame({
    "sex": ["m", "f", "f", "m", "f", "m", "f", "f"],
    "age": [23, 41, 67, 35, 52, 71, 29, 44],
})
# An integer column may be raked directly (keys are its values), or banded first:
banded = survey.with_columns(
    pl.when(pl.col("age") < 35).then(pl.lit("18-34"))
    .when(pl.col("age") < 55).then(pl.lit("35-54"))
    .otherwise(pl.lit("55+"))
    .cast(pl.Categorical)
    .alias("age_band")
)
targets = {"sex": {"m": 0.49, "f": 0.51}, "age_band": {"18-34": 0.3, "35-54": 0.35, "55+": 0.35}}

weighted, result = _tarvo_engine.rim_rake(banded, ["sex", "age_band"], targets)
frame = pl.DataFrame(weighted)                           # a polars DataFrame again
print(result)
print(frame.group_by("age_band").agg(pl.col("weight").sum()).sort("age_band"))

# A LazyFrame has no data until it is collected: collect it, rake, and go lazy again.
lazy = banded.lazy().filter(pl.col("age") >= 25)
weighted, result = _tarvo_engine.rim_rake(lazy.collect(), ["sex", "age_band"], targets)
lazy_weighted = pl.DataFrame(weighted).lazy()
print(lazy_weighted.select(pl.col("weight").sum()).collect().item(), result.n_valid)
