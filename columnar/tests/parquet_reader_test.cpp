// The Parquet reader on files written by this project's writer: every column shape the writer
// supports read back equal, with and without the stored Arrow schema, in row groups, pages,
// projections and chunks.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "columnar/builder.hpp"
#include "columnar/ipc_writer.hpp"
#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "parquet/codec.hpp"

namespace {

using namespace columnar;
using namespace columnar::parquet;
namespace fs = std::filesystem;

// Writes batches with ParquetWriter into a directory made for each test, reads them back with
// ParquetReader or ParquetChunkReader and compares the result with the input. The free helpers
// build arrays and batches from plain vectors; expect_same() does the usual comparison of schema,
// values and validity. Later tests leave the plain round trip: they plant a schema entry by hand,
// damage a page on disk, or share one reader between threads. A file has to be closed by write()
// before it is opened, since the footer the reader starts from is completed there.
class ParquetReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests apart when several processes run at the same time,
    // and TearDown can delete the directory whole.
    dir_ = fs::temp_directory_path() / ("quorvel_parquet_reader_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Each batch is passed to write_batch separately, so a non-empty batch becomes a row group of
  // its own. The checks are EXPECT because gtest's ASSERT macros return without a value and cannot
  // be used in a function that returns a path.
  fs::path write(const std::string& name, const SchemaPtr& s, const std::vector<RecordBatch>& batches,
                 WriterOptions options = {}) {
    const fs::path p = dir_ / name;
    auto writer = ParquetWriter::open(p, s, options);
    EXPECT_TRUE(writer) << writer.error().message();
    for (const auto& b : batches) {
      auto ok = writer->write_batch(b);
      EXPECT_TRUE(ok) << ok.error().message();
    }
    auto ok = writer->close();
    EXPECT_TRUE(ok) << ok.error().message();
    return p;
  }

  fs::path dir_;
};

RecordBatch batch_of(const SchemaPtr& s, std::vector<ArrayDataPtr> columns) {
  auto b = RecordBatch::make(s, std::move(columns));
  EXPECT_TRUE(b) << b.error().message();
  return *b;
}

// An empty optional becomes a null and an empty string stays a valid value of length zero. The
// flag changes the column type, not the bytes, which lets the same helper feed utf8 and binary
// columns.
ArrayDataPtr strings(const std::vector<std::optional<std::string>>& values, bool binary_type = false) {
  if (binary_type) {
    BinaryBuilder b;
    for (const auto& v : values) {
      if (v) EXPECT_TRUE(b.append(*v));
      else b.append_null();
    }
    return b.finish();
  }
  StringBuilder b;
  for (const auto& v : values) {
    if (v) EXPECT_TRUE(b.append(*v));
    else b.append_null();
  }
  return b.finish();
}

template <class T>
ArrayDataPtr numbers(const std::vector<std::optional<T>>& values) {
  PrimitiveBuilder<T> b;
  for (const auto& v : values) b.append_optional(v);
  return b.finish();
}

// Keeps two cases apart that both hold no items: std::nullopt makes a null row, an empty vector
// makes a valid row of length zero.
template <class T>
ArrayDataPtr lists(const std::vector<std::optional<std::vector<T>>>& rows) {
  ListBuilder<T> b;
  for (const auto& r : rows) {
    if (r) EXPECT_TRUE(b.append(std::span<const T>(*r)));
    else b.append_null();
  }
  return b.finish();
}

FieldPtr u64_list(const std::string& name) { return field(name, list(field("item", uint64(), true)), true); }

SchemaPtr align_schema() {
  return schema({field("read_id", utf8(), false), u64_list("query_to_signal"), u64_list("ref_to_signal"),
                 field("ref_name", utf8(), false), field("ref_start", uint64(), false),
                 field("query_sequence", utf8(), true), field("ref_sequence", utf8(), true),
                 field("signal", list(field("item", int16(), true)), true)});
}

RecordBatch align_batch() {
  // 2^63 + 9 = 9223372036854775817 does not fit a signed 64-bit integer, so a reader that mixed up
  // the sign would show it.
  const std::uint64_t big = (std::uint64_t{1} << 63) + 9;
  // Nulls and empty values fall on different rows in different columns: row 1 is null in
  // query_to_signal, row 2 in ref_to_signal. Levels mixed up between columns would therefore
  // change the result.
  return batch_of(align_schema(),
                  {strings({"0a5b3c6e-1f2d-4e8a-9b7c-6d5e4f3a2b1c", "ffffffff-0000-4000-8000-000000000001", "x"}),
                   lists<std::uint64_t>({std::vector<std::uint64_t>{0, 5, 9}, std::nullopt, std::vector<std::uint64_t>{}}),
                   lists<std::uint64_t>({std::vector<std::uint64_t>{big}, std::vector<std::uint64_t>{1, 2}, std::nullopt}),
                   strings({"chr1", "", "chrM"}), numbers<std::uint64_t>({1, big, 0}),
                   strings({"ACGT", std::nullopt, ""}), strings({std::nullopt, "TT", "\xC3\xA9"}),
                   lists<std::int16_t>({std::vector<std::int16_t>{-32768, 0, 32767}, std::nullopt,
                                        std::vector<std::int16_t>{7}})});
}

void expect_same(const RecordBatch& got, const RecordBatch& want) {
  // The counts are asserted first because the loop indexes both batches by the wanted one. ASSERT
  // leaves this helper alone; the calling test goes on.
  ASSERT_EQ(got.num_columns(), want.num_columns());
  ASSERT_EQ(got.num_rows(), want.num_rows());
  for (std::size_t c = 0; c < want.num_columns(); ++c) {
    // With false the comparison passes over schema metadata: a schema read from a file can carry
    // footer entries that the wanted one lacks.
    EXPECT_TRUE(got.schema()->field(c)->equals(*want.schema()->field(c), false))
        << got.schema()->field(c)->to_string() << " vs " << want.schema()->field(c)->to_string();
    EXPECT_TRUE(array_equals(*got.column(c), *want.column(c))) << want.schema()->field(c)->name;
  }
  EXPECT_TRUE(got.validate());
}

RecordBatch read_only_group(const fs::path& p) {
  auto r = ParquetReader::open(p);
  EXPECT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->num_row_groups(), 1u);
  auto b = r->read_row_group(0);
  EXPECT_TRUE(b) << b.error().message();
  // On an error an empty batch goes back, so the caller's comparison fails without dereferencing a
  // missing value.
  return b ? *b : RecordBatch{};
}

