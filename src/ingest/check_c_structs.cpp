// Checking a producer's C schema and array structs before Arrow's importer reads them.
#include "ingest/check_c_structs.h"

#include "ingest/measure_memory.h"

#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <string_view>

namespace tarvo {

namespace {

// Arrow's importer refuses this depth too; a cycle of structs reaches it at once.
constexpr int max_depth = 64;

// The most entries a producer's pointer array can hold: it has to fit in memory, and
// Arrow numbers fields and view buffers with 32-bit integers.
std::int64_t max_entries() {
    const std::uint64_t by_memory = measure_memory() / sizeof(void*);
    return static_cast<std::int64_t>(std::min<std::uint64_t>(by_memory, std::numeric_limits<std::int32_t>::max()));
}

template <class... Parts>
arrow::Status schema_fault(std::string_view format, const Parts&... parts) {
    return arrow::Status::Invalid("ArrowSchema struct of format '", format, "' ", parts...);
}

template <class... Parts>
arrow::Status array_fault(const arrow::DataType& type, const Parts&... parts) {
    return arrow::Status::Invalid("ArrowArray struct of type ", type.ToString(), " ", parts...);
}

// The number of children a format string describes, or none for a struct, whose fields
// are any number. Unknown formats have no children; Arrow's importer refuses them.
std::optional<std::int64_t> children_of_format(std::string_view format) {
    if (format.size() < 2 || format[0] != '+') return 0;
    switch (format[1]) {
        case 'l':
        case 'L':
        case 'v':  // list views
        case 'w':  // fixed-size lists
        case 'm': return 1;
        case 'r': return 2;
        case 's': return std::nullopt;
        case 'u': {
            // "+ud:0,1,2": one child per listed type code.
            const auto colon = format.find(':');
            if (colon == std::string_view::npos || colon + 1 == format.size()) return 0;
            return 1 + std::count(format.begin() + static_cast<std::ptrdiff_t>(colon), format.end(), ',');
        }
        default: return 0;
    }
}

arrow::Status check_schema(const ArrowSchema& schema, int depth) {
    if (depth >= max_depth) return arrow::Status::Invalid("Recursion level in ArrowSchema struct exceeded");
    if (schema.release == nullptr) return arrow::Status::Invalid("Cannot import released ArrowSchema");
    if (schema.format == nullptr) return arrow::Status::Invalid("ArrowSchema struct has a null format");
    const std::string_view format(schema.format);
    const std::int64_t n = schema.n_children;
    if (n < 0) return schema_fault(format, "has ", n, " children");
    if (auto expected = children_of_format(format); expected && n != *expected) {
        return arrow::Status::Invalid("Expected ", *expected, " children for imported format '", format,
                                      "', ArrowSchema struct has ", n);
    }
    if (n > max_entries()) return schema_fault(format, "has ", n, " children, more than memory can hold");
    if (n > 0 && schema.children == nullptr)
        return schema_fault(format, "has ", n, " children but no children pointer");
    for (std::int64_t i = 0; i < n; ++i) {
        if (schema.children[i] == nullptr) return schema_fault(format, "has a null child ", i);
        ARROW_RETURN_NOT_OK(check_schema(*schema.children[i], depth + 1));
    }
    if (schema.dictionary != nullptr) ARROW_RETURN_NOT_OK(check_schema(*schema.dictionary, depth + 1));
    return arrow::Status::OK();
}

// The buffer counts the C Data Interface gives a type: its layout's buffers, less the
// validity slot that null, union and run-end encoded arrays do not export. Arrow's importer
// also accepts the older exports that kept that slot.
bool buffer_count_fits(const arrow::DataType& type, std::int64_t n, std::int64_t& expected) {
    expected = static_cast<std::int64_t>(type.layout().buffers.size());
    switch (type.id()) {
        case arrow::Type::NA:
        case arrow::Type::SPARSE_UNION:
        case arrow::Type::DENSE_UNION: return n == expected - 1 || n == expected;
        case arrow::Type::RUN_END_ENCODED: expected = 0; return n == 0;
        default: return n == expected;
    }
}

arrow::Status check_buffers(const ArrowArray& array, const arrow::DataType& type) {
    const std::int64_t n = array.n_buffers;
    const bool view = type.id() == arrow::Type::STRING_VIEW || type.id() == arrow::Type::BINARY_VIEW;
    if (view) {
        // Validity, views, the variadic data buffers, then their sizes.
        if (n < 3 || n - 3 > max_entries()) {
            return arrow::Status::Invalid("Expected at least 3 buffers for imported type ", type.ToString(),
                                          ", ArrowArray struct has ", n, n < 3 ? "" : ", more than memory can hold");
        }
    } else if (std::int64_t expected = 0; !buffer_count_fits(type, n, expected)) {
        return arrow::Status::Invalid("Expected ", expected, " buffers for imported type ", type.ToString(),
                                      ", ArrowArray struct has ", n);
    }
    if (n > 0 && array.buffers == nullptr) return array_fault(type, "has ", n, " buffers but no buffers pointer");
    if (view && n > 3) {
        const auto* sizes = static_cast<const std::int64_t*>(array.buffers[n - 1]);
        if (sizes == nullptr) return array_fault(type, "has variadic buffers but a null buffer of their sizes");
        for (std::int64_t i = 0; i < n - 3; ++i) {
            if (sizes[i] < 0) return array_fault(type, "gives data buffer ", i, " the negative size ", sizes[i]);
        }
    }
    // Arrow sizes each fixed-width buffer as its width times the slots up to offset + length:
    // a count whose product passes 64 bits would wrap to a small size that validates.
    const std::int64_t slots = array.offset + array.length;
    for (const auto& spec : type.layout().buffers) {
        if (spec.kind != arrow::DataTypeLayout::FIXED_WIDTH || spec.byte_width <= 0) continue;
        if (slots >= std::numeric_limits<std::int64_t>::max() / spec.byte_width) {
            return array_fault(type, "has ", slots, " slots of ", spec.byte_width,
                               " bytes, more than any buffer can hold");
        }
    }
    return arrow::Status::OK();
}

arrow::Status check_array(const ArrowArray& array, const arrow::DataType& declared) {
    const arrow::DataType& type = declared.id() == arrow::Type::EXTENSION
                                      ? *static_cast<const arrow::ExtensionType&>(declared).storage_type()
                                      : declared;
    if (array.release == nullptr) return arrow::Status::Invalid("Cannot import released ArrowArray");
    if (array.length < 0) return array_fault(type, "has a negative length ", array.length);
    if (array.offset < 0) return array_fault(type, "has a negative offset ", array.offset);
    if (array.null_count < -1)
        return array_fault(type, "has a null count of ", array.null_count, " (only -1, unknown, may be negative)");
    if (array.offset > std::numeric_limits<std::int64_t>::max() - array.length) {
        return array_fault(type, "has offset ", array.offset, " and length ", array.length,
                           ", which pass 64 bits together");
    }

    const std::int64_t n = array.n_children;
    const auto expected = static_cast<std::int64_t>(type.num_fields());
    if (n != expected) {
        return arrow::Status::Invalid("ArrowArray struct has ", n, " children, expected ", expected, " for type ",
                                      declared.ToString());
    }
    if (n > 0 && array.children == nullptr) return array_fault(type, "has ", n, " children but no children pointer");
    ARROW_RETURN_NOT_OK(check_buffers(array, type));

    for (std::int64_t i = 0; i < n; ++i) {
        if (array.children[i] == nullptr) return array_fault(type, "has a null child ", i);
        ARROW_RETURN_NOT_OK(check_array(*array.children[i], *type.field(static_cast<int>(i))->type()));
    }

    if (type.id() == arrow::Type::DICTIONARY) {
        if (array.dictionary == nullptr) {
            return arrow::Status::Invalid("Import type is ", declared.ToString(),
                                          " but dictionary field in ArrowArray struct is null");
        }
        return check_array(*array.dictionary, *static_cast<const arrow::DictionaryType&>(type).value_type());
    }
    if (array.dictionary != nullptr) {
        return arrow::Status::Invalid("Import type is ", declared.ToString(),
                                      " but dictionary field in ArrowArray struct is not null");
    }
    return arrow::Status::OK();
}

}  // namespace

arrow::Status check_c_schema(const ArrowSchema& schema) {
    return check_schema(schema, 0);
}

arrow::Status check_c_array(const ArrowArray& array, const arrow::DataType& type) {
    return check_array(array, type);
}

}  // namespace tarvo
