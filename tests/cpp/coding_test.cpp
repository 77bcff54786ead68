// Tests of coding: category numbers, the valid-row mask and target key matching.
#include "coded_fixtures.h"
#include "coding/code_column.h"
#include "coding/match_target_keys.h"
#include "coding/select_valid_rows.h"

namespace tarvo {
namespace {

using namespace tarvo::fixtures;

// ---------------------------------------------------------------------------------------
// Coding

struct TextCase {
    // Handed to SCOPED_TRACE, so a failing comparison says which layout or edge case it came from.
    const char* label;
    std::shared_ptr<arrow::Array> column;
    // One number per row, with kNoCategory where the row has no text.
    Codes codes;
    // The texts in number order: the entry at index k is the text that number k stands for.
    Texts categories;
};

// A dictionary array whose values are themselves a dictionary array, so each row takes two
// lookups. The outer keys 1, 0, 1, 3, 2, null read b, c, b, null, a, null, which numbers the rows
// 0, 1, 0, none, 2, none. Row 3 is missing through a null entry and row 5 through a null key, so
// both ways of missing are covered.
std::shared_ptr<arrow::Array> nested_dictionary() {
    // The outer entries 0..3 read c, b, a and null through the inner dictionary a, b, c.
    auto inner = dict(arrow::dictionary(arrow::int8(), arrow::utf8()), "[2, 1, 0, null]", R"(["a", "b", "c"])");
    // The value type is taken from the inner array itself, so the outer type names a dictionary
    // and not plain utf8.
    auto outer_type = arrow::dictionary(arrow::int16(), inner->type());
    return arrow::DictionaryArray::FromArrays(outer_type, json(arrow::int16(), "[1, 0, 1, 3, 2, null]"), inner)
        .ValueOrDie();
}

// Runs the same five rows through several text layouts and expects one result for them all, then
// adds cases with their own rows. A layout may change how a text is reached but not its number.
TEST(CodeColumn, TextColumnsAreNumberedByFirstAppearanceInTheRows) {
    // The rows read b, a, b, null, c: "b" is met first and gets 0, "a" gets 1, the null row takes
    // no number, and so "c" gets 2 and not 3.
    const Codes expected{0, 1, 0, kNoCategory, 2};
    const Texts order{"b", "a", "c"};
    const auto dict_type = arrow::dictionary(arrow::int32(), arrow::utf8());
    // A dictionary's own order must not show in the numbers: keys 1, 2, 1, null, 0 into c, b, a
    // read b, a, b, null, c, as the plain column does. Equal texts in two entries share a number:
    // keys 0, 1, 2, 1 into x, y, x give 0, 1, 0, 1. Entries that no row uses are dropped, so "z"
    // at entry 3 gets number 0. Slicing off the two "z" rows means "b" is the first text met.
    const std::vector<TextCase> cases{
        {"utf8", json(arrow::utf8(), R"(["b", "a", "b", null, "c"])"), expected, order},
        {"large_utf8", json(arrow::large_utf8(), R"(["b", "a", "b", null, "c"])"), expected, order},
        {"utf8_view", json(arrow::utf8_view(), R"(["b", "a", "b", null, "c"])"), expected, order},
        {"dictionary_in_other_order", dict(dict_type, "[1, 2, 1, null, 0]", R"(["c", "b", "a"])"), expected, order},
        {"dictionary_large_utf8_uint8_keys",
         dict(arrow::dictionary(arrow::uint8(), arrow::large_utf8()), "[1, 2, 1, null, 0]", R"(["c", "b", "a"])"),
         expected, order},
        {"duplicate_dictionary_texts", dict(dict_type, "[0, 1, 2, 1]", R"(["x", "y", "x"])"), {0, 1, 0, 1}, {"x", "y"}},
        {"unused_entries_get_no_category", dict(dict_type, "[3, 3]", R"(["u", "v", "w", "z"])"), {0, 0}, {"z"}},
        {"key_pointing_at_null_value",
         dict(dict_type, "[0, 1, 0]", R"([null, "q"])"),
         {kNoCategory, 0, kNoCategory},
         {"q"}},
        {"nested_dictionary", nested_dictionary(), {0, 1, 0, kNoCategory, 2, kNoCategory}, {"b", "c", "a"}},
        {"bytes_compared_exactly",
         json(arrow::utf8(), R"(["north", "North", " north", "", "north"])"),
         {0, 1, 2, 3, 0},
         {"north", "North", " north", ""}},
        {"short_and_long_texts",
         json(arrow::utf8(), R"(["ab", "aab", "abc", "acc", "abcd-efgh-x-ijkl-mnop",
                                                         "abcd-efgh-y-ijkl-mnop", "ab", "abcd-efgh-x-ijkl-mnop"])"),
         {0, 1, 2, 3, 4, 5, 0, 4},
         {"ab", "aab", "abc", "acc", "abcd-efgh-x-ijkl-mnop", "abcd-efgh-y-ijkl-mnop"}},
        {"sliced", json(arrow::utf8(), R"(["z", "z", "b", null, "a"])")->Slice(2), {0, kNoCategory, 1}, {"b", "a"}},
        {"zero_rows", json(arrow::utf8(), "[]"), {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto coded = code_column(*table({{"x", c.column}}), "x");
        // ASSERT and not EXPECT: the lines below read the value, which exists only on success. The
        // error text is printed when it fails.
        ASSERT_TRUE(coded) << coded.error();
        EXPECT_EQ(numbers_of(*coded), c.codes);
        // The expected flags are worked out from the expected codes, so a case can't state numbers
        // and missing rows that contradict each other.
        EXPECT_EQ(missing_of(*coded), flags_of_null_code(c.codes));
        EXPECT_EQ(categories_of(*coded), c.categories);
    }
}

// Every value, the smallest int64 included, is a category; a missing row carries no_category(), whatever
// its slot holds.
TEST(CodeColumn, NumericColumnsNumberTheirValuesAndLeaveMissingRowsWithout) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Fills the value slot of missing rows. The loop below skips those rows, so this value is not
    // compared with anything.
    constexpr std::int64_t unread = 0;
    struct Case {
        std::shared_ptr<arrow::Array> column;
        Codes values;
        // One flag per row, or empty when the column has no missing row: that is the form
        // missing_of gives back.
        Flags missing;
    };
    // Doubles are cut toward zero and held to the int64 range: 1.9 becomes 1, -0.5 becomes 0, -2.9
    // becomes -2, while 1e300, infinity and 2^63 all become kMax. That long case therefore has
    // five categories: kMin, -2, 0, 1 and kMax. NaN of either sign counts as missing. The sliced
    // cases check that values and bitmap are both read from the array's offset.
    const std::vector<Case> cases{
        {json(arrow::int8(), "[-1, 5, null]"), {-1, 5, unread}, {0, 0, 1}},
        {json(arrow::int16(), "[-32768, 7]"), {-32768, 7}, {}},
        {json(arrow::int32(), "[-2147483648, null, 3]"), {-2147483648LL, unread, 3}, {0, 1, 0}},
        {json(arrow::int64(), "[-9223372036854775808, 9223372036854775807, null]"), {kMin, kMax, unread}, {0, 0, 1}},
        {json(arrow::uint8(), "[255, 0]"), {255, 0}, {}},
        {json(arrow::uint16(), "[65535]"), {65535}, {}},
        {json(arrow::uint32(), "[4294967295, null]"), {4294967295LL, unread}, {0, 1}},
        {doubles({1.0, 1.9, -0.5, kNaN, -2.9, 1e300, -1e300, kInf, -kInf, 9223372036854775808.0, std::nullopt}),
         {1, 1, 0, unread, -2, kMax, kMin, kMax, kMin, kMax, unread},
         {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 1}},
        {doubles({-kNaN, 2.0}), {unread, 2}, {1, 0}},
        {json(arrow::int64(), "[1, 2, 3, 4]")->Slice(1, 2), {2, 3}, {}},
        {json(arrow::int64(), "[null, 2, null, 4]")->Slice(1, 2), {2, unread}, {0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.column->ToString());
        auto coded = code_column(*table({{"x", c.column}}), "x");
        ASSERT_TRUE(coded) << coded.error();
        // A null pointer here is how a numeric column is told from a text column.
        EXPECT_EQ(coded->text_categories(), nullptr);
        EXPECT_EQ(missing_of(*coded), c.missing);
        const Codes numbers = numbers_of(*coded);
        ASSERT_EQ(numbers.size(), c.values.size());
        // Gathers the distinct values of the rows that are present, so that the count of
        // categories can be checked without listing it in each case.
        std::set<std::int64_t> values;
        for (std::size_t i = 0; i < c.values.size(); ++i) {
            // The emptiness test must come first, because a column without missing rows has no
            // flags to index.
            if (!c.missing.empty() && c.missing[i]) continue;
            // No number is written out here: the row's number has to be the one that a lookup of
            // its value gives. This ties the coding of rows to the lookup by value.
            EXPECT_EQ(numbers[i], number_of_value(*coded, c.values[i])) << "row " << i;
            values.insert(c.values[i]);
        }
        EXPECT_EQ(coded->category_count, values.size());
    }
}

// Codes a column past its validation, so that coding's own reading meets an array as an
// unvalidated producer could hand it over.
Expected<CodedColumn> code_unvalidated(const arrow::RecordBatch& batch, std::string_view name) {
    // Says that validation has already been done, so coding meets false null counts and keys out
    // of range by itself, where the ordinary call could have refused them earlier.
    ColumnValidation passed(batch, /*validated_in_full=*/true);
    return code_column(batch, name, passed);
}

// A producer's null_count is not trusted: the bitmap decides, for every kind of column.
// (Made without ArrayData::Make, which drops the bitmap of a count of 0; the C import keeps it.)
TEST(CodeColumn, ReadsTheBitmapWhateverTheNullCountSays) {
    // Builds three rows from raw buffers with whatever null count it is told, so the count and the
    // bitmap can disagree.
    auto make = [](std::shared_ptr<arrow::DataType> type, std::vector<std::shared_ptr<arrow::Buffer>> buffers,
                   std::int64_t null_count) {
        return std::make_shared<arrow::ArrayData>(std::move(type), 3, std::move(buffers), null_count);
    };
    // Arrow reads validity bits from the lowest up, and a set bit means valid: 0b101 makes rows 0
    // and 2 valid and row 1 null, hence the flags 0, 1, 0 below.
    auto validity = arrow::Buffer::FromVector(std::vector<std::uint8_t>{0b101});
    // Row 1 holds 7 here and key 0 below, both ordinary contents, so only the bitmap shows that
    // the row is missing.
    auto int_values = arrow::Buffer::FromVector(std::vector<std::int64_t>{7, 7, 8});
    auto keys = arrow::Buffer::FromVector(std::vector<std::int32_t>{0, 0, 1});
    // Four offsets bound three texts: 0, 1, 2, 3 cut "aab" into "a", "a" and "b".
    auto offsets = arrow::Buffer::FromVector(std::vector<std::int32_t>{0, 1, 2, 3});
    auto text = arrow::Buffer::FromString("aab");
    // The three claims are: no nulls, which is false; -1, Arrow's mark for a count not yet known;
    // and 1, the true count.
    for (const std::int64_t null_count : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1}}) {
        SCOPED_TRACE(null_count);
        auto numeric = arrow::MakeArray(make(arrow::int64(), {validity, int_values}, null_count));
        auto plain = arrow::MakeArray(make(arrow::utf8(), {validity, offsets, text}, null_count));
        auto dictionary_data = make(arrow::dictionary(arrow::int32(), arrow::utf8()), {validity, keys}, null_count);
        // The dictionary is a member of the array data beside the buffers, so it has to be set
        // before MakeArray wraps the data.
        dictionary_data->dictionary = json(arrow::utf8(), R"(["a", "b"])")->data();
        auto dictionary = arrow::MakeArray(dictionary_data);
        for (const auto& column : {numeric, plain, dictionary}) {
            auto coded = code_unvalidated(*table({{"x", column}}), "x");
            ASSERT_TRUE(coded) << coded.error();
            EXPECT_EQ(missing_of(*coded), (Flags{0, 1, 0})) << column->type()->ToString();
        }
        // The two-argument call has to take the same column, and row 2 must still carry the number
        // of its own value, 8, past the missing row.
        auto coded = code_column(*table({{"x", numeric}}), "x");
        EXPECT_EQ(numbers_of(*coded)[2], number_of_value(*coded, 8));
    }
    // A bitmap of all ones beside a null_count of 0 marks no row.
    auto all_valid = arrow::Buffer::FromVector(std::vector<std::uint8_t>{0b111});
    auto numeric = arrow::MakeArray(make(arrow::int64(), {all_valid, int_values}, 0));
    // Empty, not three zeros: flags exist only where some row is missing, and this bitmap leaves
    // out none.
    EXPECT_TRUE(missing_of(*code_column(*table({{"x", numeric}}), "x")).empty());
}

// The type alone decides the refusal: each column holds only nulls, so no value could have caused
// it. A dictionary is refused when its values are not text, and UInt64 is refused although the
// narrower unsigned types are coded.
TEST(CodeColumn, RefusesOtherTypesAndMissingColumns) {
    // The second of each pair is the exact spelling in the message, with parameters and nested
    // types written out. It differs from Arrow C++'s own ToString, which calls float32 "float".
    const std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::string>> refused{
        {arrow::float32(), "Float32"},
        {arrow::float16(), "Float16"},
        {arrow::uint64(), "UInt64"},
        {arrow::boolean(), "Boolean"},
        {arrow::null(), "Null"},
        {arrow::timestamp(arrow::TimeUnit::MICRO), "Timestamp(Microsecond, None)"},
        {arrow::decimal128(10, 2), "Decimal128(10, 2)"},
        {arrow::dictionary(arrow::int32(), arrow::int64()), "Dictionary(Int32, Int64)"},
        {arrow::binary(), "Binary"},
        {arrow::list(arrow::utf8()), "List(Utf8)"},
    };
    for (const auto& [type, rendered] : refused) {
        auto coded = code_column(*table({{"col", arrow::MakeArrayOfNull(type, 2).ValueOrDie()}}), "col");
        ASSERT_FALSE(coded);
        EXPECT_EQ(coded.error(), "Column 'col' has unsupported type " + rendered + ", expected integer or float");
    }
    auto batch = table({{"a", json(arrow::int8(), "[1]")}});
    // A name that no field has gives an error of its own, not the one for types.
    EXPECT_EQ(code_column(*batch, "b").error(), "Column 'b' not found in Arrow data");
}

TEST(CodeColumn, RefusesADictionaryKeyOutsideTheDictionary) {
    // Built without validation, as a faulty producer could hand it over.
    auto column =
        std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                 json(arrow::int32(), "[0, 5]"), json(arrow::utf8(), R"(["a", "b"])"));
    // Two entries allow the keys 0 and 1. Row 0 passes with key 0, row 1 fails with 5, and the
    // message names both the key and the size of the dictionary.
    EXPECT_EQ(code_unvalidated(*table({{"d", column}}), "d").error(),
              "Column 'd' has dictionary key 5 outside its dictionary of 2 entries");
}

