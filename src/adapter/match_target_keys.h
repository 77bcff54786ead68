// Matching the caller's target keys to the category codes of the coded columns.
#pragma once

#include "adapter/code_column.h"
#include "common/expected.h"
#include "common/hash_map.h"
#include "common/targets.h"
#include "engine/rake_weights.h"

#include <string>

namespace tarvo {

// Target column name -> its coded column (borrowed). A name that is absent counts as numeric.
using CodedCategories = HashMap<std::string, const CodedColumn*>;

// Builds the target list in the order of `targets`. Errors:
// "Target key {} for column '{}' is not a category in the data",
// "Target key {} for column '{}' is text, but that column holds numeric category codes",
// "Target key {} for column '{}' is numeric, but that column holds text category codes".
Expected<TargetList> match_target_keys(const TargetSet& targets, const CodedCategories& coded);

// A key as the messages write it: integers in decimal, texts double-quoted and escaped.
std::string render_key(const CategoryKey& key);

}  // namespace tarvo
