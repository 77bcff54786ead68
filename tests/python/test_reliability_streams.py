"""Producers that fail at every point or hand over malformed arrays: the call raises, the
stream is released exactly once, and nothing is read outside the producer's buffers."""

import ctypes
import errno
import gc
import json
import os
import subprocess
import sys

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


def beside(column):
    """A batch of the column "a" beside well-formed columns of its length: "g" (texts), "n"."""
    rows = len(column)
    return pa.record_batch({"a": column, "g": pa.array(["p", "q"] * rows)[:rows], "n": pa.array(range(rows))})


# Each role a column plays in a call: as a target column or a group column, or as both.
NAMED = {
    "rim_rake-target": lambda data: te.rim_rake(data, ["a"], {}),
    "grouped-target": lambda data: te.rim_rake_grouped(data, ["n", "a"], {}, ["g"]),
    "grouped-group": lambda data: te.rim_rake_grouped(data, ["n"], {}, ["g", "a"]),
    "grouped-both": lambda data: te.rim_rake_grouped(data, ["a"], {}, ["a"]),
    "by_scheme-target": lambda data: te.rim_rake_by_scheme(data, "g", {"p": {"n": {0: 1.0}}, "q": {"a": {"x": 1.0}}}),
    "by_scheme-group": lambda data: te.rim_rake_by_scheme(data, "a", {}, default_scheme={"n": {0: 1.0}}),
}


@pytest.mark.parametrize("case", list(MALFORMED), ids=list(MALFORMED))
@pytest.mark.parametrize("role", list(NAMED), ids=list(NAMED))
def test_malformed_column_is_refused_where_a_call_reads_it(case, role):
    column, problem = MALFORMED[case]
    producer = CStreamProducer([beside(column)])
    with pytest.raises(ValueError) as info:
        NAMED[role](producer)
    assert type(info.value) is ValueError
    assert str(info.value) == f"Arrow batch error: {problem}"
    assert producer.releases == 1


# The same calls reading only the well-formed columns.
UNNAMED = {
    "rim_rake": lambda data: te.rim_rake(data, ["n", "g"], {}),
    "grouped": lambda data: te.rim_rake_grouped(data, ["n"], {}, ["g"]),
    "by_scheme": lambda data: te.rim_rake_by_scheme(data, "g", {"p": {"n": {0: 1.0}}}),
}


@pytest.mark.parametrize("case", list(MALFORMED), ids=list(MALFORMED))
@pytest.mark.parametrize("call", list(UNNAMED), ids=list(UNNAMED))
def test_malformed_column_no_call_reads_goes_back_out_as_it_came(case, call):
    column, _ = MALFORMED[case]
    batch = beside(column)
    data, _ = UNNAMED[call](CStreamProducer([batch]))
    out = pa.table(data)
    assert out.column_names == ["a", "g", "n", "weight"]
    assert out["n"].to_pylist() == batch["n"].to_pylist()
    # Its buffers, dictionary included, are the producer's own: not copied, and not read here.
    returned = out["a"].chunks[0]

    def addresses(array):
        own = [buffer.address if buffer is not None else None for buffer in array.buffers()]
        return own + (addresses(array.dictionary) if pa.types.is_dictionary(array.type) else [])

    assert returned.type == column.type and len(returned) == len(column)
    assert addresses(returned) == addresses(column)


# The C Data Interface carries no buffer sizes: a length or offset beyond a primitive
# buffer cannot be told from a real one by any consumer, so only disagreements between the
# structs themselves are tested here.


def lengthen(by):
    def spoil(array, patch):
        patch(array, length=array.length + by)
    return spoil


def shorten_child(array, patch):
    child = array.children[0].contents
    patch(child, length=child.length - 1)


def drop_buffer(array, patch):
    patch(array.children[1].contents, n_buffers=1)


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


# ---------------------------------------------------------------------------------------
# Hostile structs: what the C Data and C Stream Interfaces forbid is refused before Arrow or
# the module reads it. Each edit is undone before the producer's own release runs.

