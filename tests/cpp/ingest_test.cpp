// Tests of reading: stream import, the quick check of views, type names and float texts.
#include "arrow_fixtures.h"
#include "common/render_float.h"
#include "ingest/check_views.h"
#include "ingest/column_kind.h"
#include "ingest/read_stream.h"
#include "ingest/type_name.h"
#include "ingest/validate_columns.h"

#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace tarvo {
namespace {

using namespace tarvo::fixtures;

// ---------------------------------------------------------------------------------------
// Stream reading

// A hand-written producer that counts its releases and fails where a test asks.
struct Producer {
    // Exported on its own, apart from the batches, so a test can announce a schema that its
    // batches do not fit.
    std::shared_ptr<arrow::Schema> schema;
    std::vector<std::shared_ptr<arrow::RecordBatch>> batches;
    int schema_error = 0;  // returned by get_schema when not 0
    // The default of -1 matches no call, because calls counts up from 0.
    int fail_at = -1;      // the get_next call (0-based) that fails with EIO
    // Handed out by get_last_error whichever callback failed; a null pointer stands for a producer
    // that has nothing to say.
    const char* error_text = "disk on fire";
    // When false, the callback pointer stays null from the zero-initialised struct.
    bool has_get_last_error = true;

    // Index of the batch to export next. It moves only when an export is tried, while calls also
    // counts the failing call and the one that reports the end.
    std::size_t next = 0;
    int calls = 0;
    int releases = 0;

    // The struct borrows this object through private_data, so the Producer must stay alive and in
    // place until the stream is released. The callbacks are plain C function pointers and cannot
    // capture, which is why each one casts private_data back.
    ArrowArrayStream stream() {
        ArrowArrayStream s{};
        s.get_schema = [](ArrowArrayStream* self, ArrowSchema* out) -> int {
            auto& p = *static_cast<Producer*>(self->private_data);
            if (p.schema_error != 0) return p.schema_error;
            return arrow::ExportSchema(*p.schema, out).ok() ? 0 : EINVAL;
        };
        s.get_next = [](ArrowArrayStream* self, ArrowArray* out) -> int {
            auto& p = *static_cast<Producer*>(self->private_data);
            // Compares before counting: with fail_at 2, calls 0 and 1 deliver batches and the
            // third returns EIO. The failing call is counted too.
            if (p.calls++ == p.fail_at) return EIO;
            if (p.next == p.batches.size()) {
                // In the C stream interface the end is a success code with an array whose release
                // is null, not an error.
                out->release = nullptr;
                return 0;
            }
            return arrow::ExportRecordBatch(*p.batches[p.next++], out).ok() ? 0 : EINVAL;
        };
        if (has_get_last_error) {
            s.get_last_error = [](ArrowArrayStream* self) -> const char* {
                return static_cast<Producer*>(self->private_data)->error_text;
            };
        }
        s.release = [](ArrowArrayStream* self) {
            // Counting here, outside the struct, lets a test tell one release from none after the
            // struct itself has been cleared.
            ++static_cast<Producer*>(self->private_data)->releases;
            self->release = nullptr;
        };
        s.private_data = this;
        return s;
    }

    // Runs one whole import on a fresh stream. The counters are not reset, so a Producer serves
    // for one read. The check inside is an EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    ReadResult read() {
        ArrowArrayStream s = stream();
        auto result = read_stream(&s);
        EXPECT_EQ(s.release, nullptr) << "the caller's struct must be left released";
        return result;
    }
};

// Builds a batch of two columns, utf8 "t" and int64 "n", from JSON arrays of equal length.
std::shared_ptr<arrow::RecordBatch> rows(std::string_view texts, std::string_view numbers) {
    return table({{"t", json(arrow::utf8(), texts)}, {"n", json(arrow::int64(), numbers)}});
}

