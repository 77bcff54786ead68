// The rim_rake_grouped entry: binds and converts its arguments, then rakes every group.
#include "roads/rake_config.h"
#include "roads/rake_request.h"
#include "python/arrow_data_type.h"
#include "python/bind_arguments.h"
#include "python/run_entry_point.h"
#include "python/convert_argument.h"
#include "python/entry_points.h"
#include "python/errors.h"
#include "python/grouped_results.h"
#include "python/import_table.h"
#include "python/parse_targets.h"
#include "python/run_unlocked.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::python {
namespace {

constexpr std::array<Parameter, 13> rim_rake_grouped_parameters{{
    {"data", true},
    {"target_columns", true},
    {"targets", true},
    {"group_columns", true},
    {"weight_column", false},
    {"max_iterations", false},
    {"convergence_threshold", false},
    {"min_cap", false},
    {"max_cap", false},
    {"drop_nulls", false},
    {"total", false},
    {"cap_correction", false},
    {"base_weight_column", false, true},
}};
constexpr Signature rim_rake_grouped_signature{"rim_rake_grouped()", rim_rake_grouped_parameters};

// `targets` is a dict, read only once the table has been read. The groups are raked on the
// pool's workers and this thread, without the interpreter lock: nothing there touches a
// Python object, and everything Python is read before and made after.
PyObject* rim_rake_grouped_impl(PyObject* data, const std::vector<std::string>& target_columns, PyObject* targets,
                                const std::vector<std::string>& group_columns, const std::string& weight_column,
                                const RakeConfig& config) {
    ReadTable imported = import_table(data);
    std::shared_ptr<arrow::RecordBatch> table = std::move(imported.batch);
    if (!table) return nullptr;
    TargetSet target_set;
    if (!parse_targets(targets, target_set)) return nullptr;

    RakeRequest request{RakeGrouping::by_columns, target_columns, std::move(target_set), group_columns, {}, config,
                        weight_column};
    std::optional<Expected<RakedTable>> raked = run_unlocked([&](StopRequest& stop) {
        request.config.engine.stop = &stop;
        ColumnValidation validation(*table, imported.validated_in_full);
        return rake_request(table, request, validation);
    });
    table.reset();
    if (!raked) return nullptr;
    if (!*raked) return raise_failure(raked->error());
    return make_grouped_results(**raked);
}

PyObject* rim_rake_grouped(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return run_entry_point<rim_rake_grouped_parameters.size()>(
        rim_rake_grouped_signature, args, nargs, kwnames, [&](const auto& slots) -> PyObject* {
        auto [data, target_columns_obj, targets, group_columns_obj, weight_column_obj, max_iterations,
              convergence_threshold, min_cap, max_cap, drop_nulls, total, cap_correction,
              base_weight_column] = slots;

        std::vector<std::string> target_columns;
        if (!convert_text_list(target_columns_obj, "target_columns", target_columns)) return nullptr;
        if (!check_dict(targets, "targets")) return nullptr;
        std::vector<std::string> group_columns;
        if (!convert_text_list(group_columns_obj, "group_columns", group_columns)) return nullptr;
        std::string weight_column = "weight";
        if (weight_column_obj && !convert_text(weight_column_obj, "weight_column", weight_column)) return nullptr;
        RakeConfig config;
        if (!convert_rake_config({max_iterations, convergence_threshold, min_cap, max_cap, drop_nulls, total,
                                  cap_correction, base_weight_column},
                                 config)) {
            return nullptr;
        }

        return rim_rake_grouped_impl(data, target_columns, targets, group_columns, weight_column, config);
    });
}

}  // namespace

PyMethodDef rim_rake_grouped_def = {
    "rim_rake_grouped",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rim_rake_grouped)),
    METH_FASTCALL | METH_KEYWORDS,
    "rim_rake_grouped(data, target_columns, targets, group_columns, weight_column=\"weight\", max_iterations=1000, "
    "convergence_threshold=0.01, min_cap=None, max_cap=None, drop_nulls=True, total=None, "
    "cap_correction=True, *, base_weight_column=None)\n--\n\n",
};

}  // namespace tarvo::python