TEST_F(ParquetReaderTest, AlignColumnsRoundTripWithAndWithoutTheStoredSchema) {
  struct Case {
    const char* name;
    Compression compression;
    bool store_schema;
    std::size_t page_size;
  };
  // The inferred case has to rebuild the same schema from the Parquet column annotations alone. A
  // page size of 1 is smaller than a record, so pages are cut as finely as record boundaries
  // allow, against 1 << 20 = 1048576 for the other cases.
  const std::vector<Case> cases = {
      {"snappy, stored schema", Compression::Snappy, true, 1 << 20},
      {"uncompressed, stored schema", Compression::Uncompressed, true, 1 << 20},
      {"snappy, inferred schema", Compression::Snappy, false, 1 << 20},
      {"tiny pages", Compression::Snappy, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterOptions options;
    options.compression = c.compression;
    options.store_arrow_schema = c.store_schema;
    options.page_size = c.page_size;
    options.key_value_metadata = {{"tool", "quorvel"}};
    const RecordBatch want = align_batch();
    // The index comes from the address of c inside the vector, giving a0.parquet to a3.parquet.
    // This works because c is a reference; a copy would have an unrelated address.
    const auto p = write(std::string("a") + std::to_string(&c - cases.data()) + ".parquet", align_schema(), {want}, options);
    auto r = ParquetReader::open(p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->schema()->equals(*align_schema(), false)) << r->schema()->to_string();
    // Footer entries surface as schema metadata, except the stored Arrow schema, which the reader
    // consumes and does not pass on.
    EXPECT_EQ(r->schema()->metadata().get("tool"), "quorvel");
    EXPECT_FALSE(r->schema()->metadata().get("ARROW:schema").has_value());
    EXPECT_EQ(r->num_rows(), 3);
    auto b = r->read_row_group(0);
    ASSERT_TRUE(b) << b.error().message();
    expect_same(*b, want);
  }
}

TEST_F(ParquetReaderTest, EveryWriterTypeRoundTripsWithNulls) {
  auto s = schema({field("b", boolean()), field("i8", int8()), field("i16", int16()), field("i32", int32()),
                   field("i64", int64()), field("u8", uint8()), field("u16", uint16()), field("u32", uint32()),
                   field("u64", uint64()), field("f32", float32()), field("f64", float64()),
                   field("s", utf8()), field("bin", binary()), field("req", int32(), false)});
  BooleanBuilder bools;
  bools.append(true);
  bools.append_null();
  bools.append(false);
  bools.append(true);
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  // Integer columns carry values at the limits of their width, where a wrong widening or sign
  // would show, and the nulls sit on varying rows. The NaN row matches only if array_equals pairs
  // NaN with NaN. The column "req" is not nullable, so it covers the case without definition
  // levels.
  const RecordBatch want = batch_of(
      s, {bools.finish(), numbers<std::int8_t>({-128, std::nullopt, 127, 0}),
          numbers<std::int16_t>({-32768, 1, std::nullopt, 32767}),
          numbers<std::int32_t>({std::numeric_limits<std::int32_t>::min(), 2, 3, std::nullopt}),
          numbers<std::int64_t>({std::nullopt, std::numeric_limits<std::int64_t>::min(), -1, 4}),
          numbers<std::uint8_t>({255, 0, std::nullopt, 1}), numbers<std::uint16_t>({65535, std::nullopt, 0, 2}),
          numbers<std::uint32_t>({4294967295u, 0, 1, std::nullopt}),
          numbers<std::uint64_t>({std::numeric_limits<std::uint64_t>::max(), std::nullopt, 0, 3}),
          numbers<float>({1.5f, -0.0f, std::nullopt, 3e38f}), numbers<double>({nan, std::nullopt, -1e300, 0.25}),
          strings({"", std::nullopt, "caf\xC3\xA9", "x"}), strings({std::string("\0\1", 2), "", std::nullopt, "z"}, true),
          numbers<std::int32_t>({1, 2, 3, 4})});
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored schema" : "inferred schema");
    WriterOptions options;
    options.store_arrow_schema = stored;
    const auto p = write(stored ? "t1.parquet" : "t2.parquet", s, {want}, options);
    expect_same(read_only_group(p), want);
  }
}

