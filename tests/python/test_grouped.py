"""rim_rake_grouped: every group raked on its own to the same targets."""

import math
import random
from concurrent.futures import ThreadPoolExecutor

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import _tarvo_engine as te
from conftest import (SIZE_TARGETS, comparable_margins, diagnostics_of, factor_in_row_order, many_categories,
                      random_grouped_options, random_grouped_table, random_grouped_targets, random_survey,
                      random_survey_of_sizes, running_sum, weights_of)

TARGETS = {"sex": {"m": 0.48, "f": 0.52}, "age": {1: 0.3, 2: 0.3, 3: 0.4}}


def weights(arrow_data, name="weight"):
    return weights_of(arrow_data, name)


def diagnostics(result):
    return (result.n_valid, *diagnostics_of(result))


EMPTY_OUTCOME = (0, 0, True, False, 0.0, 100.0, 1.0, 1.0)


def survey(n=3000, seed=5):
    return random_survey(n, seed)


class TestAgainstSeparateRakes:
    @pytest.mark.parametrize("drop_nulls", [True, False], ids=["nulls-dropped", "nulls-kept"])
    def test_each_group_equals_rim_rake_on_its_rows_bit_for_bit(self, drop_nulls):
        table = survey()
        data, results = te.rim_rake_grouped(table, ["sex", "age"], TARGETS, ["region"], drop_nulls=drop_nulls)
        got = weights(data)
        keys = ["__null__" if v is None else v for v in table["region"].to_pylist()]
        assert list(results) == list(dict.fromkeys(keys))
        for key, result in results.items():
            mask = pc.is_null(table["region"]) if key == "__null__" else pc.equal(table["region"], key)
            alone_data, alone = te.rim_rake(table.filter(mask), ["sex", "age"], TARGETS, drop_nulls=drop_nulls)
            rows = [i for i, k in enumerate(keys) if k == key]
            assert [got[i] for i in rows] == weights(alone_data)
            assert diagnostics(result) == diagnostics(alone)
            nulls = sum(table["sex"][i].as_py() is None for i in rows)
            assert result.n_valid == len(rows) - (nulls if drop_nulls else 0)

    @pytest.mark.parametrize("targeted", [255, 256, 257])
    def test_more_targets_than_a_byte_numbers_beside_categories_of_no_target(self, targeted):
        # 300 categories, of which the last ones have no target: a row's target position,
        # or "no target", takes 16 bits once there are 256 targets.
        table, targets = many_categories(300, targeted, seed=targeted)
        data, results = te.rim_rake_grouped(table, ["c", "sex"], targets, ["region"])
        got = weights(data)
        assert sorted(results) == ["east", "north", "south"]
        for key, result in results.items():
            alone_data, alone = te.rim_rake(table.filter(pc.equal(table["region"], key)), ["c", "sex"], targets)
            rows = [i for i, k in enumerate(table["region"].to_pylist()) if k == key]
            assert [got[i] for i in rows] == weights(alone_data)
            assert diagnostics(result) == diagnostics(alone)
            assert alone.iterations > 2

    @pytest.mark.parametrize("seed", range(40))
    def test_weights_diagnostics_and_margins_equal_rim_rake_on_each_groups_rows(self, seed):
        rng = random.Random(seed)
        table = random_grouped_table(rng)
        targets = random_grouped_targets(rng, table)
        options = random_grouped_options(rng)
        data, results = te.rim_rake_grouped(table, ["a", "b"], targets, ["g"], **options)
        got = weights(data)
        keys = ["__null__" if v is None else str(v) for v in table["g"].to_pylist()]
        assert list(results) == list(dict.fromkeys(keys))
        for key, result in results.items():
            mask = pc.is_null(table["g"]) if key == "__null__" else pc.equal(table["g"], int(key))
            alone_data, alone = te.rim_rake(table.filter(mask), ["a", "b"], targets, **options)
            rows = [i for i, k in enumerate(keys) if k == key]
            assert [got[i] for i in rows] == weights(alone_data), key
            assert diagnostics(result) == diagnostics(alone), key
            assert comparable_margins(result.margins()) == comparable_margins(alone.margins()), key


    @pytest.mark.parametrize(
        "held, other",
        [((0.3, 0.4), 0.0), ((1.0, 0.4), 98.6), ((90.0, 90.0), 1.0)],
        ids=["shares", "percentages", "percentages-whose-shares-pass-one-and-a-half"],
    )
    def test_a_group_holding_few_of_many_targets_reads_them_as_the_whole_list_does(self, held, other):
        # Group "x" holds two of 60 targets: their values are percentages exactly when the
        # whole list's sum passes 1.5, whatever their own sum, or their shares' sum.
        targets = {"a": {0: held[0], 1: held[1], **{k: other / 58 for k in range(2, 60)}}}
        table = pa.table({"g": ["x", "x", "x"] + ["y"] * 120, "a": [0, 0, 1] + [k % 60 for k in range(120)]})
        data, results = te.rim_rake_grouped(table, ["a"], targets, ["g"])
        got = weights(data)
        for key, rows in (("x", range(3)), ("y", range(3, 123))):
            alone_data, alone = te.rim_rake(table.filter(pc.equal(table["g"], key)), ["a"], targets)
            assert [got[i] for i in rows] == weights(alone_data)
            assert diagnostics(results[key]) == diagnostics(alone)
            assert comparable_margins(results[key].margins()) == comparable_margins(alone.margins())

    def test_repeated_runs_are_identical(self):
        table = survey(20000, seed=9)
        args = (table, ["sex", "age"], TARGETS, ["region", "wave"])
        first_data, first = te.rim_rake_grouped(*args, total=1000.0)
        for _ in range(5):
            data, results = te.rim_rake_grouped(*args, total=1000.0)
            assert weights(data) == weights(first_data)
            assert list(results) == list(first)
            assert [diagnostics(r) for r in results.values()] == [diagnostics(r) for r in first.values()]


    def test_concurrent_calls_from_python_threads_match_sequential_ones(self):
        table = survey(20000, seed=11)

        def grouped():
            data, results = te.rim_rake_grouped(table, ["sex", "age"], TARGETS, ["region", "wave"], total=100.0)
            return weights(data), [(key, diagnostics(r)) for key, r in results.items()]

        def by_scheme():
            data, results = te.rim_rake_by_scheme(
                table, "region", {"north": {"age": TARGETS["age"]}}, {"sex": TARGETS["sex"]},
                group_totals={"north": 30, "south": 70},
            )
            return weights(data), [(key, diagnostics(r)) for key, r in results.items()]

        calls = [grouped, by_scheme] * 16
        expected = [call() for call in calls]
        with ThreadPoolExecutor(8) as pool:
            got = list(pool.map(lambda call: call(), calls))
        assert got == expected