LONG = "a text longer than a view's twelve inline bytes"
HOSTILE = pa.record_batch({
    "a": pa.array(["x", "y", "x"]),
    "n": pa.array([1, 2, 2], pa.int64()),
    "d": pa.array(["x", "y", "x"]).dictionary_encode().cast(pa.dictionary(pa.int8(), pa.string())),
    "v": pa.array(["x", LONG, "x"], pa.string_view()),
    "l": pa.array([[1], [], [2, 3]], pa.list_(pa.int64())),
    "m": pa.array([1, None, 2], pa.int64()),
})
COLUMN = {name: i for i, name in enumerate(HOSTILE.schema.names)}
BATCH_TYPE = str(pa.struct(list(HOSTILE.schema)))


def edit_schema(path, **fields):
    """A schema spoil that edits the struct at `path` (child indexes; "dict" for a dictionary)."""
    def spoil(schema, patch):
        patch(walk(schema, path), **fields)
    return spoil


def edit_array(path, **fields):
    def spoil(array, patch):
        patch(walk(array, path), **fields)
    return spoil


def walk(struct, path):
    for step in path:
        struct = struct.dictionary.contents if step == "dict" else struct.children[step].contents
    return struct


def null_slot(path, field, index):
    """A spoil that nulls entry `index` of the children or buffers array at `path`."""
    def spoil(struct, patch):
        patch.slot(getattr(walk(struct, path), field), index, None)
    return spoil


def view_sizes(value):
    def spoil(array, patch):
        view = walk(array, [COLUMN["v"]])
        patch.slot(view.buffers[view.n_buffers - 1], 0, value % 2**64)
    return spoil


def schema_cycle(schema, patch):
    # The list column's item field made its own child: nesting without end.
    column = schema.children[COLUMN["l"]].contents
    patch.slot(column.children, 0, ctypes.addressof(column))


def dictionary_on_plain_column(array, patch):
    patch(walk(array, [COLUMN["n"]]), dictionary=walk(array, [COLUMN["d"]]).dictionary)


def stream_error(text):
    return f"Arrow stream error: Invalid: {text}"


def batch_error(text):
    return f"Arrow batch error: Invalid: {text}"


