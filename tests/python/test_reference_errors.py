"""Every error message that docs/reference.md quotes is the one the module raises, with the
exception type the reference names: one call that provokes it per quoted message. And of
several target columns that fail to code, the one named first is reported."""

import pathlib
import re

import pyarrow as pa
import pytest

import _tarvo_engine as te

ROOT = pathlib.Path(__file__).resolve().parents[2]
REFERENCE = ROOT / "docs" / "reference.md"
SOURCES = ROOT / "src"


def documented_messages() -> dict[str, str]:
    """Each message quoted in the first column of the reference's error tables, with the
    name of the exception the row gives it (TypeError where the table has no such column)."""
    errors = REFERENCE.read_text().split("\n## Errors\n", 1)[1].split("\n## ", 1)[0]
    messages: dict[str, str] = {}
    header: list[str] | None = None
    for line in errors.splitlines():
        if not line.startswith("|"):
            header = None
            continue
        cells = [cell.strip() for cell in line.strip()[1:-1].split(" | ")]
        if header is None:
            header = cells
            continue
        if set(cells[0]) <= set("-| "):
            continue
        if header[1] == "Raised as":
            raised_as = re.search(r"\w*Error", cells[1]).group()
        else:
            named = re.search(r"\((\w+Error)", cells[0])
            raised_as = named.group(1) if named else "TypeError"
        for double, single in re.findall(r"``\s?(.+?)\s?``|`([^`]+)`", cells[0]):
            messages.setdefault(double or single, raised_as)
    return messages


def matches(template: str, message: str) -> bool:
    """`{}` stands for any text; a form quoted without its `argument '…': ` prefix matches
    with one."""
    pattern = re.escape(template).replace(r"\{\}", ".+")
    return re.fullmatch(rf"(argument '\w+': )?{pattern}", message) is not None


TABLE = pa.table({
    "a": ["x", "y", "x"],
    "n": [1, 2, 2],
    "flag": [True, False, True],
    "f32": pa.array([1.0, 2.0, 3.0], pa.float32()),
})
TARGETS = {"a": {"x": 0.5, "y": 0.5}}


def rake(target_columns=("a",), targets=TARGETS, data=TABLE, **options):
    return lambda: te.rim_rake(data, list(target_columns), targets, **options)


class Producer:
    def __init__(self, export):
        self.export = export

    def __arrow_c_stream__(self, requested_schema=None):
        return self.export()


def fake_numpy_bool():
    """A class that the bool converter takes for NumPy's boolean scalar, without a truth value."""
    return type("bool_", (), {"__module__": "numpy"})()


def targets_changed_by_a_key():
    """Targets whose second column holds a key that replaces a target while it is read."""
    targets = {"a": {"x": 0.5}, "n": {}}

    class Mutating:
        def __index__(self):
            targets["n"][2] = 0.9
            return 1

    targets["n"][Mutating()] = 0.5
    targets["n"][2] = 0.5
    return targets


def export_method_with_a_wrong_keyword():
    weighted, _ = rake()()
    return weighted.__arrow_c_stream__(schema=None)


# Documented message -> (call that provokes it, the full message it raises).
def machine_memory() -> int:
    """Physical memory and swap in bytes, as the module reads them."""
    with open("/proc/meminfo") as lines:
        fields = dict(line.split(":") for line in lines)
    return sum(int(fields[name].split()[0]) * 1024 for name in ("MemTotal", "SwapTotal"))


