"""RakeResult.margins(): one dict per category of every target column, held against a plain
computation from the returned weights on random tables through all three calls.

The weighted counts are the engine's running sums in row order of the weights it returns.
Where no `total` or `group_totals` scales a group's weights afterwards, the returned weights
are those weights, and the counts and shares equal the plain running sums exactly. Where
they are scaled, a count is the running sum times the factors, while the plain sum adds the
scaled weights: the two agree within (2k + 8) units of 2⁻⁵³ relative, k the category's rows
(each sum errs by at most k − 1 units, each product by one), and the shares, a quotient of
two such sums, within (2k + 2n + 8) units, n the rows of the rake.

The start share is the category's share of the start weights of the rake's rows (1.0 each,
or the design weights), and the start count that share of the final weights' sum. Without
design weights the share is the quotient of two row counts, exact. With them it is held
within the units of two running sums, (2k + 2n + 8), and the count within (2k + 4n + 8).
"""

import math
import random

import pandas as pd
import pyarrow as pa
import pytest

import _tarvo_engine as te

from conftest import running_sum
from reference_rake import NULL_GROUP, code_column, group_texts, key_text, parse_targets

KEYS = ["column", "category", "target", "start_share", "start_count", "weighted_count", "weighted_share", "rows",
        "status"]
UNIT = 2.0**-53


# ---------------------------------------------------------------------------------------
# The plain computation


def category_values(table: pa.Table, name: str) -> list:
    """Each row's category: its text, its integer (floats truncated), or None when missing."""
    coded = code_column(table, name)
    if coded["text"]:
        text_of = {code: text for text, code in coded["categories"].items()}
        return [None if missing else text_of[code] for code, missing in zip(coded["codes"], coded["missing"])]
    return [None if missing else code for code, missing in zip(coded["codes"], coded["missing"])]


def plain_margins(table: pa.Table, targets: dict, rows: list, weights: list, base: str | None = None) -> list:
    """The margins of a rake of `rows` (ascending positions) to `targets`, from the returned
    weights: running sums in row order. A target share counts against the rows, or against
    the sum of their design weights in the column `base`."""
    design = table[base].to_pylist() if base else None
    n = running_sum(design[i] for i in rows) if base else float(len(rows))
    total = running_sum(weights[i] for i in rows)
    start = design if base else [1.0] * table.num_rows
    out = []

    def margin(column, category, target, members, status):
        count = running_sum(weights[i] for i in members)
        share = count / total if total != 0 else math.nan
        start_share = running_sum(start[i] for i in members) / n if n != 0 else math.nan
        start_count = start_share * total if members else 0.0
        out.append(dict(zip(KEYS, (column, category, target, start_share, start_count, count, share, len(members),
                                   status))))

    for column, keys in parse_targets(targets).items():
        values = category_values(table, column) if column in table.column_names else [None] * table.num_rows
        divisor = 100.0 if running_sum(keys.values()) > 1.5 else 1.0
        for (_, key), value in keys.items():
            share = value / divisor
            members = [i for i in rows if values[i] is not None and values[i] == key]
            status = "target below 1e-10" if share * n < 1e-10 else "no rows" if not members else "raked"
            margin(column, key, share, members, status)
        named = {key for _, key in keys}
        left_out: dict = {}
        for i in rows:
            if values[i] is not None and values[i] not in named:
                left_out.setdefault(values[i], []).append(i)
        for category, members in left_out.items():
            margin(column, category, None, members, "no target")
        missing = [i for i in rows if values[i] is None]
        if missing:
            margin(column, None, None, missing, "no category")
    return out


def valid(table: pa.Table, names, rows, drop_nulls: bool) -> list:
    if not drop_nulls:
        return list(rows)
    missing = [code_column(table, name)["missing"] for name in names if name in table.column_names]
    return [i for i in rows if not any(column[i] for column in missing)]


def same(a: float, b: float) -> bool:
    return a == b or (math.isnan(a) and math.isnan(b))


def close(a: float, b: float, units: int) -> bool:
    return same(a, b) or math.isclose(a, b, rel_tol=units * UNIT, abs_tol=0.0)


