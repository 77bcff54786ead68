// Tests of the output table and of the road of a whole table: one group of every row.
#include "arrow_fixtures.h"
#include "roads/append_weight_column.h"
#include "roads/rake_request.h"

namespace tarvo {
namespace {

using namespace tarvo::fixtures;

// ---------------------------------------------------------------------------------------
// Output table

TEST(AppendWeightColumn, AppendsTheWeightsInPlaceAsANonNullableLastColumn) {
    auto base = table({{"a", json(arrow::int8(), "[1, 2, 3]")}, {"weight", json(arrow::utf8(), R"(["x", "y", "z"])")}});
    auto field_meta = arrow::key_value_metadata({"unit"}, {"kg"});
    auto schema = arrow::schema({base->schema()->field(0)->WithMetadata(field_meta), base->schema()->field(1)},
                                arrow::key_value_metadata({"origin"}, {"survey"}));
    auto input = arrow::RecordBatch::Make(schema, 3, base->columns());

    std::vector<double> weights{0.5, 1.5, 2.0};
    const double* storage = weights.data();
    auto out = append_weight_column(input, std::move(weights), "weight");
    ASSERT_TRUE(out) << out.error();
    const auto& out_schema = *(*out)->schema();
    ASSERT_EQ(out_schema.num_fields(), 3);
    EXPECT_EQ(out_schema.metadata(), nullptr);
    ASSERT_NE(out_schema.field(0)->metadata(), nullptr);
    EXPECT_TRUE(out_schema.field(0)->metadata()->Equals(*field_meta));
    EXPECT_EQ(out_schema.field(1)->name(), "weight");
    EXPECT_TRUE(out_schema.field(1)->type()->Equals(arrow::utf8()));
    const auto& added = *out_schema.field(2);
    EXPECT_EQ(added.name(), "weight");
    EXPECT_TRUE(added.type()->Equals(arrow::float64()));
    EXPECT_FALSE(added.nullable());
    EXPECT_EQ(added.metadata(), nullptr);

    const auto& column = static_cast<const arrow::DoubleArray&>(*(*out)->column(2));
    EXPECT_EQ(column.raw_values(), storage);
    EXPECT_EQ(column.null_bitmap_data(), nullptr);
    EXPECT_EQ(column.Value(1), 1.5);
    // The input's columns are shared, not copied.
    EXPECT_EQ((*out)->column_data(1)->buffers[2]->data(), input->column_data(1)->buffers[2]->data());
    EXPECT_EQ(input->num_columns(), 2);
}

TEST(AppendWeightColumn, HandlesZeroRowsAndRefusesAWrongLength) {
    auto empty = append_weight_column(table({{"a", json(arrow::utf8(), "[]")}}), {}, "");
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ((*empty)->num_rows(), 0);
    EXPECT_EQ((*empty)->schema()->field(1)->name(), "");
    EXPECT_TRUE((*empty)->ValidateFull().ok());

    auto wrong = append_weight_column(table({{"a", json(arrow::int8(), "[1, 2]")}}), {1.0}, "w");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(),
              "Failed to append weight column: Invalid: Number of rows in column 1 did not match batch: 1 vs 2");
}

// ---------------------------------------------------------------------------------------
// The table road

// What a whole-table call gives: the weighted table and the one group's diagnostics.
struct TableRake {
    std::shared_ptr<arrow::RecordBatch> batch;
    RakeResult result;
};

std::vector<double> weights_of(const TableRake& rake) {
    const auto& column = static_cast<const arrow::DoubleArray&>(*rake.batch->column(rake.batch->num_columns() - 1));
    return {column.raw_values(), column.raw_values() + column.length()};
}

void expect_weights(const std::vector<double>& got, const std::vector<double>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-12) << "row " << i;
}

class RakeTable : public ::testing::Test {
protected:
    // Rows 0..5: g = a, b, null, a, b, b.
    std::shared_ptr<arrow::RecordBatch> data = table({{"g", json(arrow::utf8(), R"(["a", "b", null, "a", "b", "b"])")},
                                                      {"n", json(arrow::int8(), "[1, 1, 2, 2, 2, 2]")}});
    TargetSet halves = targets({{"g", {{"a", 0.5}, {"b", 0.5}}}});
    RakeConfig config;

    Expected<TableRake> run(const Texts& columns, const TargetSet& set, std::string_view name = "weight") {
        // The road rim_rake runs.
        const RakeRequest request{RakeGrouping::whole_table, columns, set, {}, {}, config, std::string(name), {}, {}};
        ColumnValidation validation(*data);
        TARVO_ASSIGN_OR_RETURN(RakedTable raked, rake_request(data, request, validation));
        return TableRake{std::move(raked.batch), std::move(raked.groups.front().result)};
    }
};

TEST_F(RakeTable, DropsRowsWithNullsAndKeepsThemAtOne) {
    auto rake = run({"g"}, halves);
    ASSERT_TRUE(rake) << rake.error();
    EXPECT_EQ(rake->result.n_valid, 5u);
    EXPECT_TRUE(rake->result.converged);
    EXPECT_TRUE(rake->result.weights.empty());
    expect_weights(weights_of(*rake), {1.25, 5.0 / 6, 1.0, 1.25, 5.0 / 6, 5.0 / 6});
    const auto& field = *rake->batch->schema()->field(2);
    EXPECT_EQ(field.name(), "weight");
    EXPECT_FALSE(field.nullable());
    EXPECT_EQ(rake->batch->num_columns(), 3);

    // Naming a column twice changes nothing.
    auto twice = run({"g", "g"}, halves);
    ASSERT_TRUE(twice);
    EXPECT_EQ(weights_of(*twice), weights_of(*rake));
}

