"""_ArrowData: representation and the exported stream capsule (fresh, zero-copy, released once)."""

import ctypes
import gc

import pyarrow as pa
import pyarrow.compute as pc
import pytest

import _tarvo_engine as te

from conftest import rake

capsule_name = ctypes.pythonapi.PyCapsule_GetName
capsule_name.restype = ctypes.c_char_p
capsule_name.argtypes = [ctypes.py_object]


def read_capsule(capsule) -> list:
    return list(pa.RecordBatchReader._import_from_c_capsule(capsule))


@pytest.fixture
def arrow_data(small):
    return rake(small)[0]


def test_repr_counts_rows_and_columns_with_the_weight(arrow_data):
    assert repr(arrow_data) == "_ArrowData(rows=3, cols=3)"
    assert str(arrow_data) == repr(arrow_data)


def test_capsule_is_a_stream_of_one_batch(arrow_data):
    capsule = arrow_data.__arrow_c_stream__()
    assert type(capsule).__name__ == "PyCapsule"
    assert capsule_name(capsule) == b"arrow_array_stream"
    batches = read_capsule(capsule)
    assert len(batches) == 1
    assert batches[0].schema.names == ["a", "b", "weight"]
    assert batches[0].num_rows == 3


def test_zero_rows_still_give_one_batch():
    data, _ = te.rim_rake(pa.table({"b": pa.array([], pa.int64())}), ["b"], {"b": {1: 1.0}})
    assert repr(data) == "_ArrowData(rows=0, cols=2)"
    batches = read_capsule(data.__arrow_c_stream__())
    assert [b.num_rows for b in batches] == [0]
    assert batches[0].schema.field("weight").type == pa.float64()


def test_exports_are_independent(arrow_data):
    first = arrow_data.__arrow_c_stream__()
    second = arrow_data.__arrow_c_stream__()
    assert read_capsule(second)[0].equals(read_capsule(first)[0])
    # The object stays exportable after its streams were consumed.
    assert pa.table(arrow_data).num_rows == 3


def test_exports_share_the_buffers(arrow_data):
    one = read_capsule(arrow_data.__arrow_c_stream__())[0]
    two = read_capsule(arrow_data.__arrow_c_stream__())[0]
    for a, b in zip(one.columns, two.columns):
        assert [buf.address for buf in a.buffers() if buf] == [buf.address for buf in b.buffers() if buf]


@pytest.mark.parametrize(
    "call",
    [
        lambda d: d.__arrow_c_stream__(),
        lambda d: d.__arrow_c_stream__(None),
        lambda d: d.__arrow_c_stream__(requested_schema=None),
        lambda d: d.__arrow_c_stream__(pa.schema([("other", pa.int8())]).__arrow_c_schema__()),
        lambda d: d.__arrow_c_stream__(requested_schema=pa.array([1]).__arrow_c_array__()[1]),
    ],
    ids=["none-given", "none", "keyword-none", "schema-capsule", "any-capsule"],
)
def test_requested_schema_is_accepted_and_ignored(arrow_data, call):
    assert read_capsule(call(arrow_data))[0].equals(read_capsule(arrow_data.__arrow_c_stream__())[0])


@pytest.mark.parametrize(
    ("value", "message"),
    [
        (1, "argument 'requested_schema': 'int' object is not an instance of 'PyCapsule'"),
        (pa.schema([]), "argument 'requested_schema': 'Schema' object is not an instance of 'PyCapsule'"),
    ],
    ids=["int", "schema-object"],
)
def test_requested_schema_must_be_a_capsule(arrow_data, value, message):
    with pytest.raises(TypeError) as info:
        arrow_data.__arrow_c_stream__(value)
    assert str(info.value) == message


def fresh_table(rows: int) -> pa.Table:
    # Computed columns, so their buffers come from the default pool and are counted.
    values = pa.array(range(rows), pa.int64())
    return pa.table({"b": pc.add(values, 0), "c": pc.cast(values, pa.string())})


@pytest.mark.parametrize("consume", [False, True], ids=["dropped-unconsumed", "consumed"])
def test_streams_release_the_batch_exactly_once(consume):
    gc.collect()
    before = pa.total_allocated_bytes()
    table = fresh_table(10_000)
    data, _ = te.rim_rake(table, ["b"], {"b": {}})
    del table
    held = pa.total_allocated_bytes()
    assert held > before
    capsule = data.__arrow_c_stream__()
    # The stream holds its own references: the object may go first.
    del data
    assert pa.total_allocated_bytes() == held
    if consume:
        batches = read_capsule(capsule)
        assert batches[0].num_rows == 10_000
        del batches
    del capsule
    gc.collect()
    assert pa.total_allocated_bytes() == before
