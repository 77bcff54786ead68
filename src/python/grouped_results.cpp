// The result pair of the grouped functions.
#include "python/grouped_results.h"

#include "python/arrow_data_type.h"
#include "python/py_ref.h"
#include "python/rake_result_type.h"

#include <utility>

namespace tarvo::python {

PyObject* make_grouped_results(RakedTable& raked) noexcept {
    PyRef arrow_data = make_arrow_data(std::move(raked.batch));
    if (!arrow_data) return nullptr;
    PyRef results = PyRef::steal(PyDict_New());
    if (!results) return nullptr;
    for (GroupResult& group : raked.groups) {
        PyRef key = PyRef::steal(
            PyUnicode_DecodeUTF8(group.key.data(), static_cast<Py_ssize_t>(group.key.size()), nullptr));
        if (!key) return nullptr;
        PyRef result = make_rake_result(group.result, std::move(group.margins));
        if (!result) return nullptr;
        if (PyDict_SetItem(results.get(), key.get(), result.get()) < 0) return nullptr;
    }
    return PyTuple_Pack(2, arrow_data.get(), results.get());
}

}  // namespace tarvo::python