TEST_F(RakeTable, WithoutDropNullsRakesEveryRow) {
    config.drop_nulls = false;
    auto rake = run({"g"}, halves);
    ASSERT_TRUE(rake) << rake.error();
    EXPECT_EQ(rake->result.n_valid, 6u);
    // The null row is raked but matches no target: it keeps its weight.
    expect_weights(weights_of(*rake), {1.5, 1.0, 1.0, 1.5, 1.0, 1.0});
}

TEST_F(RakeTable, ScalesOnlyTheValidRowsToTheTotal) {
    config.total = 10.0;
    auto rake = run({"g"}, halves);
    ASSERT_TRUE(rake) << rake.error();
    expect_weights(weights_of(*rake), {2.5, 5.0 / 3, 1.0, 2.5, 5.0 / 3, 5.0 / 3});
    // Diagnostics stay on the engine's scale.
    EXPECT_NEAR(rake->result.weight_max, 1.25, 1e-12);

    for (double total : {0.0, -3.0, kNaN}) {
        config.total = total;
        auto unscaled = run({"g"}, halves);
        ASSERT_TRUE(unscaled);
        expect_weights(weights_of(*unscaled), {1.25, 5.0 / 6, 1.0, 1.25, 5.0 / 6, 5.0 / 6});
    }
}

TEST_F(RakeTable, WithoutAValidRowEveryWeightIsOne) {
    config.total = 50.0;
    data = table({{"g", json(arrow::utf8(), "[null, null]")}});
    auto rake = run({"g"}, targets({{"g", {}}}));
    ASSERT_TRUE(rake) << rake.error();
    EXPECT_EQ(weights_of(*rake), (std::vector<double>{1.0, 1.0}));
    const RakeResult& r = rake->result;
    EXPECT_EQ(r.n_valid, 0u);
    EXPECT_EQ(r.iterations, 0u);
    EXPECT_TRUE(r.converged);
    EXPECT_FALSE(r.stalled);
    EXPECT_EQ(r.max_target_gap, 0.0);
    EXPECT_EQ(r.efficiency, 100.0);
    EXPECT_EQ(r.weight_min, 1.0);
    EXPECT_EQ(r.weight_max, 1.0);

    // Zero rows: also no error for a targets column that was not coded.
    data = table({{"g", json(arrow::utf8(), "[]")}});
    auto empty = run({}, targets({{"x", {{1, 1.0}}}}));
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(empty->batch->num_rows(), 0);
    EXPECT_EQ(empty->result.n_valid, 0u);
}

TEST_F(RakeTable, WithoutTargetColumnsEveryRowKeepsItsUnitWeight) {
    config.total = 12.0;
    auto rake = run({}, TargetSet{}, "w");
    ASSERT_TRUE(rake) << rake.error();
    EXPECT_EQ(rake->result.n_valid, 6u);
    EXPECT_EQ(rake->result.iterations, 0u);
    EXPECT_TRUE(rake->result.converged);
    EXPECT_EQ(weights_of(*rake), std::vector<double>(6, 2.0));
    EXPECT_EQ(rake->batch->schema()->field(2)->name(), "w");
}

TEST_F(RakeTable, ReportsTheFirstFailureOfTheRoad) {
    const std::vector<std::tuple<Texts, TargetSet, std::string>> cases{
        {{"g", "zz"}, halves, "Column 'zz' not found in Arrow data"},
        {{}, targets({{"x", {{1, 1.0}}}}), "Target column 'x' not found in data"},
        {{"n"},
         targets({{"n", {{1, 0.5}}}, {"g", {{2, 0.5}}}, {"x", {{1, 1.0}}}}),
         "Target column 'g' not found in data"},
        {{"g"}, targets({{"g", {{"c", 1.0}}}}), R"(Target key "c" for column 'g' is not a category in the data)"},
        {{"n"},
         targets({{"g", {{"a", 1.0}}}}),
         R"(Target key "a" for column 'g' is text, but that column holds numeric category codes)"},
    };
    for (const auto& [columns, set, message] : cases) EXPECT_EQ(run(columns, set).error(), message);
}

TEST_F(RakeTable, RakesNumericAndTextColumnsTogether) {
    auto rake = run({"n", "g"}, targets({{"n", {{1, 0.5}, {2, 0.5}}}, {"g", {{"a", 0.5}, {"b", 0.5}}}}));
    ASSERT_TRUE(rake) << rake.error();
    EXPECT_EQ(rake->result.n_valid, 5u);
    const auto w = weights_of(*rake);
    EXPECT_EQ(w[2], 1.0);
    EXPECT_NEAR(w[0] + w[1], 2.5, 1e-2);         // n = 1
    EXPECT_NEAR(w[3] + w[4] + w[5], 2.5, 1e-2);  // n = 2
    EXPECT_NEAR(w[0] + w[3], 2.5, 1e-2);         // g = a
}

}  // namespace
}  // namespace tarvo
