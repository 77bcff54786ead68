// Tests of group keys: texts, groups by value and by several columns.
#include "arrow_fixtures.h"
#include "grouping/group_keys.h"
#include "numbering/number_dictionary_rows.h"
#include "numbering/number_small_span.h"
#include "numbering/number_texts.h"
#include "reference/group_key_texts.h"

namespace tarvo {
namespace {

using namespace tarvo::fixtures;
using reference::Groups;

// ---------------------------------------------------------------------------------------
// The numbering core shared with coding

// Texts that fill the memo's slots many times over, texts that share their first and last
// eight bytes, and texts of every length class, each numbered by first appearance.
TEST(TextNumbering, NumbersTextsByFirstAppearanceThroughTheMemo) {
    // The two 19-byte texts differ only in their tenth byte, x against y, so neither their length
    // nor their first and last eight bytes tell them apart. The third shares those end bytes too
    // but is 18 bytes long.
    std::vector<std::string> pool{"",
                                  "a",
                                  "ab",
                                  "abc",
                                  "abcd",
                                  "abcde",
                                  "abcdefgh",
                                  "abcdefghi",
                                  "abcdefgh-x-12345678",
                                  "abcdefgh-y-12345678",
                                  "abcdefgh--12345678"};
    // With the eleven texts above this makes 711 distinct texts, so 20000 draws meet a text about
    // 28 times on average and repeats far outnumber first appearances.
    for (int i = 0; i < 700; ++i) pool.push_back(std::format("text {}", i));
    // A fixed seed, and a plain modulo instead of a standard distribution, whose results differ
    // between libraries, keep the drawn rows the same from run to run.
    std::mt19937_64 random(5);
    std::vector<std::string_view> rows;
    // The rows are views into the strings of `pool`, so `pool` must not grow or change from here
    // on: a reallocation would leave the views dangling.
    for (int i = 0; i < 20000; ++i) rows.push_back(pool[random() % pool.size()]);
    TextNumbering<std::uint32_t> numbering;
    std::map<std::string_view, std::uint32_t> want;
    for (std::string_view text : rows) {
        // The size is taken before the insertion, so a new text gets the next free number: the
        // first gets 0, the second distinct one 1. For a text already in the map the argument is
        // ignored and its old number stays.
        const auto [it, added] = want.try_emplace(text, static_cast<std::uint32_t>(want.size()));
        ASSERT_EQ(numbering.number_of(text), it->second) << text;
    }
    ASSERT_EQ(numbering.count(), want.size());
    // The map runs in order of text, not of number, so each text is looked up under its own
    // number. Together with the equal counts this shows that the list holds exactly the texts met.
    for (const auto& [text, number] : want) EXPECT_EQ(numbering.texts()[number], text);
}

// Validity is a running flag beside the numbers: a malformed text is still numbered like any
// other, and only the flag records it.
TEST(TextNumbering, ChecksEachNewTextForUtf8WhenAsked) {
    TextNumbering<std::size_t, NewTexts::must_be_utf8> numbering;
    EXPECT_EQ(numbering.number_of("\xc3\xa9t\xc3\xa9"), 0u);
    EXPECT_EQ(numbering.number_of("plain"), 1u);
    EXPECT_TRUE(numbering.all_utf8());
    // The byte 0xC3 opens a two-byte sequence, but "(" is 0x28 and no continuation byte, so the
    // text is malformed. It still takes the next number, 2.
    EXPECT_EQ(numbering.number_of("\xc3("), 2u);
    EXPECT_FALSE(numbering.all_utf8());
    // Meeting a well-formed text again returns its old number and must not set the flag back to
    // true.
    EXPECT_EQ(numbering.number_of("plain"), 1u);
    EXPECT_FALSE(numbering.all_utf8());
}

// A table only for values spanning fewer than kTableSpan integers, whatever their place on
// the 64-bit line; each value has its own slot.
TEST(SpanTable, CoversSmallSpansOnly) {
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // The largest distance between the two ends that still gets a table. Both ends have a slot, so
    // a distance of kTableSpan - 1 needs exactly kTableSpan slots, and one more gets none.
    constexpr auto kLast = static_cast<std::int64_t>(kTableSpan) - 1;
    // The slot count is highest - lowest + 1, so -3..4 has 8. From kMin to kMax that difference
    // does not fit a signed 64-bit integer. For the reversed pair kMax, kMin it wraps around to 1,
    // which would pass for a two-slot span if only the width were looked at, so the order of the
    // ends matters as well.
    const std::vector<std::tuple<std::int64_t, std::int64_t, std::optional<std::size_t>>> cases{
        {0, 0, 1},
        {-3, 4, 8},
        {0, kLast, kTableSpan},
        {-kLast, 0, kTableSpan},
        {kMax - kLast, kMax, kTableSpan},
        {kMin, kMin + kLast, kTableSpan},
        {0, kLast + 1, std::nullopt},
        {kMin, kMax, std::nullopt},
        {kMax, kMin, std::nullopt},
        {1, 0, std::nullopt},
    };
    for (const auto& [lowest, highest, slots] : cases) {
        SCOPED_TRACE(std::format("{}..{}", lowest, highest));
        // The last argument is what the slots hold at the start. A value other than zero shows in
        // the sums below whether the fill took place.
        auto table = SpanTable<std::uint32_t>::over(lowest, highest, 7);
        ASSERT_EQ(table.has_value(), slots.has_value());
        if (!table) continue;
        ASSERT_EQ(table->slots().size(), *slots);
        EXPECT_EQ(table->lowest(), lowest);
        (*table)[highest] = 1;
        (*table)[lowest] += 2;
        // With two different ends the first slot holds the fill plus two, 7 + 2 = 9, and the last
        // holds the 1 written to it. When both ends are the same value the two writes meet in one
        // slot, 1 + 2 = 3.
        EXPECT_EQ(table->slots().front(), lowest == highest ? 3u : 9u);
        EXPECT_EQ(table->slots().back(), lowest == highest ? 3u : 1u);
    }
}

// Slots resolve at the first row that meets them, in row order; resolving stops at a key
// outside the dictionary, at a slot `resolve` refuses, or once every wanted slot is known,
// and the rows written afterwards still name the first outside key past that point.
TEST(DictionaryRows, ResolvesSlotsInRowOrderAndFindsKeysOutside) {
    // Marks a slot without a number, so it must differ from whatever `resolve` hands out. The
    // callback below gives 10 times the slot, which is 0, 10, 20 or 40 in these cases.
    constexpr std::uint32_t kNotYet = 99;
    // Puts int16 keys over a fixed dictionary of three entries, so the keys 0 to 2 are inside. The
    // constructor does not check the keys, which lets the cases hold 5, 7 and -1.
    auto column = [](std::string_view keys) {
        return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int16(), arrow::utf8()),
                                                        json(arrow::int16(), keys),
                                                        json(arrow::utf8(), R"(["a", "b", "c"])"));
    };
    // Key 1 stands in row 0, key 0 in rows 1 to 1500, the outside key 7 in row 1501 and key 2 in
    // row 1502.
    std::string long_keys = "[1";
    for (int i = 0; i < 1500; ++i) long_keys += ", 0";
    long_keys += ", 7, 2]";
    struct Case {
        std::string keys;
        // How many distinct slots have to be known before resolving may stop early.
        std::uint64_t wanted;
        std::vector<std::uint64_t> order;  // slots in the order they were resolved
        // The row of the first key outside the dictionary, not the key itself; empty when all keys
        // are inside or null.
        std::optional<std::int64_t> outside;
    };
    // In the first case a null key resolves as slot 4, past the entries 0 to 2, and only three of
    // the four wanted slots turn up, so the rows are read to the end. In the second, key 5 in row
    // 2 ends resolving before slot 0 is met. In the fourth, both wanted slots are known after row
    // 1, so slot 2 is not resolved although row 4 uses it.
    const std::vector<Case> cases{
        {"[2, 2, null, 0, 2]", 4, {2, 4, 0}, std::nullopt},
        {"[1, 1, 5, 0]", 3, {1}, 2},
        {"[1, -1, 0]", 3, {1}, 1},
        {"[0, 1, 0, 7, 2]", 2, {0, 1}, 3},
        // Every wanted slot is known within the first block of rows: the outside key further
        // on is found by writing the rows.
        {long_keys, 2, {1, 0}, 1501},
    };
    for (const auto& c : cases) {
        // Cut to 40 characters because the long case runs to more than 4500.
        SCOPED_TRACE(c.keys.substr(0, 40));
        const auto array = column(c.keys);
        const DictionaryRows<std::int16_t> rows(*array);
        std::vector<std::uint32_t> numbers(rows.slot_count(), kNotYet);
        std::vector<std::uint64_t> order;
        // Recording the slot on each call shows both the order and that a repeated slot is not
        // resolved twice: keys 2, 2, null, 0, 2 must give just 2, 4, 0.
        const auto resolved = rows.resolve_slots(numbers, kNotYet, c.wanted, [&](std::uint64_t slot) {
            order.push_back(slot);
            return std::optional<std::uint32_t>(static_cast<std::uint32_t>(10 * slot));
        });
        EXPECT_EQ(order, c.order);
        std::vector<std::uint32_t> written(static_cast<std::size_t>(rows.rows()));
        // An outside key met while resolving is final. Otherwise the rows are written from the
        // resolved numbers, and that pass gets `checked`, the count of rows already looked at, and
        // reports an outside key further on.
        const auto outside = resolved.outside_row ? resolved.outside_row
                                                  : rows.write_rows(written.data(), numbers.data(), resolved.checked);
        EXPECT_EQ(outside, c.outside);
        // Written numbers are compared only when there is no outside key. Where resolving itself
        // found one, `write_rows` is not called and `written` still holds its zeros.
        if (!c.outside) {
            for (std::int64_t i = 0; i < rows.rows(); ++i)
                EXPECT_EQ(written[static_cast<std::size_t>(i)], 10 * rows.slot_of(i)) << "row " << i;
        }
    }
    // A slot `resolve` refuses ends resolving at its row, with no outside key.
    const auto array = column("[0, 1, 2]");
    const DictionaryRows<std::int16_t> rows(*array);
    std::vector<std::uint32_t> numbers(rows.slot_count(), kNotYet);
    // The callback accepts slot 0 and returns nothing for slot 1, which stands in row 1.
    const auto resolved = rows.resolve_slots(numbers, kNotYet, 3, [](std::uint64_t slot) {
        return slot == 1 ? std::nullopt : std::optional<std::uint32_t>(0);
    });
    // Only row 0 counts as checked; the row whose slot was refused does not.
    EXPECT_EQ(resolved.checked, 1);
    EXPECT_FALSE(resolved.outside_row);
}

