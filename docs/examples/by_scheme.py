"""Each country raked to targets of its own, a default for the rest, then given shares."""

import pyarrow as pa

import _tarvo_engine

survey = pa.table({
    "country": ["de", "de", "de", "de", "fr", "fr", "fr", "it", "it", "it"],
    "sex": ["m", "f", "f", "m", "m", "f", "f", "m", "f", "m"],
    "age": [1, 1, 2, 2, 1, 2, 2, 1, 2, 2],
})
schemes = {
    "de": {"sex": {"m": 0.49, "f": 0.51}, "age": {1: 0.4, 2: 0.6}},
    "fr": {"sex": {"m": 0.48, "f": 0.52}},
}
weighted, results = _tarvo_engine.rim_rake_by_scheme(
    survey, "country", schemes,
    default_scheme={"sex": {"m": 0.5, "f": 0.5}},        # used for "it"
    group_totals={"de": 50, "fr": 30, "it": 20},         # percentages of the table's rows
    total=2000.0,                                        # then the whole column sums to 2000
)
for country, result in results.items():
    print(country, result)

table = pa.table(weighted)
sums = table.group_by("country").aggregate([("weight", "sum")]).to_pydict()
shares = {c: round(s / 2000.0, 6) for c, s in zip(sums["country"], sums["weight_sum"])}
assert shares == {"de": 0.5, "fr": 0.3, "it": 0.2}, shares
print(shares)
