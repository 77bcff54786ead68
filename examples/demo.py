"""Rakes the demonstration survey to its targets and shows how close the weights bring it.

Run inside the build root with the module on the path (scripts/demo.sh does both).
"""

import json
import pathlib

import pyarrow as pa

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


def weighted_shares(table: pa.Table, column: str, weight: str) -> dict:
    frame = table.select([column, weight]).to_pandas()
    frame = frame[frame[column].notna()]
    sums = frame.groupby(column, observed=True)[weight].sum()
    return {key: value / sums.sum() for key, value in sums.items()}


def main() -> None:
    table = pa.ipc.open_file(str(HERE / "sample_survey.arrow")).read_all()
    targets = load_targets(table)
    columns = list(targets)
    weighted, result = _tarvo_engine.rim_rake(table, columns, targets, total=float(table.num_rows))
    out = pa.table(weighted)

    print(f"sample: {table.num_rows} respondents, target columns {', '.join(columns)}")
    print(result)
    print("summary:", dict(sorted(result.summary().items())))
    for column in columns:
        shares = weighted_shares(out, column, "weight")
        given = targets[column]
        scale = 100.0 if sum(given.values()) > 1.5 else 1.0
        print(f"\n{column:<12} {'target':>8} {'unweighted':>11} {'weighted':>9}")
        raw = out.column(column).to_pandas().value_counts(normalize=True, dropna=True)
        for key, value in given.items():
            lookup = float(key) if isinstance(key, int) and out.schema.field(column).type == pa.float64() else key
            print(
                f"{str(key):<12} {value / scale:>8.4f} {raw.get(lookup, 0.0):>11.4f} "
                f"{shares.get(lookup, 0.0):>9.4f}"
            )


if __name__ == "__main__":
    main()