HOSTILE_CASES = {
    "null-get-schema": ({"null_callbacks": ["get_schema"]},
                        stream_error("the input stream has no get_schema callback")),
    "null-get-next": ({"null_callbacks": ["get_next"]}, stream_error("the input stream has no get_next callback")),
    "schema-null-format": ({"spoil_schema": edit_schema([], format=None)},
                           stream_error("ArrowSchema struct has a null format")),
    "child-null-format": ({"spoil_schema": edit_schema([COLUMN["n"]], format=None)},
                          stream_error("ArrowSchema struct has a null format")),
    "dictionary-null-format": ({"spoil_schema": edit_schema([COLUMN["d"], "dict"], format=None)},
                               stream_error("ArrowSchema struct has a null format")),
    "schema-null-children": ({"spoil_schema": edit_schema([], children=None)},
                             stream_error("ArrowSchema struct of format '+s' has 6 children but no children pointer")),
    "schema-null-child": ({"spoil_schema": null_slot([], "children", 1)},
                          stream_error("ArrowSchema struct of format '+s' has a null child 1")),
    "schema-negative-children": ({"spoil_schema": edit_schema([], n_children=-1)},
                                 stream_error("ArrowSchema struct of format '+s' has -1 children")),
    "schema-huge-children": ({"spoil_schema": edit_schema([], n_children=2**40)},
                             stream_error("ArrowSchema struct of format '+s' has 1099511627776 children, "
                                          "more than memory can hold")),
    "primitive-with-children": ({"spoil_schema": edit_schema([COLUMN["n"]], n_children=2**40)},
                                stream_error("Expected 0 children for imported format 'l', ArrowSchema struct has "
                                             "1099511627776")),
    "list-with-two-children": ({"spoil_schema": edit_schema([COLUMN["l"]], n_children=2)},
                               stream_error("Expected 1 children for imported format '+l', ArrowSchema struct has 2")),
    "released-child-schema": ({"spoil_schema": edit_schema([COLUMN["a"]], release=None)},
                              stream_error("Cannot import released ArrowSchema")),
    "schema-cycle": ({"spoil_schema": schema_cycle}, stream_error("Recursion level in ArrowSchema struct exceeded")),
    "array-null-children": ({"spoil": edit_array([], children=None)},
                            batch_error(f"ArrowArray struct of type {BATCH_TYPE} has 6 children but no children "
                                        "pointer")),
    "array-null-child": ({"spoil": null_slot([], "children", 1)},
                         batch_error(f"ArrowArray struct of type {BATCH_TYPE} has a null child 1")),
    "array-negative-children": ({"spoil": edit_array([], n_children=-1)},
                                batch_error(f"ArrowArray struct has -1 children, expected 6 for type {BATCH_TYPE}")),
    "array-huge-children": ({"spoil": edit_array([], n_children=2**40)},
                            batch_error(f"ArrowArray struct has 1099511627776 children, expected 6 for type "
                                        f"{BATCH_TYPE}")),
    "null-buffers": ({"spoil": edit_array([COLUMN["n"]], buffers=None)},
                     batch_error("ArrowArray struct of type int64 has 2 buffers but no buffers pointer")),
    "text-missing-buffer": ({"spoil": edit_array([COLUMN["a"]], n_buffers=2)},
                            batch_error("Expected 3 buffers for imported type string, ArrowArray struct has 2")),
    "view-null-sizes": ({"spoil": null_slot([COLUMN["v"]], "buffers", 3)},
                        batch_error("ArrowArray struct of type string_view has variadic buffers but a null buffer "
                                    "of their sizes")),
    "view-negative-size": ({"spoil": view_sizes(-5)},
                           batch_error("ArrowArray struct of type string_view gives data buffer 0 the negative "
                                       "size -5")),
    "view-huge-buffer-count": ({"spoil": edit_array([COLUMN["v"]], n_buffers=2**40)},
                               batch_error("Expected at least 3 buffers for imported type string_view, ArrowArray "
                                           "struct has 1099511627776, more than memory can hold")),
    "view-too-few-buffers": ({"spoil": edit_array([COLUMN["v"]], n_buffers=2)},
                             batch_error("Expected at least 3 buffers for imported type string_view, ArrowArray "
                                         "struct has 2")),
    "negative-length": ({"spoil": edit_array([COLUMN["n"]], length=-1)},
                        batch_error("ArrowArray struct of type int64 has a negative length -1")),
    "negative-null-count": ({"spoil": edit_array([COLUMN["n"]], null_count=-2)},
                            batch_error("ArrowArray struct of type int64 has a null count of -2 (only -1, unknown, "
                                        "may be negative)")),
    "offset-past-64-bits": ({"spoil": edit_array([COLUMN["n"]], offset=2**63 - 2)},
                            batch_error("ArrowArray struct of type int64 has offset 9223372036854775806 and length 3, "
                                        "which pass 64 bits together")),
    "slots-past-64-bits": ({"spoil": edit_array([COLUMN["n"]], offset=2**61)},
                           batch_error("ArrowArray struct of type int64 has 2305843009213693955 slots of 8 bytes, "
                                       "more than any buffer can hold")),
    "released-child-array": ({"spoil": edit_array([COLUMN["a"]], release=None)},
                             batch_error("Cannot import released ArrowArray")),
    "dictionary-missing": ({"spoil": edit_array([COLUMN["d"]], dictionary=None)},
                           batch_error("Import type is dictionary<values=string, indices=int8, ordered=0> but "
                                       "dictionary field in ArrowArray struct is null")),
    "dictionary-on-plain-column": ({"spoil": dictionary_on_plain_column},
                                   batch_error("Import type is int64 but dictionary field in ArrowArray struct is "
                                               "not null")),
}


@pytest.mark.parametrize("case", list(HOSTILE_CASES), ids=list(HOSTILE_CASES))
@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_hostile_structs_are_refused_before_import_and_released_once(case, call):
    options, message = HOSTILE_CASES[case]
    producer = CStreamProducer([HOSTILE], **options)
    with pytest.raises(ValueError) as info:
        CALLS[call](producer, "a")
    assert type(info.value) is ValueError
    assert str(info.value) == message
    assert producer.releases == 1


# A negative offset passes Arrow's own validation: every column kind, and every place an
# offset sits, is refused before anything reads before its buffers.
NEGATIVE_OFFSETS = {
    "text": ([COLUMN["a"]], "string", -1),
    "integer": ([COLUMN["n"]], "int64", -1),
    "integer-far": ([COLUMN["n"]], "int64", -2**40),
    "with-validity": ([COLUMN["m"]], "int64", -1),
    "dictionary-indices": ([COLUMN["d"]], "dictionary<values=string, indices=int8, ordered=0>", -1),
    "dictionary-values": ([COLUMN["d"], "dict"], "string", -1),
    "view": ([COLUMN["v"]], "string_view", -1),
    "list-values": ([COLUMN["l"], 0], "int64", -1),
}