TEST_F(ParquetReaderTest, ListsOfListsAndNullItems) {
  std::vector<std::int16_t> child_values = {1, 0, 3, 0};
  // Validity bits count from the lowest: 0b0101 marks items 0 and 2 valid, so the child reads 1,
  // null, 3, null.
  const std::uint8_t child_valid = 0b0101;
  // Five offsets bound four rows: [1, null, 3] from 0 to 3, [null] from 3 to 4, and two rows
  // without items, which the list validity below tells apart.
  std::vector<std::int32_t> offsets = {0, 3, 4, 4, 4};
  auto child = make_array(int16(), 4, {Buffer::copy_of(&child_valid, 1), Buffer::copy_of(child_values.data(), 8)});
  ASSERT_TRUE(child);
  const std::uint8_t list_valid = 0b1011;  // the third row is null, the fourth empty
  auto signal_type = list(field("item", int16(), true));
  auto signal = make_array(signal_type, 4, {Buffer::copy_of(&list_valid, 1), Buffer::copy_of(offsets.data(), 20)}, {*child});
  ASSERT_TRUE(signal) << signal.error().message();

  auto inner = field("signal_for_base", list(field("interpolated_measurement", float64(), false)), false);
  ListOfListBuilder<double> nested(inner);
  ASSERT_TRUE(nested.append(std::vector<std::vector<double>>{{1, 2}, {3}}));
  // One inner list that is empty, whereas the next row has no inner list. Both hold no numbers,
  // and only the definition levels distinguish them.
  ASSERT_TRUE(nested.append(std::vector<std::vector<double>>{{}}));
  ASSERT_TRUE(nested.append(std::vector<std::vector<double>>{}));
  ASSERT_TRUE(nested.append(std::vector<std::vector<double>>{{4}, {}, {5, 6}}));

  ListOfListBuilder<std::int32_t> nullable_outer;  // nullable at every level
  ASSERT_TRUE(nullable_outer.append(std::vector<std::vector<std::int32_t>>{{1}}));
  // A null outer list, to be kept apart from the empty outer list appended last.
  nullable_outer.append_null();
  ASSERT_TRUE(nullable_outer.append(std::vector<std::vector<std::int32_t>>{{}, {2, 3}}));
  ASSERT_TRUE(nullable_outer.append(std::vector<std::vector<std::int32_t>>{}));

  auto s = schema({field("signal", signal_type, true), field("signals", list(inner), false),
                   field("nested", nullable_outer.type(), true)});
  const RecordBatch want = batch_of(s, {*signal, nested.finish(), nullable_outer.finish()});
  for (const bool stored : {true, false}) {
    SCOPED_TRACE(stored ? "stored schema" : "inferred schema");
    WriterOptions options;
    options.store_arrow_schema = stored;
    expect_same(read_only_group(write(stored ? "n1.parquet" : "n2.parquet", s, {want}, options)), want);
  }
}