class TestGroupKeys:
    @pytest.mark.parametrize(
        ("columns", "keys"),
        [
            (["g"], ["b", "a", "__null__"]),
            (["g", "n"], ["b||1", "a||2", "b||2", "__null__||1"]),
            (["g", "g"], ["b||b", "a||a", "__null__||__null__"]),
            ([], [""]),
        ],
        ids=["one", "two", "repeated", "none"],
    )
    def test_keys_in_order_of_first_occurrence(self, columns, keys):
        table = pa.table({"g": ["b", "a", "b", None, "a"], "n": [1, 2, 2, 1, 2], "x": [1, 2, 1, 2, 2]})
        _, results = te.rim_rake_grouped(table, ["x"], {"x": {1: 0.5, 2: 0.5}}, columns)
        assert list(results) == keys

    def test_joined_texts_that_collide_form_one_group(self):
        # ("a||b", "c") and ("a", "b||c") both read "a||b||c": their rows are raked as one group,
        # which keeps the place of its first row.
        table = pa.table({
            "p": ["x", "a||b", "a", "a||b", "a", "x"],
            "q": pa.array(["y", "c", "b||c", "c", "b||c", "y"]).dictionary_encode(),
            "x": [1, 1, 2, 1, 1, 2],
        })
        targets = {"x": {1: 0.5, 2: 0.5}}
        data, results = te.rim_rake_grouped(table, ["x"], targets, ["p", "q"])
        assert list(results) == ["x||y", "a||b||c"]
        alone_data, alone = te.rim_rake(table.take([1, 2, 3, 4]), ["x"], targets)
        assert weights(data)[1:5] == weights(alone_data)
        assert diagnostics(results["a||b||c"]) == diagnostics(alone)

    def test_float_and_integer_group_columns(self):
        table = pa.table({"f": [1.0, 2.5, 1.0], "i": pa.array([-3, 10, -3], pa.int32()), "x": [1, 2, 1]})
        _, results = te.rim_rake_grouped(table, ["x"], {"x": {1: 0.5, 2: 0.5}}, ["f", "i"])
        assert list(results) == ["1||-3", "2.5||10"]


