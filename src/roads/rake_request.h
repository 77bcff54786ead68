// The one request of the three calls, and the one road every call takes after its arguments.
#pragma once

#include "common/expected.h"
#include "common/targets.h"
#include "engine/rake_weights.h"
#include "ingest/validate_columns.h"
#include "roads/margins.h"
#include "roads/rake_config.h"

#include <arrow/record_batch.h>

#include <memory>
#include <string>
#include <vector>

namespace tarvo {

// How a call groups its rows: the whole table as one sample (its `total` scales the raked
// rows only), every group of the group columns raked to the same targets, or every group
// of one group column raked to its own scheme. The grouped calls scale the whole column.
enum class RakeGrouping { whole_table, by_columns, by_scheme };

// Everything one call asks for, its Python arguments converted and its dicts parsed.
struct RakeRequest {
    RakeGrouping grouping = RakeGrouping::whole_table;
    // The columns whose missing value leaves a row out (with `drop_nulls`), and the targets;
    // for by_scheme, the schemes' own columns and targets are read instead.
    std::vector<std::string> target_columns;
    TargetSet targets;
    // by_columns: the group columns (their texts joined with "||"); by_scheme: the one
    // group column; whole_table: none.
    std::vector<std::string> group_columns;
    SchemeSet schemes;  // by_scheme only
    RakeConfig config;
    std::string weight_column = "weight";
    // Columns of replicate weights, each raked as the design weights are, to the same targets
    // with the same options, into a column of its own named "<weight_column>_<name>".
    std::vector<std::string> replicate_columns;
    // Crossed columns, which `target_columns` and the targets (or the schemes) may name as
    // columns of the table: their categories are the tuples of their members'.
    std::vector<CrossedColumn> crossed_columns;
};

// One group's key text, diagnostics (`weights` left empty, `n_valid` set) and margins, and
// the same of every replicate weight column in order (keyed by the column's name; none of
// their own replicates).
struct GroupResult {
    std::string key;
    RakeResult result;
    Margins margins;
    std::vector<GroupResult> replicates;
};

// The weighted table and the results, one per group in order of first occurrence; the
// whole table's one result has the empty key.
struct RakedTable {
    std::shared_ptr<arrow::RecordBatch> batch;  // the input, then the weight column and the replicates'
    std::vector<GroupResult> groups;
};

// Rakes `table` as `request` asks. `table` is only read; each column read value by value is
// validated in full through `validation` first. Errors: a replicate's column name the output
// already has ("Replicate column '{}' would be returned as '{}', a name the output already
// has"), then one of the crossed columns (see check_crossed_columns), then targets of a crossed
// column that `target_columns` does not list ("Targets name crossed column '{}', which
// target_columns does not list"), then the first failure of group keys, coding, reading the
// design weights and the replicate weights (in order), matching, selecting rows, raking (the
// first stored when several jobs fail; a stop when `request.config.engine.stop` asks it) or
// appending.
Expected<RakedTable> rake_request(const std::shared_ptr<arrow::RecordBatch>& table, const RakeRequest& request,
                                  ColumnValidation& validation);

}  // namespace tarvo