def assert_margins_match(actual: list, expected: list, scaled: bool, group_rows: int, design: bool = False):
    described = lambda margins: [  # noqa: E731
        (m["column"], type(m["category"]), m["category"], m["target"], type(m["rows"]), m["rows"], m["status"])
        for m in margins
    ]
    assert described(actual) == described(expected)
    for got, want in zip(actual, expected):
        assert list(got) == KEYS
        k, n = got["rows"], group_rows
        if design:
            assert close(got["start_share"], want["start_share"], 2 * k + 2 * n + 8), (got, want)
        else:
            assert same(got["start_share"], want["start_share"]), (got, want)
        if design or scaled:
            assert close(got["start_count"], want["start_count"], 2 * k + 4 * n + 8), (got, want)
        else:
            assert same(got["start_count"], want["start_count"]), (got, want)
        if not scaled:
            assert same(got["weighted_count"], want["weighted_count"]), (got, want)
            assert same(got["weighted_share"], want["weighted_share"]), (got, want)
            continue
        assert close(got["weighted_count"], want["weighted_count"], 2 * got["rows"] + 8), (got, want)
        assert close(got["weighted_share"], want["weighted_share"], 2 * got["rows"] + 2 * group_rows + 8), (got, want)


# ---------------------------------------------------------------------------------------
# Random tables: a text, a dictionary, an integer and a float column, each missing some
# values, a group column, and design weights that a rake may start from.

TEXTS = ["a", "b", "c", "d", "e"]
LABELS = ["x", "y", "z", "w"]
INTEGERS = [1, 2, 3, 4, 5, -7]
FLOATS = [0.5, 1.2, 2.9, 3.0, -1.5, math.nan]
GROUPS = ["p", "q", "r", None]


def random_table(rng: random.Random) -> pa.Table:
    n = rng.randint(1, 300)
    pick = lambda values, missing: [None if rng.random() < missing else rng.choice(values) for _ in range(n)]  # noqa: E731
    # A wide integer now and then, so that the column is numbered through a map in order of
    # first appearance rather than through a table in order of value.
    integers = INTEGERS + ([10**12] if rng.random() < 0.3 else [])
    return pa.table({
        "t": pa.array(pick(TEXTS, 0.06), pa.string()),
        "d": pa.array(pick(LABELS, 0.06), pa.string()).dictionary_encode(),
        "i": pa.array(pick(integers, 0.05), pa.int64()),
        "f": pa.array(pick(FLOATS, 0.04), pa.float64()),
        "g": pa.array(pick(GROUPS[:-1], 0.05), pa.string()),
        "design": pa.array([rng.uniform(0.2, 5.0) for _ in range(n)], pa.float64()),
    })


def random_targets(rng: random.Random, table: pa.Table) -> dict:
    """Targets for some of the columns, in a random order: some categories left out, keys no
    row holds (numeric columns only), zero targets, targets below 1e-10 rows, and shares or
    percentages."""
    names = rng.sample(["t", "d", "i", "f"], rng.randint(1, 4))
    targets = {}
    for name in names:
        present = sorted({v for v in category_values(table, name) if v is not None}, key=str)
        keys = rng.sample(present, rng.randint(0, len(present)))
        if name in ("i", "f") and rng.random() < 0.5:
            keys.append(rng.choice([33, 99, -1000]))
        scale = 100.0 if rng.random() < 0.4 else 1.0
        inner = {}
        for key in keys:
            roll = rng.random()
            value = 0.0 if roll < 0.12 else 1e-13 if roll < 0.18 else rng.uniform(0.05, 1.0)
            inner[key] = value / max(1, len(keys)) * scale
        targets[name] = inner
    return targets


def random_options(rng: random.Random) -> dict:
    options = {"drop_nulls": rng.random() < 0.6, "max_iterations": rng.choice([0, 3, 40])}
    if rng.random() < 0.4:
        options["total"] = rng.choice([1000.0, 0.37, 12345.678])
    if rng.random() < 0.2:
        options["max_cap"] = 2.5
    if rng.random() < 0.3:
        options["base_weight_column"] = "design"
    return options


SEEDS = range(40)