CASES = {
    "{}() takes from {} to {} positional arguments but {} {} given": (
        lambda: te.rim_rake(*range(12)),
        "rim_rake() takes from 3 to 11 positional arguments but 12 were given",
    ),
    "{}() got an unexpected keyword argument '{}'": (
        rake(weights="w"), "rim_rake() got an unexpected keyword argument 'weights'",
    ),
    "{}() got multiple values for argument '{}'": (
        lambda: te.rim_rake(TABLE, ["a"], TARGETS, targets=TARGETS),
        "rim_rake() got multiple values for argument 'targets'",
    ),
    "{}() missing {} required positional {}: {}": (
        lambda: te.rim_rake(TABLE),
        "rim_rake() missing 2 required positional arguments: 'target_columns' and 'targets'",
    ),
    "_ArrowData.__arrow_c_stream__() got an unexpected keyword argument '{}'": (
        export_method_with_a_wrong_keyword,
        "_ArrowData.__arrow_c_stream__() got an unexpected keyword argument 'schema'",
    ),
    "argument 'target_columns': Can't extract `str` to `Vec`": (
        lambda: te.rim_rake(TABLE, "a", TARGETS), "argument 'target_columns': Can't extract `str` to `Vec`",
    ),
    "argument 'target_columns': '{}' object is not an instance of 'Sequence'": (
        lambda: te.rim_rake(TABLE, {"a"}, TARGETS), "argument 'target_columns': 'set' object is not an instance of 'Sequence'",
    ),
    "argument 'target_columns': '{}' object is not an instance of 'str'": (
        rake(["a", 1]), "argument 'target_columns': 'int' object is not an instance of 'str'",
    ),
    "argument 'targets': '{}' object is not an instance of 'dict'": (
        rake(targets=[TARGETS]), "argument 'targets': 'list' object is not an instance of 'dict'",
    ),
    "argument 'targets': 'None' is not an instance of 'dict'": (
        rake(targets=None), "argument 'targets': 'None' is not an instance of 'dict'",
    ),
    "argument 'weight_column': '{}' object is not an instance of 'str'": (
        rake(weight_column=1), "argument 'weight_column': 'int' object is not an instance of 'str'",
    ),
    "argument 'weight_column': 'None' is not an instance of 'str'": (
        rake(weight_column=None), "argument 'weight_column': 'None' is not an instance of 'str'",
    ),
    "argument 'base_weight_column': '{}' object is not an instance of 'str'": (
        rake(base_weight_column=1), "argument 'base_weight_column': 'int' object is not an instance of 'str'",
    ),
    "argument 'drop_nulls': '{}' object is not an instance of 'bool'": (
        rake(drop_nulls=1), "argument 'drop_nulls': 'int' object is not an instance of 'bool'",
    ),
    "argument 'drop_nulls': 'None' is not an instance of 'bool'": (
        rake(drop_nulls=None), "argument 'drop_nulls': 'None' is not an instance of 'bool'",
    ),
    "argument 'drop_nulls': object of type '{}' does not define a '__bool__' conversion": (
        rake(drop_nulls=fake_numpy_bool()),
        "argument 'drop_nulls': object of type '<class 'numpy.bool_'>' does not define a '__bool__' conversion",
    ),
    "argument 'max_iterations': '{}' object cannot be interpreted as an integer": (
        rake(max_iterations=5.0), "argument 'max_iterations': 'float' object cannot be interpreted as an integer",
    ),
    "argument 'convergence_threshold': must be real number, not {}": (
        rake(convergence_threshold="0.1"), "argument 'convergence_threshold': must be real number, not str",
    ),
    "can't convert negative int to unsigned": (rake(max_iterations=-1), "can't convert negative int to unsigned"),
    "int too large to convert to float": (rake(total=10**400), "int too large to convert to float"),
    "'{}' object is not an instance of 'str'": (
        rake(targets={1: {"x": 1.0}}), "'int' object is not an instance of 'str'",
    ),
    "'{}' object is not an instance of 'dict'": (
        rake(targets={"a": ["x", "y"]}), "'list' object is not an instance of 'dict'",
    ),
    "'None' is not an instance of 'dict'": (rake(targets={"a": None}), "'None' is not an instance of 'dict'"),
    "must be real number, not {}": (rake(targets={"a": {"x": "50"}}), "must be real number, not str"),
    "dict changed while it was read": (
        rake(["a", "n"], targets_changed_by_a_key()),
        "dict changed while it was read",
    ),
    "'{}' object has no attribute '__arrow_c_stream__'": (
        rake(data=[1, 2]), "'list' object has no attribute '__arrow_c_stream__'",
    ),
    "'{}' object is not an instance of 'PyCapsule'": (
        rake(data=Producer(dict)), "'dict' object is not an instance of 'PyCapsule'",
    ),
    "'None' is not an instance of 'PyCapsule'": (
        rake(data=Producer(lambda: None)), "'None' is not an instance of 'PyCapsule'",
    ),
    "PyCapsule_GetPointer called with incorrect name": (
        rake(data=Producer(lambda: pa.array(["x"]).__arrow_c_array__()[1])),
        "PyCapsule_GetPointer called with incorrect name",
    ),
    "Arrow stream error: {}": (
        rake(data=Producer(lambda: pa.chunked_array([[1, 2]]).__arrow_c_stream__())),
        "Arrow stream error: Invalid: Cannot import schema: ArrowSchema describes non-struct type int64",
    ),
    "Arrow batch error: {}": (
        rake([], {}, data=pa.table({"a": [1, 2]}).drop_columns(["a"])),
        "Arrow batch error: Invalid: a record batch must hold at least one column",
    ),
    "Column '{}' not found in Arrow data": (rake(["zz"], {}), "Column 'zz' not found in Arrow data"),
    "Column '{}' has unsupported type {}, expected integer or float": (
        rake(["f32"], {}), "Column 'f32' has unsupported type Float32, expected integer or float",
    ),
    "Base weight in row {} of column '{}' is {}, not a finite number of 0 or more": (
        rake(base_weight_column="n", data=TABLE.set_column(1, "n", pa.array([1, 0, -2]))),
        "Base weight in row 2 of column 'n' is -2.0, not a finite number of 0 or more",
    ),
    "Replicate column '{}' would be returned as '{}', a name the output already has": (
        # The input's column "weight_n" is the name the replicate of "n" would be returned as.
        rake(data=TABLE.append_column("weight_n", pa.array([1.0, 1.0, 1.0])), replicate_weight_columns=["n"]),
        "Replicate column 'n' would be returned as 'weight_n', a name the output already has",
    ),
    "Target key {} for column '{}' is not a category in the data": (
        rake(targets={"a": {"z": 1.0}}), "Target key \"z\" for column 'a' is not a category in the data",
    ),
    "Target key {} for column '{}' is numeric, but that column holds text category codes": (
        rake(targets={"a": {1: 1.0}}),
        "Target key 1 for column 'a' is numeric, but that column holds text category codes",
    ),
    "Target key {} for column '{}' is text, but that column holds numeric category codes": (
        rake(["n"], {"n": {"1": 1.0}}),
        "Target key \"1\" for column 'n' is text, but that column holds numeric category codes",
    ),
    "Target column '{}' not found in data": (
        rake(["a"], {"n": {1: 1.0}}), "Target column 'n' not found in data",
    ),
    "Target for category {} of column '{}' is {}, not a finite number": (
        rake(["a"], {"a": {"x": float("nan")}}), "Target for category \"x\" of column 'a' is nan, not a finite number",
    ),
    "Target for category {} of column '{}' is {}, below 0": (
        rake(["a"], {"a": {"x": -0.5}}), "Target for category \"x\" of column 'a' is -0.5, below 0",
    ),
    "Group total for '{}' is {}, below 0": (
        lambda: te.rim_rake_by_scheme(TABLE, "n", {}, group_totals={2: -0.1}), "Group total for '2' is -0.1, below 0",
    ),
    "min_cap is {}, not a finite number of 0 or more": (
        rake(min_cap=float("nan")), "min_cap is nan, not a finite number of 0 or more",
    ),
    "max_cap is {}, not a finite number above 0": (rake(max_cap=-1), "max_cap is -1.0, not a finite number above 0"),
    "argument 'bounds': '{}' object is not a tuple or list": (
        rake(bounds=0.9), "argument 'bounds': 'float' object is not a tuple or list",
    ),
    "bounds has {} items, not 2 (low, high)": (rake(bounds=[0.9, 1.0, 1.1]), "bounds has 3 items, not 2 (low, high)"),
    "bounds are ({}, {}), not finite numbers with 0 < low < 1 < high": (
        rake(bounds=(0.9, float("inf"))), "bounds are (0.9, inf), not finite numbers with 0 < low < 1 < high",
    ),
    "bounds cannot be given with {}": (rake(max_cap=2.0, bounds=(0.5, 2.0)), "bounds cannot be given with max_cap"),
    "total is {}, not a finite number": (rake(total=float("-inf")), "total is -inf, not a finite number"),
    "Group total for '{}' is {}, not a finite number": (
        lambda: te.rim_rake_by_scheme(TABLE, "n", {}, group_totals={1: float("inf")}),
        "Group total for '1' is inf, not a finite number",
    ),
    "Group column '{}' holds text that is not valid UTF-8": (
        lambda: te.rim_rake_grouped(pa.table({"g": pa.array([b"\xff"], pa.binary()).view(pa.utf8())}), [], {}, ["g"]),
        "Group column 'g' holds text that is not valid UTF-8",
    ),
    "Group column '{}' not found": (
        lambda: te.rim_rake_grouped(TABLE, ["a"], TARGETS, ["g"]), "Group column 'g' not found",
    ),
    (
        "Arrow batch error: Out of memory: the stream holds at least {} rows, more than the {} that fit in "
        "this machine's memory at 8 bytes a row"
    ): (
        # A Null column declares its rows without a buffer to hold them.
        lambda: te.rim_rake(pa.record_batch({"n": pa.Array.from_buffers(pa.null(), 2**40, [None])}), [], {}),
        f"Arrow batch error: Out of memory: the stream holds at least {2**40} rows, more than the "
        f"{machine_memory() // 8} that fit in this machine's memory at 8 bytes a row",
    ),
    "Unsupported group column type: {}": (
        lambda: te.rim_rake_by_scheme(TABLE, "flag", {}), "Unsupported group column type: Boolean",
    ),
    "target_scale is '{}', not 'auto', 'shares', 'percent' or 'counts'": (
        rake(target_scale="count"), "target_scale is 'count', not 'auto', 'shares', 'percent' or 'counts'",
    ),
    (
        "rim_rake_grouped does not take target_scale='counts', which would bring every group to the whole "
        "population: give each group its own counts, or shares and group_totals, with rim_rake_by_scheme"
    ): (
        lambda: te.rim_rake_grouped(TABLE, ["a"], TARGETS, [], target_scale="counts"),
        "rim_rake_grouped does not take target_scale='counts', which would bring every group to the whole "
        "population: give each group its own counts, or shares and group_totals, with rim_rake_by_scheme",
    ),
    "Target counts of column '{}' sum to {}, but those of column '{}' sum to {}": (
        rake(["a", "n"], {"a": {"x": 2, "y": 1}, "n": {1: 1, 2: 1}}, target_scale="counts"),
        "Target counts of column 'a' sum to 3.0, but those of column 'n' sum to 2.0",
    ),
    "Target counts of column '{}' sum to {}, not a positive finite number": (
        rake(targets={"a": {"x": 0}}, target_scale="counts"),
        "Target counts of column 'a' sum to 0.0, not a positive finite number",
    ),
    (
        "The default scheme holds counts, which would bring each of the {} groups it serves to the same total "
        "of {}: give each group a scheme of its own"
    ): (
        lambda: te.rim_rake_by_scheme(TABLE, "a", {}, {"n": {1: 1, 2: 2}}, target_scale="counts"),
        "The default scheme holds counts, which would bring each of the 2 groups it serves to the same total "
        "of 3.0: give each group a scheme of its own",
    ),
    "Targets name column '{}', which target_columns does not list": (
        rake(["a"], {**TARGETS, "n": {1: 1.0}}, strict=True),
        "Targets name column 'n', which target_columns does not list",
    ),
    "Targets of column '{}' sum to {}, not {}": (
        rake(targets={"a": {"x": 0.5, "y": 0.4}}, strict=True), "Targets of column 'a' sum to 0.9, not 1",
    ),
    "group_totals key '{}' matches no group": (
        lambda: te.rim_rake_by_scheme(TABLE, "a", {}, group_totals={"z": 1.0}, strict=True),
        "group_totals key 'z' matches no group",
    ),
    "schemes key '{}' matches no group": (
        lambda: te.rim_rake_by_scheme(TABLE, "a", {"z": {}}, strict=True), "schemes key 'z' matches no group",
    ),
    "Column '{}' leaves {} rows out for a missing value, while the weights are scaled to a total": (
        rake(data=pa.table({"a": ["x", None, "y"]}), total=10.0, strict=True),
        "Column 'a' leaves 1 rows out for a missing value, while the weights are scaled to a total",
    ),
    "Target key {} for column '{}' is held by no raked row": (
        rake(["n"], {"n": {1: 0.5, 3: 0.5}}, strict=True), "Target key 3 for column 'n' is held by no raked row",
    ),
    "Category {} of column '{}' has raked rows but no target": (
        rake(["n"], {"n": {1: 1.0}}, strict=True), "Category 2 of column 'n' has raked rows but no target",
    ),
    "Raking gave weights that are not finite numbers: the design weights or targets are out of range": (
        rake(targets={"a": {"x": 1e308, "y": 1e308}}, target_scale="shares"),
        "Raking gave weights that are not finite numbers: the design weights or targets are out of range",
    ),
    "Weights brought to the count total {} are not finite numbers": (
        rake(data=TABLE.append_column("d", pa.array([5e-324] * 3)), targets={"a": {"x": 6e299, "y": 4e299}},
             target_scale="counts", base_weight_column="d"),
        "Weights brought to the count total 1e+300 are not finite numbers",
    ),
    "Group total of group '{}' is not a finite number of weights": (
        lambda: te.rim_rake_by_scheme(TABLE, "a", {"x": {"n": {2: 1.0}}}, group_totals={"x": 1e308},
                                      target_scale="shares"),
        "Group total of group 'x' is not a finite number of weights",
    ),
    "Weights sum to {}, not a finite number, and cannot be scaled to total {}": (
        # Rows left out for a missing value keep design weights whose sum overflows.
        lambda: te.rim_rake_grouped(pa.table({"a": ["x", "y", None, None], "d": [1.0, 1.0, 1e308, 1e308]}), ["a"],
                                    TARGETS, [], base_weight_column="d", total=100.0),
        "Weights sum to inf, not a finite number, and cannot be scaled to total 100.0",
    ),
    "Weights sum to {}, too little to be scaled to total {}": (
        lambda: te.rim_rake(pa.table({"a": ["x", "y"], "d": [1e-300, 1e-300]}), ["a"], TARGETS, base_weight_column="d",
                            total=1e308),
        "Weights sum to 1.9999999999999997e-300, too little to be scaled to total 1e+308",
    ),
    "Design weights from {} to {} span too wide a range to be raked together": (
        lambda: te.rim_rake(pa.table({"a": ["x", "y"], "d": [1e300, 1e-300]}), ["a"], TARGETS, base_weight_column="d"),
        "Design weights from 1e-300 to 1e+300 span too wide a range to be raked together",
    ),
    "Crossed column '{}' is already a column of the data": (
        rake(["a"], {"a": {("x", 1): 1.0}}, crossed_columns={"a": ["n", "a"]}),
        "Crossed column 'a' is already a column of the data",
    ),
    "Crossed column '{}' needs two or more columns to cross, not {}": (
        rake(crossed_columns={"an": ["a"]}), "Crossed column 'an' needs two or more columns to cross, not 1",
    ),
    "Crossed column '{}' crosses column '{}', which is not in the data": (
        rake(crossed_columns={"an": ["a", "zz"]}), "Crossed column 'an' crosses column 'zz', which is not in the data",
    ),
    "Targets name crossed column '{}', which target_columns does not list": (
        rake(["a"], {"an": {("x", 1): 1.0}}, crossed_columns={"an": ["a", "n"]}),
        "Targets name crossed column 'an', which target_columns does not list",
    ),
    "Target key {} for column '{}' is not a tuple, but that column crosses {} columns": (
        rake(["an"], {"an": {"x": 1.0}}, crossed_columns={"an": ["a", "n"]}),
        "Target key \"x\" for column 'an' is not a tuple, but that column crosses 2 columns",
    ),
    "Target key {} for column '{}' has {} elements, but that column crosses {} columns": (
        rake(["an"], {"an": {("x",): 1.0}}, crossed_columns={"an": ["a", "n"]}),
        "Target key (\"x\",) for column 'an' has 1 elements, but that column crosses 2 columns",
    ),
    "{}, in target key {} for column '{}'": (
        rake(["an"], {"an": {("x", "1"): 1.0}}, crossed_columns={"an": ["a", "n"]}),
        "Target key \"1\" for column 'n' is text, but that column holds numeric category codes, "
        "in target key (\"x\", \"1\") for column 'an'",
    ),
}

