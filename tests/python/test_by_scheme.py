"""rim_rake_by_scheme: every group raked to its own scheme, then brought to its share."""

import math
import random

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import _tarvo_engine as te
from conftest import (SIZE_TARGETS, Index, Real, comparable_margins, diagnostics_of, factor_in_row_order,
                      many_categories, random_grouped_options, random_grouped_table, random_grouped_targets,
                      random_survey_of_sizes, running_sum, weights_of)

UNRAKED = (0, True, False, 0.0, 100.0, 1.0, 1.0)


def weights(arrow_data, name="weight"):
    return weights_of(arrow_data, name)


outcome = diagnostics_of


def regions_table():
    return pa.table(
        {
            "region": [1, 2, 3, 1, 2, 3, 1, 2, 3, 1, 2, 1],
            "sex": ["m", "f", "m", "f", "f", "m", "m", "m", "f", "f", "m", "f"],
            "age": [1, 2, 1, 2, 1, 2, 2, 2, 1, 1, 1, 2],
        }
    )


SEX = {"sex": {"m": 0.4, "f": 0.6}}
AGE = {"age": {1: 0.7, 2: 0.3}}


def raked_alone(table, key, scheme, **options):
    """The weights of rim_rake on the rows of one group."""
    part = table.filter(pc.equal(pc.cast(table["region"], pa.string()), key))
    data, result = te.rim_rake(part, list(scheme), scheme, **options)
    return weights(data), result


def rows_of(table, key):
    return [i for i, v in enumerate(table["region"].to_pylist()) if str(v) == key]


