// Arrow types written as our messages write them; Arrow's own ToString() differs.
#include "ingest/type_name.h"

#include <arrow/extension_type.h>
#include <arrow/type.h>

#include <string>

namespace tarvo {

namespace {

const char* unit_name(arrow::TimeUnit::type unit) {
    switch (unit) {
        case arrow::TimeUnit::SECOND: return "Second";
        case arrow::TimeUnit::MILLI: return "Millisecond";
        case arrow::TimeUnit::MICRO: return "Microsecond";
        case arrow::TimeUnit::NANO: return "Nanosecond";
    }
    return "Unknown";
}

std::string with_unit(const char* name, arrow::TimeUnit::type unit) {
    return std::string(name) + "(" + unit_name(unit) + ")";
}

std::string decimal(const char* name, const arrow::DataType& type) {
    const auto& d = static_cast<const arrow::DecimalType&>(type);
    return std::string(name) + "(" + std::to_string(d.precision()) + ", " + std::to_string(d.scale()) + ")";
}

// Nested types name their children's types; named children are written `name: Type`.
std::string child_type(const arrow::DataType& type) {
    return render_type(*type.field(0)->type());
}

std::string named_children(const arrow::DataType& type) {
    std::string out;
    for (int i = 0; i < type.num_fields(); ++i) {
        if (i > 0) out += ", ";
        out += type.field(i)->name() + ": " + render_type(*type.field(i)->type());
    }
    return out;
}

}  // namespace

std::string render_type(const arrow::DataType& type) {
    using arrow::Type;
    switch (type.id()) {
        case Type::NA: return "Null";
        case Type::BOOL: return "Boolean";
        case Type::INT8: return "Int8";
        case Type::INT16: return "Int16";
        case Type::INT32: return "Int32";
        case Type::INT64: return "Int64";
        case Type::UINT8: return "UInt8";
        case Type::UINT16: return "UInt16";
        case Type::UINT32: return "UInt32";
        case Type::UINT64: return "UInt64";
        case Type::HALF_FLOAT: return "Float16";
        case Type::FLOAT: return "Float32";
        case Type::DOUBLE: return "Float64";
        case Type::STRING: return "Utf8";
        case Type::LARGE_STRING: return "LargeUtf8";
        case Type::STRING_VIEW: return "Utf8View";
        case Type::BINARY: return "Binary";
        case Type::LARGE_BINARY: return "LargeBinary";
        case Type::BINARY_VIEW: return "BinaryView";
        case Type::FIXED_SIZE_BINARY:
            return "FixedSizeBinary(" +
                   std::to_string(static_cast<const arrow::FixedSizeBinaryType&>(type).byte_width()) + ")";
        case Type::DATE32: return "Date32";
        case Type::DATE64: return "Date64";
        case Type::TIMESTAMP: {
            const auto& ts = static_cast<const arrow::TimestampType&>(type);
            const std::string zone = ts.timezone().empty() ? "None" : "Some(\"" + ts.timezone() + "\")";
            return std::string("Timestamp(") + unit_name(ts.unit()) + ", " + zone + ")";
        }
        case Type::TIME32:
        case Type::TIME64:
            return with_unit(type.id() == Type::TIME32 ? "Time32" : "Time64",
                             static_cast<const arrow::TimeType&>(type).unit());
        case Type::DURATION: return with_unit("Duration", static_cast<const arrow::DurationType&>(type).unit());
        case Type::INTERVAL_MONTHS: return "Interval(YearMonth)";
        case Type::INTERVAL_DAY_TIME: return "Interval(DayTime)";
        case Type::INTERVAL_MONTH_DAY_NANO: return "Interval(MonthDayNano)";
        case Type::DECIMAL32: return decimal("Decimal32", type);
        case Type::DECIMAL64: return decimal("Decimal64", type);
        case Type::DECIMAL128: return decimal("Decimal128", type);
        case Type::DECIMAL256: return decimal("Decimal256", type);
        case Type::LIST: return "List(" + child_type(type) + ")";
        case Type::LARGE_LIST: return "LargeList(" + child_type(type) + ")";
        case Type::LIST_VIEW: return "ListView(" + child_type(type) + ")";
        case Type::LARGE_LIST_VIEW: return "LargeListView(" + child_type(type) + ")";
        case Type::FIXED_SIZE_LIST:
            return "FixedSizeList(" + child_type(type) + ", " +
                   std::to_string(static_cast<const arrow::FixedSizeListType&>(type).list_size()) + ")";
        case Type::STRUCT: return "Struct(" + named_children(type) + ")";
        case Type::SPARSE_UNION: return "Union(Sparse, " + named_children(type) + ")";
        case Type::DENSE_UNION: return "Union(Dense, " + named_children(type) + ")";
        case Type::MAP: {
            const auto& map = static_cast<const arrow::MapType&>(type);
            return "Map(" + render_type(*map.key_type()) + ", " + render_type(*map.item_type()) + ")";
        }
        case Type::DICTIONARY: {
            const auto& dict = static_cast<const arrow::DictionaryType&>(type);
            return "Dictionary(" + render_type(*dict.index_type()) + ", " + render_type(*dict.value_type()) + ")";
        }
        case Type::RUN_END_ENCODED: {
            const auto& ree = static_cast<const arrow::RunEndEncodedType&>(type);
            return "RunEndEncoded(" + render_type(*ree.run_end_type()) + ", " + render_type(*ree.value_type()) + ")";
        }
        case Type::EXTENSION:
            // The data is its storage type; the extension's name is Arrow-specific.
            return render_type(*static_cast<const arrow::ExtensionType&>(type).storage_type());
        default: break;
    }
    return type.ToString();
}

}  // namespace tarvo