# Documented messages that no input provokes from Python: safeguards for failures of the
# Arrow library itself. They are checked to be the texts the sources raise.
SOURCE_ONLY = {
    "Arrow concat error: {}": "joining batches fails only past the 2 GiB offset range of a text column",
    "Column '{}' has dictionary key {} outside its dictionary of {} entries": "reading refuses such keys",
    "Group column '{}' has dictionary key {} outside its dictionary of {} entries": "reading refuses such keys",
    "Failed to append weight column: {}": "the weight column always has the table's row count",
    "Target key {} for column '{}' is a tuple, but that column is not crossed": (
        "the targets are read with tuple keys for crossed columns only"
    ),
}

DOCUMENTED = documented_messages()


def test_every_documented_message_has_a_case():
    assert sorted(DOCUMENTED) == sorted({*CASES, *SOURCE_ONLY})


def test_keys_past_the_dictionary_are_refused_on_reading():
    # What the dictionary-key messages guard against: the table's reading checks the keys first.
    column = pa.DictionaryArray.from_arrays(pa.array([0, 5, 1], pa.int32()), pa.array(["x", "y"]), safe=False)
    with pytest.raises(ValueError) as info:
        te.rim_rake(pa.table({"d": column}), ["d"], {})
    assert str(info.value) == (
        "Arrow batch error: Invalid: Dictionary indices invalid: Invalid: Value at position 1 out of bounds: "
        "5 (should be in [0, 1])"
    )


