// Writes the seed corpora of the fuzz targets whose inputs the project's writers make directly:
//   quorvel_fuzz_seeds SOURCE_DIR
// (scripts/make-fuzz-seeds.sh runs it, and adds the files that the tool itself writes).
// Each seed starts with the mode byte its target reads first, where the target has one.
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "alignment/core/refinement/kmer_table.hpp"
#include "columnar/parquet_metadata.hpp"
#include "support/pod5_writer.hpp"
#include "support/synthetic_read.hpp"
#include "support/vbz_encoder.hpp"

namespace {

using namespace std::string_view_literals;
namespace fs = std::filesystem;
namespace parquet = columnar::parquet;
using Bytes = std::vector<std::uint8_t>;

// Creates missing parent folders and replaces an existing file, so the program can be run again
// over the same corpus. The one check after the write also covers a file that could not be opened,
// because writing to an unopened stream leaves it in a failed state.
void write(const fs::path& path, std::span<const std::uint8_t> bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

// The view carries its own length, so text that holds zero bytes is passed on whole; the "regions"
// seed begins with one.
void write(const fs::path& path, std::string_view text) {
  write(path, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

Bytes with_mode(std::uint8_t mode, std::span<const std::uint8_t> rest) {
  // The braces make a vector of one element whose value is mode; parentheses would make a vector
  // of mode zero bytes.
  Bytes out{mode};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Puts n after the mode byte with its highest byte first, the order in which FuzzInput::u32 puts a
// number together. For n = 37 the five leading bytes are mode, 0, 0, 0, 37.
Bytes with_mode_and_count(std::uint8_t mode, std::uint32_t n, std::span<const std::uint8_t> rest) {
  Bytes out{mode, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
            static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

Bytes le_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

// Shared by both column chunks, the first page header and the seed that holds statistics alone.
parquet::Statistics statistics() {
  parquet::Statistics s;
  s.min_value = le_bytes("\x01\x00\x00\x00");
  s.max_value = le_bytes("\x09\x00\x00\x00");
  s.null_count = 1;
  s.is_max_value_exact = true;
  return s;
}

// A footer of two columns (a required int64 and an optional list of strings), one row group.
parquet::FileMetaData file_metadata() {
  parquet::FileMetaData meta;
  parquet::SchemaElement root;
  root.name = "schema";
  root.num_children = 2;
  parquet::SchemaElement id;
  id.name = "id";
  id.type = parquet::PhysicalType::Int64;
  id.repetition_type = parquet::Repetition::Required;
  id.logical_type = parquet::LogicalType::integer(64, false);
  parquet::SchemaElement list;
  list.name = "names";
  list.repetition_type = parquet::Repetition::Optional;
  list.num_children = 1;
  list.converted_type = parquet::ConvertedType::List;
  list.logical_type = parquet::LogicalType::list();
  parquet::SchemaElement repeated;
  repeated.name = "list";
  repeated.repetition_type = parquet::Repetition::Repeated;
  repeated.num_children = 1;
  parquet::SchemaElement item;
  item.name = "element";
  item.type = parquet::PhysicalType::ByteArray;
  item.repetition_type = parquet::Repetition::Optional;
  item.logical_type = parquet::LogicalType::string();
  // The schema tree is stored flat, each parent before its children, and num_children alone tells
  // a reader where a subtree ends: root takes id and list, list takes repeated, and repeated takes
  // item. A change to the order or to a count must be matched in the other.
  meta.schema = {root, id, list, repeated, item};
  meta.num_rows = 3;
  parquet::RowGroup group;
  group.num_rows = 3;
  group.total_byte_size = 120;
  // Only the leaves of the schema have column chunks, so there are two for five schema elements.
  // Each path leaves out the root and must match the names set above.
  for (const auto& [path, type] : {std::pair<std::vector<std::string>, parquet::PhysicalType>{{"id"}, parquet::PhysicalType::Int64},
                                   {{"names", "list", "element"}, parquet::PhysicalType::ByteArray}}) {
    parquet::ColumnChunk chunk;
    chunk.file_offset = 4;
    parquet::ColumnMetaData column;
    column.type = type;
    column.encodings = {parquet::Encoding::Plain, parquet::Encoding::RleDictionary};
    column.path_in_schema = path;
    column.codec = parquet::CompressionCodec::Zstd;
    column.num_values = 3;
    column.total_uncompressed_size = 60;
    column.total_compressed_size = 50;
    column.data_page_offset = 4;
    column.dictionary_page_offset = 4;
    column.statistics = statistics();
    column.encoding_stats = {{parquet::PageType::DataPage, parquet::Encoding::Plain, 1}};
    chunk.meta_data = column;
    group.columns.push_back(chunk);
  }
  meta.row_groups = {group};
  // One key with a value and one without, so that the seed holds both forms of the optional field.
  meta.key_value_metadata = {{"ARROW:schema", "AAAA"}, {"empty", std::nullopt}};
  meta.created_by = "quorvel";
  // One entry for each leaf column, in the order of the leaves.
  meta.column_orders = {{true}, {true}};
  return meta;
}

std::vector<parquet::PageHeader> page_headers() {
  parquet::PageHeader v1;
  v1.type = parquet::PageType::DataPage;
  v1.uncompressed_page_size = 40;
  v1.compressed_page_size = 30;
  v1.crc = 7;
  v1.data_page_header = parquet::DataPageHeader{3, parquet::Encoding::Plain, parquet::Encoding::Rle,
                                                parquet::Encoding::Rle, statistics()};
  parquet::PageHeader v2;
  v2.uncompressed_page_size = 40;
  v2.compressed_page_size = 40;
  v2.data_page_header_v2 = parquet::DataPageHeaderV2{3, 1, 3, parquet::Encoding::RleDictionary, 2, 0, false, {}};
  parquet::PageHeader dictionary;
  dictionary.type = parquet::PageType::DictionaryPage;
  dictionary.uncompressed_page_size = 12;
  dictionary.compressed_page_size = 12;
  dictionary.dictionary_page_header = parquet::DictionaryPageHeader{2, parquet::Encoding::Plain, true};
  // The order decides the file names in thrift_seeds: v1 becomes page_header_0, v2 page_header_1
  // and dictionary page_header_2.
  return {v1, v2, dictionary};
}

void thrift_seeds(const fs::path& dir) {
  Bytes meta;
  parquet::encode(file_metadata(), meta);
  write(dir / "file_metadata", with_mode(0, meta));
  // The same footer bytes as in file_metadata, filed under another mode.
  write(dir / "struct", with_mode(3, meta));
  int n = 0;
  for (const auto& header : page_headers()) {
    Bytes bytes;
    parquet::encode(header, bytes);
    write(dir / fmt::format("page_header_{}", n++), with_mode(1, bytes));
  }
  Bytes stats;
  parquet::encode(statistics(), stats);
  write(dir / "statistics", with_mode(2, stats));
}

void vbz_seeds(const fs::path& dir) {
  // Small steps (one byte each) and jumps (two bytes), 37 samples: four whole key bytes and a
  // partial one.
  std::vector<std::int16_t> samples;
  // Every ninth sample is a jump, the others rise by 3 from neighbour to neighbour. From i = 18
  // on, -2000 * i no longer fits 16 bits and the cast wraps it: -36000 becomes 29536, and -72000
  // at i = 36 becomes -6464.
  for (int i = 0; i < 37; ++i) samples.push_back(static_cast<std::int16_t>(i % 9 == 0 ? -2000 * i : 400 + 3 * i));
  // Counts samples, not bytes. The chunk and packed seeds both carry it after the mode byte.
  const auto n = static_cast<std::uint32_t>(samples.size());
  write(dir / "chunk", with_mode_and_count(0, n, pod5::testing::vbz_encode(samples)));
  write(dir / "packed", with_mode_and_count(1, n, pod5::testing::vbz_pack(samples)));
  // The raw samples in the byte order of the machine, two bytes each, with no count in front: 74
  // bytes after the mode.
  write(dir / "samples", with_mode(2, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(samples.data()),
                                                                    samples.size() * 2)));
}

void pod5_seeds(const fs::path& dir) {
  // Several signal rows per read and several batches per table.
  pod5::testing::FileLayout layout;
  layout.chunk_samples = 16;
  layout.signal_batch_rows = 2;
  // With one row to a batch, the three reads below take three batches.
  layout.reads_batch_rows = 1;
  write(dir / "three_reads.pod5",
        pod5::testing::build_pod5({pod5::testing::synthetic_read(1, 30), pod5::testing::synthetic_read(2, 45),
                                   pod5::testing::synthetic_read(3, 5)},
                                  layout));
}

void kmer_seeds(const fs::path& dir) {
  // The file starts directly with its text, without a mode byte. Each line is a k-mer, a tab and
  // its level rounded to four decimals; kmers() and levels() are read by the same index.
  for (const std::uint64_t k : {1, 3}) {
    const auto table = alignment_testing::make_kmer_table(k, static_cast<std::uint32_t>(k));
    std::string text;
    for (std::size_t i = 0; i < table.kmers().size(); ++i) {
      text += fmt::format("{}\t{:.4f}\n", table.kmers()[i].to_string(), table.levels()[i]);
    }
    write(dir / fmt::format("k{}.txt", k), text);
  }
}

// The first byte of each seed is the mode, from 0 to 4. It stands in a literal of its own because
// a hex escape takes in every hex digit that follows: "\x01chr1" would read the c as part of the
// number. The sv suffix keeps the length, without which the text of mode 0 would end at its first
// byte.
void filter_seeds(const fs::path& dir) {
  // The third region lies inside the first and comes after another chromosome, so the input is
  // neither sorted nor free of overlaps.
  write(dir / "regions", "\x00" "chr1:10-20\nchr2:1-5\nchr1:12-12"sv);
  write(dir / "positions", "\x01" "chr1:15-3\nchr2:1-0"sv);
  write(dir / "motifs", "\x02" "GGACT\nacg\nU"sv);
  // Mixes the forms a line can take: a comment, fields parted by tabs or by spaces, with and
  // without a name, an empty line and a CRLF ending.
  write(dir / "bed", "\x03" "# regions\nchr1\t9\t20\tfirst\nchr2 0 5\n\nchr1\t11\t12\r\n"sv);
  // The first record has a description and a sequence split over two lines; the second is in lower
  // case and ends in CRLF.
  write(dir / "motif_fasta", "\x04" ">m1 first\nGGA\nCT\n\n>m2\nacgu\r\n"sv);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quorvel_fuzz_seeds SOURCE_DIR\n");
    return 2;
  }
  const fs::path root = argv[1];
  // The first failure ends the run with status 1, and seeds already written stay in place. Wrong
  // usage gives status 2 before anything is written.
  try {
    thrift_seeds(root / "columnar/fuzz/corpus/thrift_compact");
    vbz_seeds(root / "pod5_reader_api/fuzz/corpus/vbz_decoder");
    pod5_seeds(root / "pod5_reader_api/fuzz/corpus/pod5_file");
    kmer_seeds(root / "alignment/fuzz/corpus/kmer_table");
    filter_seeds(root / "reformat/fuzz/corpus/filter");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to write the seeds: %s\n", e.what());
    return 1;
  }
  return 0;
}