TEST_F(ParquetReaderTest, MillionValueListAndListOfListSpanManyPages) {
  std::vector<std::int16_t> big(1'000'000);
  // The cast wraps modulo 65536, which spreads the values over the signed range: i = 5 gives
  // 39595, stored as -25941.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::int16_t>(i * 7919);
  ListBuilder<std::int16_t> signal;
  ASSERT_TRUE(signal.append(std::span<const std::int16_t>(big)));
  // A short row after the huge one shows that the reader finds where the first record ends.
  ASSERT_TRUE(signal.append(std::span<const std::int16_t>(big.data(), 3)));
  ListOfListBuilder<std::int16_t> per_base;
  std::vector<std::vector<std::int16_t>> bases;
  // Cuts the same values into 1000 inner lists of 1000. The end iterator stays inside the vector
  // because its size is a multiple of 1000.
  for (std::size_t i = 0; i < big.size(); i += 1000) bases.emplace_back(big.begin() + static_cast<std::ptrdiff_t>(i), big.begin() + static_cast<std::ptrdiff_t>(i + 1000));
  ASSERT_TRUE(per_base.append(bases));
  ASSERT_TRUE(per_base.append(std::vector<std::vector<std::int16_t>>{{1}}));
  auto s = schema({field("signal", signal.type()), field("per_base", per_base.type())});
  const RecordBatch want = batch_of(s, {signal.finish(), per_base.finish()});
  WriterOptions options;
  // The size is a target and not a cap: the writer keeps a record whole, so the million values of
  // row 0, stored as 4-byte integers, make a page far larger than 64 KiB.
  options.page_size = 64 * 1024;
  const auto p = write("big.parquet", s, {want}, options);
  expect_same(read_only_group(p), want);
}