@pytest.mark.parametrize("seed", SEEDS)
def test_rim_rake_margins_are_the_plain_margins_of_the_returned_weights(seed):
    rng = random.Random(seed)
    table = random_table(rng)
    targets = random_targets(rng, table)
    # Now and then a coded column that no target names: it still leaves rows out.
    columns = list(targets) + (["i"] if "i" not in targets and rng.random() < 0.3 else [])
    options = random_options(rng)
    data, result = te.rim_rake(table, columns, targets, **options)
    weights = pa.table(data)["weight"].to_pylist()
    rows = valid(table, columns, range(table.num_rows), options["drop_nulls"])
    assert result.n_valid == len(rows)
    scaled = "total" in options and bool(rows)
    expected = plain_margins(table, targets, rows, weights, options.get("base_weight_column"))
    assert_margins_match(result.margins(), expected, scaled, len(rows), "base_weight_column" in options)


@pytest.mark.parametrize("seed", SEEDS)
def test_grouped_margins_are_each_groups_plain_margins(seed):
    rng = random.Random(seed)
    table = random_table(rng)
    targets = random_targets(rng, table)
    columns = list(targets)
    group_columns = rng.choice([["g"], ["g", "t"], []])
    options = random_options(rng)
    data, results = te.rim_rake_grouped(table, columns, targets, group_columns, **options)
    weights = pa.table(data)["weight"].to_pylist()
    texts = [group_texts(table, name) for name in group_columns]
    keys = ["||".join(parts) for parts in zip(*texts)] if group_columns else [""] * table.num_rows
    assert list(results) == list(dict.fromkeys(keys))
    for key, result in results.items():
        rows = valid(table, columns, [i for i, k in enumerate(keys) if k == key], options["drop_nulls"])
        assert result.n_valid == len(rows)
        expected = plain_margins(table, targets, rows, weights, options.get("base_weight_column"))
        assert_margins_match(result.margins(), expected, "total" in options, len(rows),
                             "base_weight_column" in options)


@pytest.mark.parametrize("seed", SEEDS)
def test_by_scheme_margins_are_each_groups_plain_margins_under_its_scheme(seed):
    rng = random.Random(seed)
    table = random_table(rng)
    schemes = {key: random_targets(rng, table) for key in rng.sample(["p", "q", "r", NULL_GROUP], rng.randint(0, 3))}
    default = random_targets(rng, table) if rng.random() < 0.5 else None
    group_totals = {key: rng.uniform(0.1, 0.5) for key in rng.sample(["p", "q", "r"], rng.randint(0, 2))}
    options = random_options(rng)
    data, results = te.rim_rake_by_scheme(table, "g", schemes, default, group_totals=group_totals or None,
                                          **options)
    weights = pa.table(data)["weight"].to_pylist()
    keys = group_texts(table, "g")
    for key, result in results.items():
        rows = [i for i, k in enumerate(keys) if k == key]
        scheme = schemes.get(key, default)
        if scheme is None:
            assert result.margins() == []
            continue
        rows = valid(table, list(scheme), rows, options["drop_nulls"])
        assert result.n_valid == len(rows)
        scaled = "total" in options or key_text(key) in group_totals
        expected = plain_margins(table, scheme, rows, weights, options.get("base_weight_column"))
        assert_margins_match(result.margins(), expected, scaled, len(rows), "base_weight_column" in options)


# ---------------------------------------------------------------------------------------
# Cases that show each rule plainly.

SURVEY = pa.table({
    "vote": pa.array(["yes", "no", None, "yes", "maybe", "no", "yes", None, "no", "yes"]),
    "age": pa.array([3, 1, 2, 3, 3, 9, 1, 2, 7, 1], pa.int8()),
})


def rows_of(margins, *fields):
    return [tuple(m[f] for f in fields) for m in margins]