// ---------------------------------------------------------------------------------------
// Group keys

TEST(GroupKeyTexts, RendersEveryAcceptedType) {
    // A null and the text "__null__" render alike, while an empty text stays empty. In the
    // dictionary case the null key in row 1 and key 2, which points at a null entry, both give
    // "__null__". Doubles are written without an exponent and without a trailing ".0", and
    // negative zero keeps its sign. The sliced column must yield the texts of its own rows, 6 and
    // 7, and not of the array beneath it.
    const std::vector<std::pair<std::shared_ptr<arrow::Array>, Texts>> cases{
        {json(arrow::utf8(), R"(["north", "south", null, "__null__", ""])"),
         {"north", "south", "__null__", "__null__", ""}},
        {json(arrow::large_utf8(), R"(["a", null])"), {"a", "__null__"}},
        {json(arrow::utf8_view(), R"(["a long text beyond the inline twelve", null])"),
         {"a long text beyond the inline twelve", "__null__"}},
        {dict(arrow::dictionary(arrow::int32(), arrow::utf8()), "[1, null, 0, 2]", R"(["x", "y", null])"),
         {"y", "__null__", "x", "__null__"}},
        {json(arrow::int32(), "[10, -2, null, 0]"), {"10", "-2", "__null__", "0"}},
        {json(arrow::int64(), "[-9223372036854775808, 9223372036854775807]"),
         {"-9223372036854775808", "9223372036854775807"}},
        {doubles({1.0, 1.5, 100.0, -3.0, 0.1, 1e21, 1e-7, -0.0, 0.0, kNaN, kInf, -kInf, std::nullopt, 123456.789}),
         {"1", "1.5", "100", "-3", "0.1", "1000000000000000000000", "0.0000001", "-0", "0", "NaN", "inf", "-inf",
          "__null__", "123456.789"}},
        // Beyond 2^53 the shortest digits are padded with zeros, not the binary value's expansion.
        {doubles({1e23, 9223372036854775808.0, -1.5e-7, 5e-324}),
         {"100000000000000000000000", "9223372036854776000", "-0.00000015", "0." + std::string(323, '0') + "5"}},
        {json(arrow::int64(), "[5, 6, 7]")->Slice(1), {"6", "7"}},
        {json(arrow::int32(), "[]"), {}},
    };
    for (const auto& [column, texts] : cases) {
        SCOPED_TRACE(column->type()->ToString());
        auto keys = reference::group_key_texts(*table({{"g", column}}), "g");
        ASSERT_TRUE(keys) << keys.error();
        EXPECT_EQ(*keys, texts);
    }
    // The largest double is written out digit for digit.
    auto big = reference::group_key_texts(*table({{"g", doubles({std::numeric_limits<double>::max()})}}), "g");
    // The value is about 1.8e308, so it has 309 digits before the point. Reading the text back
    // must give the same double, which a wrong leading digit would break.
    EXPECT_EQ(big->front().size(), 309u);
    EXPECT_EQ(std::stod(big->front()), std::numeric_limits<double>::max());
}