class TestRowsOutsideTheRake:
    def test_group_whose_rows_are_all_invalid_is_never_raked(self):
        table = pa.table({"g": ["a", "b", "a", "b"], "x": [None, 1, None, 2]})
        # The targets name a column nothing codes: only a group with valid rows would fail.
        data, results = te.rim_rake_grouped(table, ["x"], {"x": {1: 0.5, 2: 0.5}}, ["g"])
        assert diagnostics(results["a"]) == EMPTY_OUTCOME
        assert weights(data)[0] == weights(data)[2] == 1.0

        nulls_only = pa.table({"g": ["a", "b"], "x": pa.array([None, None], pa.int64())})
        data, results = te.rim_rake_grouped(nulls_only, ["x"], {"x": {1: 1.0}, "missing": {1: 1.0}}, ["g"])
        assert weights(data) == [1.0, 1.0]
        assert [diagnostics(r) for r in results.values()] == [EMPTY_OUTCOME, EMPTY_OUTCOME]

    def test_total_scales_every_row_including_those_left_out(self):
        table = survey()
        plain, _ = te.rim_rake_grouped(table, ["sex", "age"], TARGETS, ["region"])
        scaled, _ = te.rim_rake_grouped(table, ["sex", "age"], TARGETS, ["region"], total=1000.0)
        before, after = weights(plain), weights(scaled)
        assert math.isclose(math.fsum(after), 1000.0, rel_tol=1e-12)
        factor = 1000.0 / running_sum(before)
        assert after == [w * factor for w in before]
        null_rows = [i for i, s in enumerate(table["sex"].to_pylist()) if s is None]
        assert all(after[i] == factor for i in null_rows)

    def test_total_is_divided_by_the_sum_of_every_row_in_row_order(self):
        table = random_survey_of_sizes(3000, seed=3)
        args = (table, list(SIZE_TARGETS), SIZE_TARGETS, ["region"])
        plain, _ = te.rim_rake_grouped(*args, convergence_threshold=1e-6)
        scaled, _ = te.rim_rake_grouped(*args, convergence_threshold=1e-6, total=1234.5)
        before = weights(plain)
        factor = factor_in_row_order(before, 1234.5)
        assert weights(scaled) == [w * factor for w in before]

    def test_no_target_columns_and_no_targets_keep_weight_one(self):
        table = pa.table({"g": ["a", "b", "a"]})
        data, results = te.rim_rake_grouped(table, [], {}, ["g"], total=6.0)
        assert weights(data) == [2.0, 2.0, 2.0]
        assert [r.n_valid for r in results.values()] == [2, 1]
        assert all(r.iterations == 0 and r.converged for r in results.values())

    def test_empty_table(self):
        table = pa.table({"g": pa.array([], pa.string()), "x": pa.array([], pa.int64())})
        data, results = te.rim_rake_grouped(table, ["x"], {"x": {1: 1.0}}, ["g"], total=10.0)
        assert weights(data) == []
        assert results == {}


class TestFailures:
    TABLE = pa.table({"g": ["a", "b"], "flag": [True, False], "x": [1, 2], "t": ["u", "v"]})

    @pytest.mark.parametrize(
        ("target_columns", "targets", "group_columns", "message"),
        [
            (["x"], {"x": {1: 1.0}}, ["nope"], "Group column 'nope' not found"),
            (["x"], {"x": {1: 1.0}}, ["flag"], "Unsupported group column type: Boolean"),
            (["x"], {"x": {1: 1.0}}, ["g", "nope", "flag"], "Group column 'nope' not found"),
            (["zz"], {"x": {1: 1.0}}, ["nope"], "Group column 'nope' not found"),
            (["zz"], {"x": {1: 1.0}}, ["g"], "Column 'zz' not found in Arrow data"),
            (["x"], {"x": {"u": 1.0}}, ["g"], 'Target key "u" for column \'x\' is text, but that column holds numeric category codes'),
            (
                ["t"],
                {"t": {"w": 1.0}},
                ["g"],
                'Target key "w" for column \'t\' is not a category in the data',
            ),
            (["x"], {"x": {1: 1.0}, "y": {1: 1.0}}, ["g"], "Target column 'y' not found in data"),
            ([], {"x": {1: 1.0}}, [], "Target column 'x' not found in data"),
        ],
        ids=[
            "group-missing",
            "group-type",
            "first-failing-group-column",
            "group-keys-before-coding",
            "target-missing",
            "text-key-for-numbers",
            "text-key-not-in-data",
            "target-not-coded",
            "no-columns-coded",
        ],
    )
    def test_error_texts(self, target_columns, targets, group_columns, message):
        with pytest.raises(ValueError) as raised:
            te.rim_rake_grouped(self.TABLE, target_columns, targets, group_columns)
        assert raised.value.args == (message,)

    @pytest.mark.parametrize(
        ("args", "kwargs", "message"),
        [
            ((TABLE, ["x"], {}, "g"), {}, "argument 'group_columns': Can't extract `str` to `Vec`"),
            (
                (TABLE, ["x"], {}, ["g", 1]),
                {},
                "argument 'group_columns': 'int' object is not an instance of 'str'",
            ),
            ((TABLE, ["x"], {}), {}, "rim_rake_grouped() missing 1 required positional argument: 'group_columns'"),
            (
                (TABLE, ["x"], {}, [], "w", 10, 0.01, None, None, True, None, True, 1),
                {},
                "rim_rake_grouped() takes from 4 to 12 positional arguments but 13 were given",
            ),
            ((TABLE, ["x"], {}, []), {"group_column": []}, "rim_rake_grouped() got an unexpected keyword argument 'group_column'"),
            ((TABLE, ["x"], {}, []), {"drop_nulls": 1}, "argument 'drop_nulls': 'int' object is not an instance of 'bool'"),
        ],
        ids=["str", "item", "missing", "too-many", "unknown-keyword", "drop-nulls"],
    )
    def test_argument_errors(self, args, kwargs, message):
        with pytest.raises(TypeError) as raised:
            te.rim_rake_grouped(*args, **kwargs)
        assert str(raised.value) == message

    def test_keywords_bind_like_positions(self):
        by_position, _ = te.rim_rake_grouped(self.TABLE, ["x"], {"x": {1: 0.5, 2: 0.5}}, ["g"], "w")
        by_keyword, _ = te.rim_rake_grouped(
            group_columns=["g"], weight_column="w", targets={"x": {1: 0.5, 2: 0.5}}, data=self.TABLE,
            target_columns=("x",),
        )
        assert weights(by_position, "w") == weights(by_keyword, "w")


