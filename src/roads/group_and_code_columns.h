// Reading a call's columns: its groups found while its target columns are coded, then its
// design weights.
#pragma once

#include "coding/coded_table.h"
#include "coding/read_base_weights.h"
#include "common/expected.h"
#include "common/targets.h"
#include "grouping/group_keys.h"
#include "ingest/validate_columns.h"

#include <arrow/record_batch.h>

#include <optional>
#include <span>
#include <string>

namespace tarvo {

// The groups of a grouped call, its coded columns and its design weights.
struct GroupedColumns {
    GroupNumbers groups;
    CodedTable coded;
    BaseWeights base_weights;  // one per row; none without `base_weight_column`
};

// Numbers the groups of `group_columns` (see `number_groups`; without a column, one group of
// every row whose rows' numbers are left empty, all being 0) while the columns `names` are
// coded, each column validated in full through `validation` first (once, when it is both),
// then reads every row's design weight from `base_weight_column` when it names one
// (see `read_base_weights`). A name of `crossed` is coded from its members, which are coded
// in its place (see code_crossed_columns). Error: one of the group keys before one of coding,
// and that before one of the design weights.
Expected<GroupedColumns> group_and_code_columns(const arrow::RecordBatch& batch,
                                                std::span<const std::string> group_columns,
                                                std::span<const std::string> names,
                                                std::span<const CrossedColumn> crossed,
                                                const std::optional<std::string>& base_weight_column,
                                                ColumnValidation& validation);

}  // namespace tarvo
