"""Producers that fail at every point or hand over malformed arrays: the call raises, the
stream is released exactly once, and nothing is read outside the producer's buffers."""

import errno
import gc

import numpy as np
import pyarrow as pa
import pyarrow.compute as pc
import pytest

import _tarvo_engine as te
from c_stream import CStreamProducer, guarded_buffer

BATCH = pa.record_batch({"a": ["x", "y", "x"], "n": [1, 2, 2]})

CALLS = {
    "rim_rake": lambda data, column: te.rim_rake(data, [column], {}),
    "grouped": lambda data, column: te.rim_rake_grouped(data, [], {}, [column]),
    "by_scheme": lambda data, column: te.rim_rake_by_scheme(data, column, {}),
}


def no_description(code):
    return f"the producer gave no description (error code {code})"


@pytest.mark.parametrize(
    ("options", "message"),
    [
        ({"schema_error": errno.EINVAL},
         "Arrow stream error: IOError: cannot get the schema from the input stream (error code 22): disk on fire"),
        ({"schema_error": errno.EINVAL, "error_text": None},
         "Arrow stream error: IOError: cannot get the schema from the input stream (error code 22): "
         + no_description(22)),
        ({"schema_error": errno.EINVAL, "has_get_last_error": False},
         "Arrow stream error: IOError: cannot get the schema from the input stream (error code 22): "
         + no_description(22)),
        ({"fail_at": 0}, "Arrow batch error: IOError: disk on fire"),
        ({"fail_at": 2}, "Arrow batch error: IOError: disk on fire"),
        ({"fail_at": 3}, "Arrow batch error: IOError: disk on fire"),
        ({"fail_at": 1, "error_text": None}, "Arrow batch error: IOError: " + no_description(5)),
        ({"fail_at": 1, "error_text": b""}, "Arrow batch error: IOError: " + no_description(5)),
        ({"fail_at": 2, "has_get_last_error": False}, "Arrow batch error: IOError: " + no_description(5)),
    ],
    ids=["schema", "schema-null-error", "schema-no-callback", "first-batch", "third-batch", "end-of-stream",
         "null-error", "empty-error", "no-error-callback"],
)
@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_failing_producer_raises_and_its_stream_is_released_once(options, message, call):
    producer = CStreamProducer([BATCH, BATCH, BATCH], **options)
    for attempt in range(1, 3):
        with pytest.raises(ValueError) as info:
            CALLS[call](producer, "a")
        assert type(info.value) is ValueError
        assert str(info.value) == message
        assert producer.releases == attempt


@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_well_behaved_hand_written_producer_is_read_and_released_once(call):
    producer = CStreamProducer([BATCH, BATCH.slice(1, 0), BATCH.slice(1)])
    data, _ = CALLS[call](producer, "a")
    assert pa.table(data).num_rows == 5
    assert producer.releases == 1


# ---------------------------------------------------------------------------------------
# Malformed arrays. Each text buffer ends at an unreadable page: a read past its end ends
# the process, in every build, instead of passing unnoticed.


def int32s(*values):
    return pa.py_buffer(np.array(values, np.int32).tobytes())


def int64s(*values):
    return pa.py_buffer(np.array(values, np.int64).tobytes())


def text(offsets, data=b"ab", large=False):
    kind, pack = (pa.large_utf8(), int64s) if large else (pa.utf8(), int32s)
    return pa.Array.from_buffers(kind, len(offsets) - 1, [None, pack(*offsets), guarded_buffer(data)])


def long_view(size, buffer_index=0, offset=0, data=b"0123456789abcdef"):
    # A view of more than 12 bytes: length, 4-byte prefix, buffer index, offset.
    view = np.array([size], np.int32).tobytes() + data[:4] + np.array([buffer_index, offset], np.int32).tobytes()
    return pa.Array.from_buffers(pa.string_view(), 1, [None, pa.py_buffer(view), guarded_buffer(data)])


def dictionary(indices, values, index_type=pa.int32()):
    width = {pa.int8(): np.int8, pa.int32(): np.int32, pa.uint64(): np.uint64}[index_type]
    return pa.DictionaryArray.from_buffers(
        pa.dictionary(index_type, values.type), len(indices), [None, pa.py_buffer(np.array(indices, width).tobytes())],
        values)


