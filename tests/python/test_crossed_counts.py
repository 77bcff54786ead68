"""A crossed column raked from design weights to population counts, held to R's survey::rake
on the figures stored in tests/reference_data:

  crossed_eusilc.csv.gz  laeken's eusilc (14,827 people): region (db040), sex (rb090), an age
                         band cut from age (to 17, 34, 49, 64, older), the design weight rb050
                         and R's weights raked by rake(design, list(~db040 + rb090, ~ageband),
                         ...) to integer counts of region and sex jointly (18 cells) and of the
                         age band, both summing to 8,300,000 (rb050 sums to 8,182,222);
  crossed_targets.csv    those counts.

R's weights are matched to 1e-9 relative. Remake the figures with
tests/reference_data/make_crossed_reference.sh (it runs R with survey and laeken in the build
root); this test reads only the stored files."""

import csv
import gzip
import math
from pathlib import Path

import numpy as np
import pyarrow as pa

import _tarvo_engine as te
from conftest import weights_of

REFERENCE_DATA = Path(__file__).resolve().parent.parent / "reference_data"


def test_eusilc_raked_to_region_by_sex_and_age_band_counts_agrees_with_r():
    with gzip.open(REFERENCE_DATA / "crossed_eusilc.csv.gz", "rt", newline="") as stored:
        rows = list(csv.DictReader(stored))
    table = pa.table({
        "region": [row["region"] for row in rows],
        "sex": pa.array([row["sex"] for row in rows]).dictionary_encode(),
        "age_band": pa.array([int(row["age_band"]) for row in rows], pa.int8()),
        "rb050": [float(row["rb050"]) for row in rows],
    })
    r_weights = np.array([float(row["raked"]) for row in rows])
    targets: dict = {"region_sex": {}, "age_band": {}}
    with open(REFERENCE_DATA / "crossed_targets.csv", newline="") as stored:
        for row in csv.DictReader(stored):
            if row["margin"] == "region_sex":
                targets["region_sex"][(row["region"], row["sex"])] = int(row["count"])
            else:
                targets["age_band"][int(row["age_band"])] = int(row["count"])
    assert len(targets["region_sex"]) == 18 and len(targets["age_band"]) == 5
    assert sum(targets["region_sex"].values()) == sum(targets["age_band"].values()) == 8_300_000

    data, result = te.rim_rake(table, ["region_sex", "age_band"], targets, base_weight_column="rb050",
                               target_scale="counts", convergence_threshold=1e-15, max_iterations=5000,
                               crossed_columns={"region_sex": ("region", "sex")})
    weights = np.array(weights_of(data))
    assert result.n_valid == table.num_rows
    assert float(np.max(np.abs(weights - r_weights) / r_weights)) < 1e-9
    assert math.isclose(math.fsum(weights), 8_300_000, rel_tol=1e-9)
    cells = {m["category"]: m["weighted_count"] for m in result.margins() if m["column"] == "region_sex"}
    assert cells.keys() == targets["region_sex"].keys()
    assert all(math.isclose(cells[key], count, rel_tol=1e-9) for key, count in targets["region_sex"].items())