class TestSchemeChoice:
    def test_groups_use_their_scheme_and_the_rest_stays_unraked(self):
        table = regions_table()
        data, results = te.rim_rake_by_scheme(table, "region", {1: SEX, "2": AGE})
        got = weights(data)
        assert list(results) == ["1", "2", "3"]
        for key, scheme in [("1", SEX), ("2", AGE)]:
            alone, result = raked_alone(table, key, scheme)
            assert [got[i] for i in rows_of(table, key)] == alone
            assert outcome(results[key]) == outcome(result)
        assert [got[i] for i in rows_of(table, "3")] == [1.0] * 3
        assert results["3"].n_valid == 3
        assert outcome(results["3"]) == UNRAKED

    def test_default_scheme_rakes_the_groups_without_one(self):
        table = regions_table()
        data, results = te.rim_rake_by_scheme(table, "region", {1: SEX}, AGE)
        got = weights(data)
        for key in ["2", "3"]:
            alone, _ = raked_alone(table, key, AGE)
            assert [got[i] for i in rows_of(table, key)] == alone

    @pytest.mark.parametrize(
        "schemes",
        [
            {1: AGE, "1": SEX},
            {"1": AGE, 1.0: SEX},
            {1: AGE, "1": AGE, Real(1.0): SEX},
            {Real(1.0): AGE, "1": AGE, Index(1): SEX},
            {"1": AGE, True: SEX},
        ],
        ids=["int-str", "str-float", "int-str-float", "float-str-index", "str-bool"],
    )
    def test_equal_key_texts_name_one_group_and_the_last_wins(self, schemes):
        table = regions_table()
        data, results = te.rim_rake_by_scheme(table, "region", schemes)
        alone, _ = raked_alone(table, "1", SEX)
        assert [weights(data)[i] for i in rows_of(table, "1")] == alone
        assert results["2"].iterations == 0

    @pytest.mark.parametrize(
        ("column", "key"),
        [
            (pa.array([2, 5, 2]), 2.0),
            (pa.array([2.0, 5.0, 2.0]), 2),
            (pa.array([2.5, 5.0, 2.5]), 2.5),
            (pa.array([-7, 5, -7], pa.int32()), -7),
            (pa.array([1e21, 5.0, 1e21]), 1e21),
            (pa.array([1e-7, 5.0, 1e-7]), 1e-7),
            (pa.array([-0.0, 5.0, -0.0]), -0.0),
            (pa.array([float("inf"), 5.0, float("inf")]), float("inf")),
            (pa.array([float("nan"), 5.0, float("nan")]), float("nan")),
            (pa.array([2**63 + 0.0, 5.0, 2**63 + 0.0]), 2**63),
        ],
        ids=["float-key-int-column", "int-key-float-column", "fraction", "negative", "large", "small", "minus-zero",
             "inf", "nan", "beyond-int64"],
    )
    def test_numeric_keys_name_groups_by_their_text(self, column, key):
        table = pa.table({"region": column, "sex": ["m", "f", "f"]})
        data, results = te.rim_rake_by_scheme(table, "region", {key: {"sex": {"m": 0.25, "f": 0.75}}})
        raked, unraked = results.values()
        assert raked.iterations > 0
        assert unraked.iterations == 0
        assert weights(data)[1] == 1.0

    @pytest.mark.parametrize("targeted", [255, 256, 257])
    def test_more_targets_than_a_byte_numbers_beside_categories_of_no_target(self, targeted):
        # 300 categories, of which the last ones have no target: a row's target position,
        # or "no target", takes 16 bits once there are 256 targets.
        table, targets = many_categories(300, targeted, seed=targeted)
        schemes = {"north": targets, "south": {"c": targets["c"]}}
        data, results = te.rim_rake_by_scheme(table, "region", schemes, targets)
        got = weights(data)
        for key, scheme in [*schemes.items(), ("east", targets)]:
            alone, result = raked_alone(table, key, scheme)
            assert [got[i] for i in rows_of(table, key)] == alone
            assert (results[key].n_valid, *outcome(results[key])) == (result.n_valid, *outcome(result))
            assert result.iterations > 1

    @pytest.mark.parametrize("drop_nulls", [True, False], ids=["nulls-dropped", "nulls-kept"])
    def test_null_rows_follow_drop_nulls_in_every_group(self, drop_nulls):
        table = regions_table()
        table = table.set_column(1, "sex", pa.array([None if i % 5 == 1 else s for i, s in
                                                     enumerate(table["sex"].to_pylist())]))
        data, results = te.rim_rake_by_scheme(table, "region", {1: SEX, 2: {**SEX, **AGE}}, AGE,
                                              drop_nulls=drop_nulls)
        got = weights(data)
        for key, scheme in [("1", SEX), ("2", {**SEX, **AGE}), ("3", AGE)]:
            alone, result = raked_alone(table, key, scheme, drop_nulls=drop_nulls)
            assert [got[i] for i in rows_of(table, key)] == alone
            assert (result.n_valid, *outcome(result)) == (results[key].n_valid, *outcome(results[key]))
        # Groups 1 and 2 hold two and one null rows. Dropped, they keep 1.0; kept, they count
        # in their group's size, and the one in group 2 is scaled by its age.
        assert [i for i in range(table.num_rows) if table["sex"][i].as_py() is None] == [1, 6, 11]
        assert (results["1"].n_valid, results["2"].n_valid) == ((3, 3) if drop_nulls else (5, 4))
        assert (got[1] == 1.0) == drop_nulls

    def test_null_in_a_column_outside_the_scheme_is_raked(self):
        table = pa.table({"region": ["a", "a", "a", "a"], "sex": ["m", "f", "m", None], "age": [1, None, 2, 1]})
        data, results = te.rim_rake_by_scheme(table, "region", {"a": {"age": {1: 0.5, 2: 0.5}}})
        assert results["a"].n_valid == 3
        assert weights(data)[1] == 1.0

    def test_empty_schemes_without_default_leave_every_weight_one(self):
        data, results = te.rim_rake_by_scheme(regions_table(), "region", {}, total=24.0)
        assert weights(data) == [2.0] * 12
        assert [r.n_valid for r in results.values()] == [5, 4, 3]


