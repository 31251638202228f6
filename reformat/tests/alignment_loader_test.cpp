// Reading the align output back: schema check, chunk conversion and the two row readers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "columnar/array.hpp"
#include "columnar/builder.hpp"
#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "columnar/types.hpp"
#include "pod5_reader_api/uuid.hpp"
#include "reformat/core/alignment_loader/alignment_chunk.hpp"
#include "reformat/core/alignment_loader/column_index.hpp"
#include "reformat/core/alignment_loader/row_iterator.hpp"
#include "support/pod5_writer.hpp"

namespace {

using columnar::ArrayDataPtr;
using reformat::core::alignment_loader::AlignmentChunk;
using reformat::core::alignment_loader::ColumnIndex;
using reformat::core::alignment_loader::RawRowIterator;
using reformat::core::alignment_loader::RowIterator;
using reformat::execute::config::ColumnKind;

// The number fills the last twelve hex digits, so 8 ends in 008 and 200 ends in 0c8. Different
// numbers give different ids, which lets the tests tell rows and their order apart.
std::string uuid_text(std::uint32_t n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// Uses EXPECT and not ASSERT because the fatal form returns without a value and needs a void
// function.
ArrayDataPtr strings(const std::vector<std::string>& values) {
  columnar::StringBuilder b;
  for (const auto& v : values) EXPECT_TRUE(b.append(v).has_value());
  return b.finish();
}

// An empty optional becomes a null slot, which the null strand case relies on.
ArrayDataPtr bools(const std::vector<std::optional<bool>>& values) {
  columnar::BooleanBuilder b;
  for (auto v : values) b.append_optional(v);
  return b.finish();
}

ArrayDataPtr u64s(const std::vector<std::uint64_t>& values) {
  columnar::UInt64Builder b;
  for (auto v : values) b.append(v);
  return b.finish();
}

// T sets the item type of the column, so a test gets a wrongly typed map or signal column just by
// naming another type.
template <class T>
ArrayDataPtr lists(const std::vector<std::vector<T>>& values) {
  columnar::ListBuilder<T> b;
  for (const auto& v : values) EXPECT_TRUE(b.append(std::span<const T>(v)).has_value());
  return b.finish();
}

// A list<int16> column whose first list holds a null element.
ArrayDataPtr signal_lists_with_null(std::size_t n_rows) {
  columnar::Int16Builder child;
  // For three rows the offsets are 0, 3, 5, 7: the first list holds null, 5, 6 and the other two
  // hold 5, 6. The child array then has seven slots.
  std::vector<std::int32_t> offsets{0};
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (i == 0) child.append_null();
    child.append(5);
    child.append(6);
    offsets.push_back(offsets.back() + (i == 0 ? 3 : 2));
  }
  auto child_data = child.finish();
  // Put together by hand because lists() takes plain values and cannot express a null element. The
  // empty first buffer stands for the validity bitmap, as no list itself is null. Arrow list
  // offsets are 32-bit, hence 4 bytes each.
  auto list = columnar::make_array(columnar::list(columnar::field("item", columnar::int16())),
                                   static_cast<std::int64_t>(n_rows),
                                   {columnar::Buffer{}, columnar::Buffer::copy_of(offsets.data(), offsets.size() * 4)},
                                   {child_data});
  EXPECT_TRUE(list.has_value());
  return *list;
}

// The type is taken from the array, so a swapped column changes the schema with it. The field is
// nullable, which lets columns with nulls be written.
columnar::FieldPtr field_of(const std::string& name, const ArrayDataPtr& array) {
  return columnar::field(name, array->type, true);
}

// One row group per entry of `groups`, each a list of named columns in schema order.
using Columns = std::vector<std::pair<std::string, ArrayDataPtr>>;

// The schema comes from schema_of, or else from the first group, so an empty groups list needs
// schema_of. A failed ASSERT only leaves this helper; the calling test goes on.
void write_file(const std::filesystem::path& path, const std::vector<Columns>& groups,
                const Columns* schema_of = nullptr) {
  const Columns& shape = schema_of != nullptr ? *schema_of : groups.at(0);
  std::vector<columnar::FieldPtr> fields;
  for (const auto& [name, array] : shape) fields.push_back(field_of(name, array));
  auto schema = columnar::schema(fields);
  auto writer = columnar::parquet::ParquetWriter::open(path, schema);
  ASSERT_TRUE(writer.has_value()) << writer.error().message();
  for (const auto& group : groups) {
    std::vector<ArrayDataPtr> columns;
    for (const auto& [name, array] : group) columns.push_back(array);
    // All groups are checked against the one schema, so their columns must agree in number, order
    // and type.
    auto batch = columnar::RecordBatch::make(schema, columns);
    ASSERT_TRUE(batch.has_value()) << batch.error().message();
    auto written = writer->write_batch(*batch);
    ASSERT_TRUE(written.has_value()) << written.error().message();
  }
  // Closing is part of the test data: Parquet keeps its metadata in a footer at the end of the
  // file, and a reader cannot open the file without it.
  ASSERT_TRUE(writer->close().has_value());
}

// A reference-aligned group of `n` rows starting at row `first`, signal in the file; with
// `with_strand` the strand column follows, every odd row on the reverse strand.
bool odd(std::uint32_t row) { return row % 2 == 1; }

// Row i has the id uuid_text(i) and the reference start 1 + i. Its map has five entries from 0 to
// 8, for four bases and eight samples. The last sample is i % 1000, which marks the row and fits
// 16 bits. The column order matters, since tests address columns by position: read id 0, map 1,
// name 2, start 3, sequence 4, signal 5 and strand 6.
Columns reference_group(std::uint32_t first, std::uint32_t n, bool with_strand = false) {
  std::vector<std::string> ids, names, seqs;
  std::vector<std::uint64_t> starts;
  std::vector<std::vector<std::uint64_t>> maps;
  std::vector<std::vector<std::int16_t>> signals;
  for (std::uint32_t i = first; i < first + n; ++i) {
    ids.push_back(uuid_text(i));
    names.push_back("chr1");
    starts.push_back(1 + i);
    seqs.push_back("acgu");
    maps.push_back({0, 2, 4, 6, 8});
    signals.push_back({1, 2, 3, 4, 5, 6, 7, static_cast<std::int16_t>(i % 1000)});
  }
  Columns group{{"read_id", strings(ids)},   {"ref_to_signal", lists(maps)},   {"ref_name", strings(names)},
                {"ref_start", u64s(starts)}, {"ref_sequence", strings(seqs)}, {"signal", lists(signals)}};
  if (with_strand) {
    std::vector<std::optional<bool>> strands;
    for (std::uint32_t i = first; i < first + n; ++i) strands.push_back(odd(i));
    group.emplace_back("is_reverse", bools(strands));
  }
  return group;
}

// Names neither the sequence nor the strand column; the tests below expect both to be picked up
// anyway when the file has them.
const std::vector<ColumnKind> kRegionColumns{ColumnKind::ReadId, ColumnKind::RefAlignment, ColumnKind::RefName,
                                             ColumnKind::RefStart, ColumnKind::Signal};

// Each field gets the text type, whatever its name, because looking up the column index depends on
// the names alone.
columnar::SchemaPtr schema_of_names(const std::vector<std::string>& names) {
  std::vector<columnar::FieldPtr> fields;
  for (const auto& n : names) fields.push_back(columnar::field(n, columnar::utf8()));
  return columnar::schema(fields);
}

TEST(ColumnIndex, PositionsAndSchemaErrors) {
  struct Case {
    std::vector<std::string> names;
    std::vector<ColumnKind> wanted;
    std::string error;  // empty: success
  };
  // The first case has all wanted columns and fails only on the extra one. The next two lack
  // several columns and pin that the read id is reported first. The fourth has an alignment
  // column, but the query one where the reference one is wanted. The others lack a single wanted
  // column each.
  const std::vector<Case> cases{
      {{"read_id", "ref_to_signal", "ref_name", "ref_start", "signal", "mapq"}, kRegionColumns,
       "Unexpected field in schema: mapq"},
      {{}, kRegionColumns, "Need column 'ReadId' for read_id data, but column was not found"},
      {{"ref_to_signal", "signal"}, kRegionColumns, "Need column 'ReadId' for read_id data, but column was not found"},
      {{"read_id", "query_to_signal", "signal"}, kRegionColumns,
       "Need column 'RefAlignment' for alignment data, but column was not found"},
      {{"read_id", "ref_to_signal", "ref_name", "signal"}, kRegionColumns,
       "Need column 'RefStart' for ref_start data, but column was not found"},
      {{"read_id", "ref_to_signal", "ref_name", "ref_start"}, kRegionColumns,
       "Need column 'Signal' for signal data, but column was not found"},
      {{"read_id", "query_to_signal"}, {ColumnKind::ReadId, ColumnKind::QueryAlignment, ColumnKind::QuerySequence},
       "Need column 'QuerySequence' for sequence data, but column was not found"},
  };
  for (const auto& c : cases) {
    auto index = ColumnIndex::from_schema(*schema_of_names(c.names), c.wanted);
    ASSERT_FALSE(index.has_value()) << c.error;
    // The whole message is compared, which also fixes that the enumerator's name is shown and not
    // the column name in the file.
    EXPECT_EQ(index.error().message(), c.error);
  }
}

TEST(ColumnIndex, OptionalColumnsAndRepeatedNames) {
  // Region run: the matching sequence is taken when present although not asked for.
  auto with_seq = ColumnIndex::from_schema(
      *schema_of_names({"ref_sequence", "read_id", "ref_to_signal", "ref_name", "ref_start", "signal", "read_id"}),
      kRegionColumns);
  // The schema is deliberately out of order and has read_id at positions 1 and 6, so the expected
  // indexes can only come from a lookup by name.
  ASSERT_TRUE(with_seq.has_value());
  EXPECT_EQ(with_seq->read_id, 6u);  // the last of two equal names
  EXPECT_EQ(with_seq->alignment, 2u);
  EXPECT_EQ(with_seq->sequence, std::optional<std::uint64_t>(0));
  EXPECT_EQ(with_seq->ref_name, std::optional<std::uint64_t>(3));
  EXPECT_EQ(with_seq->ref_start, std::optional<std::uint64_t>(4));
  EXPECT_EQ(with_seq->signal, std::optional<std::uint64_t>(5));
  EXPECT_FALSE(with_seq->is_reverse.has_value());  // a file written before the strand was stored

  // The strand is read with the reference name and start, whenever the file has it.
  const auto align_names = std::vector<std::string>{"read_id", "ref_to_signal", "ref_name", "ref_start",
                                                    "ref_sequence", "signal", "is_reverse"};
  auto with_strand = ColumnIndex::from_schema(*schema_of_names(align_names), kRegionColumns);
  ASSERT_TRUE(with_strand.has_value()) << with_strand.error().message();
  EXPECT_EQ(with_strand->is_reverse, std::optional<std::uint64_t>(6));
  auto motif_run = ColumnIndex::from_schema(
      *schema_of_names(align_names),
      std::vector<ColumnKind>{ColumnKind::ReadId, ColumnKind::RefAlignment, ColumnKind::RefSequence});
  // This request has neither the reference name nor the start, so the strand stays out although
  // the file has it at position 6.
  ASSERT_TRUE(motif_run.has_value()) << motif_run.error().message();
  EXPECT_FALSE(motif_run->is_reverse.has_value());

  // Query run without sequence, signal from POD5: no sequence, no reference, no signal.
  auto plain = ColumnIndex::from_schema(*schema_of_names({"read_id", "query_to_signal", "ref_sequence", "signal"}),
                                        std::vector<ColumnKind>{ColumnKind::ReadId, ColumnKind::QueryAlignment});
  // The file's ref_sequence does not belong to a query alignment, and its signal was not asked
  // for. Both are known names, so they are passed over without an error.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->alignment, 1u);
  EXPECT_FALSE(plain->sequence.has_value());
  EXPECT_FALSE(plain->ref_name.has_value());
  EXPECT_FALSE(plain->ref_start.has_value());
  EXPECT_FALSE(plain->signal.has_value());

  // RefStart alone does not bring the reference columns.
  auto start_only = ColumnIndex::from_schema(
      *schema_of_names({"read_id", "ref_to_signal"}),
      std::vector<ColumnKind>{ColumnKind::ReadId, ColumnKind::RefAlignment, ColumnKind::RefStart});
  ASSERT_TRUE(start_only.has_value());
  // The start was asked for and is absent from the schema, yet there is no error: without the
  // reference name the request has no effect.
  EXPECT_FALSE(start_only->ref_start.has_value());
}

TEST(AlignmentChunk, ConversionErrors) {
  const auto good = reference_group(0, 3, true);
  // The values follow the order read id, alignment, sequence, reference name, reference start,
  // signal, strand. The numbers are the positions in reference_group; the sequence is left out, so
  // column 4 is not converted.
  ColumnIndex index{0, 1, std::nullopt, 2, 3, 5, 6};
  auto columns_of = [](const Columns& group) {
    std::vector<ArrayDataPtr> out;
    for (const auto& c : group) out.push_back(c.second);
    return out;
  };
  struct Case {
    std::string what;
    std::size_t column;
    ArrayDataPtr replacement;
    std::string error;
  };
  // Each replacement has three entries for the three rows of the group, so a differing row count
  // cannot be the cause of the error.
  const std::vector<Case> cases{
      {"read id not a UUID", 0, strings({uuid_text(0), "not-a-uuid", uuid_text(2)}), "Uuid error: "},
      {"read id of another type", 0, u64s({1, 2, 3}), "Failed to downcast to StringArray"},
      {"map items of another type", 1, lists<std::int16_t>({{0}, {1}, {2}}), "Failed to downcast to UInt64Array"},
      {"map not a list", 1, u64s({1, 2, 3}), "Failed to downcast to ListArray"},
      {"reference start of another type", 3, strings({"1", "2", "3"}), "Failed to downcast to UInt64Array"},
      {"signal of unsigned samples", 5, lists<std::uint16_t>({{1}, {2}, {3}}), "Failed to downcast to Int16Array"},
      {"null inside a signal list", 5, signal_lists_with_null(3), "Value is None"},
      {"strand of another type", 6, u64s({0, 1, 0}), "Failed to downcast to BooleanArray"},
      {"null strand", 6, bools({false, std::nullopt, true}), "Value is None"},
  };
  for (const auto& c : cases) {
    // Each case starts again from the good columns, so only the one replaced column can fail.
    auto columns = columns_of(good);
    columns[c.column] = c.replacement;
    auto chunk = AlignmentChunk::from_chunk(columns, index);
    ASSERT_FALSE(chunk.has_value()) << c.what;
    // rfind with position 0 tests for a prefix. The read id case needs this, because the detail
    // after "Uuid error: " is left open.
    EXPECT_EQ(chunk.error().message().rfind(c.error, 0), 0u) << c.what << ": " << chunk.error().message();
  }

  // Built directly, since strings() has no way to append a null. Only the middle name is null, so
  // one gap is enough to fail the chunk.
  columnar::StringBuilder with_null;
  ASSERT_TRUE(with_null.append(uuid_text(0)).has_value());
  with_null.append_null();
  ASSERT_TRUE(with_null.append(uuid_text(2)).has_value());
  auto columns = columns_of(good);
  columns[2] = with_null.finish();
  auto null_name = AlignmentChunk::from_chunk(columns, index);
  ASSERT_FALSE(null_name.has_value());
  EXPECT_EQ(null_name.error().message(), "Value is None");

  ColumnIndex beyond = index;
  // The group has seven columns, positions 0 to 6, so 9 points past the end and must give an error
  // and not an access out of range.
  beyond.signal = 9;
  auto missing = AlignmentChunk::from_chunk(columns_of(good), beyond);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "No data found for column signal at index 9");
}