TEST(GroupKeyTexts, RefusesOtherTypesAndMissingColumns) {
    // The dictionary is refused for its int64 values, since the same int32 keys over utf8 values
    // are accepted. The expected names are capitalised, unlike those of Arrow's own `ToString`.
    const std::vector<std::pair<std::shared_ptr<arrow::DataType>, std::string>> refused{
        {arrow::float32(), "Float32"},
        {arrow::int16(), "Int16"},
        {arrow::boolean(), "Boolean"},
        {arrow::uint64(), "UInt64"},
        {arrow::date32(), "Date32"},
        {arrow::int8(), "Int8"},
        {arrow::dictionary(arrow::int32(), arrow::int64()), "Dictionary(Int32, Int64)"},
    };
    for (const auto& [type, rendered] : refused) {
        // One null row is enough: the type decides, so a column without a single value must be
        // refused too.
        auto keys = reference::group_key_texts(*table({{"g", arrow::MakeArrayOfNull(type, 1).ValueOrDie()}}), "g");
        EXPECT_EQ(keys.error(), "Unsupported group column type: " + rendered);
    }
    EXPECT_EQ(reference::group_key_texts(*table({{"g", json(arrow::int32(), "[1]")}}), "h").error(),
              "Group column 'h' not found");
    // Built without validation, as a faulty producer could hand it over: not a null group.
    auto outside =
        std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                 json(arrow::int32(), "[0, 5]"), json(arrow::utf8(), R"(["a", "b"])"));
    // The dictionary has entries 0 and 1, so key 5 in row 1 points past it. The error must name
    // the column, the key and the dictionary's length.
    auto refused_keys = reference::group_key_texts(*table({{"g", outside}}), "g");
    ASSERT_FALSE(refused_keys);
    EXPECT_EQ(refused_keys.error(), "Group column 'g' has dictionary key 5 outside its dictionary of 2 entries");
}

