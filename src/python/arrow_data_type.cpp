// The _ArrowData class: holds one record batch and exports it as an Arrow C stream capsule.
#include "python/arrow_data_type.h"

#include "python/bind_arguments.h"
#include "python/convert_argument.h"
#include "python/errors.h"
#include "python/process_object.h"
#include "python/run_entry_point.h"
#include "python/text_signature.h"

#include <arrow/c/abi.h>
#include <arrow/c/bridge.h>
#include <arrow/record_batch.h>

#include <algorithm>
#include <array>
#include <format>
#include <new>
#include <string>

namespace tarvo::python {
namespace {

struct ArrowDataObject {
    PyObject_HEAD
    std::shared_ptr<arrow::RecordBatch> batch;  // never null, never changed
};

ArrowDataObject* as_arrow_data(PyObject* self) noexcept {
    return reinterpret_cast<ArrowDataObject*>(self);
}

constexpr char kStreamCapsuleName[] = "arrow_array_stream";

// What an exported capsule points to: the stream and the capsule's name, which must live
// as long as the capsule does.
struct StreamCapsule {
    ArrowArrayStream stream{};
    char name[sizeof kStreamCapsuleName]{};
};

// Releases the stream unless a consumer moved it out (and nulled `release` in the capsule,
// as the PyCapsule Interface asks), then frees the block.
void StreamCapsule_destroy(PyObject* capsule) noexcept {
    // Destructors may run while an exception is being raised: keep it intact.
    PyObject* pending = PyErr_GetRaisedException();
    try {
        auto* block = static_cast<StreamCapsule*>(PyCapsule_GetPointer(capsule, PyCapsule_GetName(capsule)));
        if (block) {
            ArrowArrayStream stream = block->stream;
            block->stream.release = nullptr;
            delete block;
            if (stream.release) stream.release(&stream);
        } else {
            PyErr_WriteUnraisable(capsule);
        }
    } catch (...) {
        raise_internal_error();
        PyErr_WriteUnraisable(capsule);
    }
    PyErr_SetRaisedException(pending);
}

// A fresh stream of the one batch, sharing its schema and arrays (no data is copied).
PyRef export_stream(const std::shared_ptr<arrow::RecordBatch>& batch) {
    auto block = std::make_unique<StreamCapsule>();
    std::copy(std::begin(kStreamCapsuleName), std::end(kStreamCapsuleName), block->name);
    // The capsule owns the block from here on, so the stream always has an owner even if
    // the export below fails.
    PyRef capsule = PyRef::steal(PyCapsule_New(block.get(), block->name, StreamCapsule_destroy));
    if (!capsule) return {};
    StreamCapsule* owned = block.release();

    auto reader = arrow::RecordBatchReader::Make({batch}, batch->schema());
    if (!reader.ok()) {
        raise_internal_error("cannot make a reader of the batch: " + reader.status().ToString());
        return {};
    }
    const arrow::Status status = arrow::ExportRecordBatchReader(*reader, &owned->stream);
    if (!status.ok()) {
        raise_internal_error("cannot export the batch: " + status.ToString());
        return {};
    }
    return capsule;
}

constexpr std::array<Parameter, 1> arrow_c_stream_parameters{{{"requested_schema", "None"}}};
constexpr Signature arrow_c_stream_signature{"_ArrowData.__arrow_c_stream__", arrow_c_stream_parameters};

// The request is accepted and ignored: the stream always carries the batch's own schema.
PyRef ArrowData_arrow_c_stream_impl(ArrowDataObject* self, PyObject* /*requested_schema*/) {
    return export_stream(self->batch);
}

PyObject* ArrowData_arrow_c_stream(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                   PyObject* kwnames) noexcept {
    return run_entry_point<arrow_c_stream_parameters.size()>(
        arrow_c_stream_signature, args, nargs, kwnames, [&](const auto& slots) -> PyObject* {
            PyObject* requested_schema = slots[0] ? slots[0] : Py_None;
            if (!check_optional_capsule(requested_schema, "requested_schema")) return nullptr;
            return ArrowData_arrow_c_stream_impl(as_arrow_data(self), requested_schema).release();
        });
}

PyObject* ArrowData_repr(PyObject* self) noexcept {
    try {
        const arrow::RecordBatch& batch = *as_arrow_data(self)->batch;
        const std::string text = std::format("_ArrowData(rows={}, cols={})", batch.num_rows(), batch.num_columns());
        return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    } catch (...) {
        return raise_internal_error();
    }
}

void ArrowData_dealloc(PyObject* self) noexcept {
    PyTypeObject* type = Py_TYPE(self);
    as_arrow_data(self)->batch.~shared_ptr();
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef ArrowData_methods[] = {
    {"__arrow_c_stream__", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ArrowData_arrow_c_stream)),
     METH_FASTCALL | METH_KEYWORDS, text_signature_doc<arrow_c_stream_signature>.data()},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot ArrowData_slots[] = {
    {Py_tp_doc, const_cast<char*>("Wraps an Arrow RecordBatch and exports it via the Arrow PyCapsule Interface.")},
    {Py_tp_dealloc, reinterpret_cast<void*>(ArrowData_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(ArrowData_repr)},
    {Py_tp_methods, ArrowData_methods},
    {0, nullptr},
};

PyType_Spec ArrowData_spec = {
    "builtins._ArrowData",
    sizeof(ArrowDataObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    ArrowData_slots,
};

ProcessObject arrow_data_class;

}  // namespace

PyTypeObject* arrow_data_type() noexcept {
    return reinterpret_cast<PyTypeObject*>(arrow_data_class.get([] { return PyType_FromSpec(&ArrowData_spec); }));
}

PyRef make_arrow_data(std::shared_ptr<arrow::RecordBatch> batch) noexcept {
    PyTypeObject* type = arrow_data_type();
    if (!type) return PyRef();
    if (!batch) {
        raise_internal_error("an _ArrowData needs a record batch");
        return PyRef();
    }
    ArrowDataObject* obj = PyObject_New(ArrowDataObject, type);
    if (!obj) return PyRef();
    new (&obj->batch) std::shared_ptr<arrow::RecordBatch>(std::move(batch));
    return PyRef::steal(reinterpret_cast<PyObject*>(obj));
}

}  // namespace tarvo::python