class TestManySchemes:
    def test_schemes_naming_few_of_many_categories_rake_as_each_group_alone(self):
        # Enough schemes and categories that each scheme keeps the positions of its own keys
        # only, not a table over every category of the column.
        n, groups = 24_000, 1_200
        region = [i % groups for i in range(n)]
        code = [(i * 7919) % 12_000 for i in range(n)]
        sex = ["m" if (i // groups) % 5 < 2 else "f" for i in range(n)]
        table = pa.table({"region": region, "code": code, "sex": sex})
        schemes = {}
        for g in range(groups):
            held = sorted({code[i] for i in range(g, n, groups)})[:3]
            scheme = {"code": {held[0]: 0.5, held[1]: 0.3, held[2]: 0.2, 99_999: 0.0}}
            if g % 2:
                scheme["sex"] = {"m": 0.5, "f": 0.5}
            schemes[g] = scheme
        data, results = te.rim_rake_by_scheme(table, "region", schemes, convergence_threshold=1e-9)
        got = weights(data)
        for g in list(schemes)[::37]:
            alone, result = raked_alone(table, str(g), schemes[g], convergence_threshold=1e-9)
            assert [got[i] for i in rows_of(table, str(g))] == alone
            assert outcome(results[str(g)]) == outcome(result)


class TestRandomTables:
    @pytest.mark.parametrize("seed", range(25))
    def test_each_group_with_a_scheme_equals_rim_rake_on_its_rows_and_the_rest_keep_their_start(self, seed):
        rng = random.Random(seed)
        table = random_grouped_table(rng)
        options = random_grouped_options(rng)
        keys = ["__null__" if v is None else str(v) for v in table["g"].to_pylist()]
        distinct = list(dict.fromkeys(keys))
        schemes = {}
        for key in rng.sample(distinct, rng.randint(0, len(distinct))):
            targets = random_grouped_targets(rng, table)
            schemes[key] = {name: targets[name] for name in rng.sample(["a", "b"], rng.randint(1, 2))}
        default = random_grouped_targets(rng, table) if rng.random() < 0.5 else None
        data, results = te.rim_rake_by_scheme(table, "g", schemes, default, **options)
        got = weights(data)
        assert list(results) == distinct
        for key, result in results.items():
            rows = [i for i, k in enumerate(keys) if k == key]
            scheme = schemes.get(key, default)
            if scheme is None:
                start = table["d"].to_pylist() if "base_weight_column" in options else [1.0] * table.num_rows
                assert [got[i] for i in rows] == [start[i] for i in rows]
                assert result.n_valid == len(rows)
                continue
            mask = pc.is_null(table["g"]) if key == "__null__" else pc.equal(table["g"], int(key))
            alone_data, alone = te.rim_rake(table.filter(mask), list(scheme), scheme, **options)
            assert [got[i] for i in rows] == weights(alone_data), key
            assert (result.n_valid, *outcome(result)) == (alone.n_valid, *outcome(alone)), key
            assert comparable_margins(result.margins()) == comparable_margins(alone.margins()), key


class TestGroupTotals:
    @pytest.mark.parametrize(
        "shares", [{1: 60, 2: 40}, {1: 0.6, 2: 0.4}, {"1": 0.6, 2.0: 0.4}], ids=["percent", "shares", "mixed-keys"]
    )
    def test_percentages_and_shares_alike(self, shares):
        table = regions_table()
        data, _ = te.rim_rake_by_scheme(table, "region", {1: SEX, 2: AGE}, group_totals=shares)
        got = weights(data)
        assert math.isclose(running_sum(got[i] for i in rows_of(table, "1")), 0.6 * 12, rel_tol=1e-12)
        assert math.isclose(running_sum(got[i] for i in rows_of(table, "2")), 0.4 * 12, rel_tol=1e-12)
        # The group without a scheme and without a share keeps its 1.0 weights.
        assert [got[i] for i in rows_of(table, "3")] == [1.0] * 3
        reference, _ = te.rim_rake_by_scheme(table, "region", {1: SEX, 2: AGE}, group_totals={1: 60, 2: 40})
        assert got == weights(reference)

    def test_a_sum_of_exactly_one_and_a_half_is_shares(self):
        table = regions_table()
        # 1.2 is the share of group 1; the unmatched key still counts in the sum.
        data, _ = te.rim_rake_by_scheme(table, "region", {}, group_totals={1: 1.2, "nowhere": 0.3})
        got = weights(data)
        assert math.isclose(running_sum(got[i] for i in rows_of(table, "1")), 1.2 * 12, rel_tol=1e-12)
        assert [got[i] for i in rows_of(table, "2")] == [1.0] * 4

    def test_unraked_group_is_scaled_to_its_share(self):
        table = regions_table()
        data, _ = te.rim_rake_by_scheme(table, "region", {}, group_totals={3: 0.5})
        assert [weights(data)[i] for i in rows_of(table, "3")] == [6.0 / 3] * 3

    def test_shares_and_total_are_divided_by_sums_in_row_order(self):
        table = random_survey_of_sizes(3000, seed=3)
        size = {"size": SIZE_TARGETS["size"]}
        args = (table, "region", {"north": SIZE_TARGETS, "south": size}, {**size, "age": SIZE_TARGETS["age"]})
        shares = {"north": 30, "south": 25, "east": 20, "west": 15, "centre": 10}
        before = weights(te.rim_rake_by_scheme(*args, convergence_threshold=1e-6)[0])
        # Each group's weights, its null rows among them, are brought to n * share / 100;
        # the rows of no region have no share and stay as they are.
        n = table.num_rows
        expected = list(before)
        regions = table["region"].to_pylist()
        for key, value in shares.items():
            rows = [i for i, region in enumerate(regions) if region == key]
            factor = factor_in_row_order([before[i] for i in rows], n * (value / 100))
            for i in rows:
                expected[i] *= factor
        assert regions.count(None) > 0
        shared, _ = te.rim_rake_by_scheme(*args, convergence_threshold=1e-6, group_totals=shares)
        assert weights(shared) == expected
        both, _ = te.rim_rake_by_scheme(*args, convergence_threshold=1e-6, group_totals=shares, total=1234.5)
        factor = factor_in_row_order(expected, 1234.5)
        assert weights(both) == [w * factor for w in expected]
        total_only, _ = te.rim_rake_by_scheme(*args, convergence_threshold=1e-6, total=1234.5)
        factor = factor_in_row_order(before, 1234.5)
        assert weights(total_only) == [w * factor for w in before]

    def test_total_after_group_totals_keeps_the_proportions(self):
        table = regions_table()
        args = (table, "region", {1: SEX, 2: AGE})
        shared, _ = te.rim_rake_by_scheme(*args, group_totals={1: 50, 2: 30, 3: 20})
        both, _ = te.rim_rake_by_scheme(*args, group_totals={1: 50, 2: 30, 3: 20}, total=1000.0)
        before, after = weights(shared), weights(both)
        factor = 1000.0 / running_sum(before)
        assert after == [w * factor for w in before]
        assert math.isclose(running_sum(after[i] for i in rows_of(table, "2")), 300.0, rel_tol=1e-12)


class TestTablesWithoutRows:
    EMPTY = pa.table({"region": pa.array([], pa.int64()), "sex": pa.array([], pa.string())})

    def test_no_groups_and_an_empty_column(self):
        data, results = te.rim_rake_by_scheme(
            self.EMPTY, "region", {1: {"sex": {}}}, group_totals={1: 1.0}, total=5.0
        )
        assert weights(data) == []
        assert results == {}

    def test_schemes_are_still_matched(self):
        with pytest.raises(ValueError) as raised:
            te.rim_rake_by_scheme(self.EMPTY, "region", {1: {"sex": {"m": 1.0}}})
        assert raised.value.args == ("Target key \"m\" for column 'sex' is not a category in the data",)


class TestFailures:
    TABLE = pa.table(
        {
            "region": ["a", "b", "c"],
            "flag": [True, False, True],
            "f32": pa.array([1.0, 2.0, 3.0], pa.float32()),
            "sex": ["m", "f", "m"],
        }
    )

    @pytest.mark.parametrize(
        ("group_column", "schemes", "default", "message"),
        [
            ("nope", {}, None, "Group column 'nope' not found"),
            ("flag", {}, None, "Unsupported group column type: Boolean"),
            ("region", {"a": {"f32": {1: 1.0}}}, None, "Column 'f32' has unsupported type Float32, expected integer or float"),
            (
                "region",
                {"a": {"missing": {"u": 1.0}}},
                None,
                "Target key \"u\" for column 'missing' is text, but that column holds numeric category codes",
            ),
            (
                "region",
                {"a": {"sex": {"m": 1.0}}},
                {"sex": {1: 1.0}},
                "Target key 1 for column 'sex' is numeric, but that column holds text category codes",
            ),
            ("region", {"a": {"missing": {1: 1.0}}}, None, "Target column 'missing' not found in data"),
            ("region", {"zz": {"sex": {"w": 1.0}}}, None, "Target key \"w\" for column 'sex' is not a category in the data"),
            ("region", {}, {"sex": {"m": 1.0}, "missing": {1: 1.0}}, "Target column 'missing' not found in data"),
        ],
        ids=["group-missing", "group-type", "column-type", "text-key-missing-column", "default-mismatch",
             "missing-column-raked", "unused-scheme-matched", "default-missing-column"],
    )
    def test_error_texts(self, group_column, schemes, default, message):
        with pytest.raises(ValueError) as raised:
            te.rim_rake_by_scheme(self.TABLE, group_column, schemes, default)
        assert raised.value.args == (message,)

    @pytest.mark.parametrize(
        ("schemes", "default", "totals", "message"),
        [
            ({}, None, {"a": math.nan}, "Group total for 'a' is nan, not a finite number"),
            ({}, None, {"a": 0.5, 2.0: math.inf}, "Group total for '2' is inf, not a finite number"),
            ({}, None, {2.5: -math.inf}, "Group total for '2.5' is -inf, not a finite number"),
            ({}, None, {Index(-7): math.nan}, "Group total for '-7' is nan, not a finite number"),
            # Parse order: the default scheme, the schemes, then the group totals.
            ({"a": {"sex": {"m": math.inf}}}, {"sex": {"f": math.nan}}, {"a": math.nan},
             "Target for category \"f\" of column 'sex' is nan, not a finite number"),
            ({"a": {"sex": {"m": 0.5}}, "b": {"sex": {"f": -math.inf}}}, None, {"a": math.nan},
             "Target for category \"f\" of column 'sex' is -inf, not a finite number"),
        ],
        ids=["nan", "float-key", "fraction-key", "index-key", "default-first", "schemes-before-totals"],
    )
    def test_values_that_are_not_finite(self, schemes, default, totals, message):
        with pytest.raises(ValueError) as raised:
            te.rim_rake_by_scheme(self.TABLE, "region", schemes, default, group_totals=totals)
        assert type(raised.value) is ValueError
        assert raised.value.args == (message,)

    def test_several_failing_groups_raise_one_of_their_messages(self):
        table = pa.table({"region": [str(i % 50) for i in range(500)]})
        schemes = {str(i): {f"missing{i}": {1: 1.0}} for i in range(50)}
        expected = {f"Target column 'missing{i}' not found in data" for i in range(50)}
        for _ in range(10):
            with pytest.raises(ValueError) as raised:
                te.rim_rake_by_scheme(table, "region", schemes)
            assert len(raised.value.args) == 1
            assert raised.value.args[0] in expected
        data, results = te.rim_rake_by_scheme(table, "region", {})
        assert len(results) == 50

    @pytest.mark.parametrize(
        ("kwargs", "error", "message"),
        [
            ({"group_column": 1}, TypeError, "argument 'group_column': 'int' object is not an instance of 'str'"),
            ({"schemes": None}, TypeError, "argument 'schemes': 'None' is not an instance of 'dict'"),
            ({"default_scheme": []}, TypeError, "argument 'default_scheme': 'list' object is not an instance of 'dict'"),
            ({"group_totals": 1.0}, TypeError, "argument 'group_totals': 'float' object is not an instance of 'dict'"),
            ({"schemes": {"a": [1]}}, TypeError, "'list' object is not an instance of 'dict'"),
            ({"schemes": {"a": None}}, TypeError, "'None' is not an instance of 'dict'"),
            ({"schemes": {(1,): {}}}, TypeError, "must be real number, not tuple"),
            ({"schemes": {"a": {"sex": []}}}, TypeError, "'list' object is not an instance of 'dict'"),
            ({"default_scheme": {1: {}}}, TypeError, "'int' object is not an instance of 'str'"),
            ({"group_totals": {"a": "x"}}, TypeError, "must be real number, not str"),
            ({"group_totals": {None: 1.0}}, TypeError, "must be real number, not NoneType"),
        ],
        ids=["group-column", "schemes-none", "default-list", "totals-float", "scheme-list", "scheme-none",
             "tuple-key", "malformed-scheme", "malformed-default", "share-str", "none-key"],
    )
    def test_argument_errors(self, kwargs, error, message):
        call = {"data": self.TABLE, "group_column": "region", "schemes": {}, **kwargs}
        with pytest.raises(error) as raised:
            te.rim_rake_by_scheme(**call)
        assert str(raised.value) == message

    def test_none_means_absent(self):
        plain, _ = te.rim_rake_by_scheme(self.TABLE, "region", {"a": {"sex": {"m": 1.0}}})
        nones, _ = te.rim_rake_by_scheme(
            self.TABLE, "region", {"a": {"sex": {"m": 1.0}}}, None, group_totals=None, total=None
        )
        assert weights(plain) == weights(nones)

    # (what the user code changes, where that code runs): every dict is checked against what
    # was read once the last one is read, so a change to any dict read earlier is caught.
    CHANGES = {
        "add-scheme": ("add-scheme", "scheme-key"),
        "replace-scheme": ("replace-scheme", "scheme-key"),
        "change-earlier-scheme": ("change-scheme", "scheme-key"),
        "replace-share": ("replace-share", "share-value"),
        "share-key-changes-a-scheme": ("change-scheme", "share-key"),
        "share-value-changes-a-scheme": ("change-scheme", "share-value"),
        "share-key-replaces-a-scheme": ("replace-scheme", "share-key"),
        "scheme-key-changes-the-default": ("change-default", "scheme-key"),
        "schemes-key-changes-the-default": ("change-default", "schemes-key"),
        "share-key-changes-the-default": ("change-default", "share-key"),
        "share-key-grows-the-default": ("grow-default", "share-key"),
    }

    @pytest.mark.parametrize("change", list(CHANGES.values()), ids=list(CHANGES))
    def test_a_dict_changed_while_it_is_read_is_an_internal_error(self, change):
        what, where = change
        schemes = {"a": {"sex": {"m": 0.5, "f": 0.5}}, "b": {"sex": {}}}
        default = {"sex": {"m": 0.5, "f": 0.5}}
        group_totals = {"a": 0.5, "b": 0.5}

        def mutate():
            if what == "add-scheme":
                schemes["c"] = {}
            elif what == "replace-scheme":
                schemes["a"] = {}
            elif what == "change-scheme":
                schemes["a"]["sex"]["m"] = 0.9
            elif what == "change-default":
                default["sex"]["m"] = 0.9
            elif what == "grow-default":
                default["age"] = {}
            else:
                group_totals["a"] = 0.9

        class Changing:
            def __index__(self):
                mutate()
                return 1

            def __float__(self):
                mutate()
                return 0.5

        if where == "scheme-key":
            schemes["b"]["sex"][Changing()] = 1.0
        elif where == "schemes-key":
            schemes[Changing()] = {}
        elif where == "share-key":
            group_totals[Changing()] = 0.1
        else:
            group_totals["b"] = Changing()
        with pytest.raises(BaseException) as info:
            te.rim_rake_by_scheme(self.TABLE, "region", schemes, default, group_totals=group_totals)
        assert not isinstance(info.value, Exception)
        assert type(info.value).__name__ == "InternalError"

    def test_binding(self):
        with pytest.raises(TypeError) as raised:
            te.rim_rake_by_scheme(self.TABLE)
        assert str(raised.value) == (
            "rim_rake_by_scheme() missing 2 required positional arguments: 'group_column' and 'schemes'"
        )
        with pytest.raises(TypeError) as raised:
            te.rim_rake_by_scheme(*([self.TABLE, "region", {}] + [None] * 11))
        assert str(raised.value) == "rim_rake_by_scheme() takes from 3 to 13 positional arguments but 14 were given"