def test_each_status_in_the_order_of_the_targets_then_left_out_categories_then_no_category():
    targets = {
        "age": {3: 0.3, 33: 0.2, 2: 0.0, 1: 0.5, 4: 1e-12},  # 33: a typo for 3; 4: no row either
        "vote": {"no": 0.5, "yes": 0.5},
    }
    _, result = te.rim_rake(SURVEY, ["vote", "age"], targets, drop_nulls=False)
    assert rows_of(result.margins(), "column", "category", "target", "rows", "status") == [
        ("age", 3, 0.3, 3, "raked"),
        ("age", 33, 0.2, 0, "no rows"),
        ("age", 2, 0.0, 2, "target below 1e-10"),
        ("age", 1, 0.5, 3, "raked"),
        ("age", 4, 1e-12, 0, "target below 1e-10"),  # below 1e-10 rows is tested first
        ("age", 9, None, 1, "no target"),  # in order of first appearance, not of value
        ("age", 7, None, 1, "no target"),
        ("vote", "no", 0.5, 3, "raked"),
        ("vote", "yes", 0.5, 4, "raked"),
        ("vote", "maybe", None, 1, "no target"),
        ("vote", None, None, 2, "no category"),
    ]


def test_a_skipped_category_shows_what_the_converged_run_did_not_meet():
    # The typo 33 holds 20 % of the target: no gap measures it, so the run converges with
    # every raked category met and the column's weights 20 % short of the rows.
    table = pa.table({"age": [3, 1, 2, 3, 3, 1, 2, 1]})
    _, result = te.rim_rake(table, ["age"], {"age": {1: 0.3, 3: 0.3, 33: 0.2, 2: 0.2}})
    assert result.converged and result.max_target_gap < 1e-12
    margins = result.margins()
    assert rows_of(margins, "category", "rows", "status") == [
        (1, 3, "raked"), (3, 3, "raked"), (33, 0, "no rows"), (2, 2, "raked")]
    assert [m["weighted_count"] for m in margins] == pytest.approx([2.4, 2.4, 0.0, 1.6], rel=1e-15)
    assert [m["weighted_share"] for m in margins] == pytest.approx([0.375, 0.375, 0.0, 0.25], rel=1e-15)


def test_percentages_are_reported_as_shares_and_the_counts_on_the_scale_of_total():
    _, result = te.rim_rake(SURVEY, ["vote"], {"vote": {"yes": 60, "no": 40}}, total=500.0)
    margins = result.margins()
    assert rows_of(margins, "category", "target") == [("yes", 0.6), ("no", 0.4), ("maybe", None)]
    assert sum(m["weighted_count"] for m in margins) == pytest.approx(500.0, rel=1e-14)
    for m in margins:
        assert m["weighted_count"] == pytest.approx(500.0 * m["weighted_share"], rel=1e-14)


@pytest.mark.parametrize("call", ["rim_rake", "grouped", "by_scheme"])
@pytest.mark.parametrize("scale", [1e-14, 1.0, 100.0, 1e12])
def test_from_design_weights_the_target_floor_does_not_depend_on_their_scale(call, scale):
    # A share of 1e-11 is below 1e-10 of the 2 rows, and of the design weights on their own
    # mean-1 scale whatever their unit; the counts come back on the design weights' scale.
    table = pa.table({"g": ["p", "p"], "a": ["x", "y"], "design": [scale, scale]})
    targets = {"a": {"x": 1e-11, "y": 0.5}}
    calls = {
        "rim_rake": lambda **o: te.rim_rake(table, ["a"], targets, **o)[1],
        "grouped": lambda **o: te.rim_rake_grouped(table, ["a"], targets, ["g"], **o)[1]["p"],
        "by_scheme": lambda **o: te.rim_rake_by_scheme(table, "g", {"p": targets}, **o)[1]["p"],
    }
    assert rows_of(calls[call]().margins(), "category", "status") == [("x", "target below 1e-10"), ("y", "raked")]
    from_design = calls[call](base_weight_column="design").margins()
    assert rows_of(from_design, "category", "status") == [("x", "target below 1e-10"), ("y", "raked")]
    assert from_design[1]["weighted_count"] == pytest.approx(2 * scale * 0.5, rel=1e-12)


def test_left_out_categories_follow_their_first_appearance_among_the_raked_rows():
    # "maybe" first appears in a row left out for its null age; "never" comes first among
    # the raked rows.
    table = pa.table({"vote": ["maybe", "no", "never", "maybe", "yes"], "age": [None, 1, 1, 2, 2]})
    _, result = te.rim_rake(table, ["vote", "age"], {"vote": {"yes": 0.5, "no": 0.5}})
    assert rows_of(result.margins(), "category", "rows") == [("yes", 1), ("no", 1), ("never", 1), ("maybe", 1)]