TEST(ReadStream, ReadsZeroOneOrSeveralBatches) {
    auto first = rows(R"(["a", "b"])", "[1, 2]");
    auto last = rows(R"(["c", "d", "e", "f", "g"])", "[3, 4, 5, 6, 7]");
    // An empty batch exported at a non-zero offset, as some producers do.
    auto empty_at_offset = rows(R"(["x", "y", "z"])", "[0, 0, 0]")->Slice(3, 0);
    // The batches lack this metadata, so finding it in a result proves that the schema was taken
    // from the stream and not from a batch.
    auto schema = first->schema()->WithMetadata(arrow::key_value_metadata({"k"}, {"v"}));

    // The very first get_next reports the end, so the reader has only the schema to build a batch
    // of zero rows from.
    Producer none{schema, {}};
    auto zero = none.read();
    ASSERT_TRUE(zero) << zero.error().message;
    EXPECT_EQ(zero->batch->num_rows(), 0);
    EXPECT_TRUE(zero->batch->schema()->Equals(*schema, /*check_metadata=*/true));
    EXPECT_EQ(none.releases, 1);

    Producer one{schema, {first}};
    auto single = one.read();
    ASSERT_TRUE(single) << single.error().message;
    EXPECT_EQ(one.releases, 1);
    EXPECT_TRUE(single->batch->Equals(*first));
    // Zero-copy: the batch reads the producer's buffers in place.
    EXPECT_EQ(single->batch->column_data(0)->buffers[2]->data(), first->column_data(0)->buffers[2]->data());
    // An int64 column keeps its values in buffer 1, while the text bytes compared above sit in
    // buffer 2, after the offsets.
    EXPECT_EQ(single->batch->column_data(1)->buffers[1]->data(), first->column_data(1)->buffers[1]->data());

    // The two empty batches in the middle must add nothing: 2 + 0 + 0 + 5 rows give the seven
    // expected below.
    Producer three{schema, {first, rows("[]", "[]"), empty_at_offset, last}};
    auto joined = three.read();
    ASSERT_TRUE(joined) << joined.error().message;
    EXPECT_EQ(three.releases, 1);
    EXPECT_TRUE(joined->batch->schema()->Equals(*schema, /*check_metadata=*/true));
    EXPECT_TRUE(joined->batch->Equals(*rows(R"(["a", "b", "c", "d", "e", "f", "g"])", "[1, 2, 3, 4, 5, 6, 7]")));
    // Only joining validates every column in full.
    EXPECT_FALSE(zero->validated_in_full);
    EXPECT_FALSE(single->validated_in_full);
    EXPECT_TRUE(joined->validated_in_full);
}

TEST(ReadStream, StreamWithoutBatchesKeepsItsSchemaExactly) {
    // Arrow's builders would give these empty columns signed dictionary keys.
    auto schema = arrow::schema({arrow::field("d", arrow::dictionary(arrow::uint32(), arrow::utf8_view())),
                                 arrow::field("e", arrow::dictionary(arrow::uint8(), arrow::utf8()))});
    Producer none{schema, {}};
    auto empty = none.read();
    ASSERT_TRUE(empty) << empty.error().message;
    for (int c = 0; c < schema->num_fields(); ++c)
        EXPECT_TRUE(empty->batch->column(c)->type()->Equals(*schema->field(c)->type()))
            << empty->batch->column(c)->type()->ToString();
    // Having the right type is not enough: even without rows, the columns must have buffers and
    // dictionaries that Arrow accepts.
    EXPECT_TRUE(empty->batch->ValidateFull().ok());
}