TEST_F(ParquetReaderTest, RowGroupsProjectionAndSlicedBatches) {
  const RecordBatch full = align_batch();
  auto first = full.slice(0, 2);
  // This slice starts at row 2, so the writer has to honour a nonzero array offset.
  auto second = full.slice(2, 1);
  ASSERT_TRUE(first && second);
  const auto p = write("g.parquet", align_schema(), {*first, *second});
  auto r = ParquetReader::open(p);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->num_row_groups(), 2u);
  EXPECT_EQ(r->row_group_num_rows(0), 2);
  EXPECT_EQ(r->row_group_num_rows(1), 1);
  // Valid groups are 0 and 1. An index past them is answered with an error value, here and in
  // read_row_group below.
  EXPECT_EQ(r->row_group_num_rows(2).error().kind, ColumnarError::Kind::OutOfRange);
  auto g1 = r->read_row_group(1);
  ASSERT_TRUE(g1) << g1.error().message();
  expect_same(*g1, *second);

  // A projection keeps the order asked for and may repeat a column: 7 is "signal" and 0 is
  // "read_id", so the result starts with signal, although it comes last in the file.
  const std::vector<std::size_t> columns = {7, 0, 7};
  auto projected = r->read_row_group(0, std::span<const std::size_t>(columns));
  ASSERT_TRUE(projected) << projected.error().message();
  ASSERT_EQ(projected->num_columns(), 3u);
  EXPECT_EQ(projected->schema()->field(0)->name, "signal");
  EXPECT_EQ(projected->schema()->field(1)->name, "read_id");
  EXPECT_TRUE(array_equals(*projected->column(0), *first->column(7)));
  EXPECT_TRUE(array_equals(*projected->column(1), *first->column(0)));

  // The schema has eight fields, 0 to 7, which makes 8 the first index out of range.
  const std::vector<std::size_t> bad = {8};
  EXPECT_EQ(r->read_row_group(0, std::span<const std::size_t>(bad)).error().kind, ColumnarError::Kind::OutOfRange);
  EXPECT_EQ(r->read_row_group(2).error().kind, ColumnarError::Kind::OutOfRange);
}

TEST_F(ParquetReaderTest, ChunkReaderSplitsRowGroupsAndNeverSpansThem) {
  auto s = schema({field("v", uint64(), false)});
  // Builds n consecutive numbers beginning at from. The second batch continues where the first
  // stops, so one running counter can check rows across the group boundary.
  auto make = [&](std::uint64_t from, std::uint64_t n) {
    UInt64Builder b;
    for (std::uint64_t i = 0; i < n; ++i) b.append(from + i);
    return batch_of(s, {b.finish()});
  };
  const auto p = write("c.parquet", s, {make(0, 10'001), make(10'001, 3)});
  auto opened = ParquetReader::open(p);
  ASSERT_TRUE(opened);
  ParquetChunkReader chunks(std::make_shared<const ParquetReader>(std::move(*opened)), 4000);
  std::vector<std::int64_t> sizes;
  std::uint64_t expected = 0;
  while (true) {
    // Three outcomes are possible: an error, a batch, or an empty optional that marks the end.
    auto next = chunks.next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    sizes.push_back((*next)->num_rows());
    auto values = UInt64Array::make((*next)->column(0));
    ASSERT_TRUE(values);
    for (std::int64_t i = 0; i < values->length(); ++i) ASSERT_EQ(values->value(i), expected++);
  }
  // The first group of 10001 rows gives 4000 + 4000 + 2001. The 3 rows of the second group form
  // their own chunk and do not top up the 2001.
  EXPECT_EQ(sizes, (std::vector<std::int64_t>{4000, 4000, 2001, 3}));
  EXPECT_EQ(expected, 10'004u);
  // Asking again after the end has to give the end again, not an error or a restart.
  auto after = chunks.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());

  // Sizes 0 and past the int64 range: one row per chunk, and whole row groups.
  for (const auto& [size, count] : {std::pair<std::size_t, std::size_t>{0, 10'004},
                                    {std::numeric_limits<std::size_t>::max(), 2}}) {
    // A fresh chunk reader starts at the first row, even though it shares the underlying reader
    // with the exhausted one.
    ParquetChunkReader again(chunks.reader(), size);
    std::size_t n = 0;
    // The loop also stops on an error, which then shows as a count that is too low.
    for (auto c = again.next(); c && c->has_value(); c = again.next()) ++n;
    EXPECT_EQ(n, count) << size;
  }
}

TEST_F(ParquetReaderTest, FileWithoutRowGroupsStillHasItsSchema) {
  // Without batches the file holds no column data, yet close() still writes a footer, and the
  // schema is read from there.
  const auto p = write("empty.parquet", align_schema(), {});
  auto r = ParquetReader::open(p);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->num_row_groups(), 0u);
  EXPECT_EQ(r->num_rows(), 0);
  EXPECT_TRUE(r->schema()->equals(*align_schema(), false));
  ParquetChunkReader chunks(std::make_shared<const ParquetReader>(std::move(*r)), 10);
  auto next = chunks.next();
  ASSERT_TRUE(next);
  EXPECT_FALSE(next->has_value());
}