@pytest.mark.parametrize("case", list(NEGATIVE_OFFSETS), ids=list(NEGATIVE_OFFSETS))
@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_negative_offset_is_refused_wherever_it_sits(case, call):
    path, type_name, offset = NEGATIVE_OFFSETS[case]
    producer = CStreamProducer([HOSTILE], spoil=edit_array(path, offset=offset))
    with pytest.raises(ValueError) as info:
        CALLS[call](producer, HOSTILE.schema.names[path[0]])
    assert str(info.value) == batch_error(f"ArrowArray struct of type {type_name} has a negative offset {offset}")
    assert producer.releases == 1


@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_negative_offset_made_by_pyarrow_alone_is_refused(call):
    values = guarded_buffer(np.array([1, 2, 3], np.int64).tobytes())
    column = pa.Array.from_buffers(pa.int64(), 3, [None, values], offset=-1)
    with pytest.raises(ValueError) as info:
        CALLS[call](pa.table({"g": column}), "g")
    assert str(info.value) == batch_error("ArrowArray struct of type int64 has a negative offset -1")


# ---------------------------------------------------------------------------------------
# Sizes beyond memory: a tiny input that declares more rows than memory holds at 8 bytes a
# row (the least any call gives a row: its weight) raises MemoryError before anything is
# sized by its rows or joined. Run in a child process, whose peak memory is then its own.

MEMORY_SCRIPT = r"""
import json, resource, sys
import pyarrow as pa
import _tarvo_engine as te

half = int(sys.argv[1]) // 2 + 1


def nulls(rows):
    return pa.record_batch({"a": pa.Array.from_buffers(pa.null(), rows, [None])})


def runs(rows):
    return pa.record_batch({"a": pa.RunEndEncodedArray.from_arrays(pa.array([rows], pa.int64()), pa.array(["x"]))})


cases = {
    "null-column": [nulls(2**40)],
    "run-end-encoded-column": [runs(2**40)],
    "null-column-in-two-batches": [nulls(half), nulls(half)],
    "run-end-encoded-column-in-two-batches": [runs(half), runs(half)],
}
calls = {
    "rim_rake": lambda data: te.rim_rake(data, [], {}),
    "grouped": lambda data: te.rim_rake_grouped(data, [], {}, ["a"]),
    "by_scheme": lambda data: te.rim_rake_by_scheme(data, "a", {}),
}
before = pa.total_allocated_bytes()
outcomes = {}
for case, batches in cases.items():
    for name, call in calls.items():
        try:
            call(pa.RecordBatchReader.from_batches(batches[0].schema, batches))
            outcomes[f"{case}/{name}"] = ["returned", ""]
        except BaseException as error:
            outcomes[f"{case}/{name}"] = [type(error).__name__, str(error)]
print(json.dumps({"outcomes": outcomes, "leaked": pa.total_allocated_bytes() - before,
                  "peak_kib": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))
"""


def machine_memory():
    # Physical memory and swap, as the module measures it.
    with open("/proc/meminfo") as lines:
        fields = dict(line.split(":") for line in lines)
    return sum(int(fields[name].split()[0]) * 1024 for name in ("MemTotal", "SwapTotal"))