def test_a_rake_over_no_rows_lists_its_targets_with_no_rows():
    table = pa.table({"vote": pa.array([None, None], pa.string()), "age": [1, 2]})
    _, result = te.rim_rake(table, ["vote", "age"], {"age": {1: 0.5, 2: 0.5}})
    margins = result.margins()
    assert rows_of(margins, "category", "weighted_count", "rows", "status") == [
        (1, 0.0, 0, "target below 1e-10"),
        (2, 0.0, 0, "target below 1e-10"),
    ]
    assert all(math.isnan(m["weighted_share"]) for m in margins)


def test_a_group_without_a_scheme_has_no_margins_and_a_group_without_valid_rows_lists_its_targets():
    table = pa.table({"g": ["a", "a", "b", "c"], "vote": ["yes", None, "no", "yes"]})
    _, results = te.rim_rake_by_scheme(table, "g", {"a": {"vote": {"yes": 1.0}}, "b": {"vote": {"yes": 1.0}}})
    assert rows_of(results["a"].margins(), "category", "rows", "status") == [("yes", 1, "raked")]
    assert rows_of(results["b"].margins(), "category", "rows", "status") == [
        ("yes", 0, "no rows"), ("no", 1, "no target")]
    assert results["c"].margins() == []
    _, results = te.rim_rake_grouped(table, ["vote"], {"vote": {"yes": 1.0}}, ["g"])
    assert rows_of(results["a"].margins(), "category", "rows") == [("yes", 1)]
    _, results = te.rim_rake_grouped(pa.table({"g": ["a"], "vote": pa.array([None], pa.string())}), ["vote"],
                                     {}, ["g"])
    assert results["a"].margins() == []


def test_group_totals_and_total_scale_a_groups_counts_as_its_weights():
    table = pa.table({"g": ["a", "a", "a", "b"], "vote": ["yes", "no", "no", "yes"]})
    data, results = te.rim_rake_by_scheme(table, "g", {}, {"vote": {"yes": 0.5, "no": 0.5}},
                                          group_totals={"a": 0.75, "b": 0.25}, total=40.0)
    weights = pa.table(data)["weight"].to_pylist()
    counts = {(key, m["category"]): m["weighted_count"] for key, r in results.items() for m in r.margins()}
    assert counts == pytest.approx({("a", "yes"): weights[0], ("a", "no"): weights[1] + weights[2],
                                    ("b", "yes"): weights[3], ("b", "no"): 0.0}, rel=1e-15)
    assert math.isclose(weights[0] + weights[1] + weights[2], 30.0)


def test_the_list_is_new_on_every_call_and_reads_as_a_data_frame():
    _, result = te.rim_rake(SURVEY, ["vote"], {"vote": {"yes": 0.5, "no": 0.5}}, drop_nulls=False)
    first = result.margins()
    first[0]["rows"] = -1
    first.clear()
    again = result.margins()
    assert again[0]["rows"] == 4 and again is not first
    frame = pd.DataFrame(again)
    assert list(frame.columns) == KEYS
    assert frame["status"].tolist() == ["raked", "raked", "no target", "no category"]


def test_text_from_the_data_that_is_not_utf8_is_replaced():
    texts = pa.array([b"ok", b"\xff"], pa.binary()).view(pa.utf8())
    _, result = te.rim_rake(pa.table({"v": texts}), ["v"], {"v": {"ok": 1.0}})
    assert rows_of(result.margins(), "category", "status") == [("ok", "raked"), ("\ufffd", "no target")]


# ---------------------------------------------------------------------------------------
# The start figures: each category's share and count under the start weights, beside the result.

