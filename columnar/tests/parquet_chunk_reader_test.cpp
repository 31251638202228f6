// The chunk reader reads row groups incrementally, page by page: whatever the chunk size (one
// row, sizes that cut through pages and list records, whole row groups and more) and whether
// pages are read ahead on helper threads or not, the batches hold exactly the rows of whole
// row-group reading, for the independent writers' files (v1 and v2 pages, every codec) and for
// files of this project's writer. A damaged page ends in its named error; the rows of the row
// group not delivered before it are reported, and reading goes on with the next row group.

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "columnar/builder.hpp"
#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace {

using namespace columnar;
using namespace columnar::parquet;
namespace fs = std::filesystem;

std::shared_ptr<const ParquetReader> open_shared(const fs::path& p) {
  auto r = ParquetReader::open(p);
  if (!r) throw std::runtime_error(r.error().message());
  return std::make_shared<const ParquetReader>(std::move(*r));
}

// Reads the file in chunks and checks every batch against the same rows of whole row groups.
void expect_chunks_match_row_groups(const std::shared_ptr<const ParquetReader>& reader, std::size_t chunk_size,
                                    std::size_t threads) {
  SCOPED_TRACE("chunk size " + std::to_string(chunk_size) + ", read-ahead threads " + std::to_string(threads));
  std::vector<RecordBatch> whole;
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto b = reader->read_row_group(g);
    ASSERT_TRUE(b) << b.error().message();
    whole.push_back(std::move(*b));
  }
  ParquetChunkReader chunks(reader, chunk_size, std::nullopt, threads);
  std::vector<std::int64_t> seen(whole.size(), 0);
  while (true) {
    auto next = chunks.next();
    ASSERT_TRUE(next) << next.error().message();
    if (!*next) break;
    const RecordBatch& batch = **next;
    const auto& at = chunks.last_rows();
    ASSERT_LT(at.row_group, whole.size());
    ASSERT_EQ(at.first, seen[at.row_group]) << "row group " << at.row_group;
    ASSERT_EQ(at.count, batch.num_rows());
    ASSERT_LE(batch.num_rows(), static_cast<std::int64_t>(chunk_size));
    ASSERT_TRUE(batch.validate());
    ASSERT_TRUE(batch.schema()->equals(*whole[at.row_group].schema(), false));
    auto expected = whole[at.row_group].slice(at.first, at.count);
    ASSERT_TRUE(expected);
    for (std::size_t c = 0; c < batch.num_columns(); ++c) {
      ASSERT_TRUE(array_equals(*batch.column(c), *expected->column(c)))
          << batch.schema()->field(c)->name << ", rows " << at.first << " to " << at.first + at.count
          << " of row group " << at.row_group;
    }
    seen[at.row_group] += batch.num_rows();
  }
  for (std::size_t g = 0; g < whole.size(); ++g) EXPECT_EQ(seen[g], whole[g].num_rows()) << "row group " << g;
}

TEST(ParquetChunkReader, IndependentWritersFilesReadTheSameInEveryChunkSize) {
  const fs::path dir = fs::path(__FILE__).parent_path() / "data" / "parquet";
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".parquet") continue;
    SCOPED_TRACE(entry.path().filename().string());
    ++files;
    const auto reader = open_shared(entry.path());
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4000}, std::size_t{1} << 40}) {
      expect_chunks_match_row_groups(reader, size, 0);
    }
    expect_chunks_match_row_groups(reader, 7, 3);
  }
  EXPECT_GE(files, 9u);
}

