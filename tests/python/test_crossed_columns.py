"""crossed_columns: a target column of the tuples of several columns' categories, raked, bit for
bit, as a text column glued by hand from those columns is, in all three calls and for every
replicate; its keys matched element by element; its mistakes refused."""

import random

import pyarrow as pa
import pytest

import _tarvo_engine as te
from conftest import comparable_margins, diagnostics_of

SEPARATOR = "|"


def glue(*values):
    """The hand-glued text of one row, None when a value is missing."""
    return None if any(v is None for v in values) else SEPARATOR.join(str(v) for v in values)


def member_array(rng, kind, values, rows, null_rate):
    """A column of `kind` ("text", "dictionary" or "integer") drawing from `values`."""
    drawn = [rng.choice(values) if rng.random() >= null_rate else None for _ in range(rows)]
    if kind == "integer":
        return drawn, pa.array(drawn, pa.int64())
    drawn = [None if v is None else f"v{v}" for v in drawn]
    array = pa.array(drawn, pa.string())
    return drawn, array.dictionary_encode() if kind == "dictionary" else array


def random_case(rng):
    """A table with members m0.. of random kinds, their glued column "glued", a group column,
    design weights, two replicate columns and a plain column "p"; the members' names and
    values by row."""
    rows = rng.choice([1, 7, 60, 400, 1500])
    wide = rng.random() < 0.2  # enough categories for the pairs to be kept in a hash map
    count = rng.choice([2, 2, 3])
    null_rate = rng.choice([0.0, 0.0, 0.05, 0.3])
    columns, values = {}, []
    for m in range(count):
        kind = rng.choice(["text", "dictionary", "integer"])
        categories = list(range(rng.randint(300, 500) if wide and m < 2 else rng.randint(1, 12)))
        drawn, array = member_array(rng, kind, categories, rows, null_rate)
        columns[f"m{m}"] = array
        values.append(drawn)
    columns["glued"] = pa.array([glue(*row) for row in zip(*values)], pa.string())
    columns["grp"] = pa.array([rng.randrange(4) for _ in range(rows)], pa.int32())
    columns["p"] = pa.array([rng.choice(["a", "b", "c"]) for _ in range(rows)])
    columns["d"] = pa.array([rng.choice([0.0, rng.uniform(0.5, 3.0)]) if rng.random() < 0.1 else rng.uniform(0.5, 3.0)
                             for _ in range(rows)])
    for r in (1, 2):
        columns[f"rep{r}"] = pa.array([rng.choice([0.0, 1.0, 2.0, 3.0]) * rng.uniform(0.5, 3.0) for _ in range(rows)])
    return pa.table(columns), [f"m{m}" for m in range(count)], values


def random_targets(rng, values):
    """Targets of the crossed column, keyed by tuples, and the same keyed by glued texts: some
    of the tuples rows hold (the others left without a target), as shares."""
    held = sorted({row for row in zip(*values) if None not in row}, key=repr)
    keys = rng.sample(held, rng.randint(1, len(held))) if held else []
    shares = {key: rng.uniform(0.05, 1.0) for key in keys}
    total = sum(shares.values()) or 1.0
    crossed = {key: value / total for key, value in shares.items()}
    return crossed, {glue(*key): value for key, value in crossed.items()}


def as_glued(margins):
    """Margins with the crossed column's tuples written as the glued column's texts."""
    out = []
    for margin in comparable_margins(margins):
        if margin["column"] == "x":
            category = margin["category"]
            assert category is None or isinstance(category, tuple), category
            margin = dict(margin, column="glued", category=None if category is None else glue(*category))
        out.append(margin)
    return out


def outcome(call, glued):
    """Every output column's bits, and every result's diagnostics and margins (crossed ones
    written as glued) with its replicates', by group; or the error's type."""
    try:
        weighted, results = call()
    except (ValueError, TypeError) as error:
        return type(error)
    table = pa.table(weighted)
    columns = [[value.hex() for value in table.column(name).to_pylist()]
               for name in table.column_names if name.startswith("w")]
    if isinstance(results, te.RakeResult):
        results = {"": results}

    def describe(result):
        margins = comparable_margins(result.margins()) if glued else as_glued(result.margins())
        return (result.n_valid, diagnostics_of(result), margins)

    described = {key: (describe(result), {name: describe(r) for name, r in result.replicates().items()})
                 for key, result in results.items()}
    return columns, described