DESIGNED = pa.table({
    "g": ["p", "p", "p", "q", "q", "p", "q", "p", "q"],
    "vote": pa.array([1, 2, None, 1, 3, 2, 2, 3, 1]),  # 1 yes, 2 no, 3 undecided
    "design": [1.0, 2.0, 3.0, 4.0, 0.5, 2.5, 1.5, 0.25, 6.0],
})
VOTE_TARGETS = {"vote": {1: 0.5, 9: 0.1, 2: 0.4}}  # 3 is left out; no row holds 9


def start_shares(table: pa.Table, rows: list, base: str | None) -> dict:
    """Each vote's share of the start weights of `rows`, summed in row order."""
    start = table[base].to_pylist() if base else [1.0] * table.num_rows
    votes = table["vote"].to_pylist()
    whole = running_sum(start[i] for i in rows)
    return {vote: running_sum(start[i] for i in rows if votes[i] == vote) / whole
            for vote in [1, 9, 2, 3, None]}


@pytest.mark.parametrize("base", [None, "design"], ids=["rows", "design"])
@pytest.mark.parametrize("drop_nulls", [False, True], ids=["every_row", "nulls_dropped"])
def test_start_shares_are_the_start_weights_shares_and_start_counts_are_on_the_scale_of_total(base, drop_nulls):
    data, result = te.rim_rake(DESIGNED, ["vote"], VOTE_TARGETS, drop_nulls=drop_nulls, total=1000.0,
                               base_weight_column=base)
    rows = [i for i, vote in enumerate(DESIGNED["vote"].to_pylist()) if vote is not None or not drop_nulls]
    margins = result.margins()
    assert rows_of(margins, "category", "status") == [(1, "raked"), (9, "no rows"), (2, "raked"), (3, "no target")] + (
        [] if drop_nulls else [(None, "no category")])
    want = start_shares(DESIGNED, rows, base)
    for m in margins:
        if base is None:
            assert m["start_share"] == m["rows"] / len(rows)
        assert m["start_share"] == pytest.approx(want[m["category"]], rel=1e-15, abs=0.0)
        assert m["start_count"] == pytest.approx(1000.0 * want[m["category"]], rel=1e-14, abs=0.0)
    assert [m["start_count"] for m in margins if m["category"] == 9] == [0.0]
    assert running_sum(m["start_count"] for m in margins) == pytest.approx(1000.0, rel=1e-14)
    weights = pa.table(data)["weight"].to_pylist()
    assert running_sum(weights[i] for i in rows) == pytest.approx(1000.0, rel=1e-14)


@pytest.mark.parametrize("base", [None, "design"], ids=["rows", "design"])
@pytest.mark.parametrize("call", ["grouped", "by_scheme"])
def test_each_groups_start_figures_are_over_its_own_rows_and_scaled_with_its_weights(call, base):
    if call == "grouped":
        data, results = te.rim_rake_grouped(DESIGNED, ["vote"], VOTE_TARGETS, ["g"], total=60.0,
                                            base_weight_column=base)
    else:
        data, results = te.rim_rake_by_scheme(DESIGNED, "g", {"q": VOTE_TARGETS}, VOTE_TARGETS,
                                              group_totals={"p": 0.75, "q": 0.25}, total=40.0,
                                              base_weight_column=base)
    weights = pa.table(data)["weight"].to_pylist()
    groups, votes = DESIGNED["g"].to_pylist(), DESIGNED["vote"].to_pylist()
    for key in ["p", "q"]:
        rows = [i for i in range(DESIGNED.num_rows) if groups[i] == key and votes[i] is not None]
        group_weight = running_sum(weights[i] for i in rows)
        if call == "by_scheme":  # the group's rows, raked or left out, hold its share of `total`
            held = running_sum(weights[i] for i in range(DESIGNED.num_rows) if groups[i] == key)
            assert held == pytest.approx({"p": 30.0, "q": 10.0}[key], rel=1e-14)
        want = start_shares(DESIGNED, rows, base)
        margins = results[key].margins()
        assert [m["category"] for m in margins] == [1, 9, 2, 3]
        for m in margins:
            assert m["start_share"] == pytest.approx(want[m["category"]], rel=1e-15, abs=0.0)
            assert m["start_count"] == pytest.approx(group_weight * want[m["category"]], rel=1e-14, abs=0.0)


