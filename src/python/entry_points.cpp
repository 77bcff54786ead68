// The module's three rake functions: each a parameter table; one wrapper that binds a call to
// its table and converts the arguments in parameter order; one body that reads the table and
// the dicts, rakes through rake_request and makes the result pair.
#include "python/entry_points.h"

#include "ingest/validate_columns.h"
#include "python/bind_arguments.h"
#include "python/check_options.h"
#include "python/convert_argument.h"
#include "python/import_table.h"
#include "python/parse_schemes.h"
#include "python/parse_targets.h"
#include "python/py_ref.h"
#include "python/rake_results.h"
#include "python/run_entry_point.h"
#include "python/run_unlocked.h"
#include "python/text_signature.h"
#include "roads/rake_request.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>

namespace tarvo::python {
namespace {

// A rake call's arguments as its wrapper converted them: the request, and the objects that
// are read only once the table has been (borrowed from the call; null where not given, and
// for the optional dicts where None was).
struct RakeArguments {
    PyObject* data = nullptr;
    RakeRequest request;
    PyObject* targets = nullptr;         // whole table and by_columns
    PyObject* schemes = nullptr;         // by_scheme
    PyObject* default_scheme = nullptr;  // by_scheme
    PyObject* group_totals = nullptr;    // by_scheme
};

// The one body of the rake functions. Reads the table, then the dicts into the request (the
// targets; or the default scheme, the schemes and the group totals); rakes on the pool's
// workers and this thread without the interpreter lock, watched for signals; and makes the
// result pair (see make_rake_results). Null with a Python exception set on failure.
PyRef rake_impl(RakeArguments& arguments) {
    ReadTable imported;
    if (!import_table(arguments.data, imported)) return {};
    RakeRequest& request = arguments.request;
    if (request.grouping == RakeGrouping::by_scheme) {
        if (!parse_scheme_set(arguments.default_scheme, arguments.schemes, arguments.group_totals,
                              request.crossed_columns, request.schemes))
            return {};
    } else if (!parse_targets(arguments.targets, request.targets, request.crossed_columns)) {
        return {};
    }

    // Everything Python has been read; nothing in the run touches a Python object.
    RakedTable raked;
    const bool done = run_unlocked(
        [&](StopRequest& stop) {
            request.config.engine.stop = &stop;
            ColumnValidation validation(*imported.batch, imported.validated_in_full);
            return rake_request(imported.batch, request, validation);
        },
        raked);
    request.config.engine.stop = nullptr;
    // The input is let go before the results are made.
    imported.batch.reset();
    if (!done) return {};
    return make_rake_results(request.grouping, raked);
}

// A parameter of the rake functions: how it binds, and how a given argument is converted into
// the call's arguments (false with a Python exception set). An argument not given keeps the
// default of RakeArguments, which `binding.default_text` writes.
struct RakeParameter {
    Parameter binding;
    bool (*convert)(PyObject* value, const char* name, RakeArguments& out);
};

constexpr RakeParameter data{
    {"data"},
    [](PyObject* value, const char*, RakeArguments& out) {
        out.data = value;
        return true;
    },
};
constexpr RakeParameter target_columns{
    {"target_columns"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_text_list(value, name, out.request.target_columns);
    },
};
constexpr RakeParameter targets{
    {"targets"},
    [](PyObject* value, const char* name, RakeArguments& out) { return convert_dict(value, name, out.targets); },
};
constexpr RakeParameter group_columns{
    {"group_columns"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_text_list(value, name, out.request.group_columns);
    },
};
constexpr RakeParameter group_column{
    {"group_column"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        std::string column;
        if (!convert_text(value, name, column)) return false;
        out.request.group_columns.assign(1, std::move(column));
        return true;
    },
};
constexpr RakeParameter schemes{
    {"schemes"},
    [](PyObject* value, const char* name, RakeArguments& out) { return convert_dict(value, name, out.schemes); },
};
constexpr RakeParameter default_scheme{
    {"default_scheme", "None"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_optional_dict(value, name, out.default_scheme);
    },
};
constexpr RakeParameter weight_column{
    {"weight_column", "\"weight\""},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_text(value, name, out.request.weight_column);
    },
};
constexpr RakeParameter max_iterations{
    {"max_iterations", "1000"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_unsigned(value, name, out.request.config.engine.max_iterations);
    },
};
constexpr RakeParameter convergence_threshold{
    {"convergence_threshold", "0.01"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_float(value, name, out.request.config.engine.convergence_threshold);
    },
};
// The caps and the total are refused out of range as each is converted (check_options.h).
constexpr RakeParameter min_cap{
    {"min_cap", "None"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        std::optional<double>& option = out.request.config.engine.min_cap;
        return convert_optional_float(value, name, option) && check_min_cap(option);
    },
};
constexpr RakeParameter max_cap{
    {"max_cap", "None"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        std::optional<double>& option = out.request.config.engine.max_cap;
        return convert_optional_float(value, name, option) && check_max_cap(option);
    },
};
constexpr RakeParameter drop_nulls{
    {"drop_nulls", "True"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_bool(value, name, out.request.config.drop_nulls);
    },
};
constexpr RakeParameter group_totals{
    {"group_totals", "None"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_optional_dict(value, name, out.group_totals);
    },
};
constexpr RakeParameter total{
    {"total", "None"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        std::optional<double>& option = out.request.config.total;
        return convert_optional_float(value, name, option) && check_total(option);
    },
};
constexpr RakeParameter cap_correction{
    {"cap_correction", "True"},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_bool(value, name, out.request.config.engine.cap_correction);
    },
};
constexpr RakeParameter base_weight_column{
    {"base_weight_column", "None", true},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_optional_text(value, name, out.request.config.base_weight_column);
    },
};
constexpr RakeParameter target_scale{
    {"target_scale", "\"auto\"", true},
    [](PyObject* value, const char* name, RakeArguments& out) {
        std::string text;
        TargetScale& scale = out.request.config.engine.target_scale;
        if (!convert_text(value, name, text) || !read_target_scale(text, scale)) return false;
        return out.request.grouping != RakeGrouping::by_columns || check_grouped_scale(scale);
    },
};
constexpr RakeParameter replicate_weight_columns{
    {"replicate_weight_columns", "()", true},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_text_list(value, name, out.request.replicate_columns);
    },
};
// Converted after the caps, which it refuses beside it.
constexpr RakeParameter bounds{
    {"bounds", "None", true},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_bounds(value, name, out.request.config.engine);
    },
};
constexpr RakeParameter strict{
    {"strict", "False", true},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_bool(value, name, out.request.config.strict);
    },
};