def call_of(kind, table, target_columns, targets, options):
    if kind == "rim_rake":
        return lambda: te.rim_rake(table, target_columns, targets, **options)
    if kind == "rim_rake_grouped":
        return lambda: te.rim_rake_grouped(table, target_columns, targets, ["grp"], **options)
    schemes = {"0": targets, "2": {name: t for name, t in targets.items() if name != "p"}}
    return lambda: te.rim_rake_by_scheme(table, "grp", schemes, default_scheme=targets if "p" in targets else None,
                                         **options)


@pytest.mark.parametrize("kind", ["rim_rake", "rim_rake_grouped", "rim_rake_by_scheme"])
@pytest.mark.parametrize("seed", range(30))
def test_crossed_column_rakes_as_the_glued_column(kind, seed):
    rng = random.Random(seed * 3 + len(kind))
    table, members, values = random_case(rng)
    crossed, glued = random_targets(rng, values)
    options = {"drop_nulls": rng.random() < 0.6, "convergence_threshold": rng.choice([0.01, 1e-9]),
               "weight_column": "w"}
    if rng.random() < 0.5:
        options["base_weight_column"] = "d"
    if rng.random() < 0.5:
        options["replicate_weight_columns"] = ["rep1", "rep2"]
    if rng.random() < 0.3:
        options.update(min_cap=0.5, max_cap=2.0)
    elif seed % 4 == 3:
        options["bounds"] = (0.7, 1.6)
    # The plain column p, and now and then a member on its own too, around the crossed one.
    present = sorted(set(table["p"].to_pylist()))
    plain = {"p": {v: 1.0 / len(present) for v in present}}
    order = ["x", "p"] if rng.random() < 0.5 else ["p", "x"]
    also_member = rng.random() < 0.4
    if also_member:
        held = sorted({v for v in values[0] if v is not None}, key=repr)
        plain[members[0]] = {v: 1.0 / len(held) for v in held}
        order.append(members[0])

    def targets_with(name, keys):
        return {(name if column == "x" else column): (keys if column == "x" else plain[column]) for column in order}

    target_columns = order
    got = outcome(call_of(kind, table, target_columns, targets_with("x", crossed),
                          options | {"crossed_columns": {"x": members}}), glued=False)
    glued_columns = ["glued" if c == "x" else c for c in target_columns]
    expected = outcome(call_of(kind, table, glued_columns, targets_with("glued", glued), options), glued=True)
    assert got == expected


def test_crossed_categories_are_tuples_of_the_members_values():
    table = pa.table({
        "region": pa.array(["n", "s", "n", None, "s", "e"]).dictionary_encode(),
        "sex": pa.array([1, 2, 2, 1, None, 1], pa.int8()),
        "age": ["y", "o", "y", "o", "y", "o"],
    })
    joint = {("n", 1): 0.3, ("n", 2): 0.3, ("s", 2): 0.2, ("s", 1): 0.2}
    _, result = te.rim_rake(table, ["rs", "age"], {"rs": joint, "age": {"y": 0.5, "o": 0.5}}, drop_nulls=False,
                            crossed_columns={"rs": ("region", "sex")})
    rs = [(m["category"], m["status"], m["rows"]) for m in result.margins() if m["column"] == "rs"]
    # A tuple of categories that no row holds together is a target of no rows; the rows of
    # a tuple without a target come next, then the rows missing a member's value.
    assert rs == [(("n", 1), "raked", 1), (("n", 2), "raked", 1), (("s", 2), "raked", 1), (("s", 1), "no rows", 0),
                  (("e", 1), "no target", 1), (None, "no category", 2)]


def test_keys_of_each_member_convert_as_its_own_keys_do():
    table = pa.table({"a": ["x", "y", "x", "y"], "n": [1, 2, 2, 1]})
    keys = {("x", 1.7): 0.25, ("x", True + 1): 0.25, ("y", 1): 0.25, ("y", 2): 0.25}
    _, result = te.rim_rake(table, ["c"], {"c": keys}, crossed_columns={"c": ["a", "n"]})
    assert [m["category"] for m in result.margins()] == [("x", 1), ("x", 2), ("y", 1), ("y", 2)]
    assert result.converged


