// The result pair of the rake functions.
#include "python/rake_results.h"

#include "python/arrow_data_type.h"
#include "python/errors.h"
#include "python/rake_result_type.h"

#include <utility>
#include <vector>

namespace tarvo::python {
namespace {

// {key: RakeResult}, in group order.
PyRef make_group_results(std::vector<GroupResult>& groups) noexcept {
    PyRef results = PyRef::steal(PyDict_New());
    if (!results) return {};
    for (GroupResult& group : groups) {
        PyRef key =
            PyRef::steal(PyUnicode_DecodeUTF8(group.key.data(), static_cast<Py_ssize_t>(group.key.size()), nullptr));
        if (!key) return {};
        PyRef result = make_rake_result(group.result, std::move(group.margins));
        if (!result) return {};
        if (PyDict_SetItem(results.get(), key.get(), result.get()) < 0) return {};
    }
    return results;
}

}  // namespace

PyRef make_rake_results(RakeGrouping grouping, RakedTable& raked) noexcept {
    PyRef arrow_data = make_arrow_data(std::move(raked.batch));
    if (!arrow_data) return {};
    PyRef results;
    if (grouping != RakeGrouping::whole_table) {
        results = make_group_results(raked.groups);
    } else if (raked.groups.size() == 1) {
        results = make_rake_result(raked.groups.front().result, std::move(raked.groups.front().margins));
    } else {
        raise_internal_error("internal error: the whole table raked as more or less than one group");
    }
    if (!results) return {};
    return PyRef::steal(PyTuple_Pack(2, arrow_data.get(), results.get()));
}

}  // namespace tarvo::python