constexpr RakeParameter crossed_columns{
    {"crossed_columns", "None", true},
    [](PyObject* value, const char* name, RakeArguments& out) {
        return convert_crossed_columns(value, name, out.request.crossed_columns);
    },
};

// The binder's view of a parameter table.
template <std::size_t N>
constexpr std::array<Parameter, N> binding_of(const std::array<RakeParameter, N>& parameters) {
    std::array<Parameter, N> binding{};
    for (std::size_t i = 0; i < N; ++i) binding[i] = parameters[i].binding;
    return binding;
}

// The wrapper of every rake function: binds a call to `parameters`, converts each argument
// given in parameter order (so the first argument refused is the one reported), then rakes.
template <RakeGrouping grouping, const auto& parameters, const Signature& signature>
PyObject* rake_function(PyObject* /*module*/, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
    return run_entry_point<parameters.size()>(signature, args, nargs, kwnames, [](const auto& slots) -> PyObject* {
        RakeArguments arguments;
        arguments.request.grouping = grouping;
        for (std::size_t i = 0; i < parameters.size(); ++i) {
            if (slots[i] && !parameters[i].convert(slots[i], parameters[i].binding.name, arguments)) return nullptr;
        }
        return rake_impl(arguments).release();
    });
}

template <RakeGrouping grouping, const auto& parameters, const Signature& signature>
PyMethodDef rake_function_def() {
    return {
        signature.name,
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(rake_function<grouping, parameters, signature>)),
        METH_FASTCALL | METH_KEYWORDS,
        text_signature_doc<signature>.data(),
    };
}

constexpr std::array rim_rake_parameters{
    data,
    target_columns,
    targets,
    weight_column,
    max_iterations,
    convergence_threshold,
    min_cap,
    max_cap,
    drop_nulls,
    total,
    cap_correction,
    base_weight_column,
    target_scale,
    strict,
    replicate_weight_columns,
    crossed_columns,
    bounds,
};
constexpr auto rim_rake_binding = binding_of(rim_rake_parameters);
constexpr Signature rim_rake_signature{"rim_rake", rim_rake_binding};

constexpr std::array rim_rake_grouped_parameters{
    data,
    target_columns,
    targets,
    group_columns,
    weight_column,
    max_iterations,
    convergence_threshold,
    min_cap,
    max_cap,
    drop_nulls,
    total,
    cap_correction,
    base_weight_column,
    target_scale,
    strict,
    replicate_weight_columns,
    crossed_columns,
    bounds,
};
constexpr auto rim_rake_grouped_binding = binding_of(rim_rake_grouped_parameters);
constexpr Signature rim_rake_grouped_signature{"rim_rake_grouped", rim_rake_grouped_binding};

constexpr std::array rim_rake_by_scheme_parameters{
    data,
    group_column,
    schemes,
    default_scheme,
    weight_column,
    max_iterations,
    convergence_threshold,
    min_cap,
    max_cap,
    drop_nulls,
    group_totals,
    total,
    cap_correction,
    base_weight_column,
    target_scale,
    strict,
    replicate_weight_columns,
    crossed_columns,
    bounds,
};
constexpr auto rim_rake_by_scheme_binding = binding_of(rim_rake_by_scheme_parameters);
constexpr Signature rim_rake_by_scheme_signature{"rim_rake_by_scheme", rim_rake_by_scheme_binding};

}  // namespace

PyMethodDef rim_rake_def = rake_function_def<RakeGrouping::whole_table, rim_rake_parameters, rim_rake_signature>();
PyMethodDef rim_rake_grouped_def =
    rake_function_def<RakeGrouping::by_columns, rim_rake_grouped_parameters, rim_rake_grouped_signature>();
PyMethodDef rim_rake_by_scheme_def =
    rake_function_def<RakeGrouping::by_scheme, rim_rake_by_scheme_parameters, rim_rake_by_scheme_signature>();

}  // namespace tarvo::python