OFFSET_BEYOND = "Invalid: Offset invariant failure: offset for slot 1 out of bounds: 100000 > 2"
MALFORMED = {
    "offset-beyond-data": (text([0, 100000, 2]), OFFSET_BEYOND),
    "offsets-decreasing": (text([0, 2, 1, 2]), "Invalid: Offset invariant failure: non-monotonic offset at slot 2: 1 < 2"),
    "large-offset-beyond-data": (text([0, 100000, 2], large=True), OFFSET_BEYOND),
    "view-beyond-buffer": (long_view(100), "Index error: View at slot 0 references range 0-100 of buffer 0 but that buffer is only 16 bytes long"),
    "view-of-missing-buffer": (long_view(13, buffer_index=3), "Index error: View at slot 0 references buffer 3 but there are only 1 data buffers"),
    "dictionary-index-beyond": (
        dictionary([0, 7, 1], pa.array(["x", "y"])),
        "Invalid: Dictionary indices invalid: Invalid: Value at position 1 out of bounds: 7 (should be in [0, 1])"),
    "dictionary-index-negative": (
        dictionary([0, -3], pa.array(["x", "y"]), pa.int8()),
        "Invalid: Dictionary indices invalid: Invalid: Value at position 1 out of bounds: -3 (should be in [0, 1])"),
    "dictionary-index-huge-unsigned": (
        dictionary([0, 2**63 + 1], pa.array(["x", "y"]), pa.uint64()),
        "Invalid: Dictionary indices invalid: Invalid: Value at position 1 out of bounds: -9223372036854775807 "
        "(should be in [0, 1])"),
    "dictionary-values-malformed": (
        dictionary([0, 1, 0], text([0, 100000, 2])),
        "Invalid: Dictionary array invalid: " + OFFSET_BEYOND),
}


@pytest.mark.parametrize("case", list(MALFORMED), ids=list(MALFORMED))
@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
@pytest.mark.parametrize("batches", [1, 2], ids=["one-batch", "two-batches"])
def test_malformed_text_column_is_refused_without_reading_past_it(case, call, batches):
    column, problem = MALFORMED[case]
    bad = pa.record_batch({"a": column})
    # With a well-formed batch before it, the batches are concatenated: every column is read.
    parts = [bad] if batches == 1 else [pa.record_batch({"a": pa.array(["x"]).cast(column.type)}), bad]
    producer = CStreamProducer(parts, bad.schema)
    with pytest.raises(ValueError) as info:
        CALLS[call](producer, "a")
    assert str(info.value) == f"Arrow batch error: {problem}"
    assert producer.releases == 1


# The C Data Interface carries no buffer sizes: a length or offset beyond a primitive
# buffer cannot be told from a real one by any consumer, so only disagreements between the
# structs themselves are tested here.


def lengthen(by):
    def spoil(array):
        array.length += by
    return spoil


def shorten_child(array):
    array.children[0].contents.length -= 1


def drop_buffer(array):
    array.children[1].contents.n_buffers = 1


@pytest.mark.parametrize(
    ("spoil", "message"),
    [
        (lengthen(1), "Arrow batch error: Invalid: Number of rows in column 0 did not match batch: 3 vs 4"),
        (shorten_child, "Arrow batch error: Invalid: Number of rows in column 0 did not match batch: 2 vs 3"),
        (drop_buffer, "Arrow batch error: Invalid: Expected 2 buffers for imported type int64, ArrowArray struct has 1"),
    ],
    ids=["batch-longer-than-columns", "child-shorter-than-batch", "child-missing-a-buffer"],
)
def test_batch_whose_structs_disagree_is_refused_and_released(spoil, message):
    gc.collect()
    before = pa.total_allocated_bytes()
    # Computed columns come from Arrow's pool: a refused array that is never released
    # keeps them allocated.
    n = pc.add(pa.array([1, 2, 2], pa.int64()), 0)
    producer = CStreamProducer([pa.record_batch({"a": pc.cast(n, pa.string()), "n": n})], spoil=spoil)
    del n
    with pytest.raises(ValueError) as info:
        te.rim_rake(producer, ["n"], {})
    assert str(info.value) == message
    assert producer.releases == 1
    del producer, info
    gc.collect()
    assert pa.total_allocated_bytes() == before


def test_well_formed_columns_around_the_guard_page_are_read():
    # The same guarded buffers, well formed: everything up to the last byte is read, nothing after.
    data = b"xyzzy"
    column = pa.Array.from_buffers(pa.utf8(), 3, [None, int32s(0, 1, 2, 5), guarded_buffer(data)])
    table = pa.table({"a": column, "d": column.dictionary_encode()})
    for name in ("a", "d"):
        raked, _ = te.rim_rake(table, [name], {name: {"x": 0.2, "y": 0.3, "zzy": 0.5}})
        assert pa.table(raked)["weight"].to_pylist() == pytest.approx([0.6, 0.9, 1.5])
        groups = te.rim_rake_grouped(table, [], {}, [name])[1]
        assert list(groups) == ["x", "y", "zzy"]