// Long columns: entries first met thousands of rows in, keys checked on every valid row
// however far in, and more distinct texts than coding keeps close at hand.
TEST(CodeColumn, LongColumnsCodeEveryRowByFirstAppearance) {
    constexpr std::size_t n = 5000;
    const auto dictionary = json(arrow::utf8(), R"(["a", "b", "c", "a"])");
    // Makes a dictionary column over the four entries a, b, c, a. AppendValues stores the key of a
    // null row as well, so a key outside the dictionary really lies under the null. The
    // DictionaryArray constructor does not check keys against the dictionary, which lets the bad
    // ones reach coding.
    auto dictionary_column = [&](const std::vector<std::int32_t>& keys, const std::vector<bool>& valid) {
        arrow::Int32Builder builder;
        EXPECT_TRUE(builder.AppendValues(keys, valid).ok());
        return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                        builder.Finish().ValueOrDie(), dictionary);
    };
    auto code = [](const std::shared_ptr<arrow::Array>& column) {
        return code_unvalidated(*table({{"d", column}}), "d");
    };

    // "c" first at row 3000, "b" at 4500; the second "a" entry at row 10 is still "a".
    std::vector<std::int32_t> late(n, 0);
    late[10] = 3, late[3000] = 2, late[4500] = 1;
    Codes late_codes(n, 0);
    // Numbers follow the rows, not the entries: "c" is entry 2 but gets number 1, and "b" is entry
    // 1 but gets number 2.
    late_codes[3000] = 1, late_codes[4500] = 2;
    auto coded = code(dictionary_column(late, std::vector<bool>(n, true)));
    ASSERT_TRUE(coded) << coded.error();
    EXPECT_EQ(numbers_of(*coded), late_codes);
    EXPECT_EQ(categories_of(*coded), (Texts{"a", "c", "b"}));

    // Every entry in use from the start; nulls over keys outside the dictionary further on.
    std::vector<std::int32_t> keys(n, 1);
    // Rows 0 to 3 read a, b, c, a, so all four entries are met at once and the texts get 0, 1 and
    // 2. Key 3 is the second "a", which is why row 3 expects number 0.
    keys[0] = 0, keys[2] = 2, keys[3] = 3, keys[2000] = 99, keys[4200] = -1;
    std::vector<bool> valid(n, true);
    // Rows 2000 and 4200 hold the keys 99 and -1, but as nulls they must be coded as missing and
    // raise no error.
    valid[2000] = valid[4200] = false;
    Codes codes(n, 1);
    codes[0] = codes[3] = 0, codes[2] = 2, codes[2000] = codes[4200] = kNoCategory;
    coded = code(dictionary_column(keys, valid));
    ASSERT_TRUE(coded) << coded.error();
    EXPECT_EQ(numbers_of(*coded), codes);

    // The same with a valid key outside the dictionary: the first in row order is named.
    for (auto [row, key] : {std::pair{4100, 7}, std::pair{4999, -2}, std::pair{1, 4}}) {
        std::vector<std::int32_t> bad = keys;
        // Sets a later bad key first, then the one under test, so the order of these two lines
        // matters. For row 4100 the 9 at row 4999 must not be named. For row 4999 itself, -2
        // replaces the 9. Key 4 at row 1 is the smallest that four entries do not allow.
        bad[4999] = 9;
        bad[row] = key;
        auto refused = code(dictionary_column(bad, valid));
        ASSERT_FALSE(refused) << "row " << row;
        // The 99 under the null at row 2000 comes before row 4100, so naming 7 there also shows
        // that null rows are passed over by the key check.
        EXPECT_EQ(refused.error(),
                  std::format("Column 'd' has dictionary key {} outside its dictionary of 4 entries", key));
    }

    // 600 distinct texts, sharing their first and last 8 bytes, each seen twice.
    arrow::StringBuilder builder;
    Codes text_codes;
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < 600; ++i) {
            // Three digits with leading zeros keep all the texts equally long, so neither length
            // nor the ends tell them apart, only the digits in the middle.
            EXPECT_TRUE(builder.Append(std::format("category-{:03}-of-the-survey", i)).ok());
            // In the first round text i is the i-th new one and gets number i. The second round
            // must find that number again and add no category.
            text_codes.push_back(i);
        }
    }
    coded = code(builder.Finish().ValueOrDie());
    ASSERT_TRUE(coded) << coded.error();
    EXPECT_EQ(numbers_of(*coded), text_codes);
    EXPECT_EQ(coded->text_categories()->size(), 600u);
}

