/*
 * Checks how ReadsTable turns one record batch into Pod5Read records and how it reports bad input.
 * The tests encode three sample reads with reads_batch, swap single columns by position and
 * rebuild the batch through with_columns. A wrong column count or outer column type is refused by
 * from_chunk, while a wrong id width or list item type comes out of next(), row by row. The last
 * test leaves the table aside and covers id text, copying of Pod5Read and the text of
 * Pod5ReadError.
 */
#include "core/reads_table.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "columnar/builder.hpp"
#include "support/pod5_writer.hpp"

using namespace pod5;
using namespace pod5::testing;
using pod5::core::reads_table::ReadsTable;

namespace {

// Three reads with different gaps: the second loses both calibration values and its signal rows,
// the third loses column_18. One batch thus covers absent numbers, an empty list and an absent
// text.
std::vector<Pod5Read> sample_reads() {
  std::vector<Pod5Read> reads;
  for (std::uint32_t n : {1u, 2u, 3u}) {
    auto r = synthetic_read(n, 0).read;
    // Read 3, for example, carries rows {3, 13} and 300 samples. Values that differ per read make
    // mixed-up rows show in a comparison.
    r.signal_rows = {n, n + 10};
    r.num_samples = 100 * n;
    reads.push_back(r);
  }
  reads[1].calibration_offset.reset();
  reads[1].calibration_scale.reset();
  reads[1].signal_rows.clear();
  reads[2].column_18.reset();
  return reads;
}

// The sample batch with column `index` replaced (or removed, or one added).
std::shared_ptr<const columnar::RecordBatch> with_columns(std::vector<columnar::ArrayDataPtr> cols) {
  // Each field type is copied from its array, so the schema still fits after a swap and a later
  // refusal comes from ReadsTable. Names are just c0, c1 and so on; such batches are accepted
  // below, so columns are found by position, not by name.
  std::vector<columnar::FieldPtr> fields;
  for (std::size_t i = 0; i < cols.size(); ++i) fields.push_back(columnar::field("c" + std::to_string(i), cols[i]->type));
  // The loop above has to finish first, since it reads the types out of cols, which is moved from
  // here.
  auto batch = columnar::RecordBatch::make(columnar::schema(fields), std::move(cols));
  EXPECT_TRUE(batch.has_value()) << batch.error().message();
  return std::make_shared<const columnar::RecordBatch>(*batch);
}

std::vector<columnar::ArrayDataPtr> sample_columns() {
  // reads_batch takes the rows to write and the full set of reads they belong to; here both are
  // the same three.
  const auto reads = sample_reads();
  return reads_batch(reads, reads).columns();
}

// A column of the wrong float width. The callers pass 3, the number of sample rows, so that only
// the type is at odds with the batch.
columnar::ArrayDataPtr float64_column(std::size_t n) {
  columnar::Float64Builder b;
  for (std::size_t i = 0; i < n; ++i) b.append(1.5);
  return b.finish();
}

}  // namespace

// Round trip: reads go into a batch and must come back equal and in the same order.
TEST(ReadsTable, RowsBecomeReadRecords) {
  const auto reads = sample_reads();
  auto table = ReadsTable::from_chunk(std::make_shared<const columnar::RecordBatch>(reads_batch(reads, reads)));
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_EQ(table->row_count(), 3);
  for (const auto& expected : reads) {
    // The result has two layers: the outer optional says whether a row was left, the inner
    // expected whether that row could be read. Hence **row for the record and (*row).error() for a
    // failure.
    auto row = table->next();
    ASSERT_TRUE(row.has_value());
    ASSERT_TRUE(row->has_value()) << (*row).error().message();
    EXPECT_EQ(**row, expected);  // every field, absent calibration and empty row list included
    EXPECT_FALSE((*row)->signal.has_value());
  }
  // Asked twice to show that the end is stable and a further call does not start over.
  EXPECT_FALSE(table->next().has_value());
  EXPECT_FALSE(table->next().has_value());
}

