// The one body of the three rake functions: read, parse, rake unlocked, make the results.
#include "python/rake_impl.h"

#include "ingest/validate_columns.h"
#include "python/import_table.h"
#include "python/parse_schemes.h"
#include "python/parse_targets.h"
#include "python/rake_results.h"
#include "python/run_unlocked.h"

namespace tarvo::python {

PyRef rake_impl(RakeArguments& arguments) {
    ReadTable imported;
    if (!import_table(arguments.data, imported)) return {};
    RakeRequest& request = arguments.request;
    if (request.grouping == RakeGrouping::by_scheme) {
        if (!parse_scheme_set(arguments.default_scheme, arguments.schemes, arguments.group_totals, request.schemes))
            return {};
    } else if (!parse_targets(arguments.targets, request.targets)) {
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

}  // namespace tarvo::python
