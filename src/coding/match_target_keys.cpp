// Matching the caller's target keys to the category codes of the coded columns.
#include "coding/match_target_keys.h"

#include <format>

namespace tarvo {

namespace {

// Decodes one UTF-8 sequence at `i`, advancing it; an invalid byte gives U+FFFD.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i]);
    int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return U'\uFFFD';
    }
    char32_t cp = len == 1 ? b0 : b0 & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(s[i + k]);
        if ((b & 0xC0) != 0x80) {
            ++i;
            return U'\uFFFD';
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i += len;
    return cp;
}

// Control characters, separators and the invisible format characters that would hide
// what a key really holds.
bool is_printable(char32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return false;
    if (cp == 0xAD || cp == 0x061C || cp == 0x180E) return false;
    if ((cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x206F))
        return false;
    if (cp == 0xFEFF || (cp >= 0xFFF9 && cp <= 0xFFFB) || (cp & 0xFFFE) == 0xFFFE) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if ((cp >= 0xE000 && cp <= 0xF8FF) || cp >= 0xF0000) return false;  // private use
    if (cp >= 0xE0000 && cp <= 0xE007F) return false;                   // tags
    return true;
}

std::string render_text(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case U'"': out += "\\\""; continue;
            case U'\\': out += "\\\\"; continue;
            case U'\t': out += "\\t"; continue;
            case U'\r': out += "\\r"; continue;
            case U'\n': out += "\\n"; continue;
            case U'\0': out += "\\0"; continue;
            default: break;
        }
        if (is_printable(cp) && !(cp == U'\uFFFD' && text.substr(start, i - start) != "\xEF\xBF\xBD")) {
            out.append(text.substr(start, i - start));
        } else {
            out += std::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string render_key(const CategoryKey& key) {
    if (const auto* i = std::get_if<std::int64_t>(&key)) return std::to_string(*i);
    if (const auto* text = std::get_if<std::string>(&key)) return render_text(*text);
    const KeyTuple& elements = std::get<KeyTuple>(key);
    std::string out = "(";
    for (std::size_t k = 0; k < elements.size(); ++k) {
        if (k > 0) out += ", ";
        out += std::visit([](const auto& element) { return render_key(CategoryKey(element)); }, elements[k]);
    }
    out += elements.size() == 1 ? ",)" : ")";
    return out;
}

namespace {

// The category number of `key` in `column` (null: never coded, numeric with no value in any
// row), named `name` in the messages; kAbsentCategory for an integer key no row holds.
Expected<std::uint32_t> match_key(const CodedColumn* column, const std::string& name, const CategoryKey& key);

// The category number of the tuple `key` in the crossed column `name`, each element matched
// against its member as a key of that column is.
Expected<std::uint32_t> match_crossed_key(const CrossedCategories& crossed, const std::string& name,
                                          const CategoryKey& key, const CodedCategories& coded) {
    const auto* elements = std::get_if<KeyTuple>(&key);
    if (elements == nullptr) {
        return Error(std::format("Target key {} for column '{}' is not a tuple, but that column crosses {} columns",
                                 render_key(key), name, crossed.members.size()));
    }
    if (elements->size() != crossed.members.size()) {
        return Error(std::format("Target key {} for column '{}' has {} elements, but that column crosses {} columns",
                                 render_key(key), name, elements->size(), crossed.members.size()));
    }
    std::vector<std::uint32_t> numbers(elements->size());
    bool absent = false;
    for (std::size_t k = 0; k < elements->size(); ++k) {
        const std::string& member = crossed.members[k];
        const auto found = coded.find(member);
        const CodedColumn* member_column = found == coded.end() ? nullptr : found->second;
        const Expected<std::uint32_t> number =
            std::visit([&](const auto& element) { return match_key(member_column, member, CategoryKey(element)); },
                       (*elements)[k]);
        if (!number) {
            return Error(
                std::format("{}, in target key {} for column '{}'", number.error().message, render_key(key), name));
        }
        numbers[k] = *number;
        absent |= *number == kAbsentCategory;
    }
    // A tuple of categories that no row holds together is a category of no rows.
    if (absent) return kAbsentCategory;
    return crossed.find(numbers).value_or(kAbsentCategory);
}

Expected<std::uint32_t> match_key(const CodedColumn* column, const std::string& name, const CategoryKey& key) {
    const TextCategories* texts = column ? column->text_categories() : nullptr;
    if (const auto* integer = std::get_if<std::int64_t>(&key)) {
        if (texts) {
            return Error(
                std::format("Target key {} for column '{}' is numeric, but that column holds text category codes",
                            render_key(key), name));
        }
        // A value no row holds is still counted in the column's shares.
        std::uint32_t number = kAbsentCategory;
        if (column) {
            const auto& values = std::get<NumericCategories>(column->categories);
            if (const std::optional<std::uint32_t> found = values.find(*integer)) number = *found;
        }
        return number;
    }
    if (std::holds_alternative<KeyTuple>(key))
        return Error(std::format("Target key {} for column '{}' is a tuple, but that column is not crossed",
                                 render_key(key), name));
    if (!texts) {
        return Error(std::format("Target key {} for column '{}' is text, but that column holds numeric category codes",
                                 render_key(key), name));
    }
    const std::uint32_t* number = texts->find(std::string_view(std::get<std::string>(key)));
    if (!number) {
        return Error(std::format("Target key {} for column '{}' is not a category in the data", render_key(key), name));
    }
    return *number;
}

}  // namespace

Expected<TargetList> match_target_keys(const TargetSet& targets, const CodedCategories& coded) {
    TargetList list;
    list.reserve(targets.size());
    for (const auto& [column, keys] : targets) {
        // A column that was never coded counts as numeric, with no value in any row.
        const CodedColumn* coded_column = nullptr;
        if (auto it = coded.find(column); it != coded.end()) coded_column = it->second;
        const CrossedCategories* crossed = coded_column ? coded_column->crossed_categories() : nullptr;
        ColumnTargets column_targets;
        column_targets.reserve(keys.size());
        for (const auto& [key, value] : keys) {
            TARVO_ASSIGN_OR_RETURN(const std::uint32_t number, crossed ? match_crossed_key(*crossed, column, key, coded)
                                                                       : match_key(coded_column, column, key));
            column_targets.push_back(CategoryTarget{number, value});
        }
        list.insert_or_assign(column, std::move(column_targets));
    }
    return list;
}

}  // namespace tarvo