def test_start_figures_of_a_group_numbered_by_the_targets_it_holds():
    # Group "q" holds 3 rows and the column 8 targets: its rows are numbered by the targets
    # they hold (6 and 2, at positions 0 and 2), not by all the targets' positions.
    table = pa.table({"g": ["p"] * 8 + ["q"] * 3, "a": [1, 2, 3, 4, 5, 6, 7, 8, 6, 2, 6],
                      "design": [1.0] * 8 + [1.0, 3.0, 0.5]})
    targets = {"a": {6: 0.2, 1: 0.1, 2: 0.2, 3: 0.1, 4: 0.1, 5: 0.1, 7: 0.1, 8: 0.1}}
    _, results = te.rim_rake_grouped(table, ["a"], targets, ["g"], base_weight_column="design")
    margins = results["q"].margins()
    starts = {m["category"]: (m["start_share"], m["rows"]) for m in margins}
    assert starts == {6: (1.5 / 4.5, 2), 1: (0.0, 0), 2: (3.0 / 4.5, 1), 3: (0.0, 0), 4: (0.0, 0), 5: (0.0, 0),
                      7: (0.0, 0), 8: (0.0, 0)}
    raked = running_sum(m["weighted_count"] for m in margins)
    assert [m["start_count"] for m in margins if m["rows"]] == pytest.approx([raked / 3, 2 * raked / 3], rel=1e-15)


def test_a_rake_over_no_rows_has_no_start_share_and_a_start_count_of_0():
    table = pa.table({"vote": pa.array([None, None], pa.string()), "age": [1, 2], "design": [2.0, 3.0]})
    for base in [None, "design"]:
        _, result = te.rim_rake(table, ["vote", "age"], {"age": {1: 0.5, 2: 0.5}}, total=10.0,
                                base_weight_column=base)
        margins = result.margins()
        assert len(margins) == 2
        assert all(math.isnan(m["start_share"]) and m["start_count"] == 0.0 for m in margins)


def wide_table(rows: int, seed: int) -> pa.Table:
    """Columns of 2, 5, 7 and 12 categories held in bytes, of 300 beyond them, one with nulls,
    and a design weight per row."""
    rng = random.Random(seed)
    columns = {f"c{k}": [rng.choice(range(k)) if rng.random() < 0.7 else 0 for _ in range(rows)]
               for k in (2, 5, 7, 12, 300)}
    columns["c5"] = [None if rng.random() < 0.01 else v for v in columns["c5"]]
    columns["design"] = [rng.lognormvariate(0.0, 0.5) for _ in range(rows)]
    return pa.table({name: pa.array(values, pa.int16()) for name, values in columns.items() if name != "design"}
                    | {"design": columns["design"]})


# Enough rows that the start sums of the columns are walks of their own.
WIDE = wide_table(70_000, 5)


@pytest.mark.parametrize("drop_nulls", [False, True], ids=["every_row", "nulls_dropped"])
def test_start_shares_of_many_rows_are_each_categorys_running_sum_over_the_whole(drop_nulls):
    # c7's category 6 has no target: it is left out and summed apart; its other categories'
    # targets are positions that differ from their numbers once nulls are dropped.
    targets = {f"c{k}": {v: 1.0 / k for v in range(k)} for k in (2, 5, 12, 300)}
    targets["c7"] = {v: 1.0 / 6 for v in range(6)}
    _, result = te.rim_rake(WIDE, list(targets), targets, drop_nulls=drop_nulls, base_weight_column="design",
                            max_iterations=2)
    design = WIDE["design"].to_pylist()
    values = {name: WIDE[name].to_pylist() for name in targets}
    rows = [i for i in range(WIDE.num_rows) if values["c5"][i] is not None or not drop_nulls]
    whole = running_sum(design[i] for i in rows)
    sums = {name: {} for name in targets}
    for i in rows:
        for name in targets:
            by_value = sums[name]
            by_value[values[name][i]] = by_value.get(values[name][i], 0.0) + design[i]
    margins = result.margins()
    assert {(m["column"], m["category"]) for m in margins} == {(name, v) for name in targets for v in sums[name]}
    for m in margins:
        assert m["start_share"] == sums[m["column"]][m["category"]] / whole, m
