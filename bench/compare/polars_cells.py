"""What a polars user writes instead of a raking package: the table grouped by its target columns
once, the cells (their row counts) raked with a plain loop, the cells' factors joined back onto
the rows.

The loop follows the module's stopping rule: unit starting weights, the columns raked in turn,
each category's gap |s - t| / (t + 1) taken just before it is scaled (s the sum of its cells'
weighted counts), the run ending after the first iteration whose largest gap is below the
threshold. Categories with a target count below 1e-10 or a weighted count of 0 are neither
scaled nor measured. Every row of a cell gets the cell's factor.
"""

import numpy as np


def rake_cells(df, columns: list, shares: dict, threshold: float = 0.01, max_iterations: int = 1000) -> tuple:
    """(one weight per row of the polars DataFrame `df`, as numpy, iterations)."""
    import polars as pl

    cells = df.group_by(columns).len("count")
    count = cells.get_column("count").to_numpy().astype(np.float64)
    total = float(len(df))
    coded = []
    for name in columns:
        keys, codes = np.unique(cells.get_column(name).to_numpy(), return_inverse=True)
        t = np.array([shares[name].get(key, 0.0) * total for key in keys.tolist()])
        coded.append((codes, t))
    factor = np.ones(len(count))
    for iteration in range(1, max_iterations + 1):
        largest = 0.0
        for codes, t in coded:
            s = np.bincount(codes, weights=count * factor, minlength=len(t))
            live = (t >= 1e-10) & (s > 0)
            if live.any():
                largest = max(largest, float(np.max(np.abs(s[live] - t[live]) / (t[live] + 1.0))))
            step = np.ones_like(t)
            step[live] = t[live] / s[live]
            factor *= step[codes]
        if largest < threshold:
            break
    joined = df.select(columns).join(cells.select(columns).with_columns(pl.Series("factor", factor)), on=columns,
                                     how="left", maintain_order="left")
    return joined.get_column("factor").to_numpy(), iteration