// Align-shaped records: lists of thousands of values on small pages (a record spans several
// pages, a page holds several records), empty and null lists, strings.
RecordBatch align_like_batch(std::int64_t rows, std::uint64_t seed) {
  StringBuilder ids;
  ListBuilder<std::uint64_t> maps;
  StringBuilder sequences;
  ListBuilder<std::int16_t> signals;
  std::uint64_t state = seed;
  auto next = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  for (std::int64_t r = 0; r < rows; ++r) {
    EXPECT_TRUE(ids.append("read-" + std::to_string(next())));
    const std::size_t bases = r % 11 == 3 ? 0 : 1 + next() % 900;
    std::vector<std::uint64_t> map(bases + 1);
    std::string sequence(bases, 'A');
    std::uint64_t at = 0;
    for (std::size_t b = 0; b < bases; ++b) {
      map[b] = at;
      at += 1 + next() % 15;
      sequence[b] = "ACGT"[next() % 4];
    }
    map[bases] = at;
    std::vector<std::int16_t> signal(at);
    for (auto& s : signal) s = static_cast<std::int16_t>(static_cast<int>(next() % 2000) - 1000);
    EXPECT_TRUE(maps.append(std::span<const std::uint64_t>(map)));
    if (r % 13 == 5) {
      sequences.append_null();
      signals.append_null();
    } else {
      EXPECT_TRUE(sequences.append(sequence));
      EXPECT_TRUE(signals.append(std::span<const std::int16_t>(signal)));
    }
  }
  auto s = schema({field("read_id", utf8(), false), field("query_to_signal", maps.type(), true),
                   field("query_sequence", utf8(), true), field("signal", signals.type(), true)});
  auto batch = RecordBatch::make(s, {ids.finish(), maps.finish(), sequences.finish(), signals.finish()});
  EXPECT_TRUE(batch) << batch.error().message();
  return *batch;
}

TEST(ParquetChunkReader, ProjectWriterFilesReadTheSameInEveryChunkSize) {
  quorvel_testing::TempDir dir("quorvel_chunk_reader");
  struct Case {
    const char* name;
    Compression compression;
    std::size_t page_size;
  };
  const std::vector<Case> cases = {
      {"snappy, small pages", Compression::Snappy, 2048},
      {"uncompressed, small pages", Compression::Uncompressed, 2048},
      {"snappy, default pages", Compression::Snappy, 1 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriterOptions options;
    options.compression = c.compression;
    options.page_size = c.page_size;
    const RecordBatch first = align_like_batch(40, 1);
    const RecordBatch second = align_like_batch(9, 2);
    const fs::path p = dir / "align.parquet";
    auto writer = ParquetWriter::open(p, first.schema(), options);
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->write_batch(first));
    ASSERT_TRUE(writer->write_batch(second));
    ASSERT_TRUE(writer->close());
    const auto reader = open_shared(p);
    ASSERT_EQ(reader->num_row_groups(), 2u);
    for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{4000}, std::size_t{1} << 40}) {
      for (const std::size_t threads : {std::size_t{0}, std::size_t{2}}) expect_chunks_match_row_groups(reader, size, threads);
    }
  }
}

// Columns large enough that their values buffers are faulted in ahead by the helper threads
// while the reading thread fills them, and a reader that reads its next batch ahead: moved
// while that read runs, and dropped before the iteration ends.
TEST(ParquetChunkReader, ReadAheadKeepsLargeColumnsAndSurvivesMovesAndEarlyDrops) {
  quorvel_testing::TempDir dir("quorvel_chunk_reader");
  const fs::path p = dir / "large.parquet";
  constexpr std::int64_t kRows = 12;
  constexpr std::size_t kValuesPerRow = 250'000;  // 24 MB of values in all, 2 MB per row
  ListBuilder<std::uint64_t> lists;
  PrimitiveBuilder<std::int64_t> numbers;
  std::vector<std::uint64_t> values(kValuesPerRow);
  for (std::int64_t r = 0; r < kRows; ++r) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint64_t>(r) * 1'000'003 + i * 7;
    ASSERT_TRUE(lists.append(std::span<const std::uint64_t>(values)));
    numbers.append(r);
  }
  auto s = schema({field("values", lists.type(), false), field("row", int64(), false)});
  auto batch = RecordBatch::make(s, {lists.finish(), numbers.finish()});
  ASSERT_TRUE(batch) << batch.error().message();
  {
    auto writer = ParquetWriter::open(p, s, WriterOptions{});
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->write_batch(*batch));
    ASSERT_TRUE(writer->close());
  }
  const auto reader = open_shared(p);
  for (const std::size_t size : {std::size_t{10}, std::size_t{1} << 40}) expect_chunks_match_row_groups(reader, size, 3);

  ParquetChunkReader first(reader, 5, std::nullopt, 3);
  std::int64_t rows = 0;
  auto batch_one = first.next();
  ASSERT_TRUE(batch_one && *batch_one);
  rows += (*batch_one)->num_rows();
  ParquetChunkReader moved = std::move(first);  // the second batch is being read meanwhile
  for (auto next = moved.next(); next && *next; next = moved.next()) {
    EXPECT_EQ(moved.last_rows().first, rows);
    rows += (*next)->num_rows();
  }
  EXPECT_EQ(rows, kRows);

  ParquetChunkReader dropped(reader, 5, std::nullopt, 3);
  ASSERT_TRUE(dropped.next());
}