TEST(AlignmentChunk, ReadIdsInEveryStandardTextForm) {
  auto group = reference_group(0, 4);
  // 0xabc puts letters into the id, so that the upper-case form really differs from the lower-case
  // one.
  const std::string id = uuid_text(0xabc);
  std::string plain = id;
  std::erase(plain, '-');
  // The cast to unsigned char is required by toupper, which is undefined for negative char values.
  for (auto& c : plain) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  group[0].second = strings({id, plain, "{" + id + "}", "urn:uuid:" + id});
  std::vector<ArrayDataPtr> columns;
  for (const auto& c : group) columns.push_back(c.second);
  auto chunk = AlignmentChunk::from_chunk(columns, ColumnIndex{0, 1, 4, 2, 3, 5, std::nullopt});
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
  ASSERT_EQ(chunk->read_ids.size(), 4u);
  // The four texts must parse to one value, which formats back in the hyphenated lower-case form.
  for (const auto& read_id : chunk->read_ids) EXPECT_EQ(pod5::uuid::format(read_id), id);
}

TEST(AlignmentChunk, RawRowsCopyEveryPresentColumn) {
  // The rows are numbered from 7, so chunk row 0 is row 7, on the reverse strand, and chunk row 1
  // is row 8, on the forward strand.
  const auto group = reference_group(7, 2, true);
  std::vector<ArrayDataPtr> columns;
  for (const auto& c : group) columns.push_back(c.second);
  auto chunk = AlignmentChunk::from_chunk(columns, ColumnIndex{0, 1, 4, 2, 3, 5, 6});
  ASSERT_TRUE(chunk.has_value()) << chunk.error().message();
  ASSERT_EQ(chunk->size(), 2u);

  auto raw = chunk->get_raw_row(1);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(pod5::uuid::format(raw->read_id), uuid_text(8));
  EXPECT_EQ(raw->alignment, (std::vector<std::uint64_t>{0, 2, 4, 6, 8}));
  EXPECT_EQ(raw->sequence, std::optional<std::string>("acgu"));
  EXPECT_EQ(raw->ref_name, std::optional<std::string>("chr1"));
  // Row 8 starts at 1 + 8 = 9, and its last sample is 8 % 1000 = 8.
  EXPECT_EQ(raw->ref_start, std::optional<std::uint64_t>(9));
  ASSERT_TRUE(raw->signal.has_value());
  EXPECT_EQ(raw->signal->back(), 8);
  EXPECT_EQ(raw->is_reverse, std::optional<bool>(false));
  EXPECT_EQ(chunk->get_raw_row(0)->is_reverse, std::optional<bool>(true));

  auto past = chunk->get_raw_row(2);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().message(), "Invalid index 2 with length 2");

  // Taking moves the row's content out: it equals the earlier copy, and its alignment in the chunk
  // is empty afterwards. Row 0 keeps its five entries, and the chunk still reports two rows.
  auto taken = chunk->take_raw_row(1);
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(*taken, *raw);
  EXPECT_TRUE(chunk->alignments[1].empty());
  EXPECT_EQ(chunk->alignments[0].size(), 5u);
  EXPECT_EQ(chunk->take_raw_row(2).error().message(), "Invalid index 2 with length 2");

  // Uses row 0 because row 1 has just been emptied. The stored "acgu" comes back in upper case
  // with T for U.
  auto row = chunk->get_row(0, nullptr, false, false);
  ASSERT_TRUE(row.has_value()) << row.error().message();
  EXPECT_EQ(row->sequence, "ACGT");
  ASSERT_TRUE(row->reference_region.has_value());
  // The stored start 8 is one-based and becomes 7; four bases then give the exclusive end 11.
  EXPECT_EQ(row->reference_region->start, 7u);
  EXPECT_EQ(row->reference_region->end, 11u);
  EXPECT_TRUE(row->is_reverse);
}