TEST(GroupRows, CollectsRowsByKeyInOrderOfFirstOccurrence) {
    const Texts keys{"north", "south", "north", "__null__", "south", "b", "a", "b"};
    Groups groups = reference::group_rows(keys);
    // Copied into a vector so that the order of the groups is compared as well: "b", first seen in
    // row 5, must stand before "a", first seen in row 6, which sorting would swap.
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> got(groups.begin(), groups.end());
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::vector<std::uint64_t>>>{
                       {"north", {0, 2}}, {"south", {1, 4}}, {"__null__", {3}}, {"b", {5, 7}}, {"a", {6}}}));
    // No rows give no groups, rather than one empty group.
    EXPECT_TRUE(reference::group_rows({}).empty());
}

using GroupList = std::vector<std::pair<std::string, std::vector<std::uint64_t>>>;

// Lays the groups out in their iteration order, so that comparing two results also compares which
// group comes first. The tests below rely on this for order of first occurrence.
GroupList listed(const Groups& groups) {
    return GroupList(groups.begin(), groups.end());
}

// The groups of the columns `names`, as lists of rows.
Expected<Groups> listed_groups(const arrow::RecordBatch& batch, std::span<const std::string> names,
                               ColumnValidation& validation) {
    // Grouping runs in two steps: each row gets a group number, then the numbers are turned into
    // lists of rows. An error of the first step is passed on with its text unchanged, because
    // tests compare it word for word.
    auto numbers = number_groups(batch, names, validation);
    if (!numbers) return Error(numbers.error());
    return reference::list_group_rows(*numbers);
}

// The groups of one column, as lists of rows, its validation its own unless given.
Expected<Groups> column_groups(const arrow::RecordBatch& batch, const std::string& name, ColumnValidation& validation) {
    // A span of length one over the caller's string, so a single column takes the same path as
    // several.
    return listed_groups(batch, std::span(&name, 1), validation);
}
Expected<Groups> column_groups(const arrow::RecordBatch& batch, const std::string& name) {
    ColumnValidation validation(batch);
    return column_groups(batch, name, validation);
}