TEST(ReadStream, ReportsFailuresAndReleasesTheStreamOnce) {
    auto batch = rows(R"(["a"])", "[1]");
    // One column where the batch's schema has two, for the case of a batch that does not fit.
    auto other = table({{"t", json(arrow::utf8(), R"(["a"])")}});

    struct Case {
        const char* label;
        Producer producer;
        std::string message;
    };
    std::vector<Case> cases;
    // The initialisers follow the field order: schema, batches, schema_error, fail_at, error_text,
    // has_get_last_error. Two batches have already arrived when call 2 fails, and the read must
    // still give an error rather than a partial table.
    cases.push_back({"get_next fails on the third batch", Producer{batch->schema(), {batch, batch, batch}, 0, 2},
                     "Arrow batch error: IOError: disk on fire"});
    // get_last_error exists here but returns null; the next case has no such callback at all. Both
    // must lead to the same fallback text, with EIO shown as code 5.
    cases.push_back({"no description", Producer{batch->schema(), {batch}, 0, 0, nullptr},
                     "Arrow batch error: IOError: the producer gave no description (error code 5)"});
    // Call 0 delivers the batch, and call 1, which would have reported the end, fails instead.
    cases.push_back({"no get_last_error", Producer{batch->schema(), {batch}, 0, 1, "unused", false},
                     "Arrow batch error: IOError: the producer gave no description (error code 5)"});
    // EINVAL lands in schema_error. A failure at this stage is worded as a stream error, whereas
    // failures from get_next on are batch errors.
    cases.push_back({"get_schema fails", Producer{batch->schema(), {}, EINVAL},
                     "Arrow stream error: IOError: cannot get the schema from the input stream (error code 22): "
                     "disk on fire"});
    cases.push_back(
        {"schema without fields",
         Producer{arrow::schema({}), {arrow::RecordBatch::Make(arrow::schema({}), 2, arrow::ArrayVector{})}},
         "Arrow batch error: Invalid: a record batch must hold at least one column"});
    cases.push_back({"batch not fitting the schema", Producer{batch->schema(), {other}},
                     "Arrow batch error: Invalid: ArrowArray struct has 1 children, expected 2 for type "
                     "struct<t: string, n: int64>"});
    // Taken by reference because reading changes the producer's counters, which are checked
    // afterwards. The vector no longer grows at this point, so the address held in private_data
    // stays valid.
    for (auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto result = c.producer.read();
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_FALSE(result.error().out_of_memory());
        EXPECT_EQ(c.producer.releases, 1);
    }

    // A schema whose top level is not a struct cannot describe a table.
    Producer not_struct{batch->schema(), {}};
    ArrowArrayStream s = not_struct.stream();
    // Only the schema callback is replaced; private_data and release still lead to the Producer,
    // so its releases are counted as usual.
    s.get_schema = [](ArrowArrayStream*, ArrowSchema* out) -> int {
        return arrow::ExportType(*arrow::int32(), out).ok() ? 0 : EINVAL;
    };
    auto result = read_stream(&s);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().message.starts_with("Arrow stream error: ")) << result.error().message;
    EXPECT_EQ(not_struct.releases, 1);

    Producer gone{batch->schema(), {batch}};
    ArrowArrayStream released = gone.stream();
    // A null release is how the C interface marks a struct as released. The other callbacks are
    // still set, and the zero counters below show that the reader neither fetched a batch nor
    // released anything.
    released.release = nullptr;
    EXPECT_EQ(read_stream(&released).error().message,
              "Arrow stream error: Invalid: the input stream is already released");
    EXPECT_EQ(gone.releases, 0);
    EXPECT_EQ(gone.calls, 0);
}

// A malformed text column of a single batch is read through untouched; its readers get the
// batch error from its validation, every time they ask, and the well-formed columns pass.
// Joined batches are refused at reading.
TEST(ColumnValidation, ValidatesAColumnWhereItIsRead) {
    // Slot 1 ends at 2 but slot 2 starts at 1. The first and last offsets fit the two bytes of
    // "ab", so only a walk over all the offsets finds the break.
    auto offsets = arrow::Buffer::FromVector(std::vector<std::int32_t>{0, 2, 1, 2});
    // MakeArray does not validate, which is what allows such an array to be built. The null first
    // buffer means that there is no validity bitmap.
    auto malformed = arrow::MakeArray(
        arrow::ArrayData::Make(arrow::utf8(), 3, {nullptr, offsets, arrow::Buffer::FromString("ab")}, 0));
    auto batch = table({{"n", json(arrow::int64(), "[1, 2, 3]")},
                        {"bad", malformed},
                        {"t", json(arrow::utf8(), R"(["a", "b", "c"])")},
                        {"d", dict(arrow::dictionary(arrow::int8(), arrow::utf8()), "[0, 1, 0]", R"(["x", "y"])")}});
    // Expected from both paths: validation on demand of a single batch, and the read that joins
    // batches.
    const std::string problem =
        "Arrow batch error: Invalid: Offset invariant failure: non-monotonic offset at slot 2: 1 < 2";

    Producer one{batch->schema(), {batch}};
    auto read = one.read();
    ASSERT_TRUE(read) << read.error().message;
    EXPECT_FALSE(read->validated_in_full);
    // The same address shows that the offsets were passed on without a copy or a repair.
    EXPECT_EQ(read->batch->column_data(1)->buffers[1]->data(), offsets->data());
    ColumnValidation validation(*read->batch);
    for (int ask = 0; ask < 2; ++ask) {
        // The second round asks for the good columns after column 1 was refused, so a refusal must
        // not spread to its neighbours.
        for (int c : {0, 2, 3}) EXPECT_TRUE(validation.validate(c)) << c;
        auto refused = validation.validate(1);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error(), problem);
    }
    // Columns validated before (joined batches) are not validated again.
    EXPECT_TRUE(ColumnValidation(*read->batch, /*validated_in_full=*/true).validate(1));

    // A second batch forces a join. The one-row slice is well formed, with offsets 0 and 2. The
    // message still names slot 2 and 1 < 2, as within the second batch; in joined offsets 0, 2, 4,
    // 3, 4 the break would be at slot 3.
    Producer two{batch->schema(), {batch->Slice(0, 1), batch}};
    auto joined = two.read();
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().message, problem);
}