// Numbers are held in the narrowest width that holds `category_count`, also when the count of
// categories is only known at the end (the width grows while rows are coded, and missing rows
// met before it grew still end up of no category).
TEST(CodeColumn, HoldsNumbersInTheNarrowestWidth) {
    // Gives a null, the texts t0, t1 and so on, another null and "t0" again. The first null is
    // coded before any widening and the second after it, and the last row checks that a text
    // numbered early is still found.
    auto texts = [](int distinct) {
        arrow::StringBuilder builder;
        EXPECT_TRUE(builder.AppendNull().ok());
        for (int i = 0; i < distinct; ++i) EXPECT_TRUE(builder.Append(std::format("t{}", i)).ok());
        EXPECT_TRUE(builder.AppendNull().ok());
        EXPECT_TRUE(builder.Append("t0").ok());
        return builder.Finish().ValueOrDie();
    };
    // Gives 0, step, 2 * step and so on, then one null as the last row. The step sets how far
    // apart the values lie.
    auto integers = [](int distinct, std::int64_t step) {
        arrow::Int64Builder builder;
        for (int i = 0; i < distinct; ++i) EXPECT_TRUE(builder.Append(i * step).ok());
        EXPECT_TRUE(builder.AppendNull().ok());
        return builder.Finish().ValueOrDie();
    };
    struct Case {
        const char* label;
        std::shared_ptr<arrow::Array> column;
        std::size_t width;
        std::uint32_t category_count;
    };
    // The steps in width fall where the count itself stops fitting: 255 fits a byte but 256 does
    // not, although the numbers 0 to 255 would, and 65536 likewise no longer fits 16 bits. With
    // 300 integers 100003 apart the values reach 29,900,897, while 200 integers 3 apart end at
    // 597.
    const std::vector<Case> cases{
        {"255_texts_in_bytes", texts(255), 1, 255},
        {"256_texts_in_16_bits", texts(256), 2, 256},
        {"65536_texts_in_32_bits", texts(65536), 4, 65536},
        {"spread_values_through_a_map", integers(300, 100003), 2, 300},
        {"70000_values_in_32_bits", integers(70000, 1), 4, 70000},
        {"close_values_through_a_table", integers(200, 3), 1, 200},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto coded = code_column(*table({{"x", c.column}}), "x");
        ASSERT_TRUE(coded) << coded.error();
        // The numbers are a variant of vectors, one per width, so the size of an element tells
        // which one was chosen. sizeof does not evaluate held[0].
        EXPECT_EQ(std::visit([](const auto& held) { return sizeof(held[0]); }, coded->numbers), c.width);
        EXPECT_EQ(coded->category_count, c.category_count);
        const Codes numbers = numbers_of(*coded);
        const Flags missing = missing_of(*coded);
        // Both builders add a null row, so in these cases there is a flag for every row and never
        // the empty form.
        ASSERT_EQ(missing.size(), numbers.size());
        for (std::size_t i = 0; i < numbers.size(); ++i)
            EXPECT_EQ(missing[i] != 0, c.column->IsNull(static_cast<std::int64_t>(i))) << i;
        if (coded->text_categories() != nullptr) {
            EXPECT_EQ(numbers.back(), 0);  // "t0" again
            continue;
        }
        const auto& values = static_cast<const arrow::Int64Array&>(*c.column);
        // Stops one short of the end because the last row of these columns is the null and has no
        // value to look up.
        for (std::int64_t i = 0; i + 1 < values.length(); ++i)
            ASSERT_EQ(numbers[static_cast<std::size_t>(i)], number_of_value(*coded, values.Value(i))) << i;
    }
}
// A column without missing rows is coded as the same column with a null row after it: the
// same numbers, width and categories. Values are drawn narrow and wide, dense and gapped,
// at the ends of their types, and (for doubles) with -0.0, fractions and a NaN.
TEST(CodeColumn, ColumnsWithoutMissingRowsAreCodedAsWithThem) {
    // A fixed seed, and plain remainders in place of a library distribution, give the same values
    // on every run and with every standard library.
    std::mt19937_64 random(3);
    // Draws rows whose values lie from lowest to lowest + span, both included. With gaps set, only
    // even distances from lowest occur.
    auto drawn = [&](const std::shared_ptr<arrow::DataType>& type, std::int64_t lowest, std::uint64_t span,
                     std::size_t rows, bool gaps) {
        std::unique_ptr<arrow::ArrayBuilder> builder = arrow::MakeBuilder(type).ValueOrDie();
        for (std::size_t i = 0; i < rows; ++i) {
            // For a span of 9 the gapped steps are 0, 2, 4, 6 and 8. For a span of 1 the only
            // gapped step is 0, so that column holds a single value.
            const std::uint64_t step = gaps ? 2 * (random() % (span / 2 + 1)) : random() % (span + 1);
            // The sum is made in unsigned arithmetic, where wrapping is defined, and then turned
            // back: -128 with a step of 255 comes out as 127, and kMin plus a step needs no signed
            // overflow.
            const auto value = static_cast<std::int64_t>(static_cast<std::uint64_t>(lowest) + std::min(step, span));
            arrow::Status appended;
            auto& any = *builder;
            switch (type->id()) {
                case arrow::Type::INT8:
                    appended = static_cast<arrow::Int8Builder&>(any).Append(static_cast<std::int8_t>(value));
                    break;
                case arrow::Type::UINT16:
                    appended = static_cast<arrow::UInt16Builder&>(any).Append(static_cast<std::uint16_t>(value));
                    break;
                case arrow::Type::UINT32:
                    appended = static_cast<arrow::UInt32Builder&>(any).Append(static_cast<std::uint32_t>(value));
                    break;
                case arrow::Type::INT64: appended = static_cast<arrow::Int64Builder&>(any).Append(value); break;
                default:
                    // Quarters bring in fractions: -20 over 40 gives -5.0 to 5.0. The shape from
                    // 4000 over 3 gives 1000.0 to 1000.75, which all cut to 1000 and so make one
                    // category.
                    appended = static_cast<arrow::DoubleBuilder&>(any).Append(static_cast<double>(value) / 4.0);
                    break;
            }
            EXPECT_TRUE(appended.ok());
        }
        return builder;
    };
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    // Each shape is a type, the lowest value and the span. Several reach an end of their type:
    // int8 from -128 to 127, uint16 up to 65535, uint32 up to 4294967295, int64 from its minimum.
    // The spans 65535 and 65536 lie on either side of what 16 bits can hold.
    const std::vector<std::tuple<std::shared_ptr<arrow::DataType>, std::int64_t, std::uint64_t>> shapes{
        {arrow::int8(), -128, 255},  {arrow::int8(), 1, 1},         {arrow::int8(), 5, 2},
        {arrow::int8(), -3, 6},      {arrow::uint16(), 65000, 535}, {arrow::uint32(), 4294967000LL, 295},
        {arrow::int64(), kMin, 9},   {arrow::int64(), 40, 65535},   {arrow::int64(), 40, 65536},
        {arrow::float64(), -20, 40}, {arrow::float64(), 4000, 3},
    };
    for (const auto& [type, lowest, span] : shapes) {
        for (const bool gaps : {false, true}) {
            for (const std::size_t rows : {1, 2, 7, 3000}) {
                SCOPED_TRACE(
                    std::format("{} from {} over {}, gaps {}, {} rows", type->ToString(), lowest, span, gaps, rows));
                auto builder = drawn(type, lowest, span, rows, gaps);
                auto complete = builder->Finish().ValueOrDie();
                auto again = arrow::MakeBuilder(type).ValueOrDie();
                // Copies the finished rows instead of drawing them again, because a second draw
                // would continue the random sequence and give other values.
                ASSERT_TRUE(again->AppendArraySlice(*complete->data(), 0, complete->length()).ok());
                ASSERT_TRUE(again->AppendNull().ok());
                auto with_null = again->Finish().ValueOrDie();
                auto plain = code_column(*table({{"x", complete}}), "x");
                auto general = code_column(*table({{"x", with_null}}), "x");
                ASSERT_TRUE(plain && general);
                EXPECT_FALSE(plain->any_missing);
                // The index of the variant is the width held. The added null row brings no
                // category, so it must not change the width.
                EXPECT_EQ(plain->numbers.index(), general->numbers.index());
                EXPECT_EQ(plain->category_count, general->category_count);
                Codes want = numbers_of(*general);
                // Drops the number of the added null row, the only one that the complete column
                // does not have.
                want.pop_back();
                EXPECT_EQ(numbers_of(*plain), want);
                const auto& categories = std::get<NumericCategories>(plain->categories);
                // Lists the values in number order for both columns, so the categories are
                // compared by what each number means.
                EXPECT_EQ(categories.values_by_number(plain->category_count),
                          std::get<NumericCategories>(general->categories).values_by_number(general->category_count));
            }
        }
    }
    // A NaN among doubles is a missing value, wherever it stands.
    auto coded = code_column(*table({{"x", doubles({2.5, 1.0, kNaN, 2.0, -0.0, 0.0})}}), "x");
    ASSERT_TRUE(coded);
    // The values cut to 2, 1, missing, 2, 0, 0. Numeric categories are numbered by ascending
    // value, unlike texts: 0, 1 and 2 get the numbers 0, 1 and 2, although 2 is met first. -0.0
    // and 0.0 share a number.
    EXPECT_EQ(numbers_of(*coded), (Codes{2, 1, kNoCategory, 2, 0, 0}));
}