TEST_F(ParquetReaderTest, StoredSchemaIsUsedOnlyWhenItFitsTheColumns) {
  // Written as int64 and utf8; the entry under "ARROW:schema" decides what they are read as.
  auto written = schema({field("t", int64()), field("s", utf8())});
  // The entry is Base64 text around a serialized schema message. The two helpers differ in the
  // framing before the message, and the reader has to accept both forms.
  auto framed = [](const SchemaPtr& s) {
    auto m = ipc::serialize_schema_framed(*s);
    EXPECT_TRUE(m);
    return base64_encode(*m);
  };
  auto bare = [](const SchemaPtr& s) {
    auto m = ipc::serialize_schema_message(*s);
    EXPECT_TRUE(m);
    return base64_encode(*m);
  };
  // Both types fit what is stored: a timestamp is an int64 count, and binary takes the bytes of
  // utf8 as they are.
  const auto as_timestamp = schema({field("t", timestamp(TimeUnit::Millisecond, "UTC")), field("s", binary())});
  struct Case {
    const char* name;
    std::string entry;
    SchemaPtr expected;
  };
  // An entry that does not fit is dropped in favour of the schema inferred from the columns;
  // opening still succeeds. That is why the six rejected cases expect the written schema.
  const std::vector<Case> cases = {
      {"framed message", framed(as_timestamp), as_timestamp},
      {"message without framing", bare(as_timestamp), as_timestamp},
      {"another field name", framed(schema({field("x", int64()), field("s", utf8())})), written},
      {"a type the column cannot hold", framed(schema({field("t", utf8()), field("s", utf8())})), written},
      {"another field count", framed(schema({field("t", int64())})), written},
      {"not null where the column holds nulls", framed(schema({field("t", int64(), false), field("s", utf8())})), written},
      {"not Base64", "%%%", written},
      {"not a message", base64_encode(std::vector<std::uint8_t>(40, 7)), written},
  };
  Int64Builder t;
  t.append(5);
  // This null is what an entry declaring "t" not nullable would contradict.
  t.append_null();
  const RecordBatch batch = batch_of(written, {t.finish(), strings({"a", "b"})});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterOptions options;
    // The writer's own entry is switched off, so the planted one is the only "ARROW:schema" in the
    // footer.
    options.store_arrow_schema = false;
    options.key_value_metadata = {{"ARROW:schema", c.entry}};
    const auto p = write("s.parquet", written, {batch}, options);
    auto r = ParquetReader::open(p);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_TRUE(r->schema()->equals(*c.expected, false)) << r->schema()->to_string();
    auto b = r->read_row_group(0);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE(b->validate());
    // The same view serves the timestamp cases, where it reads the stored count: the value 5 must
    // survive whatever type the entry gave the column.
    auto values = Int64Array::make(b->column(0));
    ASSERT_TRUE(values);
    EXPECT_EQ(values->value(0), 5);
    EXPECT_TRUE(values->is_null(1));
  }
}