def text_column(values, kind):
    """Bytes as a text column of `kind`, whether or not they are UTF-8."""
    plain = pa.array(values, pa.binary()).view(pa.utf8())
    if kind == "utf8":
        return plain
    if kind == "large_utf8":
        return pa.array(values, pa.large_binary()).view(pa.large_utf8())
    if kind == "utf8_view":
        return pa.array(values, pa.binary_view()).view(pa.string_view())
    # A dictionary whose entry 0 is used by no row: only the entries rows use are read.
    return pa.DictionaryArray.from_arrays(pa.array([1 + i for i in range(len(values))], pa.int32()),
                                          pa.array([b"\xff", *values], pa.binary()).view(pa.utf8()))


NOT_UTF8 = {
    "lone-byte": b"\xff",
    "cut-short": b"caf\xc3",
    "surrogate": b"\xed\xa0\x80",
    "overlong": b"\xc0\xaf",
    "beyond-unicode": b"\xf4\x90\x80\x80",
}


class TestGroupTextThatIsNotUtf8:
    """Group keys become str: text that is not UTF-8 is refused before anything is raked,
    with a target column whose coding would fail, in every road to the group keys."""

    MESSAGE = "Group column '{}' holds text that is not valid UTF-8"

    def calls(self, table):
        yield "g", lambda: te.rim_rake_grouped(table, ["missing"], {}, ["g"])
        yield "g", lambda: te.rim_rake_grouped(table, ["missing"], {}, ["ok", "g", "ok"])
        yield "g", lambda: te.rim_rake_grouped(table, ["missing"], {}, ["g", "ok"])
        yield "g", lambda: te.rim_rake_by_scheme(table, "g", {"a": {"missing": {"x": 1.0}}})

    @pytest.mark.parametrize("kind", ["utf8", "large_utf8", "utf8_view", "dictionary"])
    @pytest.mark.parametrize("text", list(NOT_UTF8.values()), ids=list(NOT_UTF8))
    def test_refused(self, text, kind):
        table = pa.table({"g": text_column([b"north", text, b"north"], kind), "ok": ["a", "b", "c"]})
        for name, call in self.calls(table):
            with pytest.raises(ValueError) as raised:
                call()
            assert raised.value.args == (self.MESSAGE.format(name),)

    @pytest.mark.parametrize("kind", ["utf8", "large_utf8", "utf8_view", "dictionary"])
    def test_utf8_of_every_length_is_accepted(self, kind):
        texts = ["caf\u00e9", "\u65e5\u672c", "\U0001f600", "\u0000", "\uffff", "\U0010ffff"]
        table = pa.table({"g": text_column([t.encode() for t in texts], kind), "x": [1] * len(texts)})
        _, results = te.rim_rake_grouped(table, ["x"], {"x": {1: 1.0}}, ["g"])
        assert list(results) == texts
        _, results = te.rim_rake_grouped(table, ["x"], {"x": {1: 1.0}}, ["g", "g"])
        assert list(results) == [f"{t}||{t}" for t in texts]