// The two fields differ in type so the result shows which was read: no text categories and a
// number for the value 1 mean the int8 field.
TEST(CodeColumn, TakesTheFirstOfTwoFieldsWithOneName) {
    auto batch = table({{"x", json(arrow::int8(), "[1]")}, {"x", json(arrow::utf8(), R"(["t"])")}});
    auto coded = code_column(*batch, "x");
    ASSERT_TRUE(coded);
    EXPECT_EQ(numbers_of(*coded), Codes{0});
    EXPECT_EQ(number_of_value(*coded, 1), 0);
    EXPECT_EQ(coded->text_categories(), nullptr);
}

// ---------------------------------------------------------------------------------------
// Valid-row mask

CodedColumns code_all(const arrow::RecordBatch& batch) {
    // Codes every field under its name. If a name came twice, the second pass would store the same
    // coding again, since code_column reads the first field of that name both times.
    CodedColumns columns;
    for (const auto& field : batch.schema()->fields())
        columns.insert_or_assign(field->name(), code_column(batch, field->name()).value());
    return columns;
}

// The positions a selection reads, every row listed.
std::vector<std::uint64_t> positions_of(const RowSet& rows) {
    // Uses only size() and indexing, which a run and a list of positions both offer, so one body
    // reads either form.
    return rows.visit([](const auto& positions) {
        std::vector<std::uint64_t> out;
        for (std::size_t k = 0; k < positions.size(); ++k) out.push_back(positions[k]);
        return out;
    });
}

