"""Bounded raking (bounds=(low, high)): every raked row's adjustment g = w / (d * T / D) stays
within the bounds in all three calls, with design weights, total, counts, group totals and
replicates; the fixed point is that of a plain numpy rake of the same algorithm, and of R's
survey::calibrate(calfun = "raking", bounds = ...) on the figures stored in tests/reference_data:

  bounds_eusilc.csv.gz  laeken's eusilc (14,827 people): sex, region, age band, the design
                        weight rb050 (which sums to the population, 8,182,222) and R's weights
                        calibrated to counts of the three columns within (0.893, 1.069);
  bounds_targets.csv    the counts, which sum to that population in every column;
  bounds_reference.txt  what R wrote: its g range, and that (0.99, 1.01) fails to converge.

Remake the figures with tests/reference_data/make_bounds_reference.sh; these tests read only the
stored files."""

import csv
import gzip
import math
from pathlib import Path

import numpy as np
import pyarrow as pa
import pytest

import _tarvo_engine as te
from conftest import weights_of

REFERENCE_DATA = Path(__file__).resolve().parent.parent / "reference_data"
TIGHT = dict(convergence_threshold=1e-13, max_iterations=5000)
# The adjustments of every raked row lie within the bounds to this, relative.
WITHIN = 1e-12

TARGETS = {"a": {0: 0.31, 1: 0.33, 2: 0.36}, "b": {0: 0.23, 1: 0.25, 2: 0.25, 3: 0.27}}
# Wide enough for every group of survey() to meet TARGETS, narrow enough to bind in each.
BOUNDS = (0.9, 1.14)