TEST(RowIterator, ChunksOfARowGroupInFileOrder) {
  pod5::testing::TempDir dir;
  const auto path = dir.path() / "big.parquet";
  write_file(path, {reference_group(0, 10001)});

  // 10001 rows do not divide by the chunk size, so the ids are checked across two chunk borders
  // and a shorter last chunk.
  auto rows = RawRowIterator::create(path, 4000, kRegionColumns);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::uint32_t n = 0;
  while (auto item = rows->next()) {
    ASSERT_TRUE(item->has_value()) << item->error().message();
    ASSERT_EQ(pod5::uuid::format((*item)->read_id), uuid_text(n));
    ++n;
  }
  EXPECT_EQ(n, 10001u);
  // Asking again after the end must keep giving nothing.
  EXPECT_FALSE(rows->next().has_value());

  auto cursor = reformat::core::alignment_loader::detail::ChunkCursor::open(path, 4000, kRegionColumns);
  ASSERT_TRUE(cursor.has_value());
  std::vector<std::size_t> chunk_sizes;
  while (auto at = cursor->advance()) {
    ASSERT_TRUE(at->has_value());
    // The cursor yields a position inside the current chunk. Zero marks a chunk's first row, so
    // each chunk's size is recorded once.
    if (**at == 0) chunk_sizes.push_back(cursor->chunk().size());
  }
  EXPECT_EQ(chunk_sizes, (std::vector<std::size_t>{4000, 4000, 2001}));
}

