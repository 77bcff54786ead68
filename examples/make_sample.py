"""Writes the demonstration survey: a few thousand synthetic respondents and their targets.

The sample is skewed away from the population targets on purpose, so that raking has work
to do. Run inside the build root: env/root.sh run python3 examples/make_sample.py
"""

import json
import pathlib

import numpy as np
import pyarrow as pa

HERE = pathlib.Path(__file__).resolve().parent
ROWS = 4000

REGIONS = ["North", "South", "East", "West", "Central"]
AGE_BANDS = ["18-29", "30-44", "45-59", "60-74", "75+"]

TARGETS = {
    "region": {"North": 0.22, "South": 0.25, "East": 0.18, "West": 0.20, "Central": 0.15},
    "age_band": {"18-29": 20, "30-44": 26, "45-59": 25, "60-74": 19, "75+": 10},
    "sex": {"1": 0.49, "2": 0.51},
    "education": {"1": 0.30, "2": 0.40, "3": 0.30},
}


def main() -> None:
    rng = np.random.default_rng(20261213)
    region = rng.choice(REGIONS, ROWS, p=[0.30, 0.20, 0.15, 0.25, 0.10])
    age = rng.choice(AGE_BANDS, ROWS, p=[0.12, 0.20, 0.28, 0.26, 0.14])
    sex = rng.choice([1, 2], ROWS, p=[0.56, 0.44]).astype(np.int8)
    education = rng.choice([1.0, 2.0, 3.0], ROWS, p=[0.20, 0.45, 0.35])
    income = np.round(rng.lognormal(10.3, 0.5, ROWS), 2)

    region_mask = rng.random(ROWS) < 0.01
    education_mask = rng.random(ROWS) < 0.015
    table = pa.table(
        {
            "respondent_id": pa.array(np.arange(1, ROWS + 1, dtype=np.int64)),
            "region": pa.array(region.tolist(), pa.string(), mask=region_mask),
            "age_band": pa.array(age.tolist(), pa.string()).dictionary_encode(),
            "sex": pa.array(sex),
            "education": pa.array(education, pa.float64(), mask=education_mask),
            "income": pa.array(income),
        }
    )
    with pa.OSFile(str(HERE / "sample_survey.arrow"), "wb") as sink:
        with pa.ipc.new_file(sink, table.schema) as writer:
            writer.write_table(table)
    (HERE / "sample_targets.json").write_text(json.dumps(TARGETS, indent=2) + "\n")


if __name__ == "__main__":
    main()