// Grouping a column by its values must give exactly what grouping its rendered texts gives.
TEST(ColumnGroups, MatchesGroupingTheKeyTexts) {
    auto utf8_dict = arrow::dictionary(arrow::int32(), arrow::utf8());
    // Entries 0 and 2 share a text, entry 3 is null, entry 4 is unused, entry 5 reads "__null__".
    auto duplicates = dict(utf8_dict, "[2, 0, 3, null, 5, 2, 1, 0]", R"(["a", "b", "a", null, "z", "__null__"])");
    // A dictionary whose slots are themselves sliced.
    auto sliced_dictionary = std::make_shared<arrow::DictionaryArray>(
        arrow::dictionary(arrow::int8(), arrow::large_utf8()), json(arrow::int8(), "[9, 0, 1, 0, null, 2]")->Slice(1),
        json(arrow::large_utf8(), R"(["q", "x", "q", null])")->Slice(1));
    // In `duplicates` the keys 2 and 0 both read "a", giving rows 0, 1, 5 and 7; the null entry,
    // the null key and the text "__null__" join in rows 2, 3 and 4; the unused "z" makes no group.
    // In the sliced case the keys are 0, 1, 0, null, 2 over x, q, null. Among the doubles, NaNs of
    // any sign or payload are one group, while 0.0 and -0.0 are two: the reverse of what == would
    // say.
    const std::vector<std::pair<std::shared_ptr<arrow::Array>, GroupList>> cases{
        {json(arrow::utf8(), R"(["north", "south", "north", null, "south", "__null__", ""])"),
         {{"north", {0, 2}}, {"south", {1, 4}}, {"__null__", {3, 5}}, {"", {6}}}},
        {json(arrow::large_utf8(), R"(["__null__", null, "b"])"), {{"__null__", {0, 1}}, {"b", {2}}}},
        {json(arrow::utf8_view(), R"(["a long text beyond the inline twelve", "x", null,
                                     "a long text beyond the inline twelve", "__null__"])"),
         {{"a long text beyond the inline twelve", {0, 3}}, {"x", {1}}, {"__null__", {2, 4}}}},
        {json(arrow::utf8(), R"(["skip", "b", "a", null, "b", "skip"])")->Slice(1, 4),
         {{"b", {0, 3}}, {"a", {1}}, {"__null__", {2}}}},
        {duplicates, {{"a", {0, 1, 5, 7}}, {"__null__", {2, 3, 4}}, {"b", {6}}}},
        {sliced_dictionary, {{"x", {0, 2}}, {"q", {1}}, {"__null__", {3, 4}}}},
        {dict(utf8_dict, "[]", R"(["a"])"), {}},
        {json(arrow::int32(), "[3, -3, null, 3, 0, null]"),
         {{"3", {0, 3}}, {"-3", {1}}, {"__null__", {2, 5}}, {"0", {4}}}},
        {json(arrow::int64(), "[9, 7, 9, 8, 7]")->Slice(1, 3), {{"7", {0}}, {"9", {1}}, {"8", {2}}}},
        {doubles({0.0, -0.0, kNaN, -kNaN, std::nullopt, 1.0, 0.0, std::bit_cast<double>(0x7ff8dead00000001ULL), 1.5,
                  -kInf, 1e21, -0.0}),
         {{"0", {0, 6}},
          {"-0", {1, 11}},
          {"NaN", {2, 3, 7}},
          {"__null__", {4}},
          {"1", {5}},
          {"1.5", {8}},
          {"-inf", {9}},
          {"1000000000000000000000", {10}}}},
        {doubles({2.0, 2.5, std::nullopt, 2.0})->Slice(1), {{"2.5", {0}}, {"__null__", {1}}, {"2", {2}}}},
        {json(arrow::int32(), "[]"), {}},
    };
    for (const auto& [column, want] : cases) {
        SCOPED_TRACE(column->ToString());
        const auto batch = table({{"g", column}});
        auto got = column_groups(*batch, "g");
        ASSERT_TRUE(got) << got.error();
        // The list written by hand pins down the rule itself; the comparison with the rendered
        // texts further down then ties it to the reference, so that a mistake shared by both sides
        // would still show here.
        EXPECT_EQ(listed(*got), want);
        auto texts = reference::group_key_texts(*batch, "g");
        ASSERT_TRUE(texts) << texts.error();
        EXPECT_EQ(listed(*got), listed(reference::group_rows(*texts)));
    }
}

// Doubles drawn from raw bit patterns (NaN payloads, subnormals, huge and tiny values) and
// integers near the limits, repeated and mixed with nulls.
TEST(ColumnGroups, MatchesGroupingTheKeyTextsOnDrawnValues) {
    std::mt19937_64 random(11);
    std::vector<std::uint64_t> pool;
    // These 300 patterns and the eleven special values below make a pool of 311, so across 5000
    // rows a value comes back about 16 times on average.
    for (int i = 0; i < 300; ++i) pool.push_back(random());
    for (double v : {0.0, -0.0, kNaN, -kNaN, kInf, -kInf, 1.0, 1e21, 1e-7, 5e-324, 0.1})
        pool.push_back(std::bit_cast<std::uint64_t>(v));
    arrow::DoubleBuilder floats;
    arrow::Int64Builder integers;
    arrow::Int32Builder small;
    for (int row = 0; row < 5000; ++row) {
        // One bit pattern feeds all three columns: read as a double, as an int64 and, cut to its
        // low half, as an int32.
        const std::uint64_t bits = pool[random() % pool.size()];
        if (random() % 10 == 0) {
            // The null goes to all three builders so that the columns stay the same length.
            ASSERT_TRUE(floats.AppendNull().ok() && integers.AppendNull().ok() && small.AppendNull().ok());
            continue;
        }
        ASSERT_TRUE(floats.Append(std::bit_cast<double>(bits)).ok());
        ASSERT_TRUE(integers.Append(static_cast<std::int64_t>(bits)).ok());
        // Keeps only the low 32 bits, so patterns that differ as doubles can meet here: 0.0, -0.0,
        // 1.0 and the infinities all become 0.
        ASSERT_TRUE(small.Append(static_cast<std::int32_t>(bits)).ok());
    }
    for (const auto& column :
         {floats.Finish().ValueOrDie(), integers.Finish().ValueOrDie(), small.Finish().ValueOrDie()}) {
        SCOPED_TRACE(column->type()->ToString());
        // Slicing off three rows gives the column an offset that is not a multiple of eight, so
        // its validity bits start in the middle of a byte. Code that ignored the offset would read
        // the wrong values and nulls.
        const auto batch = table({{"g", column->Slice(3)}});
        auto got = column_groups(*batch, "g");
        auto texts = reference::group_key_texts(*batch, "g");
        ASSERT_TRUE(got && texts);
        EXPECT_EQ(listed(*got), listed(reference::group_rows(*texts)));
    }
}