// Rows left in their chunk for other threads: copied out after the iterator has moved on to
// other chunks and is gone, on several threads at once, they are the rows next() gives.
TEST(RowIterator, SharedChunkRowsOutliveTheirIteratorAndCopyOutOnAnyThread) {
  pod5::testing::TempDir dir;
  const auto path = dir.path() / "shared.parquet";
  // Eleven rows in two row groups, read in chunks of at most three, so the iterator changes chunks
  // several times while earlier rows are still held.
  write_file(path, {reference_group(0, 7, true), reference_group(7, 4, true)});

  std::vector<reformat::core::alignment_loader::RawRowData> expected;
  auto plain = RawRowIterator::create(path, 3, kRegionColumns);
  ASSERT_TRUE(plain.has_value()) << plain.error().message();
  while (auto item = plain->next()) {
    ASSERT_TRUE(item->has_value()) << item->error().message();
    expected.push_back(std::move(**item));
  }
  ASSERT_EQ(expected.size(), 11u);

  std::vector<reformat::core::alignment_loader::SharedChunkRow> shared;
  {
    // The inner scope destroys the iterator before any row is copied, so from there on the shared
    // rows alone keep the chunks alive.
    auto rows = RawRowIterator::create(path, 3, kRegionColumns);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    while (auto item = rows->next_shared()) {
      ASSERT_TRUE(item->has_value()) << item->error().message();
      shared.push_back(std::move(**item));
    }
  }
  ASSERT_EQ(shared.size(), expected.size());
  // Sized before the threads start, so no thread can cause a reallocation while others write.
  std::vector<std::optional<reformat::core::alignment_loader::RawRowData>> copied(shared.size());
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // Thread 1 takes rows 1, 5 and 9. No slot is touched by two threads, so no lock is needed,
      // while neighbouring rows of one chunk are copied by different threads.
      for (std::size_t i = t; i < shared.size(); i += 4) {
        auto raw = std::move(shared[i]).copy_out();
        // A failed copy leaves its slot empty; the main thread reports it after the join.
        if (raw) copied[i] = std::move(*raw);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(copied[i].has_value()) << "row " << i;
    EXPECT_EQ(*copied[i], expected[i]) << "row " << i;
    // Copying out must let go of the chunk, or its memory would stay in use for as long as the row
    // object lives.
    EXPECT_EQ(shared[i].chunk, nullptr) << "row " << i << " still holds its chunk";
  }
  // A second copy from the same row finds no chunk and reports a length of 0 instead of following
  // a null pointer.
  EXPECT_EQ(std::move(shared[0]).copy_out().error().message(), "Invalid index 0 with length 0");
}