// The byte offset of the n-th data page of a column chunk, past its header.
std::uint64_t page_body_offset(const fs::path& p, const ColumnMetaData& meta, int n) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(meta.total_compressed_size));
  in.seekg(meta.data_page_offset);
  in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
  std::size_t pos = 0;
  for (int page = 0;; ++page) {
    std::size_t consumed = 0;
    auto header = decode_page_header(std::span<const std::uint8_t>(chunk).subspan(pos), &consumed);
    if (!header) throw std::runtime_error("page header");
    if (page == n) {
      const auto& v2 = *header->data_page_header_v2;
      // Past the levels: the Snappy-compressed values.
      return static_cast<std::uint64_t>(meta.data_page_offset) + pos + consumed +
             static_cast<std::uint64_t>(v2.repetition_levels_byte_length + v2.definition_levels_byte_length);
    }
    pos += consumed + static_cast<std::size_t>(header->compressed_page_size);
  }
}

TEST(ParquetChunkReader, DamagedPagePartwayFailsTheRowsNotYetDeliveredAndReadingGoesOn) {
  quorvel_testing::TempDir dir("quorvel_chunk_reader");
  const fs::path p = dir / "damaged.parquet";
  WriterOptions options;
  options.page_size = 4096;
  const RecordBatch first = align_like_batch(30, 3);
  const RecordBatch second = align_like_batch(5, 4);
  {
    auto writer = ParquetWriter::open(p, first.schema(), options);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_batch(first));
    ASSERT_TRUE(writer->write_batch(second));
    ASSERT_TRUE(writer->close());
  }
  // Garbage in place of the compressed values of the signal column's fourth page.
  const auto meta = *open_shared(p)->metadata().row_groups[0].columns[3].meta_data;
  {
    std::fstream out(p, std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(static_cast<std::streamoff>(page_body_offset(p, meta, 3)));
    const char junk[6] = {'\xFF', '\xFF', '\xFF', '\xFF', '\xFF', '\x0F'};
    out.write(junk, sizeof junk);
  }
  for (const std::size_t threads : {std::size_t{0}, std::size_t{3}}) {
    SCOPED_TRACE("read-ahead threads " + std::to_string(threads));
    ParquetChunkReader chunks(open_shared(p), 1, std::nullopt, threads);
    std::int64_t delivered = 0;
    std::optional<ColumnarError> failure;
    while (!failure) {
      auto next = chunks.next();
      if (!next) {
        failure = next.error();
        break;
      }
      ASSERT_TRUE(next->has_value()) << "the damage went unnoticed";
      ASSERT_EQ(chunks.last_rows().row_group, 0u);
      auto expected = first.slice(delivered, 1);
      ASSERT_TRUE(expected);
      for (std::size_t c = 0; c < first.num_columns(); ++c) {
        ASSERT_TRUE(array_equals(*(*next)->column(c), *expected->column(c))) << "row " << delivered;
      }
      ++delivered;
    }
    EXPECT_GT(delivered, 0);  // the rows before the damaged page came out
    EXPECT_LT(delivered, first.num_rows());
    EXPECT_EQ(failure->kind, ColumnarError::Kind::Invalid);
    EXPECT_NE(failure->message().find("row group 0: column 'signal'"), std::string::npos) << failure->message();
    EXPECT_NE(failure->message().find("Snappy"), std::string::npos) << failure->message();
    EXPECT_EQ(chunks.last_rows().row_group, 0u);
    EXPECT_EQ(chunks.last_rows().first, delivered);
    EXPECT_EQ(chunks.last_rows().count, first.num_rows() - delivered);
    // The next row group reads in full.
    std::int64_t rows = 0;
    for (auto next = chunks.next(); next && *next; next = chunks.next()) {
      EXPECT_EQ(chunks.last_rows().row_group, 1u);
      rows += (*next)->num_rows();
    }
    EXPECT_EQ(rows, second.num_rows());
  }
}

