"""Rakes the demonstration survey to its targets and shows how close the weights bring it.

Run inside the build root with the module on the path (scripts/demo.sh does both).
"""

import json
import pathlib

import pyarrow as pa
import pyarrow.compute as pc

import _tarvo_engine

HERE = pathlib.Path(__file__).resolve().parent


def load_targets(table: pa.Table) -> dict:
    """Reads the targets; JSON keys are text, so numeric columns get numeric keys back."""
    raw = json.loads((HERE / "sample_targets.json").read_text())
    targets = {}
    for column, shares in raw.items():
        numeric = pa.types.is_integer(table.schema.field(column).type) or pa.types.is_floating(
            table.schema.field(column).type
        )
        targets[column] = {(int(k) if numeric else k): v for k, v in shares.items()}
    return targets


def raked_rows(table: pa.Table, columns: list) -> pa.Table:
    """The rows that took part in the rake: those without a null in any target column."""
    mask = pc.is_valid(table.column(columns[0]))
    for column in columns[1:]:
        mask = pc.and_(mask, pc.is_valid(table.column(column)))
    return table.filter(mask)


def shares(table: pa.Table, column: str, weight: str | None) -> dict:
    frame = table.select([column] + ([weight] if weight else [])).to_pandas()
    sums = frame.groupby(column, observed=True)[weight].sum() if weight else frame[column].value_counts()
    return {key: value / sums.sum() for key, value in sums.items()}


def main() -> None:
    table = pa.ipc.open_file(str(HERE / "sample_survey.arrow")).read_all()
    targets = load_targets(table)
    columns = list(targets)
    weighted, result = _tarvo_engine.rim_rake(table, columns, targets)
    out = pa.table(weighted)

    print(f"sample: {table.num_rows} respondents, target columns {', '.join(columns)}")
    print(result)
    print("summary:", dict(sorted(result.summary().items())))
    raked = raked_rows(out, columns)
    print(f"\nshares among the {raked.num_rows} raked rows (rows with a null in a target column keep 1.0)")
    for column in columns:
        weighted = shares(raked, column, "weight")
        unweighted = shares(raked, column, None)
        given = targets[column]
        scale = 100.0 if sum(given.values()) > 1.5 else 1.0
        print(f"\n{column:<12} {'target':>8} {'unweighted':>11} {'weighted':>9}")
        for key, value in given.items():
            print(
                f"{str(key):<12} {value / scale:>8.4f} {unweighted.get(key, 0.0):>11.4f} "
                f"{weighted.get(key, 0.0):>9.4f}"
            )


if __name__ == "__main__":
    main()