TEST(RowIterator, StrandReadWithTheReferenceColumnsWhenTheFileHasIt) {
  pod5::testing::TempDir dir;
  const auto with_strand = dir.path() / "with_strand.parquet";
  write_file(with_strand, {reference_group(0, 3, true), reference_group(3, 2, true)});
  const auto without = dir.path() / "without.parquet";
  write_file(without, {reference_group(0, 3)});

  struct Case {
    std::filesystem::path path;
    std::vector<ColumnKind> columns;
    bool strand_read;
  };
  const std::vector<ColumnKind> motif_columns{ColumnKind::ReadId, ColumnKind::RefAlignment, ColumnKind::RefSequence,
                                              ColumnKind::Signal};
  // The strand is read only when the file has the column and the reference name and start are
  // asked for; the second and third cases each lack one of these.
  const std::vector<Case> cases{
      {with_strand, kRegionColumns, true}, {with_strand, motif_columns, false}, {without, kRegionColumns, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.filename().string() + (c.strand_read ? " (strand read)" : ""));
    auto raw_rows = RawRowIterator::create(c.path, 2, c.columns);
    ASSERT_TRUE(raw_rows.has_value()) << raw_rows.error().message();
    auto rows = RowIterator::create(c.path, 2, c.columns, std::nullopt, false, false);
    ASSERT_TRUE(rows.has_value()) << rows.error().message();
    std::uint32_t n = 0;
    while (auto raw = raw_rows->next()) {
      ASSERT_TRUE(raw->has_value()) << raw->error().message();
      // Both iterators advance together, so each raw row is compared with the converted form of
      // the same row.
      auto row = rows->next();
      ASSERT_TRUE(row && row->has_value());
      // The second row group continues at row 3, so the running count equals the row number and
      // odd(n) holds across both groups.
      const auto expected = c.strand_read ? std::optional<bool>(odd(n)) : std::nullopt;
      EXPECT_EQ((*raw)->is_reverse, expected) << "row " << n;
      // A row without strand is taken as forward.
      EXPECT_EQ((**row).is_reverse, expected.value_or(false)) << "row " << n;
      ++n;
    }
    EXPECT_EQ(n, c.path == without ? 3u : 5u);
  }
}

