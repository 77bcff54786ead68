// Matching the caller's target keys to the category numbers of the coded columns.
#pragma once

#include "coding/code_column.h"
#include "common/expected.h"
#include "common/hash_map.h"
#include "common/targets.h"
#include "engine/rake_weights.h"

#include <string>

namespace tarvo {

// Target column name -> its coded column (borrowed). A name that is absent counts as a
// numeric column in which no row holds a value.
using CodedCategories = HashMap<std::string, const CodedColumn*>;

// Builds the target list in the order of `targets`: each key becomes its category number, an
// integer key that no row holds kAbsentCategory. A crossed column's key is a tuple whose
// elements are matched against the members in order, each as a key of that member; a tuple
// whose elements are categories that no row holds together, or with an integer no row holds,
// is kAbsentCategory. Errors:
// "Target key {} for column '{}' is not a category in the data",
// "Target key {} for column '{}' is text, but that column holds numeric category codes",
// "Target key {} for column '{}' is numeric, but that column holds text category codes",
// "Target key {} for column '{}' is not a tuple, but that column crosses {} columns",
// "Target key {} for column '{}' has {} elements, but that column crosses {} columns",
// an element's error followed by ", in target key {} for column '{}'" (the tuple and the
// crossed column), and "Target key {} for column '{}' is a tuple, but that column is not
// crossed".
Expected<TargetList> match_target_keys(const TargetSet& targets, const CodedCategories& coded);

// A key as the messages write it: integers in decimal, texts double-quoted and escaped, tuples
// as Python writes them.
std::string render_key(const CategoryKey& key);

}  // namespace tarvo
