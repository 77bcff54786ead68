"""Raking the result of a DuckDB query and querying the weighted table with DuckDB."""

import duckdb

import _tarvo_engine

con = duckdb.connect()
con.execute("""
    CREATE TABLE respondents AS SELECT * FROM (VALUES
        (1, 'm', 'north'), (2, 'f', 'north'), (3, 'f', 'south'), (4, 'm', 'south'),
        (5, 'f', 'south'), (6, 'f', 'north'), (7, 'm', 'north'), (8, 'f', 'south')
    ) AS t(id, sex, region)
""")

# A DuckDB relation offers __arrow_c_stream__, so the query result is raked directly.
relation = con.sql("SELECT id, sex, region FROM respondents WHERE id <= 8")
targets = {"sex": {"m": 0.49, "f": 0.51}, "region": {"north": 0.55, "south": 0.45}}
weighted, result = _tarvo_engine.rim_rake(relation, ["sex", "region"], targets, total=8.0)
print(result)

# DuckDB reads the weighted table back through the same interface: by name in a query
# (a replacement scan of the Python variable), or explicitly with from_arrow.
print(con.sql("SELECT region, round(sum(weight), 4) AS weighted FROM weighted GROUP BY region ORDER BY region").fetchall())
back = con.from_arrow(weighted)
assert back.columns == ["id", "sex", "region", "weight"]