// Each case makes one kind of change to good columns and expects from_chunk to fail with the exact
// text, so rewording a message breaks this test.
TEST(ReadsTable, BatchShapeErrors) {
  struct Case {
    const char* name;
    std::function<void(std::vector<columnar::ArrayDataPtr>&)> change;
    std::string message;
  };
  // The case with two float64 columns changes 17 before 4, yet index 4 is reported: the lowest
  // mismatching position wins, whatever the order of the edits.
  const std::vector<Case> cases = {
      {"20 columns", [](auto& c) { c.pop_back(); }, "Invalid chunk structure: expected 21 arrays, got 20"},
      {"22 columns", [](auto& c) { c.push_back(c.back()); }, "Invalid chunk structure: expected 21 arrays, got 22"},
      {"float64 calibration offset", [](auto& c) { c[16] = float64_column(3); },
       "Failed to cast array at index 16: expected a float32 array"},
      {"first mismatch reported", [](auto& c) { c[17] = float64_column(3); c[4] = float64_column(3); },
       "Failed to cast array at index 4: expected a float32 array"},
      {"read id not fixed-size", [](auto& c) { c[0] = c[2]; }, "Failed to cast array at index 0: expected a fixed-size binary array"},
      {"plain strings for a dictionary", [](auto& c) {
         // Right row count and text content, but stored plainly instead of through keys.
         columnar::StringBuilder b;
         for (int i = 0; i < 3; ++i) (void)b.append("x");
         c[18] = b.finish();
       }, "Failed to cast array at index 18: expected a dictionary array with int16 keys"},
      {"uint8 for a boolean", [](auto& c) { c[19] = c[14]; }, "Failed to cast array at index 19: expected a boolean array"},
      {"signal rows with 64-bit list offsets", [](auto& c) {
         // The second template argument makes the list offsets 64-bit. All three lists are empty,
         // so the refusal rests on the type and not on their contents.
         columnar::ListBuilder<std::uint64_t, std::int64_t> rows;
         for (int i = 0; i < 3; ++i) (void)rows.append(std::span<const std::uint64_t>());
         c[1] = rows.finish();
       }, "Failed to cast array at index 1: expected a list array with 32-bit offsets"},
      {"dictionary with int8 keys", [](auto& c) {
         // Three zero keys all point at the one value x, so the dictionary is well formed and only
         // its key width is wrong.
         columnar::Int8Builder keys;
         for (int i = 0; i < 3; ++i) keys.append(0);
         columnar::StringBuilder values;
         (void)values.append("x");
         c[20] = *columnar::make_dictionary_array(columnar::dictionary(columnar::int8(), columnar::utf8()),
                                                  keys.finish(), values.finish());
       }, "Failed to cast array at index 20: expected a dictionary array with int16 keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fetched anew for each case, so that one change does not leak into the next.
    auto cols = sample_columns();
    c.change(cols);
    auto table = ReadsTable::from_chunk(with_columns(cols));
    ASSERT_FALSE(table.has_value());
    EXPECT_EQ(table.error().message(), c.message);
  }
}

// Faults that from_chunk lets through come out of next(). A failing row must still be used up, or
// the loops below would never end; the count of 3 shows that each row is reported once.
TEST(ReadsTable, PerRowErrorsConsumeTheRow) {
  // Read ids of width 8: accepted, but every row fails.
  {
    auto cols = sample_columns();
    columnar::FixedSizeBinaryBuilder ids(8);
    // The literal is nine characters long with its terminator, so the explicit 8 keeps the id at
    // the builder's width.
    for (int i = 0; i < 3; ++i) (void)ids.append(std::as_bytes(std::span("abcdefgh", 8)));
    cols[0] = ids.finish();
    auto table = ReadsTable::from_chunk(with_columns(cols));
    ASSERT_TRUE(table.has_value()) << table.error().message();
    int steps = 0;
    // The condition tests only the outer optional, so the loop runs on over failing rows and stops
    // at the end of the table.
    while (auto row = table->next()) {
      ++steps;
      ASSERT_FALSE(row->has_value());
      EXPECT_EQ(row->error().message(), "Invalid UUID bytes: expected 16 bytes, got 8");
    }
    EXPECT_EQ(steps, 3);
  }
  // Signal rows as uint32: every row fails, an empty list too.
  {
    auto cols = sample_columns();
    // The default offset type gives the list kind that from_chunk asks for, so the uint32 items
    // are noticed only when a row is read.
    columnar::ListBuilder<std::uint32_t> rows;
    const std::uint32_t one[] = {1};
    (void)rows.append(one);
    (void)rows.append(std::span<const std::uint32_t>());
    (void)rows.append(one);
    cols[1] = rows.finish();
    auto table = ReadsTable::from_chunk(with_columns(cols));
    ASSERT_TRUE(table.has_value()) << table.error().message();
    int steps = 0;
    while (auto row = table->next()) {
      ++steps;
      ASSERT_FALSE(row->has_value());
      EXPECT_EQ(row->error().message(), "Could not downcast the signal indices array");
    }
    EXPECT_EQ(steps, 3);
  }
}

// Values of another type behind int16 keys are no error: the row is still read and just that text
// is absent. Binary and large_utf8 values are both tried.
TEST(ReadsTable, DictionaryWithoutUtf8ValuesGivesAbsentTexts) {
  auto cols = sample_columns();
  columnar::Int16Builder keys;
  for (int i = 0; i < 3; ++i) keys.append(0);
  for (const auto& value_type : {columnar::binary(), columnar::large_utf8()}) {
    columnar::ArrayDataPtr dict;
    if (value_type->id() == columnar::TypeId::Binary) {
      columnar::BinaryBuilder b;
      (void)b.append(std::string_view("raw"));
      dict = b.finish();
    } else {
      columnar::LargeStringBuilder b;
      (void)b.append(std::string_view("wide"));
      dict = b.finish();
    }
    columnar::Int16Builder k;
    for (int i = 0; i < 3; ++i) k.append(0);
    auto column = columnar::make_dictionary_array(columnar::dictionary(columnar::int16(), value_type), k.finish(), dict);
    ASSERT_TRUE(column.has_value()) << column.error().message();
    cols[15] = *column;
    auto table = ReadsTable::from_chunk(with_columns(cols));
    ASSERT_TRUE(table.has_value()) << table.error().message();
    while (auto row = table->next()) {
      ASSERT_TRUE(row->has_value());
      EXPECT_FALSE((*row)->column_15.has_value());
      // Column 20 keeps its own dictionary, so its text shows that the loss is confined to the
      // changed column.
      EXPECT_TRUE((*row)->column_20.has_value());
    }
  }
}

// Zero rows are valid input: from_chunk succeeds and the first next() is already the end.
TEST(ReadsTable, EmptyBatchYieldsNothing) {
  auto table = ReadsTable::from_chunk(std::make_shared<const columnar::RecordBatch>(reads_batch({}, {})));
  ASSERT_TRUE(table.has_value()) << table.error().message();
  EXPECT_FALSE(table->next().has_value());
}

TEST(Pod5Read, IdTextAndIndependentCopies) {
  Pod5Read read;
  // Bytes 0 to 15 are all different, so a swapped pair would show in the text.
  for (int i = 0; i < 16; ++i) read.read_id[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(read.read_id_string(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  auto parsed = uuid::parse("00010203-0405-0607-0809-0A0B0C0D0E0F");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(*parsed, read.read_id);
  // Parsing also takes 32 bare digits, the hyphenated form in braces and the hyphenated form after
  // the urn prefix, with digits and prefix in either case.
  for (const char* form : {"000102030405060708090a0b0c0d0e0f", "{00010203-0405-0607-0809-0a0b0c0d0e0f}",
                           "urn:uuid:00010203-0405-0607-0809-0A0B0C0D0E0F", "URN:UUID:00010203-0405-0607-0809-0a0b0c0d0e0f"}) {
    auto other = uuid::parse(form);
    ASSERT_TRUE(other.has_value()) << form;
    EXPECT_EQ(*other, read.read_id) << form;
  }
  // Braces and the urn prefix go only with the hyphenated form, so both are refused around bare
  // digits. The misspelt prefix has nine characters like the real one, so checking the length
  // alone would let it through.
  for (const char* bad : {"", "00010203-0405-0607-0809-0a0b0c0d0e0", "00010203x0405-0607-0809-0a0b0c0d0e0f",
                          "0001020g-0405-0607-0809-0a0b0c0d0e0f", "{000102030405060708090a0b0c0d0e0f}",
                          "(00010203-0405-0607-0809-0a0b0c0d0e0f)", "{00010203-0405-0607-0809-0a0b0c0d0e0f",
                          "urn:uid:-00010203-0405-0607-0809-0a0b0c0d0e0f", "urn:uuid:000102030405060708090a0b0c0d0e0f"}) {
    EXPECT_FALSE(uuid::parse(bad).has_value()) << bad;
  }
  read.signal = std::vector<std::int16_t>{1, 2, 3};
  // The copy must own its samples: it grows to four while the original keeps three.
  Pod5Read copy = read;
  copy.signal->push_back(4);
  EXPECT_EQ(read.signal->size(), 3u);
  EXPECT_EQ(Pod5ReadError{"calibration scale"}.message(), "Field 'calibration scale' is missing or null");
}