TEST(ColumnGroups, RefusesWhatTheKeyTextsRefuse) {
    // The last case has two outside keys, 7 in row 2 and -1 in row 3, and the error must name the
    // earlier one.
    const std::vector<std::pair<std::shared_ptr<arrow::RecordBatch>, std::string>> cases{
        {table({{"g", json(arrow::int32(), "[1]")}}), "Group column 'h' not found"},
        {table({{"h", json(arrow::int16(), "[1]")}}), "Unsupported group column type: Int16"},
        {table({{"h", json(arrow::float32(), "[1]")}}), "Unsupported group column type: Float32"},
        {table({{"h", dict(arrow::dictionary(arrow::int32(), arrow::int64()), "[0]", "[4]")}}),
         "Unsupported group column type: Dictionary(Int32, Int64)"},
        // Unvalidated keys: the first row outside the dictionary is named; a null row is not read.
        {table({{"h", std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                               json(arrow::int32(), "[0, null, 7, -1]"),
                                                               json(arrow::utf8(), R"(["a", "b"])"))}}),
         "Group column 'h' has dictionary key 7 outside its dictionary of 2 entries"},
    };
    for (const auto& [batch, error] : cases) {
        // Past validation, so that the keys meet the reading's own check.
        ColumnValidation passed(*batch, /*validated_in_full=*/true);
        auto got = column_groups(*batch, "h", passed);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), error);
        // The reference must fail with the very same text, so the two sides agree on errors as
        // well as on groups.
        EXPECT_EQ(reference::group_key_texts(*batch, "h").error(), error);
    }
}

// What grouping by several columns must equal: every row's texts joined with "||", grouped by
// the joined text, each column read in turn so that the first failing column is reported.
Expected<GroupList> grouped_joined_texts(const arrow::RecordBatch& batch, std::span<const std::string> names) {
    // Starts with an empty text for each row. Without any columns the texts stay empty, so all
    // rows fall into one group named "", and a batch without rows has no group.
    Texts keys(static_cast<std::size_t>(batch.num_rows()));
    for (std::size_t c = 0; c < names.size(); ++c) {
        auto texts = reference::group_key_texts(batch, names[c]);
        // Stops at the first column that fails, in the order of `names`, so later columns cannot
        // replace its error.
        if (!texts) return Error(texts.error());
        // The separator goes in front of each text but that of the first column. Nothing is
        // escaped, so ("a||b", "c") and ("a", "b||c") both become "a||b||c" and share a group.
        for (std::size_t row = 0; row < keys.size(); ++row) keys[row] += (c > 0 ? "||" : "") + (*texts)[row];
    }
    return listed(reference::group_rows(keys));
}

// `validated_in_full`: the columns are taken as validated, so that the reading's own checks
// meet them as an unvalidated producer could hand them over.
Expected<GroupList> found_groups(const arrow::RecordBatch& batch, const Texts& names, bool validated_in_full = false) {
    // One validation object serves all the columns of the call.
    ColumnValidation validation(batch, validated_in_full);
    auto found = listed_groups(batch, names, validation);
    if (!found) return Error(found.error());
    return listed(*found);
}