TEST(RowIterator, BadChunkIsReportedOnceAndSkipped) {
  pod5::testing::TempDir dir;
  const auto path = dir.path() / "mixed.parquet";
  auto bad = reference_group(100, 3);
  // Replaces the signal column, position 5, in the middle group only. One null in its first row is
  // enough to lose all three rows.
  bad[5].second = signal_lists_with_null(3);
  write_file(path, {reference_group(0, 2), bad, reference_group(200, 2)});

  // Both iterators must handle a bad chunk in the same way.
  for (const bool raw : {true, false}) {
    std::vector<std::string> seen;
    std::vector<std::string> errors;
    // A generic lambda, because the two iterators are different types whose items both have a
    // read_id and the same error interface.
    auto collect = [&](auto& it) {
      while (auto item = it.next()) {
        if (*item) {
          seen.push_back(pod5::uuid::format((*item)->read_id));
        } else {
          errors.push_back(item->error().message());
          // The chunk's rows are lost: the error counts them.
          const auto& lost = item->error().lost_rows();
          ASSERT_TRUE(lost.has_value());
          EXPECT_EQ(lost->row_group, 1u);
          EXPECT_EQ(lost->count, 3u);
        }
      }
    };
    if (raw) {
      auto it = RawRowIterator::create(path, 4000, kRegionColumns);
      ASSERT_TRUE(it.has_value());
      collect(*it);
    } else {
      auto it = RowIterator::create(path, 4000, kRegionColumns, std::nullopt, false, true);
      ASSERT_TRUE(it.has_value());
      collect(*it);
    }
    // The rows on either side of the bad group arrive in file order, which shows that the
    // iteration goes on after the error.
    EXPECT_EQ(seen, (std::vector<std::string>{uuid_text(0), uuid_text(1), uuid_text(200), uuid_text(201)}));
    // One entry for three lost rows: the failure is reported per chunk and not per row.
    EXPECT_EQ(errors, (std::vector<std::string>{"Alignment chunk error: Value is None"}));
  }
}