def survey(per_cell=30, seed=3) -> pa.Table:
    """Columns a (3 categories) and b (4) and groups g (3), `per_cell` rows of each of their 36
    cells in a shuffled order; design weights d from 0.9 to 1.1 (times 40), a tenth of each
    cell's 0, and two replicates r1, r2 (d times 0.9 to 1.1, one row of each cell 0)."""
    rng = np.random.default_rng(seed)
    cells = np.array([(a, b, g, k) for k in range(per_cell) for a in range(3) for b in range(4) for g in range(3)])
    cells = cells[rng.permutation(len(cells))]
    rows = len(cells)
    d = rng.uniform(0.9, 1.1, rows) * (cells[:, 3] >= per_cell // 10)
    return pa.table({
        "a": cells[:, 0],
        "b": cells[:, 1],
        "g": np.array(["p", "q", "r"])[cells[:, 2]],
        "d": d * 40.0,
        "r1": d * rng.uniform(0.9, 1.1, rows) * (cells[:, 3] != per_cell - 1),
        "r2": d * rng.uniform(0.9, 1.1, rows) * (cells[:, 3] != per_cell - 2),
    })


def adjustments(weights, design) -> np.ndarray:
    """g = w / (d * T / D) over the rows of positive design weight."""
    w, d = np.asarray(weights)[design > 0], design[design > 0]
    return w / (d * w.sum() / d.sum())


def assert_within(weights, design, bounds, binding=True):
    g = adjustments(weights, design)
    low, high = bounds
    assert g.min() >= low * (1 - WITHIN) and g.max() <= high * (1 + WITHIN), (g.min(), g.max())
    if binding:
        # Rows at both bounds, or the case would not test them.
        assert np.isclose(g.min(), low, rtol=1e-12) and np.isclose(g.max(), high, rtol=1e-12), (g.min(), g.max())


def call(name, table, targets, **options):
    """One of the three calls over the groups of g (rim_rake: the whole table), every group
    raked to `targets`; gives the table and {group: result}."""
    if name == "rim_rake":
        out, result = te.rim_rake(table, ["a", "b"], targets, **options)
        return pa.table(out), {None: result}
    if name == "rim_rake_grouped":
        out, results = te.rim_rake_grouped(table, ["a", "b"], targets, ["g"], **options)
    else:
        out, results = te.rim_rake_by_scheme(table, "g", {g: targets for g in ("p", "q", "r")}, **options)
    return pa.table(out), results


def groups_of(table: pa.Table, key) -> np.ndarray:
    return np.ones(table.num_rows, bool) if key is None else np.asarray(table["g"].to_pylist()) == key


CALLS = ["rim_rake", "rim_rake_grouped", "rim_rake_by_scheme"]
CASES = {
    "from 1.0": {},
    "design weights": dict(base_weight_column="d"),
    "total": dict(base_weight_column="d", total=5000.0),
    "counts": dict(base_weight_column="d", target_scale="counts"),
    "group totals": dict(base_weight_column="d", group_totals={"p": 0.2, "q": 0.5, "r": 0.3}),
    "replicates": dict(base_weight_column="d", replicate_weight_columns=["r1", "r2"], total=100.0),
}


def applies(name, case) -> bool:
    return not (case == "counts" and name == "rim_rake_grouped") and not (
        case == "group totals" and name != "rim_rake_by_scheme")


class TestAdjustmentsWithinBounds:
    @pytest.mark.parametrize(("name", "case"), [(n, c) for n in CALLS for c in CASES if applies(n, c)])
    def test_every_raked_row_is_within_the_bounds(self, name, case):
        table = survey()
        targets = TARGETS
        if case == "counts":
            targets = {column: {k: 1000.0 * v for k, v in shares.items()} for column, shares in TARGETS.items()}
        options = CASES[case]
        out, results = call(name, table, targets, bounds=BOUNDS, **TIGHT, **options)
        weights = {"weight": "d" if "base_weight_column" in options else None}
        weights.update({f"weight_{r}": r for r in options.get("replicate_weight_columns", [])})
        for key, result in results.items():
            rows = groups_of(table, key)
            runs = {"weight": result, **{f"weight_{r}": result.replicates()[r] for r in weights if r != "weight"
                                         for r in [r.removeprefix("weight_")]}}
            for column, start in weights.items():
                assert runs[column].converged
                design = np.ones(table.num_rows) if start is None else table[start].to_numpy()
                assert_within(out[column].to_numpy()[rows], design[rows], BOUNDS)
                # The raked rows meet their targets as shares of their weights.
                w = out[column].to_numpy()[rows][design[rows] > 0]
                a = table["a"].to_numpy()[rows][design[rows] > 0]
                shares = [w[a == k].sum() / w.sum() for k in range(3)]
                assert shares == pytest.approx(list(TARGETS["a"].values()), rel=1e-11)

    @pytest.mark.parametrize("name", CALLS)
    def test_bounds_the_targets_cannot_meet_end_not_converged(self, name):
        table = survey()
        out, results = call(name, table, TARGETS, bounds=(0.97, 1.03), base_weight_column="d", **TIGHT)
        design = table["d"].to_numpy()
        for key, result in results.items():
            assert not result.converged
            assert result.max_target_gap > 1e-3
            rows = groups_of(table, key)
            assert_within(out["weight"].to_numpy()[rows], design[rows], (0.97, 1.03), binding=False)

    def test_unmet_bounds_over_many_crossing_categories_end_with_weights_within_them(self):
        # Targets far from the sample's shares in four crossing columns: the multipliers of
        # categories pinned at a bound would run apart without end, to 0 and infinity.
        rng = np.random.default_rng(5)
        sizes = {"r": 12, "a": 6, "s": 2, "e": 5}
        table = pa.table({c: rng.choice(k, 20_000, p=rng.dirichlet(np.full(k, 0.7))) for c, k in sizes.items()})
        targets = {c: {i: 1.0 / k for i in range(k)} for c, k in sizes.items()}
        out, result = te.rim_rake(table, list(sizes), targets, bounds=(0.5, 2.0))
        assert not result.converged
        weights = pa.table(out)["weight"].to_numpy()
        assert np.isfinite(weights).all()
        assert_within(weights, np.ones(len(weights)), (0.5, 2.0), binding=False)

    def test_rows_left_out_and_rows_of_design_weight_0_keep_their_weight(self):
        table = survey()
        table = table.append_column("c", pa.array([None if i % 7 == 0 else i % 2 for i in range(table.num_rows)]))
        # Wider bounds: the rows left out unbalance the cells.
        bounds = (0.8, 1.25)
        out, result = te.rim_rake(table, ["a", "b", "c"], TARGETS, base_weight_column="d", bounds=bounds, **TIGHT)
        weights = pa.table(out)["weight"].to_numpy()
        design = table["d"].to_numpy()
        left_out = np.asarray(table["c"].is_null())
        assert result.converged
        assert np.array_equal(weights[left_out], design[left_out])
        assert np.all(weights[design == 0] == 0.0)
        assert_within(weights[~left_out], design[~left_out], bounds, binding=False)
        assert result.n_valid == int(np.sum(~left_out & (design > 0)))

    @pytest.mark.parametrize("name", CALLS)
    def test_a_replicate_column_is_its_own_call(self, name):
        table = survey()
        options = dict(bounds=BOUNDS, base_weight_column="d", total=100.0, **TIGHT)
        out, _ = call(name, table, TARGETS, replicate_weight_columns=["r1", "r2"], **options)
        for replicate in ("r1", "r2"):
            alone, _ = call(name, table, TARGETS, **{**options, "base_weight_column": replicate})
            assert out[f"weight_{replicate}"].to_pylist() == alone["weight"].to_pylist()

    def test_no_iterations_leave_the_design_weights(self):
        table = survey()
        out, result = te.rim_rake(table, ["a", "b"], TARGETS, base_weight_column="d", bounds=BOUNDS,
                                  max_iterations=0)
        # The design weights, through their mean-1 scale and back, as without bounds.
        assert weights_of(out) == weights_of(te.rim_rake(table, ["a", "b"], TARGETS, base_weight_column="d",
                                                         max_iterations=0)[0])
        assert weights_of(out) == pytest.approx(table["d"].to_pylist(), rel=1e-15)
        assert (result.iterations, result.converged) == (0, False)

    def test_the_unit_of_the_design_weights_does_not_matter(self):
        table = survey()
        first, _ = te.rim_rake(table, ["a", "b"], TARGETS, base_weight_column="d", bounds=BOUNDS, **TIGHT)
        scaled = table.set_column(table.column_names.index("d"), "d", pa.array(table["d"].to_numpy() * 1e-200))
        second, _ = te.rim_rake(scaled, ["a", "b"], TARGETS, base_weight_column="d", bounds=BOUNDS, **TIGHT)
        assert np.allclose(pa.table(second)["weight"].to_numpy() * 1e200, pa.table(first)["weight"].to_numpy(),
                           rtol=1e-12, atol=0)


def solve_bounded(d, p, target, low, high) -> float:
    """The m at which sum d * clip(m p, low, high) = target, by bisection."""
    lo, hi = low / p.max() / 2, high / p.min() * 2
    for _ in range(200):
        m = (lo + hi) / 2
        if (d * np.clip(m * p, low, high)).sum() < target:
            lo = m
        else:
            hi = m
    return (lo + hi) / 2


def bounded_rake(codes, targets, design, low, high, iterations=2000):
    """Bounded raking in plain numpy: one multiplier per category, g the clamped product."""
    multipliers = [np.ones(column.max() + 1) for column in codes]
    total = design.sum()
    for _ in range(iterations):
        for j, column in enumerate(codes):
            others = np.prod([multipliers[k][c] for k, c in enumerate(codes) if k != j], axis=0)
            for category, share in targets[j].items():
                rows = column == category
                multipliers[j][category] = solve_bounded(design[rows], others[rows], share * total, low, high)
    product = np.prod([multipliers[k][c] for k, c in enumerate(codes)], axis=0)
    return design * np.clip(product, low, high)


@pytest.mark.parametrize(("seed", "narrowed"), [(1, 0.9), (2, 0.8), (4, 0.85)])
def test_the_fixed_point_is_the_plain_numpy_rakes(seed, narrowed):
    # Bounds a fraction `narrowed` of the way from 1.0 to the unbounded rake's adjustments.
    table = survey(per_cell=6, seed=seed)
    design = table["d"].to_numpy()
    raked = design > 0
    targets = {"a": {0: 0.28, 1: 0.33, 2: 0.39}, "b": {0: 0.23, 1: 0.25, 2: 0.24, 3: 0.28}}
    free, _ = te.rim_rake(table, ["a", "b"], targets, base_weight_column="d", **TIGHT)
    g = adjustments(pa.table(free)["weight"].to_numpy()[raked], design[raked])
    bounds = (1 - narrowed * (1 - g.min()), 1 + narrowed * (g.max() - 1))
    out, result = te.rim_rake(table, ["a", "b"], targets, base_weight_column="d", bounds=bounds, **TIGHT)
    assert result.converged
    expected = bounded_rake([table[c].to_numpy()[raked] for c in ("a", "b")],
                            [targets["a"], targets["b"]], design[raked], *bounds, iterations=300)
    weights = pa.table(out)["weight"].to_numpy()[raked]
    assert np.allclose(weights, expected, rtol=1e-9, atol=0)
    assert_within(weights, design[raked], bounds)


def stored_eusilc() -> tuple[pa.Table, np.ndarray, dict]:
    with gzip.open(REFERENCE_DATA / "bounds_eusilc.csv.gz", "rt", newline="") as stored:
        rows = list(csv.DictReader(stored))
    table = pa.table({
        name: pa.array([int(row[name]) for row in rows], pa.int64()) for name in ("sex", "region", "age_band")
    }).append_column("design_weight", pa.array([float(row["design_weight"]) for row in rows]))
    with open(REFERENCE_DATA / "bounds_targets.csv", newline="") as stored:
        counts: dict = {}
        for row in csv.DictReader(stored):
            counts.setdefault(row["column"], {})[int(row["category"])] = float(row["count"])
    return table, np.array([float(row["calibrated"]) for row in rows]), counts


class TestRCalibrate:
    OPTIONS = dict(base_weight_column="design_weight", target_scale="counts", **TIGHT)

    def test_the_weights_are_rs_within_the_bounds(self):
        table, expected, counts = stored_eusilc()
        design = table["design_weight"].to_numpy()
        assert math.fsum(design) == 8182222
        out, result = te.rim_rake(table, list(counts), counts, bounds=(0.893, 1.069), **self.OPTIONS)
        weights = pa.table(out)["weight"].to_numpy()
        assert result.converged
        assert np.max(np.abs(weights / expected - 1)) < 1e-9
        assert_within(weights, design, (0.893, 1.069))

    def test_bounds_r_cannot_meet_end_not_converged(self):
        table, _, counts = stored_eusilc()
        assert "within (0.99, 1.01): error: Calibration failed" in (
            REFERENCE_DATA / "bounds_reference.txt").read_text()
        out, result = te.rim_rake(table, list(counts), counts, bounds=(0.99, 1.01), **self.OPTIONS)
        assert not result.converged
        assert_within(pa.table(out)["weight"].to_numpy(), table["design_weight"].to_numpy(), (0.99, 1.01),
                      binding=False)


REFUSALS = {
    "a float": (dict(bounds=0.9), TypeError, "argument 'bounds': 'float' object is not a tuple or list"),
    "a dict": (dict(bounds={0.9: 1.1}), TypeError, "argument 'bounds': 'dict' object is not a tuple or list"),
    "one item": (dict(bounds=(0.9,)), ValueError, "bounds has 1 items, not 2 (low, high)"),
    "three items": (dict(bounds=[0.9, 1.0, 1.1]), ValueError, "bounds has 3 items, not 2 (low, high)"),
    "a text": (dict(bounds=(0.9, "1.1")), TypeError, "argument 'bounds': must be real number, not str"),
    "None inside": (dict(bounds=(None, 1.1)), TypeError, "argument 'bounds': must be real number, not NoneType"),
    "low 0": (dict(bounds=(0, 2)), ValueError, "bounds are (0.0, 2.0), not finite numbers with 0 < low < 1 < high"),
    "low 1": (dict(bounds=(1.0, 2)), ValueError, "bounds are (1.0, 2.0), not finite numbers with 0 < low < 1 < high"),
    "high 1": (dict(bounds=(0.5, 1)), ValueError, "bounds are (0.5, 1.0), not finite numbers with 0 < low < 1 < high"),
    "swapped": (dict(bounds=(2, 0.5)), ValueError, "bounds are (2.0, 0.5), not finite numbers with 0 < low < 1 < high"),
    "nan": (dict(bounds=(float("nan"), 2)), ValueError,
            "bounds are (nan, 2.0), not finite numbers with 0 < low < 1 < high"),
    "inf": (dict(bounds=(0.5, float("inf"))), ValueError,
            "bounds are (0.5, inf), not finite numbers with 0 < low < 1 < high"),
    "with min_cap": (dict(min_cap=0.5, bounds=(0.5, 2)), ValueError, "bounds cannot be given with min_cap"),
    "with both caps": (dict(min_cap=0.5, max_cap=2.0, bounds=(0.5, 2)), ValueError,
                       "bounds cannot be given with min_cap"),
    "with max_cap": (dict(max_cap=2.0, bounds=(0.5, 2)), ValueError, "bounds cannot be given with max_cap"),
}


@pytest.mark.parametrize("name", CALLS)
@pytest.mark.parametrize("case", list(REFUSALS))
def test_refused_bounds(name, case):
    options, error, message = REFUSALS[case]
    with pytest.raises(error) as info:
        call(name, survey(per_cell=1), TARGETS, **options)
    assert str(info.value) == message


@pytest.mark.parametrize("bounds", [(0.5, 2.0), [0.5, 2], None], ids=["tuple", "list", "None"])
def test_accepted_bounds(bounds):
    table = survey(per_cell=2)
    out, _ = te.rim_rake(table, ["a", "b"], TARGETS, bounds=bounds, min_cap=None, max_cap=None)
    if bounds is None:
        assert weights_of(out) == weights_of(te.rim_rake(table, ["a", "b"], TARGETS)[0])
    else:
        assert_within(weights_of(out), np.ones(table.num_rows), bounds, binding=False)
