"""Every region raked on its own to the same age and sex targets."""

import pyarrow as pa

import _tarvo_engine

survey = pa.table({
    "region": ["north"] * 6 + ["south"] * 7 + ["east"] * 5,
    "sex": ["m", "f", "f", "m", "f", "f",  "m", "m", "f", "m", "f", "m", "f",  "f", "m", "f", "m", "f"],
    "age": [1, 2, 1, 2, 2, 1,  1, 2, 2, 1, 1, 1, 2,  2, 1, 1, 2, 2],
})
targets = {"sex": {"m": 0.5, "f": 0.5}, "age": {1: 0.45, 2: 0.55}}
weighted, results = _tarvo_engine.rim_rake_grouped(
    survey, ["sex", "age"], targets, ["region"], max_cap=3.0, total=1800.0
)
for region, result in results.items():                  # in order of first occurrence
    print(f"{region:6} n={result.n_valid} converged={result.converged} efficiency={result.efficiency:.1f}%")

table = pa.table(weighted)
assert list(results) == ["north", "south", "east"]
assert all(r.converged for r in results.values())
# Each group is raked on the raking scale (mean weight 1), so the groups keep their share
# of the rows when total scales the whole column: 6, 7 and 5 of 18 rows.
print(table.group_by("region").aggregate([("weight", "sum")]))