TEST(FindGroups, MergesTuplesWhoseJoinedTextsAreEqual) {
    // Rows 0 and 3 are ("a||b", "c") and row 1 is ("a", "b||c"), all joined as "a||b||c". Rows 4
    // and 5 pair a null or the text "__null__" with a null entry. Rows 6 and 7, ("a|", "|b") and
    // ("a||", "b"), both join to an "a", four bars and a "b". Numbering the columns' values
    // separately and pairing the numbers would keep these tuples apart.
    const auto batch = table({
        {"x", json(arrow::utf8(), R"(["a||b", "a", "a", "a||b", null, "__null__", "a|", "a||"])")},
        {"y", dict(arrow::dictionary(arrow::int32(), arrow::utf8()), "[0, 1, 2, 0, 3, 3, 4, 5]",
                   R"(["c", "b||c", "c", null, "|b", "b"])")},
    });
    const GroupList want{{"a||b||c", {0, 1, 3}}, {"a||c", {2}}, {"__null__||__null__", {4, 5}}, {"a||||b", {6, 7}}};
    EXPECT_EQ(found_groups(*batch, {"x", "y"}), want);
    EXPECT_EQ(grouped_joined_texts(*batch, Texts{"x", "y"}), want);
}

TEST(FindGroups, GivesOneGroupOfAllRowsWithoutColumns) {
    // With no columns to tell rows apart, all three belong to the group with the empty key,
    // whatever the table holds.
    EXPECT_EQ(found_groups(*table({{"g", json(arrow::int32(), "[4, 4, 5]")}}), {}), (GroupList{{"", {0, 1, 2}}}));
    EXPECT_EQ(found_groups(*table({{"g", json(arrow::int32(), "[]")}}), {}), GroupList{});
}

// Columns of every supported type drawn from small pools, where joined texts collide often,
// and from large ones, where the pairs of group numbers are too many for a table of all pairs.
TEST(FindGroups, MatchesGroupingTheJoinedTextsOnDrawnTables) {
    // Pieces that contain the separator, or half of it, let different tuples join to the same
    // text, and "__null__" falls together with real nulls of the same column.
    const Texts pieces{"a", "b", "c", "a||b", "b||c", "a|", "|b", "|", "||", "", "__null__", "1", "1||2", "-0", "NaN"};
    // Three of these are NaNs with different bits that must share a group, beside two zeros that
    // must not.
    const std::vector<double> specials{
        0.0, -0.0, kNaN, -kNaN, std::bit_cast<double>(0x7ff8dead00000001ULL), kInf, -kInf, 1.0, 2.5, 1e21, 5e-324};
    std::mt19937_64 random(23);
    auto text = [&](std::size_t pool) {
        // Past the fifteen pieces the text is built from the index: 20 gives "t6||20". The index
        // is part of it, so different indices give different texts, each still holding a
        // separator.
        const std::size_t i = random() % pool;
        return i < pieces.size() ? pieces[i] : std::format("t{}||{}", i % 7, i);
    };
    // Draws one column of `rows` rows. `kind` selects the type, with 6 taken by the default
    // branch, and `pool` bounds how many different values can be drawn.
    auto drawn_column = [&](int kind, std::size_t rows, std::size_t pool) -> std::shared_ptr<arrow::Array> {
        auto is_null = [&] { return random() % 8 == 0; };
        switch (kind) {
            case 0:
            case 1:
            case 2: {
                std::unique_ptr<arrow::ArrayBuilder> builder = arrow::MakeBuilder(kind == 0   ? arrow::utf8()
                                                                                  : kind == 1 ? arrow::large_utf8()
                                                                                              : arrow::utf8_view())
                                                                   .ValueOrDie();
                for (std::size_t row = 0; row < rows; ++row) {
                    if (is_null()) {
                        EXPECT_TRUE(builder->AppendNull().ok());
                        continue;
                    }
                    const std::string value = text(pool);
                    // The casts must follow the same choice by `kind` as the builder made above,
                    // since a `static_cast` to the wrong builder class is undefined behaviour.
                    arrow::Status appended = kind == 0 ? static_cast<arrow::StringBuilder&>(*builder).Append(value)
                                             : kind == 1
                                                 ? static_cast<arrow::LargeStringBuilder&>(*builder).Append(value)
                                                 : static_cast<arrow::StringViewBuilder&>(*builder).Append(value);
                    EXPECT_TRUE(appended.ok());
                }
                return builder->Finish().ValueOrDie();
            }
            case 3: {
                // A dictionary with repeated texts and null entries, not every entry used.
                arrow::StringBuilder values;
                // At most 40 entries, however large the pool. The pool holds at least one value,
                // so there is at least one entry and the modulo below is defined. Entries 4, 13,
                // 22 and 31 are null, as far as the dictionary reaches.
                const std::size_t entries = std::min<std::size_t>(pool, 40);
                for (std::size_t e = 0; e < entries; ++e)
                    EXPECT_TRUE((e % 9 == 4 ? values.AppendNull() : values.Append(text(pool))).ok());
                arrow::Int32Builder keys;
                for (std::size_t row = 0; row < rows; ++row)
                    EXPECT_TRUE(
                        (is_null() ? keys.AppendNull() : keys.Append(static_cast<std::int32_t>(random() % entries)))
                            .ok());
                return std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                                keys.Finish().ValueOrDie(),
                                                                values.Finish().ValueOrDie());
            }
            case 4: {
                // The values run from -3 to pool - 4, so a pool of 10 gives -3 to 6, with negative
                // numbers and zero among them.
                arrow::Int32Builder builder;
                for (std::size_t row = 0; row < rows; ++row)
                    EXPECT_TRUE((is_null() ? builder.AppendNull()
                                           : builder.Append(static_cast<std::int32_t>(random() % pool) - 3))
                                    .ok());
                return builder.Finish().ValueOrDie();
            }
            case 5: {
                // Counts upwards from the smallest int64. With a pool below 1000 the sum cannot
                // overflow, and the values still lie at the very edge of the range.
                arrow::Int64Builder builder;
                for (std::size_t row = 0; row < rows; ++row)
                    EXPECT_TRUE((is_null() ? builder.AppendNull()
                                           : builder.Append(std::numeric_limits<std::int64_t>::min() +
                                                            static_cast<std::int64_t>(random() % pool)))
                                    .ok());
                return builder.Finish().ValueOrDie();
            }
            default: {
                arrow::DoubleBuilder builder;
                for (std::size_t row = 0; row < rows; ++row) {
                    const std::size_t i = random() % pool;
                    // From index 11 on the value is an eighth of the index, which a double holds
                    // exactly: 12 gives 1.5. Index 20 gives 2.5, the same as the special value at
                    // index 8, so the two must share a group.
                    const double v = i < specials.size() ? specials[i] : static_cast<double>(i) / 8.0;
                    EXPECT_TRUE((is_null() ? builder.AppendNull() : builder.Append(v)).ok());
                }
                return builder.Finish().ValueOrDie();
            }
        }
    };
    for (int round = 0; round < 60; ++round) {
        // Every tenth round has no rows, to cover empty batches; the others have 1 to 3000.
        const std::size_t rows = round % 10 == 0 ? 0 : 1 + random() % 3000;
        // Even rounds draw from 1 to 20 values, odd ones from 300 to 999.
        const std::size_t pool = round % 2 == 0 ? 1 + random() % 20 : 300 + random() % 700;
        // Two to four columns, so that the result of joining two columns is itself joined with a
        // further one in some rounds.
        const std::size_t width = 2 + random() % 3;
        Columns columns;
        Texts names;
        for (std::size_t c = 0; c < width; ++c) {
            // One spare row in front, so that every column is a slice.
            names.push_back(std::format("g{}", c));
            columns.emplace_back(names.back(), drawn_column(static_cast<int>(random() % 7), rows + 1, pool)->Slice(1));
        }
        const auto batch = table(columns);
        // The schema and the drawn sizes go into the trace, so a failure names the round and the
        // column types it came from.
        SCOPED_TRACE(batch->schema()->ToString() + std::format("\nround {}, {} rows, pool {}", round, rows, pool));
        auto want = grouped_joined_texts(*batch, names);
        ASSERT_TRUE(want) << want.error();
        EXPECT_EQ(found_groups(*batch, names), want);
    }
}

