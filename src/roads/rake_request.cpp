// The one road of the three calls after their arguments.
#include "roads/rake_request.h"

#include "coding/code_columns.h"
#include "roads/rake_by_scheme.h"
#include "roads/rake_table.h"

#include <utility>

namespace tarvo {

Expected<RakedTable> rake_request(const std::shared_ptr<arrow::RecordBatch>& table, const RakeRequest& request,
                                  ColumnValidation& validation) {
    switch (request.grouping) {
        case RakeGrouping::whole_table: {
            TARVO_ASSIGN_OR_RETURN(CodedTable coded, code_columns(*table, request.target_columns, validation));
            TARVO_ASSIGN_OR_RETURN(TableRake raked, rake_coded_table(table, coded, request.target_columns,
                                                                     request.targets, request.config,
                                                                     request.weight_column));
            RakedTable out{std::move(raked.batch), {}};
            out.groups.push_back(GroupResult{std::string(), std::move(raked.result), std::move(raked.margins)});
            return out;
        }
        case RakeGrouping::by_columns: {
            TARVO_ASSIGN_OR_RETURN(GroupedRake raked,
                                   rake_grouped(table, request.target_columns, request.targets,
                                                request.group_columns, request.config, request.weight_column,
                                                validation));
            return RakedTable{std::move(raked.batch), std::move(raked.groups)};
        }
        case RakeGrouping::by_scheme: {
            TARVO_ASSIGN_OR_RETURN(GroupedRake raked,
                                   rake_by_scheme(table, request.group_columns.at(0), request.schemes,
                                                  request.config, request.weight_column, validation));
            return RakedTable{std::move(raked.batch), std::move(raked.groups)};
        }
    }
    return Error(Failure("internal error: unknown grouping"));
}

}  // namespace tarvo
