// Measuring a rake's margins from the engine's final category totals, and naming the
// categories the targets leave out.
#pragma once

#include "coding/coded_table.h"
#include "coding/row_set.h"
#include "common/targets.h"
#include "engine/rake_weights.h"
#include "roads/group_plan.h"
#include "roads/margins.h"

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

namespace tarvo {

// The names, target keys and shares of `matched`, the target list that `match_target_keys`
// made of `targets` (the same columns and keys, in the same order), its values read as
// `scale` says.
std::shared_ptr<const MarginColumns> margin_columns(const TargetSet& targets, const TargetList& matched,
                                                    TargetScale scale = TargetScale::automatic);

// How the engine numbered a group's rows of each column: by their targets' positions in the
// plan (`held`, per column, gives the targets the numbers stand for when they are not the
// positions, see HeldTargets), or by the coded columns' own numbers (a group of every row).
enum class MarginNumbering { by_position, by_table_number };
struct RowNumbering {
    MarginNumbering kind = MarginNumbering::by_position;
    std::span<const HeldTargets> held = {};
};

// The margins of one group's rake, on the engine's scale, from its valid rows, the engine's
// outcome over them, its final weights (one per valid row, wherever the rake left them; none
// when the group has no valid row), and the start weights the rake began from: the valid
// rows' design weights in their order, or none for 1.0 each. The rows of no target,
// categories left out and rows missing a value, are told apart here, in one walk over them,
// only when there are any: the categories in order of first appearance, each summed in row
// order. Without design weights a start sum is a count of rows; with them each column's start
// sums by category take one pass over the valid rows, in row order. The `label` of a
// `no_target` entry holds the category's number in the coded column until
// `CategoryNamer::name_left_out` names it. The targets of no row are left out of the entries
// (see Margins), so that the margins cost by the group's rows and held targets. Touches no
// shared state: runs in the group's job.
Margins measure_margins(const GroupPlan& plan, const RowSet& valid_rows, const RakeResult& result,
                        std::span<const double> weights, RowNumbering numbering,
                        std::span<const double> start_weights = {});

// Names the left-out categories of group margins from the coded columns, keeping the
// values of numeric columns by number once they are first needed.
class CategoryNamer {
public:
    explicit CategoryNamer(const CodedTable& coded) : coded_(coded) {}

    // Moves the keys of the `no_target` categories into `margins.left_out`, each entry's
    // label becoming its position there.
    void name_left_out(Margins& margins);

private:
    CategoryKey key_of(const CodedColumn& column, std::uint32_t number);

    const CodedTable& coded_;
    std::vector<std::pair<const CodedColumn*, std::vector<std::int64_t>>> values_;
};

// Every entry of `margins`, the targets of no row that a group's margins leave out put back
// in their places.
std::vector<Margin> every_margin(const Margins& margins);

// Multiplies every weighted count and start count by `factor` (their shares do not change),
// as the weights they were summed from were multiplied after the rake.
void scale_margins(Margins& margins, double factor);

}  // namespace tarvo