// A batch read after the one before it was let go of builds its large buffers in that batch's
// mappings, which the reader's recycler kept: the reading code that fills a reused mapping is
// checked as the one that fills a new one, and a read past the end of a buffer made in one is
// caught (the mapping is marked unaddressable there, as the bytes past a heap block are).
TEST(ParquetChunkReader, ABatchReusesTheMappingsOfTheOneLetGoOfAndAReadPastTheirEndIsCaught) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a read past the end of a buffer in a mapping is caught in builds with AddressSanitizer only";
#else
  quorvel_testing::TempDir dir("quorvel_chunk_reader");
  const fs::path p = dir / "large.parquet";
  constexpr std::int64_t kRows = 6;
  constexpr std::size_t kValuesPerRow = 250'000;  // 2 MB per row: a batch of two rows is a mapping
  ListBuilder<std::uint64_t> lists;
  std::vector<std::uint64_t> values(kValuesPerRow);
  for (std::int64_t r = 0; r < kRows; ++r) {
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<std::uint64_t>(r) * 1'000'003 + i * 7;
    ASSERT_TRUE(lists.append(std::span<const std::uint64_t>(values)));
  }
  auto s = schema({field("values", lists.type(), false)});
  auto whole = RecordBatch::make(s, {lists.finish()});
  ASSERT_TRUE(whole) << whole.error().message();
  {
    auto writer = ParquetWriter::open(p, s, WriterOptions{});
    ASSERT_TRUE(writer) << writer.error().message();
    ASSERT_TRUE(writer->write_batch(*whole));
    ASSERT_TRUE(writer->close());
  }
  const auto values_of = [](const RecordBatch& batch) -> const Buffer& {
    return batch.column(0)->children[0]->buffers[1];
  };

  ParquetChunkReader chunks(open_shared(p), 2, std::nullopt, 0);
  const std::byte* first_mapping = nullptr;
  {
    auto first = chunks.next();
    ASSERT_TRUE(first && *first);
    first_mapping = values_of(**first).data();
  }  // let go of
  auto second = chunks.next();
  ASSERT_TRUE(second && *second);
  const Buffer& reused = values_of(**second);
  ASSERT_EQ(reused.data(), first_mapping) << "the second batch's values are not in the first one's mapping";
  auto expected = whole->slice(2, 2);
  ASSERT_TRUE(expected);
  EXPECT_TRUE(array_equals(*(*second)->column(0), *expected->column(0)));

  const std::size_t padded = (reused.size() + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
  const auto read_at = [](const std::byte* at) {
    const volatile std::byte* byte = at;
    return *byte;
  };
  (void)read_at(reused.data() + padded - 1);  // the end of the padding may be read
  EXPECT_DEATH(read_at(reused.data() + padded), "AddressSanitizer: use-after-poison");
#endif
}

}  // namespace