TEST(RowIterator, DamagedRowGroupIsReportedOnceAndTheIterationEnds) {
  pod5::testing::TempDir dir;
  const auto path = dir.path() / "damaged.parquet";
  write_file(path, {reference_group(0, 2), reference_group(100, 2), reference_group(200, 2)});
  std::int64_t page = 0;
  {
    auto reader = columnar::parquet::ParquetReader::open(path);
    ASSERT_TRUE(reader.has_value());
    // Offset of a data page of the second row group's first column. The reader is closed at the
    // end of this scope, before the file is changed.
    page = reader->metadata().row_groups.at(1).columns.at(0).meta_data->data_page_offset;
  }
  {
    // Opening for both reading and writing keeps the existing content, so just the 16 bytes at the
    // offset change. The footer stays intact, and the file still opens.
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(page);
    const std::string garbage(16, '\xff');
    file.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
  }

  auto rows = RawRowIterator::create(path, 4000, kRegionColumns);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  std::vector<std::string> seen;
  std::vector<reformat::error::RowIteratorError::Kind> errors;
  // The bound ends the test if the iterator should return the same error again and again.
  for (int guard = 0; guard < 100; ++guard) {
    auto item = rows->next();
    if (!item) break;
    if (*item) {
      seen.push_back(pod5::uuid::format((*item)->read_id));
    } else {
      errors.push_back(item->error().kind());
      const auto& lost = item->error().lost_rows();
      ASSERT_TRUE(lost.has_value());
      EXPECT_EQ(lost->row_group, 1u);
      EXPECT_EQ(lost->count, 2u);
    }
  }
  // Only the two rows of the damaged group are missing; the third group is still read after the
  // error.
  EXPECT_EQ(seen, (std::vector<std::string>{uuid_text(0), uuid_text(1), uuid_text(200), uuid_text(201)}));
  EXPECT_EQ(errors, (std::vector<reformat::error::RowIteratorError::Kind>{reformat::error::RowIteratorError::Kind::Arrow}));
  EXPECT_FALSE(rows->next().has_value());
}