TEST_F(ParquetReaderTest, ChunkReaderReportsADamagedRowGroupOnceAndGoesOn) {
  auto s = schema({field("v", utf8(), false)});
  const auto p = write("d.parquet", s, {batch_of(s, {strings({"aaaaaaaaaaaaaaaa", "b"})}), batch_of(s, {strings({"c"})})});
  auto r = ParquetReader::open(p);
  ASSERT_TRUE(r);
  // A reference into the reader's metadata, so r has to outlive its uses below.
  const auto& meta = *r->metadata().row_groups[0].columns[0].meta_data;
  std::size_t consumed = 0;
  std::vector<std::uint8_t> head(64);
  {
    // The page header has no fixed length. Its first 64 bytes are read and decoded just to learn
    // from consumed where the page body starts.
    std::ifstream in(p, std::ios::binary);
    in.seekg(meta.data_page_offset);
    in.read(reinterpret_cast<char*>(head.data()), static_cast<std::streamsize>(head.size()));
  }
  ASSERT_TRUE(decode_page_header(head, &consumed));
  {
    // Garbage in place of the Snappy-compressed values of the first row group.
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    // Skips the header and two more bytes, so the header and footer stay intact and the damage
    // lies in the compressed data.
    out.seekp(meta.data_page_offset + static_cast<std::int64_t>(consumed) + 2);
    const char junk[4] = {'\xFF', '\xFF', '\xFF', '\xFF'};
    out.write(junk, 4);
  }
  // Opening succeeds because the footer is unharmed; the damage comes to light when the group is
  // read.
  auto reopened = ParquetReader::open(p);
  ASSERT_TRUE(reopened);
  ParquetChunkReader chunks(std::make_shared<const ParquetReader>(std::move(*reopened)), 100);
  auto first = chunks.next();
  ASSERT_FALSE(first);
  EXPECT_NE(first.error().message().find("row group 0"), std::string::npos) << first.error().message();
  // The failed group is left behind: this call returns group 1 instead of repeating the error, and
  // the one after it reports the end.
  auto second = chunks.next();
  ASSERT_TRUE(second) << second.error().message();
  ASSERT_TRUE(second->has_value());
  auto v = StringArray::make((*second)->column(0));
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value(0), "c");
  auto end = chunks.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(ParquetReaderTest, ThreadsShareOneReader) {
  const RecordBatch full = align_batch();
  std::vector<RecordBatch> groups;
  // One row per group gives the threads three groups to read at the same time.
  for (std::int64_t r = 0; r < full.num_rows(); ++r) groups.push_back(*full.slice(r, 1));
  const auto p = write("threads.parquet", align_schema(), groups);
  auto opened = ParquetReader::open(p);
  ASSERT_TRUE(opened);
  const auto reader = std::make_shared<const ParquetReader>(std::move(*opened));
  // Each thread writes to its own slot, so the counters need no lock. They are read after the
  // joins.
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < mismatches.size(); ++t) {
    // t is copied because the loop variable changes while the thread runs; the other captures are
    // references to objects that live until the threads are joined.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t g = 0; g < groups.size(); ++g) {
          auto b = reader->read_row_group(g);
          if (!b) {
            ++mismatches[t];
            continue;
          }
          for (std::size_t c = 0; c < b->num_columns(); ++c) {
            if (!array_equals(*b->column(c), *groups[g].column(c))) ++mismatches[t];
          }
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

TEST_F(ParquetReaderTest, MissingFileIsAnIoError) {
  auto r = ParquetReader::open(dir_ / "absent.parquet");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ColumnarError::Kind::Io);
}

}  // namespace