def test_twelve_regions_two_sexes_five_bands_cross_as_glued():
    rng = random.Random(7)
    rows = 20_000
    region = [rng.randrange(12) for _ in range(rows)]
    sex = [rng.choice(["m", "f"]) for _ in range(rows)]
    band = [rng.randrange(5) for _ in range(rows)]
    table = pa.table({"region": pa.array(region, pa.int16()), "sex": sex, "band": pa.array(band, pa.int8()),
                      "glued": [glue(*row) for row in zip(region, sex, band)]})
    cells = sorted(set(zip(region, sex, band)))
    crossed = {cell: 1.0 / len(cells) for cell in cells}
    weighted, result = te.rim_rake(table, ["x"], {"x": crossed}, crossed_columns={"x": ["region", "sex", "band"]})
    glued, glued_result = te.rim_rake(table, ["glued"], {"glued": {glue(*cell): v for cell, v in crossed.items()}})
    assert pa.table(weighted)["weight"].equals(pa.table(glued)["weight"])
    assert diagnostics_of(result) == diagnostics_of(glued_result)


@pytest.mark.parametrize("drop_nulls", [True, False])
def test_a_crossed_column_of_many_rows_numbers_its_tuples_as_the_glued_column(drop_nulls):
    # Enough rows to be coded in ranges on several threads; tuples that first appear only in
    # late rows, and nulls, so that numbering by first appearance across ranges shows.
    rng = random.Random(11)
    rows = 400_000
    region = [rng.randrange(12) if i < rows // 2 else rng.randrange(14) for i in range(rows)]
    sex = [rng.choice(["m", "f"]) if rng.random() > 0.01 else None for _ in range(rows)]
    band = [rng.randrange(3) if i < rows * 3 // 4 else rng.randrange(5) for i in range(rows)]
    table = pa.table({"region": pa.array(region, pa.int16()), "sex": pa.array(sex).dictionary_encode(),
                      "band": pa.array(band, pa.int8()), "glued": [glue(*row) for row in zip(region, sex, band)],
                      "p": [rng.choice("abc") for _ in range(rows)]})
    cells = sorted({row for row in zip(region, sex, band) if None not in row}, key=repr)
    # Tuples left without a target are listed in margins() in the order the column numbers them.
    crossed = {cell: rng.uniform(0.5, 1.5) for cell in cells if rng.random() < 0.6}
    crossed = {cell: v / sum(crossed.values()) for cell, v in crossed.items()}
    plain = {"p": {"a": 0.3, "b": 0.3, "c": 0.4}}
    options = {"drop_nulls": drop_nulls, "weight_column": "w"}
    got = outcome(call_of("rim_rake", table, ["x", "p"], {"x": crossed, **plain},
                          options | {"crossed_columns": {"x": ["region", "sex", "band"]}}), glued=False)
    expected = outcome(call_of("rim_rake", table, ["glued", "p"],
                               {"glued": {glue(*cell): v for cell, v in crossed.items()}, **plain}, options),
                       glued=True)
    assert got == expected


TABLE = pa.table({"a": ["x", "y", "x"], "n": [1, 2, 2], "b": ["u", "u", "v"]})
AN = {("x", 1): 0.5, ("y", 2): 0.5}


def crossed_rake(targets=None, crossed=None, target_columns=("an",), **options):
    return lambda: te.rim_rake(TABLE, list(target_columns), {"an": AN} if targets is None else targets,
                               crossed_columns={"an": ["a", "n"]} if crossed is None else crossed, **options)


@pytest.mark.parametrize(
    ("call", "error", "message"),
    [
        (crossed_rake(crossed={"an": ["a", "n"], "a": ["n", "b"]}), ValueError,
         "Crossed column 'a' is already a column of the data"),
        (crossed_rake(crossed={"an": ["a"]}), ValueError, "Crossed column 'an' needs two or more columns to cross, not 1"),
        (crossed_rake(crossed={"an": []}), ValueError, "Crossed column 'an' needs two or more columns to cross, not 0"),
        (crossed_rake(crossed={"an": ["a", "zz"]}), ValueError,
         "Crossed column 'an' crosses column 'zz', which is not in the data"),
        # A crossed column cannot cross another: it is no column of the data.
        (crossed_rake(crossed={"an": ["a", "n"], "abn": ["an", "b"]}), ValueError,
         "Crossed column 'abn' crosses column 'an', which is not in the data"),
        (crossed_rake(target_columns=()), ValueError,
         "Targets name crossed column 'an', which target_columns does not list"),
        (crossed_rake({"an": {("x",): 1.0}}), ValueError,
         "Target key (\"x\",) for column 'an' has 1 elements, but that column crosses 2 columns"),
        (crossed_rake({"an": {("x", 1, 1): 1.0}}), ValueError,
         "Target key (\"x\", 1, 1) for column 'an' has 3 elements, but that column crosses 2 columns"),
        (crossed_rake({"an": {"x": 1.0}}), ValueError,
         "Target key \"x\" for column 'an' is not a tuple, but that column crosses 2 columns"),
        (crossed_rake({"an": {("x", "1"): 1.0}}), ValueError,
         "Target key \"1\" for column 'n' is text, but that column holds numeric category codes, "
         "in target key (\"x\", \"1\") for column 'an'"),
        (crossed_rake({"an": {(1, 1): 1.0}}), ValueError,
         "Target key 1 for column 'a' is numeric, but that column holds text category codes, "
         "in target key (1, 1) for column 'an'"),
        (crossed_rake({"an": {("z", 1): 1.0}}), ValueError,
         "Target key \"z\" for column 'a' is not a category in the data, in target key (\"z\", 1) for column 'an'"),
        (crossed_rake({"an": {(("x",), 1): 1.0}}), TypeError, "'tuple' object is not an instance of 'str'"),
        # The keys of a column that is not crossed stay as they are.
        (crossed_rake({"an": AN, "a": {("x", 1): 1.0}}, target_columns=("an", "a")), TypeError,
         "'tuple' object is not an instance of 'str'"),
        (crossed_rake(crossed=[("an", ["a", "n"])]), TypeError,
         "argument 'crossed_columns': 'list' object is not an instance of 'dict'"),
        (crossed_rake(crossed={1: ["a", "n"]}), TypeError,
         "argument 'crossed_columns': 'int' object is not an instance of 'str'"),
        (crossed_rake(crossed={"an": "an"}), TypeError, "argument 'crossed_columns': Can't extract `str` to `Vec`"),
        (crossed_rake(crossed={"an": ["a", 2]}), TypeError,
         "argument 'crossed_columns': 'int' object is not an instance of 'str'"),
        (crossed_rake({"an": {("x", 1): 0.5, ("y", 1): 0.5}}, strict=True), ValueError,
         "Target key (\"y\", 1) for column 'an' is held by no raked row"),
        (crossed_rake({"an": {("x", 1): 0.5, ("x", 2): 0.5}}, strict=True), ValueError,
         "Category (\"y\", 2) of column 'an' has raked rows but no target"),
    ],
    ids=["name is a column", "one member", "no member", "member not a column", "crossing a crossed column",
         "targets not listed", "tuple too short", "tuple too long", "key not a tuple", "text for a numeric member",
         "number for a text member", "element not a category", "nested tuple", "tuple for a plain column",
         "not a dict", "name not a str", "members a bare str", "member not a str", "strict: tuple of no row",
         "strict: tuple without target"],
)
def test_refusals(call, error, message):
    with pytest.raises(error) as raised:
        call()
    assert str(raised.value) == message


def test_schemes_take_crossed_columns_and_an_unused_one_is_still_checked():
    table = pa.table({"g": [1, 1, 2, 2], "a": ["x", "y", "x", "y"], "n": [1, 2, 2, 1]})
    schemes = {1: {"an": {("x", 1): 0.4, ("y", 2): 0.6}}, 2: {"a": {"x": 0.5, "y": 0.5}}}
    _, results = te.rim_rake_by_scheme(table, "g", schemes, crossed_columns={"an": ["a", "n"]})
    assert [m["category"] for m in results["1"].margins()] == [("x", 1), ("y", 2)]
    with pytest.raises(ValueError, match="Crossed column 'bn' crosses column 'q', which is not in the data"):
        te.rim_rake_by_scheme(table, "g", schemes, crossed_columns={"an": ["a", "n"], "bn": ["q", "n"]})