TEST(RowIterator, OpeningErrors) {
  pod5::testing::TempDir dir;
  const auto empty = dir.path() / "empty.parquet";
  const Columns shape = reference_group(0, 1);
  // With a schema but no groups the file is valid and has no rows. The error comes from create and
  // not from the first call of next.
  write_file(empty, {}, &shape);
  auto no_chunk = RawRowIterator::create(empty, 10, kRegionColumns);
  ASSERT_FALSE(no_chunk.has_value());
  EXPECT_EQ(no_chunk.error().message(), "Not a single chunk found");

  auto missing = RowIterator::create(dir.path() / "absent.parquet", 10, kRegionColumns, std::nullopt, false, true);
  ASSERT_FALSE(missing.has_value());
  // Only the start is compared, since the rest of the message may differ between systems.
  EXPECT_EQ(missing.error().message().rfind("IO error: ", 0), 0u) << missing.error().message();

  const auto text = dir.file("text.parquet", {'n', 'o', 't', ' ', 'p', 'a', 'r', 'q', 'u', 'e', 't', '\n'});
  // The file exists and can be read but lacks the Parquet magic bytes, so the failure is of the
  // Arrow kind and not an I/O error.
  auto not_parquet = RawRowIterator::create(text, 10, kRegionColumns);
  ASSERT_FALSE(not_parquet.has_value());
  EXPECT_EQ(not_parquet.error().kind(), reformat::error::RowIteratorError::Kind::Arrow);

  const auto extra = dir.path() / "extra.parquet";
  auto group = reference_group(0, 2);
  group.emplace_back("mapq", u64s({60, 60}));
  write_file(extra, {group});
  auto unexpected = RawRowIterator::create(extra, 10, kRegionColumns);
  ASSERT_FALSE(unexpected.has_value());
  // The schema message known from the ColumnIndex test arrives here behind the prefix of the error
  // that wraps it.
  EXPECT_EQ(unexpected.error().message(), "Column index error: Unexpected field in schema: mapq");
}

TEST(RowIterator, MissingPod5ReadIsOneErrorThenTheNextRow) {
  pod5::testing::TempDir dir;
  const auto path = dir.path() / "no_signal.parquet";
  auto group = reference_group(0, 2);
  // Relies on the signal being the last column, which holds because the group is built without the
  // strand.
  group.pop_back();  // no signal column: it comes from POD5
  write_file(path, {group});

  // The dataset holds a single read, and neither of the two rows finds its id there, so each must
  // give an error of its own.
  const auto pod5_path = dir.file("reads.pod5", pod5::testing::build_pod5({pod5::testing::synthetic_read(1, 50)}));
  auto dataset = pod5::Pod5Dataset::open({pod5_path});
  ASSERT_TRUE(dataset.has_value());
  const std::vector<ColumnKind> columns{ColumnKind::ReadId, ColumnKind::RefAlignment, ColumnKind::RefName,
                                        ColumnKind::RefStart};
  auto rows = RowIterator::create(path, 10, columns, std::move(*dataset), false, true);
  ASSERT_TRUE(rows.has_value()) << rows.error().message();
  auto first = rows->next();
  ASSERT_TRUE(first.has_value());
  ASSERT_FALSE(first->has_value());
  EXPECT_EQ(first->error().message().rfind("Alignment chunk error: Pod5Dataset error: ", 0), 0u)
      << first->error().message();
  // The first failure must not end the iteration: the second row is still tried, and only then
  // does the iterator run out.
  auto second = rows->next();
  ASSERT_TRUE(second.has_value());
  ASSERT_FALSE(second->has_value());
  EXPECT_FALSE(rows->next().has_value());

  // Without a signal column and without a dataset, creation still succeeds; the need for the
  // dataset shows with the first row.
  auto without = RowIterator::create(path, 10, columns, std::nullopt, false, true);
  ASSERT_TRUE(without.has_value());
  auto needed = without->next();
  ASSERT_TRUE(needed.has_value() && !needed->has_value());
  EXPECT_EQ(needed->error().message(), "Alignment chunk error: Pod5Dataset is needed, but is None");
}

}  // namespace
