// The target columns of one call, each coded once.
#include "coding/coded_table.h"

#include <utility>

namespace tarvo {

void CodedTable::insert(const std::string& name, CodedColumn column) {
    columns_.try_emplace(name, std::move(column));
}

const CodedColumn* CodedTable::find(const std::string& name) const {
    const auto found = columns_.find(name);
    return found == columns_.end() ? nullptr : &found->second;
}

CodedCategories CodedTable::categories() const {
    CodedCategories categories;
    categories.reserve(columns_.size());
    for (const auto& [name, column] : columns_) categories.emplace(name, &column);
    return categories;
}

ColumnCodes CodedTable::codes() const {
    ColumnCodes codes;
    codes.reserve(columns_.size());
    for (const auto& [name, column] : columns_) codes.emplace(name, column.codes());
    return codes;
}

}  // namespace tarvo
