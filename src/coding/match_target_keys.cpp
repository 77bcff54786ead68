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
    return render_text(std::get<std::string>(key));
}

Expected<TargetList> match_target_keys(const TargetSet& targets, const CodedCategories& coded) {
    TargetList list;
    list.reserve(targets.size());
    for (const auto& [column, keys] : targets) {
        // A column that was never coded counts as numeric, with no value in any row.
        const CodedColumn* coded_column = nullptr;
        if (auto it = coded.find(column); it != coded.end()) coded_column = it->second;
        const TextCategories* texts = coded_column ? coded_column->text_categories() : nullptr;
        ColumnTargets column_targets;
        column_targets.reserve(keys.size());
        for (const auto& [key, value] : keys) {
            if (const auto* integer = std::get_if<std::int64_t>(&key)) {
                if (texts) {
                    return Error(std::format(
                        "Target key {} for column '{}' is numeric, but that column holds text category codes",
                        render_key(key), column));
                }
                // A value no row holds is still counted in the column's shares.
                std::uint32_t number = kAbsentCategory;
                if (coded_column) {
                    const auto& values = std::get<NumericCategories>(coded_column->categories);
                    if (const std::optional<std::uint32_t> found = values.find(*integer)) number = *found;
                }
                column_targets.push_back(CategoryTarget{number, value});
                continue;
            }
            if (!texts) {
                return Error(
                    std::format("Target key {} for column '{}' is text, but that column holds numeric category codes",
                                render_key(key), column));
            }
            const std::uint32_t* number = texts->find(std::string_view(std::get<std::string>(key)));
            if (!number) {
                return Error(std::format("Target key {} for column '{}' is not a category in the data", render_key(key),
                                         column));
            }
            column_targets.push_back(CategoryTarget{*number, value});
        }
        list.insert_or_assign(column, std::move(column_targets));
    }
    return list;
}

}  // namespace tarvo