// Columns a to e are each missing in different rows: a in 1, b in 3, c in 4, d in 0, 1 and 4, e in
// 1 and 4. A row stays only if every named column has a value there, so a and b together leave 0,
// 2 and 4.
TEST(SelectValidRows, LeavesOutRowsMissingAValueInAnyListedColumn) {
    auto batch = table({
        {"a", json(arrow::utf8(), R"(["x", null, "y", "z", "w"])")},
        {"b", json(arrow::int32(), "[1, 2, 3, null, 5]")},
        // Sliced: the bitmap must be read from the array's offset.
        {"c", json(arrow::int8(), "[null, null, 1, 2, 3, 4, null]")->Slice(2)},
        // A key pointing at a null value is a missing value too.
        {"d", dict(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0, 0, 1, 1, null]", R"([null, "v"])")},
        // So is NaN in a Float64 column; infinities are values.
        {"e", doubles({kInf, kNaN, -kInf, 0.0, -kNaN})},
    });
    const CodedColumns coded = code_all(*batch);
    using Rows = std::vector<std::uint64_t>;
    // Turns names into pointers to the columns in `coded`, which has to outlive them, and lists
    // the rows that remain.
    auto valid = [&](Texts names, const RowSet& rows) {
        std::vector<const CodedColumn*> columns;
        for (const std::string& name : names) columns.push_back(&coded.at(name));
        return positions_of(select_valid_rows(rows, columns));
    };
    const RowSet every = RowSet::every_row(5);
    EXPECT_EQ(valid({"a", "b"}, every), (Rows{0, 2, 4}));
    EXPECT_EQ(valid({"c"}, every), (Rows{0, 1, 2, 3}));
    EXPECT_EQ(valid({"d"}, every), (Rows{2, 3}));
    EXPECT_EQ(valid({"e"}, every), (Rows{0, 2, 3}));
    // With no column named nothing can be missing, so every row stays.
    EXPECT_EQ(valid({}, every), (Rows{0, 1, 2, 3, 4}));
    // With no row left out, the run stays a run and no list of positions is made.
    const std::vector<const CodedColumn*> none;
    EXPECT_TRUE(select_valid_rows(every, none).is_every_row(5));
    const std::vector<const CodedColumn*> only_b{&coded.at(std::string("b"))};
    // Column b has its null in row 3, outside the run of rows 0 to 2. Only the rows given count,
    // so the result is still a run.
    EXPECT_TRUE(select_valid_rows(RowSet::run(0, 3), only_b).is_run());
    const std::vector<const CodedColumn*> only_c{&coded.at(std::string("c"))};
    // Column c leaves out row 4. The rows 0 to 3 that remain are adjacent, yet they are held as a
    // list once a row has been left out.
    EXPECT_FALSE(select_valid_rows(every, only_c).is_run());
    const CodedColumns empty = code_all(*table({{"e", json(arrow::utf8(), "[]")}}));
    const std::vector<const CodedColumn*> empty_e{&empty.at(std::string("e"))};
    // A table of no rows gives an empty selection, not an error.
    EXPECT_EQ(select_valid_rows(RowSet::every_row(0), empty_e).size(), 0u);

    // A group's rows: the same rule over the columns given, the group's order kept.
    EXPECT_EQ(valid({"a", "b"}, RowSet::of_positions(5, Rows{1, 2, 4})), (Rows{2, 4}));
    // Row 1 is NaN in e and row 4 is missing in both columns, so of 0, 1, 3 and 4 only 0 and 3
    // stay.
    EXPECT_EQ(valid({"c", "e"}, RowSet::of_positions(5, Rows{0, 1, 3, 4})), (Rows{0, 3}));
    EXPECT_TRUE(valid({"c", "e"}, RowSet::of_positions(5, Rows{})).empty());
}

// ---------------------------------------------------------------------------------------
// Target keys

struct Coded {
    // Owns the coded columns that `categories` points into, so both live and die together. The
    // pointers of a copied Coded would still lead into the object it was copied from.
    CodedColumns columns;
    CodedCategories categories;

    explicit Coded(const arrow::RecordBatch& batch) {
        for (const auto& field : batch.schema()->fields())
            columns.insert_or_assign(field->name(), code_column(batch, field->name()).value());
        // A second pass, made after the last insertion, so that no later insert can move or
        // replace a column already pointed to.
        for (const auto& [name, column] : columns) categories.emplace(name, &column);
    }
};

// The targets as (category number, value), kNoCategory for a category no row holds.
std::vector<std::pair<std::int64_t, double>> entries(const ColumnTargets& column) {
    // Keeps the order of the targets and widens each category number to a signed one, so an absent
    // category can be written as kNoCategory in the expected lists.
    std::vector<std::pair<std::int64_t, double>> out;
    for (const CategoryTarget& target : column) {
        const bool absent = target.category == kAbsentCategory;
        out.emplace_back(absent ? kNoCategory : static_cast<std::int64_t>(target.category), target.value);
    }
    return out;
}

// Region texts are numbered as met, so "south" is 0 and "north" is 1, and the targets listed north
// first come out as numbers 1, 0. The order of columns and keys is that of the targets, not of the
// data.
TEST(MatchTargetKeys, TranslatesKeysToNumbersInTargetsOrder) {
    auto batch = table({
        {"region", json(arrow::utf8(), R"(["south", "north"])")},
        {"age", doubles({1.0, 2.5})},
    });
    Coded coded(*batch);
    // No field is called "absent", yet its integer key is accepted: the target is kept, with no
    // category.
    auto list = match_target_keys(targets({{"age", {{1, 0.4}, {2, 0.5}, {3, 0.1}}},
                                           {"region", {{"north", 0.3}, {"south", 0.7}}},
                                           {"absent", {{-4, 1.0}}}}),
                                  coded.categories);
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[0].first, "age");
    // The values 1 and 2 (2.5 truncated) are numbered in ascending order; no row holds 3.
    EXPECT_EQ(entries((*list)[0].second),
              (std::vector<std::pair<std::int64_t, double>>{{0, 0.4}, {1, 0.5}, {kNoCategory, 0.1}}));
    EXPECT_EQ((*list)[1].first, "region");
    EXPECT_EQ(entries((*list)[1].second), (std::vector<std::pair<std::int64_t, double>>{{1, 0.3}, {0, 0.7}}));
    EXPECT_EQ((*list)[2].first, "absent");
    EXPECT_EQ(entries((*list)[2].second), (std::vector<std::pair<std::int64_t, double>>{{kNoCategory, 1.0}}));
}