@pytest.mark.parametrize("template", sorted(CASES), ids=sorted(CASES))
def test_the_module_raises_the_documented_message(template):
    call, message = CASES[template]
    assert matches(template, message), message
    with pytest.raises(BaseException) as info:
        call()
    assert str(info.value) == message
    assert type(info.value).__name__ == DOCUMENTED[template]


@pytest.mark.parametrize("template", sorted(SOURCE_ONLY), ids=sorted(SOURCE_ONLY))
def test_a_message_no_input_provokes_is_raised_by_the_sources(template):
    sources = "".join(path.read_text() for path in SOURCES.rglob("*.cpp"))
    # A message that ends in the library's own text may be raised as its prefix.
    prefix = template.removesuffix("{}")
    assert f'"{template}"' in sources or (prefix != template and f'"{prefix}"' in sources)
    assert DOCUMENTED[template] == "ValueError"



# Several target columns that fail, each in its own way: the one reported is the first in
# the order the call names them, however the columns' coding is spread over threads.
FAILING = pa.table({
    "a": ["x", "y", "x"],
    "g": ["p", "q", "p"],
    "flag": [True, False, True],
    "f32": pa.array([1.0, 2.0, 3.0], pa.float32()),
    "u64": pa.array([1, 2, 3], pa.uint64()),
    "ints": pa.array([1, 2, 1]).dictionary_encode(),
})
COLUMN_ERRORS = {
    "zz": "Column 'zz' not found in Arrow data",
    "flag": "Column 'flag' has unsupported type Boolean, expected integer or float",
    "f32": "Column 'f32' has unsupported type Float32, expected integer or float",
    "u64": "Column 'u64' has unsupported type UInt64, expected integer or float",
    "ints": "Column 'ints' has unsupported type Dictionary(Int32, Int64), expected integer or float",
}
FIRST_FAILING = {
    "missing-first": ["zz", "f32", "flag"],
    "missing-last": ["f32", "flag", "zz"],
    "after-a-good-column": ["a", "flag", "zz", "f32"],
    "types-only": ["u64", "ints", "flag", "f32"],
    "dictionary-of-numbers": ["ints", "u64"],
    "repeated": ["f32", "u64", "f32", "flag"],
}