// The quick check of views agrees with Arrow's full validation on views corrupted at random:
// sizes, padding, buffer indices, offsets and prefixes, with and without null slots.
TEST(CheckViews, AgreesWithArrowsFullValidation) {
    // The fixed seed makes each run spoil the same views, so a round number in a failure message
    // can be reproduced.
    std::mt19937_64 random(5);
    // Gives 0 to bound - 1; bound must not be 0, which is why there is at least one row.
    auto pick = [&](std::uint64_t bound) { return random() % bound; };
    int doubted = 0;
    for (int round = 0; round < 400; ++round) {
        arrow::StringViewBuilder builder;
        const int rows = 1 + static_cast<int>(pick(40));
        for (int i = 0; i < rows; ++i) {
            if (pick(6) == 0) {
                ASSERT_TRUE(builder.AppendNull().ok());
                continue;
            }
            // Lengths run from 0 to 29 to get both forms of view: up to 12 bytes are stored inside
            // the view, longer texts in a data buffer.
            std::string text(pick(30), 'a');
            for (char& c : text) c = static_cast<char>('a' + pick(26));
            ASSERT_TRUE(builder.Append(text).ok());
        }
        // A shallow copy, so that its views buffer can be swapped without touching the finished
        // array.
        auto data = builder.Finish().ValueOrDie()->data()->Copy();
        // The views in a buffer of our own, some of them spoiled.
        auto views = arrow::AllocateBuffer(data->buffers[1]->size()).ValueOrDie();
        std::memcpy(views->mutable_data(), data->buffers[1]->data(), data->buffers[1]->size());
        auto* bytes = views->mutable_data();
        // Zero, one or two hits; the rounds with none keep valid views in the mix.
        const int spoiled = static_cast<int>(pick(3));
        for (int k = 0; k < spoiled; ++k) {
            // A view takes 16 bytes: the size in bytes 0 to 3, then either the inline text with
            // zero padding, or a 4-byte prefix, the buffer index at 8 and the offset at 12. The
            // hit may fall on a null slot or twice on the same view.
            std::uint8_t* view = bytes + 16 * pick(static_cast<std::uint64_t>(rows));
            switch (pick(6)) {
                // The integers are little-endian, so byte 3 holds the sign bit of the size.
                case 0: view[3] = 0x80; break;                                                  // negative size
                // The mask is 1 to 255, never 0, so the byte really changes.
                case 1: view[4 + pick(12)] ^= static_cast<std::uint8_t>(1 + pick(255)); break;  // any byte
                // Sizes 0 to 39 fall on both sides of the limit of 12, so an inline view may now
                // be read as a reference, or the reverse.
                case 2: view[0] = static_cast<std::uint8_t>(pick(40)); break;                   // another size
                case 3: view[8] = static_cast<std::uint8_t>(pick(3)); break;                    // buffer index
                case 4: view[15] = 0x80; break;                                                 // negative offset
                default: view[12] = static_cast<std::uint8_t>(pick(256)); break;                // offset
            }
        }
        data->buffers[1] = std::move(views);
        // A slice gives the data a non-zero offset and may leave spoiled views outside the range,
        // where they must no longer count.
        if (pick(3) == 0) {
            const auto start = static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(rows)));
            data = data->Slice(start, rows - start);
        }
        auto twin = data->Copy();
        // Binary views have the same layout but need no valid UTF-8. A stray byte such as 0x80
        // inside inline text would make Arrow refuse a text column, so the comparison is limited
        // to the structure of the views.
        twin->type = arrow::binary_view();
        const bool arrow_accepts = arrow::MakeArray(twin)->ValidateFull().ok();
        const bool quick_accepts = views_pass_full_validation(*data);
        EXPECT_EQ(quick_accepts, arrow_accepts) << "round " << round;
        doubted += !quick_accepts;
    }
    // Both outcomes were met many times.
    EXPECT_GT(doubted, 50);
    // Without both bounds, a check that gave the same answer every time could agree with Arrow in
    // every round.
    EXPECT_LT(doubted, 350);
}

