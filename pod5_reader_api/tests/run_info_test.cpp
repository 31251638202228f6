/*
 * Exercises RunInfo::from_arrow_chunk, which turns a one-row batch into a RunInfo, and checks both
 * the result and the warnings printed to standard output. The tests take good columns from
 * run_info_batch, replace some by position and hand them to convert, which returns the result with
 * the captured text. A good batch prints nothing, while a refused one prints a single warning line
 * and returns an error.
 */
#include "core/run_info.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "columnar/builder.hpp"
#include "support/pod5_writer.hpp"

using namespace pod5::testing;
using pod5::core::run_info::RunInfo;
using pod5::core::run_info::StringMap;

namespace {

// Field types are copied from the arrays and the names are made up, so RunInfo must find its
// fields by position. The field names in its warnings therefore come from RunInfo itself, not from
// the schema.
std::shared_ptr<const columnar::RecordBatch> batch_of(std::vector<columnar::ArrayDataPtr> cols) {
  std::vector<columnar::FieldPtr> fields;
  for (std::size_t i = 0; i < cols.size(); ++i) fields.push_back(columnar::field("c" + std::to_string(i), cols[i]->type));
  auto batch = columnar::RecordBatch::make(columnar::schema(fields), std::move(cols));
  EXPECT_TRUE(batch.has_value()) << batch.error().message();
  return std::make_shared<const columnar::RecordBatch>(*batch);
}

// Pairs the result with the text printed while it was made, so a test can check both after
// capturing has ended.
struct Outcome {
  std::expected<RunInfo, pod5::core::run_info::RunInfoError> result;
  std::string stdout_text;
};

// The batch is built inside the captured stretch too, so a gtest failure printed by batch_of would
// end up in stdout_text.
Outcome convert(std::vector<columnar::ArrayDataPtr> cols) {
  ::testing::internal::CaptureStdout();
  auto result = RunInfo::from_arrow_chunk(batch_of(std::move(cols)));
  // GetCapturedStdout ends the capture as well as returning its text, which leaves stdout free for
  // the next call.
  return {std::move(result), ::testing::internal::GetCapturedStdout()};
}

// Makes a column with a single value, the row count RunInfo asks for. B comes first so that a
// caller names just the builder and V is deduced.
template <class B, class V>
columnar::ArrayDataPtr one(V v) {
  B b;
  b.append(v);
  return b.finish();
}

// Right type, absent value: refused for acquisition_id, but accepted as an absent experiment_name.
columnar::ArrayDataPtr null_text() {
  columnar::StringBuilder b;
  b.append_null();
  return b.finish();
}

// Packs all entries into the map of a single row. Order and repeated keys are kept as given.
columnar::ArrayDataPtr string_map_column(std::vector<std::pair<std::string, std::optional<std::string>>> entries) {
  columnar::StringBuilder keys, items;
  // Every entry adds one key and one item, null or not, so the two columns stay the same length.
  for (const auto& [k, v] : entries) {
    (void)keys.append(k);
    if (v) (void)items.append(*v);
    else items.append_null();
  }
  // For three entries the offsets are {0, 3}: row zero covers entries 0 to 2.
  const std::int32_t offsets[2] = {0, static_cast<std::int32_t>(entries.size())};
  return *columnar::make_map_array(columnar::map(columnar::utf8(), columnar::utf8()), offsets, keys.finish(),
                                   items.finish());
}

}  // namespace

TEST(RunInfo, ReadsRowZeroOfEveryField) {
  auto out = convert(run_info_batch().columns());
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  const RunInfo& info = *out.result;
  EXPECT_EQ(out.stdout_text, "");
  EXPECT_EQ(info.acquisition_id, "acq-1");
  EXPECT_EQ(info.adc_max, 2047);
  EXPECT_EQ(info.adc_min, -2048);
  EXPECT_EQ(info.sample_rate, 4000);
  EXPECT_EQ(info.acquisition_start_time->time_since_epoch().count(), 1700000000000);
  EXPECT_EQ(info.sequencing_kit, "SQK-RNA002");
  ASSERT_TRUE(info.tracking_id.has_value());
  EXPECT_EQ(info.tracking_id->at("device_id"), "X1");
}