// Text and integer keys are not converted into each other: the region column holds the text "1",
// and still the integer key 1 is refused as the wrong kind.
TEST(MatchTargetKeys, ReportsKeysOfTheWrongKindOrMissingCategories) {
    auto batch = table({
        {"region", json(arrow::utf8(), R"(["north", "1"])")},
        {"n", json(arrow::int64(), "[1]")},
        {"empty", json(arrow::utf8(), "[]")->Slice(0, 0)},
    });
    Coded coded(*batch);
    // A column that is not in the data is treated as numeric, so a text key for it gets the
    // wrong-kind message. An empty text column is still text, so its key is of the right kind and
    // fails only as not found.
    const std::vector<std::pair<TargetSet, std::string>> cases{
        {targets({{"region", {{"North", 1.0}}}}),
         R"(Target key "North" for column 'region' is not a category in the data)"},
        {targets({{"region", {{1, 1.0}}}}),
         "Target key 1 for column 'region' is numeric, but that column holds text category codes"},
        {targets({{"n", {{"1", 1.0}}}}),
         R"(Target key "1" for column 'n' is text, but that column holds numeric category codes)"},
        {targets({{"absent", {{"x", 1.0}}}}),
         R"(Target key "x" for column 'absent' is text, but that column holds numeric category codes)"},
        {targets({{"empty", {{"a", 1.0}}}}), R"(Target key "a" for column 'empty' is not a category in the data)"},
        // Columns are visited in targets order: the first failing column wins.
        {targets({{"region", {{"north", 1.0}}}, {"n", {{"t", 1.0}}}, {"region", {{-7, 1.0}}}}),
         "Target key -7 for column 'region' is numeric, but that column holds text category codes"},
    };
    for (const auto& [set, message] : cases) EXPECT_EQ(match_target_keys(set, coded.categories).error(), message);
    // The text "1" is a category of its own.
    EXPECT_TRUE(match_target_keys(targets({{"region", {{"1", 1.0}}}}), coded.categories));
}