TEST(RenderType, WritesTypesWithTheirParameters) {
    using namespace arrow;
    // A missing time zone is written as None and a present one in quotes. Lists and maps show only
    // their types, while struct and union fields keep their names; union type codes are left out.
    const std::vector<std::pair<std::shared_ptr<DataType>, std::string>> cases{
        {int8(), "Int8"},
        {utf8_view(), "Utf8View"},
        {large_utf8(), "LargeUtf8"},
        {binary_view(), "BinaryView"},
        {date32(), "Date32"},
        {date64(), "Date64"},
        {timestamp(TimeUnit::SECOND, "UTC"), "Timestamp(Second, Some(\"UTC\"))"},
        {timestamp(TimeUnit::NANO), "Timestamp(Nanosecond, None)"},
        {time32(TimeUnit::MILLI), "Time32(Millisecond)"},
        {time64(TimeUnit::NANO), "Time64(Nanosecond)"},
        {duration(TimeUnit::MICRO), "Duration(Microsecond)"},
        {month_interval(), "Interval(YearMonth)"},
        {day_time_interval(), "Interval(DayTime)"},
        {month_day_nano_interval(), "Interval(MonthDayNano)"},
        {fixed_size_binary(4), "FixedSizeBinary(4)"},
        {decimal32(5, 1), "Decimal32(5, 1)"},
        {decimal64(12, 3), "Decimal64(12, 3)"},
        {decimal256(40, 0), "Decimal256(40, 0)"},
        {dictionary(int8(), dictionary(int16(), utf8())), "Dictionary(Int8, Dictionary(Int16, Utf8))"},
        {list(int64()), "List(Int64)"},
        {large_list(int64()), "LargeList(Int64)"},
        {list_view(utf8()), "ListView(Utf8)"},
        {large_list_view(utf8()), "LargeListView(Utf8)"},
        {fixed_size_list(float64(), 3), "FixedSizeList(Float64, 3)"},
        {struct_({field("a", int32()), field("b", utf8())}), "Struct(a: Int32, b: Utf8)"},
        {sparse_union({field("i", int32())}, {0}), "Union(Sparse, i: Int32)"},
        {map(utf8(), int64()), "Map(Utf8, Int64)"},
        {run_end_encoded(int32(), utf8()), "RunEndEncoded(Int32, Utf8)"},
    };
    for (const auto& [type, rendered] : cases) EXPECT_EQ(render_type(*type), rendered);
}

// ---------------------------------------------------------------------------------------
// Column kinds