TEST(FindGroups, ReportsTheFirstFailingColumn) {
    auto outside =
        std::make_shared<arrow::DictionaryArray>(arrow::dictionary(arrow::int32(), arrow::utf8()),
                                                 json(arrow::int32(), "[0, 9]"), json(arrow::utf8(), R"(["a", "b"])"));
    // One column that can be grouped and three that fail, two by their type and one by its keys,
    // so that the error tells which column was reported.
    const auto batch = table({{"ok", json(arrow::int64(), "[1, 2]")},
                              {"short", json(arrow::int16(), "[1, 2]")},
                              {"outside", outside},
                              {"bytes", json(arrow::binary(), R"(["a", "b"])")}});
    // The order of `names` decides, not that of the batch: "outside" listed before "short" is the
    // one reported, although it stands later in the table. Naming "ok" twice is no error in
    // itself; that case fails only at "bytes".
    const std::vector<std::pair<Texts, std::string>> cases{
        {{"ok", "short", "outside"}, "Unsupported group column type: Int16"},
        {{"ok", "outside", "short"}, "Group column 'outside' has dictionary key 9 outside its dictionary of 2 entries"},
        {{"ok", "missing", "short"}, "Group column 'missing' not found"},
        {{"ok", "ok", "bytes"}, "Unsupported group column type: Binary"},
        {{"short"}, "Unsupported group column type: Int16"},
    };
    for (const auto& [names, error] : cases) {
        SCOPED_TRACE(error);
        auto got = found_groups(*batch, names, /*validated_in_full=*/true);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error(), error);
        EXPECT_EQ(grouped_joined_texts(*batch, names).error(), error);
    }
}

}  // namespace
}  // namespace tarvo
