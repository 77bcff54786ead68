"""Which column types each call reads where: target, group and design weight columns."""

import numpy as np
import pyarrow as pa
import pytest

import _tarvo_engine as te

from conftest import weights_of

TEXTS = ["x", "y", "x", None, "y", "x"]


def nested_dictionary(depth: int) -> pa.Array:
    """The texts through `depth` levels of dictionaries: each level's entries are the rows of
    the level below in reverse, so that every level's keys differ."""
    column = pa.array(TEXTS)
    n = len(TEXTS)
    for level in range(depth):
        keys = pa.array([None if text is None else n - 1 - i for i, text in enumerate(TEXTS)],
                        [pa.int8(), pa.int16(), pa.uint32()][level])
        column = pa.DictionaryArray.from_arrays(keys, column.take(pa.array(range(n - 1, -1, -1))))
    return column


# Every shape of text column: coding reads them alike.
TEXT_COLUMNS = {
    "utf8": pa.array(TEXTS),
    "large-utf8": pa.array(TEXTS, pa.large_string()),
    "utf8-view": pa.array(TEXTS, pa.string_view()),
    "dictionary": nested_dictionary(1),
    "dictionary-of-dictionary": nested_dictionary(2),
    "three-levels": nested_dictionary(3),
}

TARGETS = {"t": {"x": 0.4, "y": 0.6}}


def table_with(column: pa.Array) -> pa.Table:
    return pa.table({"t": column, "g": ["a", "b", "a", "b", "a", "b"], "w": [1.0, 2.0, 1.0, 1.0, 3.0, 1.0]})


@pytest.mark.parametrize("kind", list(TEXT_COLUMNS), ids=list(TEXT_COLUMNS))
def test_every_text_column_is_coded_as_its_plain_texts(kind):
    plain = table_with(TEXT_COLUMNS["utf8"])
    table = table_with(TEXT_COLUMNS[kind])
    assert table["t"].to_pylist() == TEXTS
    calls = [
        lambda data: te.rim_rake(data, ["t"], TARGETS, base_weight_column="w")[0],
        lambda data: te.rim_rake_grouped(data, ["t"], TARGETS, ["g"])[0],
        lambda data: te.rim_rake_by_scheme(data, "g", {"a": TARGETS}, TARGETS)[0],
    ]
    for call in calls:
        assert weights_of(call(table)) == weights_of(call(plain))


# A group column of any depth of dictionary but one is refused, as are the kinds coding
# refuses; design weights take numbers only.
NESTED = nested_dictionary(2)
REFUSALS = {
    "group-nested-dictionary": (
        lambda: te.rim_rake_grouped(pa.table({"g": NESTED, "t": TEXTS}), ["t"], TARGETS, ["g"]),
        "Unsupported group column type: Dictionary(Int16, Dictionary(Int8, Utf8))",
    ),
    "scheme-group-nested-dictionary": (
        lambda: te.rim_rake_by_scheme(pa.table({"g": NESTED, "t": TEXTS}), "g", {}),
        "Unsupported group column type: Dictionary(Int16, Dictionary(Int8, Utf8))",
    ),
    "base-weight-dictionary": (
        lambda: te.rim_rake(pa.table({"t": TEXTS, "w": NESTED}), ["t"], TARGETS, base_weight_column="w"),
        "Column 'w' has unsupported type Dictionary(Int16, Dictionary(Int8, Utf8)), expected integer or float",
    ),
    "target-dictionary-of-numbers": (
        lambda: te.rim_rake(pa.table({"t": pa.array([1, 2]).dictionary_encode()}), ["t"], {"t": {1: 1.0}}),
        "Column 't' has unsupported type Dictionary(Int32, Int64), expected integer or float",
    ),
    "target-dictionary-of-binary": (
        lambda: te.rim_rake(pa.table({"t": pa.array([b"x"]).dictionary_encode()}), ["t"], {"t": {"x": 1.0}}),
        "Column 't' has unsupported type Dictionary(Int32, Binary), expected integer or float",
    ),
    "target-uint64": (
        lambda: te.rim_rake(pa.table({"t": pa.array([1], pa.uint64())}), ["t"], {"t": {1: 1.0}}),
        "Column 't' has unsupported type UInt64, expected integer or float",
    ),
    "group-int16": (
        lambda: te.rim_rake_grouped(pa.table({"g": pa.array([1], pa.int16()), "t": ["x"]}), ["t"], TARGETS, ["g"]),
        "Unsupported group column type: Int16",
    ),
}


@pytest.mark.parametrize("case", list(REFUSALS), ids=list(REFUSALS))
def test_refusals_name_the_type(case):
    call, message = REFUSALS[case]
    with pytest.raises(ValueError) as raised:
        call()
    assert raised.value.args == (message,)


@pytest.mark.parametrize(
    "weights",
    [pa.array([1, 2, 3], pa.uint64()), pa.array(np.array([1, 2, 3], np.float16)), pa.array([1, 2, 3], pa.float32())],
    ids=["uint64", "float16", "float32"],
)
def test_design_weights_take_numbers_coding_refuses(weights):
    data, _ = te.rim_rake(pa.table({"t": ["x", "y", "x"], "w": weights}), [], {}, base_weight_column="w")
    assert weights_of(data) == [1.0, 2.0, 3.0]