TEST(ClassifyColumn, TellsTextDictionariesByDepthAndNumbersFromTheRest) {
    using namespace arrow;
    const auto text_dictionary = dictionary(int8(), utf8());
    // A dictionary is judged by its innermost values: text at one level is text_dictionary, at two
    // or three levels nested_text_dictionary, and binary at the bottom is other_dictionary at
    // either depth. Booleans, decimals and run-end encoded text belong to none of the special
    // kinds.
    const std::vector<std::pair<std::shared_ptr<DataType>, ColumnKind>> cases{
        {utf8(), ColumnKind::text},
        {large_utf8(), ColumnKind::text},
        {utf8_view(), ColumnKind::text},
        {text_dictionary, ColumnKind::text_dictionary},
        {dictionary(uint64(), utf8_view()), ColumnKind::text_dictionary},
        {dictionary(int16(), text_dictionary), ColumnKind::nested_text_dictionary},
        {dictionary(int32(), dictionary(int16(), text_dictionary)), ColumnKind::nested_text_dictionary},
        {dictionary(int32(), int64()), ColumnKind::other_dictionary},
        {dictionary(int32(), binary()), ColumnKind::other_dictionary},
        {dictionary(int32(), dictionary(int8(), binary())), ColumnKind::other_dictionary},
        {int8(), ColumnKind::number},
        {uint64(), ColumnKind::number},
        {float16(), ColumnKind::number},
        {float64(), ColumnKind::number},
        {boolean(), ColumnKind::other},
        {binary(), ColumnKind::other},
        {decimal128(10, 2), ColumnKind::other},
        {run_end_encoded(int32(), utf8()), ColumnKind::other},
        {list(utf8()), ColumnKind::other},
    };
    for (const auto& [type, kind] : cases) EXPECT_EQ(classify_column(*type), kind) << type->ToString();
}

// Each Arrow number type reaches the C type of its values, and only when listed.
TEST(VisitNumberType, GivesTheListedCTypeOfEachNumberType) {
    using Listed = NumberTypes<std::int8_t, std::uint16_t, std::int64_t, std::uint64_t, Float16Bits, float, double>;
    // Turns the type the visitor received into text, so a run-time id can be compared with the
    // compile-time type it led to. A signed type of one byte gives "int8". The last lambda answers
    // for ids that match nothing in the list.
    auto name_of = [](arrow::Type::type id) {
        return visit_number_type(
            id, Listed{},
            []<class T>(std::type_identity<T>) -> std::string {
                // Half floats get a name of their own before the size-based names are formed.
                if constexpr (std::is_same_v<T, Float16Bits>)
                    return "half";
                else if constexpr (std::is_floating_point_v<T>)
                    return std::format("float{}", 8 * sizeof(T));
                else
                    return std::format("{}int{}", std::is_signed_v<T> ? "" : "u", 8 * sizeof(T));
            },
            [] { return std::string("unlisted"); });
    };
    using arrow::Type;
    // INT16 and UINT8 are numbers too, but absent from the list, so they must end up like STRING.
    // Their listed neighbours UINT16 and INT8 would reveal a mix-up of signs.
    const std::vector<std::pair<Type::type, std::string>> cases{
        {Type::INT8, "int8"},       {Type::UINT16, "uint16"},       {Type::INT64, "int64"},
        {Type::UINT64, "uint64"},   {Type::HALF_FLOAT, "half"},     {Type::FLOAT, "float32"},
        {Type::DOUBLE, "float64"},  {Type::INT16, "unlisted"},      {Type::UINT8, "unlisted"},
        {Type::STRING, "unlisted"}, {Type::DICTIONARY, "unlisted"},
    };
    for (const auto& [id, name] : cases) EXPECT_EQ(name_of(id), name) << id;
}

TEST(RenderFloat, WritesFloatsAsPythonsRepr) {
    const double inf = std::numeric_limits<double>::infinity();
    // The notation changes at both ends: 0.0001 and 1e15 are written out, 0.00001 and 1e16 take an
    // exponent of at least two digits. Whole numbers keep ".0". The float -0.1f is widened first,
    // so the digits of the double it becomes are shown.
    const std::vector<std::pair<double, std::string>> cases{
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {-2.0, "-2.0"},
        {0.1, "0.1"},
        {-1234.5, "-1234.5"},
        {0.0001, "0.0001"},
        {0.00001, "1e-05"},
        {-1.5e-05, "-1.5e-05"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {1.2345e16, "1.2345e+16"},
        {123456789012345.6, "123456789012345.6"},
        {1e300, "1e+300"},
        {5e-324, "5e-324"},
        {static_cast<double>(-0.1f), "-0.10000000149011612"},
        {std::numeric_limits<double>::quiet_NaN(), "nan"},
        {inf, "inf"},
        {-inf, "-inf"},
    };
    // Comparing texts also covers what number comparison cannot: -0.0 equals 0.0, and NaN does not
    // equal itself.
    for (const auto& [value, rendered] : cases) EXPECT_EQ(render_float(value), rendered);
}

}  // namespace
}  // namespace tarvo