def scheme_of(columns):
    return {name: {} for name in columns}


# Call -> (the call on the target columns, whether a column the table lacks is passed over,
# as a scheme's is).
ORDERED_CALLS = {
    "rim_rake": (lambda columns: te.rim_rake(FAILING, columns, {}), False),
    "grouped": (lambda columns: te.rim_rake_grouped(FAILING, columns, {}, ["g"]), False),
    "grouped-one-group": (lambda columns: te.rim_rake_grouped(FAILING, columns, {}, []), False),
    "by-scheme": (lambda columns: te.rim_rake_by_scheme(FAILING, "g", {"p": scheme_of(columns)}), True),
    "by-scheme-default": (lambda columns: te.rim_rake_by_scheme(FAILING, "g", {}, scheme_of(columns)), True),
}


@pytest.mark.parametrize("call", list(ORDERED_CALLS), ids=list(ORDERED_CALLS))
@pytest.mark.parametrize("columns", list(FIRST_FAILING.values()), ids=list(FIRST_FAILING))
def test_the_first_failing_target_column_is_reported(columns, call):
    rake_columns, passes_over_missing = ORDERED_CALLS[call]
    failing = [name for name in columns if name in COLUMN_ERRORS]
    if passes_over_missing:
        failing = [name for name in failing if name in FAILING.column_names]
    with pytest.raises(ValueError) as info:
        rake_columns(columns)
    assert info.value.args == (COLUMN_ERRORS[failing[0]],)