// Shows how keys appear in messages: the quotes tell the text "1" from the integer 1, and escapes
// keep control characters from breaking the line.
TEST(RenderKey, WritesIntegersPlainAndTextsQuotedAndEscaped) {
    const std::vector<std::pair<CategoryKey, std::string>> cases{
        {std::int64_t{42}, "42"},
        {std::int64_t{-9223372036854775807 - 1}, "-9223372036854775808"},
        {std::string("north"), R"("north")"},
        {std::string(""), R"("")"},
        {std::string("say \"hi\" \\ now"), R"("say \"hi\" \\ now")"},
        {std::string("a\tb\rc\nd"), R"("a\tb\rc\nd")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {std::string("bell\x07 esc\x1b del\x7f"), R"("bell\u{7} esc\u{1b} del\u{7f}")"},
        {std::string("\xc2\x85 next line"), R"("\u{85} next line")"},
        {std::string("zero\xe2\x80\x8bwidth"), R"("zero\u{200b}width")"},
        {std::string("caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80"), "\"caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x98\x80\""},
        {std::string("bad\xff"), R"("bad\u{fffd}")"},
    };
    for (const auto& [key, rendered] : cases) EXPECT_EQ(render_key(key), rendered);
}

// ---------------------------------------------------------------------------------------
// Coding in ranges of rows

// Columns of many rows, their texts or values drawn so that later ranges meet categories the
// earlier ones do not (a range's own numbers differ from the column's), with nulls, NaN, more
// than a byte's worth of categories in a few rows, a slice, and numbers through each road of
// numeric coding.
std::shared_ptr<arrow::Array> ranged_column(const std::string& kind, std::size_t rows) {
    // The fixed seed gives each kind the same column on every run, so a failure can be repeated.
    std::mt19937_64 draw(7);
    // Category of row i: mostly a few, the rows past the middle a wider choice.
    auto pick = [&](std::size_t i, std::uint64_t wide) { return i < rows / 2 ? draw() % 4 : draw() % wide; };
    // Takes any of the text builders and fills it with "text 0", "text 1" and so on, with about
    // one row in 17 null when asked for.
    auto texts = [&](auto builder, std::uint64_t wide, bool with_nulls) {
        for (std::size_t i = 0; i < rows; ++i) {
            if (with_nulls && draw() % 17 == 0) {
                EXPECT_TRUE(builder.AppendNull().ok());
            } else {
                EXPECT_TRUE(builder.Append(std::format("text {}", pick(i, wide))).ok());
            }
        }
        return builder.Finish().ValueOrDie();
    };
    if (kind == "utf8") return texts(arrow::StringBuilder(), 9, false);
    if (kind == "utf8_nulls") return texts(arrow::StringBuilder(), 9, true);
    if (kind == "large_utf8_many") return texts(arrow::LargeStringBuilder(), 300, true);
    // Cuts rows from both ends, so the array has an offset and stops before its buffers do: of
    // 20,000 rows it keeps 18,000, from 1234 to 19,233. The unsigned subtraction needs at least
    // 2000 rows.
    if (kind == "utf8_view_sliced") return texts(arrow::StringViewBuilder(), 40, true)->Slice(1234, rows - 2000);
    if (kind == "dictionary_nulls") {
        arrow::Int16Builder keys;
        // Rows can be missing in two ways here: about one key in 13 is null, and key 1 points at
        // the null entry of the dictionary.
        for (std::size_t i = 0; i < rows; ++i) {
            EXPECT_TRUE(
                (draw() % 13 == 0 ? keys.AppendNull() : keys.Append(static_cast<std::int16_t>(pick(i, 6)))).ok());
        }
        const auto values = json(arrow::utf8(), R"(["f", null, "d", "c", "b", "a"])");
        return arrow::DictionaryArray::FromArrays(arrow::dictionary(arrow::int16(), arrow::utf8()),
                                                  keys.Finish().ValueOrDie(), values)
            .ValueOrDie();
    }
    arrow::DoubleBuilder doubles;
    arrow::Int32Builder ints;
    for (std::size_t i = 0; i < rows; ++i) {
        // Drawn once per row before the kind is looked at, so all the numeric kinds are built from
        // the same sequence of 0 to 8.
        const auto v = static_cast<std::int32_t>(pick(i, 9));
        // A default Status is OK, so each numeric kind needs a line of its own below for its rows
        // to be appended.
        arrow::Status appended;
        // The gapped values run from -20 to 36 in steps of 7, the wide ones up to 800,000, and the
        // third kind has just 0 and 1.
        if (kind == "int32_gaps") appended = ints.Append(v * 7 - 20);
        if (kind == "int32_wide") appended = ints.Append(v * 100'000);
        if (kind == "int32_two") appended = ints.Append(v % 2);
        if (kind == "float64") appended = doubles.Append(1000.5 * v - 3000.0);
        // NaN stands for category 8, which is drawn only past the middle, so early ranges see no
        // missing row and later ones do. The halves are cut when coded: 0 and 0.5 become one
        // category, which leaves 0 to 3.
        if (kind == "float64_nan") appended = doubles.Append(v == 8 ? kNaN : v * 0.5);
        EXPECT_TRUE(appended.ok());
    }
    if (kind.starts_with("int32")) return ints.Finish().ValueOrDie();
    return doubles.Finish().ValueOrDie();
}

class CodeColumnRangesTest : public ::testing::TestWithParam<std::string> {};

// Coding in one range is the reference. However many ranges are asked for, merging their separate
// numberings must give that result exactly, so the split stays invisible to callers.
TEST_P(CodeColumnRangesTest, GivesTheNumbersAndCategoriesOfOneRangeWhateverTheRanges) {
    const auto batch = table({{"x", ranged_column(GetParam(), 20'000)}});
    // One validation object serves every call in the test, so each split is coded against the same
    // batch and the same validation state.
    ColumnValidation validation(*batch);
    const Expected<CodedColumn> one = code_column(*batch, "x", validation, 1);
    ASSERT_TRUE(one.has_value()) << one.error().message;
    const bool text = one->text_categories() != nullptr;
    // 3 and 999 do not divide 20,000 evenly, and 999 would leave only about 20 rows to a range, so
    // many ranges lack categories that others have.
    for (const std::size_t ranges : {2, 3, 16, 999}) {
        SCOPED_TRACE(ranges);
        const Expected<CodedColumn> split = code_column(*batch, "x", validation, ranges);
        ASSERT_TRUE(split.has_value());
        // Comparing the variants checks the width as well as the numbers, because variants holding
        // different alternatives are unequal.
        EXPECT_EQ(split->numbers, one->numbers);
        EXPECT_EQ(split->category_count, one->category_count);
        EXPECT_EQ(split->any_missing, one->any_missing);
        if (text) {
            EXPECT_EQ(categories_of(*split), categories_of(*one));
        } else {
            const auto& numeric = std::get<NumericCategories>(one->categories);
            // Numeric categories are compared through the values listed by number, so the check is
            // on what the numbers mean and not on how the lookup is stored.
            EXPECT_EQ(std::get<NumericCategories>(split->categories).values_by_number(split->category_count),
                      numeric.values_by_number(one->category_count));
        }
    }
}

// Each string picks a branch in ranged_column and is also the suffix of the test's name, so it may
// hold only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Kinds, CodeColumnRangesTest,
                         ::testing::Values("utf8", "utf8_nulls", "large_utf8_many", "utf8_view_sliced",
                                           "dictionary_nulls", "int32_gaps", "int32_wide", "int32_two", "float64",
                                           "float64_nan"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace tarvo