// The whole captured text is compared, so a second warning for the same fault would fail the test.
TEST(RunInfo, ShapeAndTypeErrorsWarnOnceAndFail) {
  struct Case {
    const char* name;
    std::function<void(std::vector<columnar::ArrayDataPtr>&)> change;
    // Kept apart from the message because the two can differ: for adc_max the warning tells what
    // is wrong with the array, while the error just names the field.
    std::string warning;
    std::string message;
  };
  // Swaps reuse good columns of another kind, such as number column 2 in place of text column 0,
  // so the single row stays and only the type changes. Errors for the acquisition id wrap the
  // field error in a text of their own.
  const std::vector<Case> cases = {
      {"19 columns", [](auto& c) { c.pop_back(); }, "Warning: Expected at least 20 arrays in RunInfo chunk, found 19\n",
       "Expected at least 20 arrays in chunk, found 19"},
      {"acquisition id not text", [](auto& c) { c[0] = c[2]; }, "Warning: Field 'acquisition_id' is not a UTF8 array\n",
       "Invalid acquisition id: Field 'acquisition_id' is not a UTF8 array"},
      {"null acquisition id", [](auto& c) { c[0] = null_text(); },
       "Warning: Invalid value for 'acquisition_id'\n", "Invalid acquisition id: Invalid value for 'acquisition_id'"},
      {"sample rate as uint32", [](auto& c) { c[12] = one<columnar::UInt32Builder>(4000u); },
       "Warning: Field 'sample_rate' is not a primitive array of expected type\n", "Invalid type for field 'sample_rate'"},
      {"adc_max as uint16", [](auto& c) { c[2] = one<columnar::UInt16Builder>(std::uint16_t{5}); },
       "Warning: Field 'adc_max' is not a primitive array of expected type\n", "Invalid type for field 'adc_max'"},
      {"start time as text", [](auto& c) { c[1] = c[0]; }, "Warning: Field 'acquisition_start_time' is not a timestamp array\n",
       "Invalid type for field 'acquisition_start_time'"},
      {"kit as number", [](auto& c) { c[13] = c[2]; }, "Warning: Field 'sequencing_kit' is not a UTF8 array\n",
       "Invalid type for field 'sequencing_kit'"},
      {"tags as text", [](auto& c) { c[4] = c[0]; }, "Warning: Field 'context_tags' is not a map array\n",
       "Invalid type for field 'context_tags'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cols = run_info_batch().columns();
    c.change(cols);
    auto out = convert(cols);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().message(), c.message);
    EXPECT_EQ(out.stdout_text, c.warning);
  }
}

TEST(RunInfo, RowCountMustBeOne) {
  columnar::StringBuilder ids;
  (void)ids.append("a");
  (void)ids.append("b");
  auto col = ids.finish();
  // All twenty columns are the same two-row text. That is also the wrong type for fields such as
  // adc_max, yet the row count is reported, so rows are counted before types are looked at.
  auto out = convert(std::vector<columnar::ArrayDataPtr>(20, col));
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message(), "Expected 1 row in chunk, found 2");
  EXPECT_EQ(out.stdout_text, "Warning: Expected 1 row in RunInfo chunk, found 2\n");

  ::testing::internal::CaptureStdout();
  // A default-made batch has neither rows nor columns. Getting the row message shows that rows are
  // checked before the number of columns as well.
  auto empty = RunInfo::from_arrow_chunk(std::make_shared<const columnar::RecordBatch>());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Warning: Expected 1 row in RunInfo chunk, found 0\n");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "Expected 1 row in chunk, found 0");
}

TEST(RunInfo, NullsExtraColumnsTimestampsAndMaps) {
  auto cols = run_info_batch().columns();
  cols[5] = null_text();
  // Plain int64 is accepted for a time field and read as milliseconds, so -1 is one millisecond
  // before the epoch.
  cols[1] = one<columnar::Int64Builder>(std::int64_t{-1});
  cols[10] = one<columnar::Int64Builder>(std::int64_t{1000});
  // Key a comes twice and the later value wins, so two entries remain: a with y, and b without a
  // value.
  cols[4] = string_map_column({{"a", "x"}, {"b", std::nullopt}, {"a", "y"}});
  cols.push_back(cols[2]);  // a 21st column is ignored
  auto out = convert(cols);
  ASSERT_TRUE(out.result.has_value()) << out.result.error().message();
  const RunInfo& info = *out.result;
  EXPECT_FALSE(info.experiment_name.has_value());
  const auto before = info.acquisition_start_time->time_since_epoch();
  // floor rounds towards the past: -1 ms lies in second -1 with 999 ms left over, since -1000 +
  // 999 = -1. Truncation would give second 0.
  EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(before).count(), -1);
  EXPECT_EQ((before - std::chrono::floor<std::chrono::seconds>(before)).count(), 999);
  EXPECT_EQ(info.protocol_start_time->time_since_epoch().count(), 1000);
  EXPECT_EQ(*info.context_tags, (StringMap{{"a", "y"}, {"b", std::nullopt}}));
}

TEST(RunInfo, MapStructureErrors) {
  columnar::StringBuilder keys;
  (void)keys.append("k");
  // The entries hold a key child but no value child.
  auto entries = columnar::make_struct_array({columnar::field("key", columnar::utf8(), false)}, {keys.finish()}, 1);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  // A map whose entries hold a single child, built by hand.
  auto single = std::make_shared<columnar::ArrayData>();
  // The declared type is an ordinary map, so the type check passes and only a look at the children
  // of the entries can refuse the column.
  single->type = columnar::map(columnar::utf8(), columnar::utf8());
  single->length = 1;
  const std::int32_t offsets[2] = {0, 1};
  // The empty first buffer is the place of the validity bitmap in the Arrow layout. The offsets
  // {0, 1} give one row with one entry.
  single->buffers = {columnar::Buffer(), columnar::Buffer::copy_of(offsets, sizeof offsets)};
  single->children = {*entries};
  auto cols = run_info_batch().columns();
  cols[19] = single;
  auto out = convert(cols);
  ASSERT_FALSE(out.result.has_value());
  EXPECT_EQ(out.result.error().message(), "Invalid map structure: Map struct array has insufficient fields");
  EXPECT_EQ(out.stdout_text, "Warning: Map struct array has insufficient fields\n");
}