def test_rows_beyond_memory_raise_memory_error_without_allocating():
    limit = machine_memory() // 8
    half = limit // 2 + 1
    done = subprocess.run([sys.executable, "-c", MEMORY_SCRIPT, str(limit)], capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    report = json.loads(done.stdout)
    for label, (kind, message) in report["outcomes"].items():
        rows = 2**40 if "two-batches" not in label else 2 * half
        assert (label, kind) == (label, "MemoryError")
        assert message == (f"Arrow batch error: Out of memory: the stream holds at least {rows} rows, more than the "
                           f"{limit} that fit in this machine's memory at 8 bytes a row"), label
    assert len(report["outcomes"]) == 12
    assert report["leaked"] == 0
    # The interpreter with pyarrow loaded, and the sanitizer's own share when it is on:
    # far below what a single per-row buffer of these inputs would take.
    assert report["peak_kib"] < 2 * 1024 * 1024


# An allocation that fails, with rows that do fit in memory: the address space is capped just
# above what the child process already uses. The sanitizer reserves address space of its
# own, which such a cap would take from it.

ALLOCATION_SCRIPT = r"""
import resource
import pyarrow as pa
import _tarvo_engine as te

rows = 100_000_000  # the weights alone take 800 MB
batch = pa.record_batch({"a": pa.Array.from_buffers(pa.null(), rows, [None])})
calls = {
    "rim_rake": lambda: te.rim_rake(batch, [], {}),
    "grouped": lambda: te.rim_rake_grouped(batch, [], {}, []),
}
with open("/proc/self/status") as lines:
    size = next(int(line.split()[1]) * 1024 for line in lines if line.startswith("VmSize"))
before = pa.total_allocated_bytes()
_, hard = resource.getrlimit(resource.RLIMIT_AS)
resource.setrlimit(resource.RLIMIT_AS, (size + 300 * 2**20, hard))
for name, call in calls.items():
    try:
        call()
        print(name, "returned")
    except BaseException as error:
        print(name, type(error).__name__)
resource.setrlimit(resource.RLIMIT_AS, (hard, hard))
# The module works on afterwards, and nothing of the failed calls is left.
print(pa.table(te.rim_rake(batch.slice(0, 3), [], {})[0])["weight"].to_pylist())
print(pa.total_allocated_bytes() - before)
"""


@pytest.mark.skipif(os.environ.get("TARVO_SANITIZE") == "1", reason="the sanitizer needs the address space")
def test_failed_allocation_raises_memory_error_and_leaves_nothing():
    done = subprocess.run([sys.executable, "-c", ALLOCATION_SCRIPT], capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["rim_rake MemoryError", "grouped MemoryError", "[1.0, 1.0, 1.0]", "0"]


# ---------------------------------------------------------------------------------------
# The producer is called without the interpreter lock: a producer that waits for threads
# needing the lock (a dataset on a Python filesystem) completes, and producers written in
# Python (a generator-backed reader; the ctypes producers above) take the lock themselves.

FILESYSTEM_SCRIPT = r"""
import os
import sys
import fsspec
import pyarrow as pa
import pyarrow.dataset as ds
import pyarrow.parquet as pq
from pyarrow.fs import FSSpecHandler, PyFileSystem
import _tarvo_engine as te

folder = sys.argv[1]
pq.write_table(pa.table({"a": ["x", "y", "x", "x"]}), f"{folder}/part.parquet")
filesystem = PyFileSystem(FSSpecHandler(fsspec.filesystem("file")))


def reader():
    return ds.dataset(folder, filesystem=filesystem, format="parquet").scanner().to_reader()


print(pa.table(te.rim_rake(reader(), ["a"], {"a": {"x": 0.5, "y": 0.5}})[0])["weight"].to_pylist())
print(list(te.rim_rake_grouped(reader(), [], {}, ["a"])[1]))
print(list(te.rim_rake_by_scheme(reader(), "a", {})[1]))
# What is checked is done. Under load, the interpreter's shutdown has been seen to wait on
# Arrow's I/O threads bound to the Python filesystem, which is not the reading under test.
sys.stdout.flush()
os._exit(0)
"""


def test_dataset_on_a_python_filesystem_is_read(tmp_path):
    pytest.importorskip("fsspec")
    try:
        done = subprocess.run([sys.executable, "-c", FILESYSTEM_SCRIPT, str(tmp_path)], capture_output=True,
                              text=True, timeout=120)
    except subprocess.TimeoutExpired:
        pytest.fail("reading a dataset on a Python filesystem hangs")
    assert done.returncode == 0, done.stderr
    third = 2 / 3
    assert done.stdout.splitlines() == [str([third, 2.0, third, third]), "['x', 'y']", "['x', 'y']"]


@pytest.mark.parametrize("call", list(CALLS), ids=list(CALLS))
def test_generator_backed_reader_is_read(call):
    def batches():
        for start in range(0, 9, 3):
            # Python work on every batch: the generator runs under the lock it took back.
            yield pa.record_batch({"a": [str(i % 2) for i in range(start, start + 3)]})

    reader = pa.RecordBatchReader.from_batches(pa.schema({"a": pa.string()}), batches())
    data, _ = CALLS[call](reader, "a")
    assert pa.table(data)["a"].to_pylist() == [str(i % 2) for i in range(9)]
