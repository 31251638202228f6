/*
 * Tests SignalTable, which wraps a batch of read ids, compressed signals and sample counts and
 * decodes a single row on each get. The rows helper gives two good rows and a broken one, and
 * batch_of builds batches from swapped columns. Missing or wrongly typed columns are refused by
 * from_chunk, while undecodable data, ids of the wrong width and indexes past the end come out of
 * get.
 */
#include "core/signal_table.hpp"

#include <gtest/gtest.h>

#include "columnar/builder.hpp"
#include "support/pod5_writer.hpp"
#include "support/vbz_encoder.hpp"

using namespace pod5;
using namespace pod5::testing;
using pod5::core::signal_table::SignalTable;

namespace {

// Column names are made up here, so read_id, signal and num_samples in the error texts come from
// SignalTable, which goes by position.
std::shared_ptr<const columnar::RecordBatch> batch_of(std::vector<columnar::ArrayDataPtr> cols) {
  std::vector<columnar::FieldPtr> fields;
  for (std::size_t i = 0; i < cols.size(); ++i) fields.push_back(columnar::field("c" + std::to_string(i), cols[i]->type));
  auto batch = columnar::RecordBatch::make(columnar::schema(fields), std::move(cols));
  EXPECT_TRUE(batch.has_value()) << batch.error().message();
  return std::make_shared<const columnar::RecordBatch>(*batch);
}

std::vector<SignalRow> rows() {
  // The second signal touches both ends of int16: the step from -32768 to 32767 is 65535, more
  // than 16 signed bits can hold. The third row below is three raw bytes that do not decode.
  const std::vector<std::int16_t> a = {5, 6, 7}, b = {-1, 300, -32768, 32767};
  return {SignalRow{synthetic_id(1), vbz_encode(a), 3}, SignalRow{synthetic_id(2), vbz_encode(b), 4},
          SignalRow{synthetic_id(3), {1, 2, 3}, 2}};
}

}  // namespace

TEST(SignalTable, RowsDecodeWithTheirIdsAndCounts) {
  auto table = SignalTable::from_chunk(std::make_shared<const columnar::RecordBatch>(signal_batch(rows())));
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->row_count(), 3u);
  // Row 1 is read before row 0, so get must work by index and not as a sequence.
  auto second = table->get(1);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->samples, (std::vector<std::int16_t>{-1, 300, -32768, 32767}));
  EXPECT_EQ(second->read_id, synthetic_id(2));
  EXPECT_EQ(second->num_samples, 4u);
  // This is the size of the stored form, not of the 8 bytes that the four samples take up.
  EXPECT_EQ(second->compressed_bytes, rows()[1].compressed.size());

  // A bad row fails alone; the table stays usable.
  auto bad = table->get(2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Decompress error: ")) << bad.error().message();
  auto first = table->get(0);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->samples, (std::vector<std::int16_t>{5, 6, 7}));

  // Valid indexes are 0 to 2, so 3 is the first one past the end.
  auto past = table->get(3);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "Signal index out of bounds (3 with length 3");
}

TEST(SignalTable, CastErrors) {
  const auto good = signal_batch(rows()).columns();
  // Both replacement columns have three rows like the good ones, so only their types are wrong.
  columnar::UInt64Builder wide;
  for (int i = 0; i < 3; ++i) wide.append(1);
  columnar::BinaryBuilder small;
  for (int i = 0; i < 3; ++i) (void)small.append(std::string_view("x"));
  struct Case {
    const char* name;
    std::vector<columnar::ArrayDataPtr> cols;
    const char* message;
  };
  // A missing column gives the same text as one of the wrong type. Without any columns it is the
  // id that is named.
  const std::vector<Case> cases = {
      {"no columns", {}, "Failed to cast column read_id to type FixedSizeBinary"},
      {"ids not fixed-size", {good[1], good[1], good[2]}, "Failed to cast column read_id to type FixedSizeBinary"},
      {"signal with 32-bit offsets", {good[0], small.finish(), good[2]}, "Failed to cast column signal to type LargeBinary"},
      {"two columns", {good[0], good[1]}, "Failed to cast column num_samples to type UInt32"},
      {"uint64 sample counts", {good[0], good[1], wide.finish()}, "Failed to cast column num_samples to type UInt32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = SignalTable::from_chunk(c.cols.empty() ? std::make_shared<const columnar::RecordBatch>()
                                                        : batch_of(c.cols));
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().message(), c.message);
  }
}

TEST(SignalTable, ReadIdWidthIsCheckedPerRow) {
  const auto good = signal_batch(rows()).columns();
  // from_chunk accepts any fixed width; the 16 bytes of a UUID are asked for when a row is read.
  columnar::FixedSizeBinaryBuilder ids(4);
  for (int i = 0; i < 3; ++i) (void)ids.append(std::as_bytes(std::span("abcd", 4)));
  auto table = SignalTable::from_chunk(batch_of({ids.finish(), good[1], good[2]}));
  ASSERT_TRUE(table.has_value());
  auto row = table->get(0);
  ASSERT_FALSE(row.has_value());
  EXPECT_EQ(row.error().message(), "Invalid UUID bytes: expected 16 bytes, got 4");
}
