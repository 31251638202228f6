// Reading every column of an align file (output level 3, one row group), set against the floor
// of Snappy decompression alone over the same pages and, where node and the interop packages
// are installed (tests/interop, `npm ci`), against DuckDB with one thread on the same file.
// Every iteration times each way back to back; the counters hold the fastest time of each and
// their ratios, so that load on a shared machine moves them together:
//   reader_s                 ParquetReader::read_row_group over every row group
//   chunks_s                 ParquetChunkReader in chunks of 4000 rows
//   snappy_s                 Snappy decompression alone of every page (bodies already in memory)
//   duckdb_s                 DuckDB, one thread (absent without node)
//   reader_over_snappy, chunks_over_snappy, reader_over_duckdb
// The second benchmark reads the same rows written without compression.
//
// The file: 1,000 synthetic reads of 6,000 bases (about 265 MB of pages) written by align's
// Parquet writer, or the align file named by QUORVEL_BENCH_ALIGN_FILE. QUORVEL_BENCH_QUICK=1
// uses 100 reads.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <snappy-c.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "quorvel_testing/temp_dir.hpp"
#include "synthetic_align_file.hpp"

namespace {

using namespace columnar;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using quorvel_bench::quick;

// The rows of `from` written again without compression, row group by row group.
std::string write_uncompressed(const fs::path& from, const fs::path& to) {
  auto reader = parquet::ParquetReader::open(from);
  if (!reader) return reader.error().message();
  parquet::WriterOptions options;
  options.compression = parquet::Compression::Uncompressed;
  auto writer = parquet::ParquetWriter::open(to, reader->schema(), options);
  if (!writer) return writer.error().message();
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    if (!batch) return batch.error().message();
    if (auto ok = writer->write_batch(*batch); !ok) return ok.error().message();
  }
  if (auto ok = writer->close(); !ok) return ok.error().message();
  return {};
}


// The files, written once in a folder removed at the end.
struct Files {
  quorvel_testing::TempDir dir{"quorvel_parquet_read_ratios"};
  fs::path snappy;        // as align writes it
  fs::path uncompressed;  // the same rows without compression
  std::string error;

  Files() {
    if (const char* given = std::getenv("QUORVEL_BENCH_ALIGN_FILE"); given != nullptr && *given != '\0') {
      snappy = given;
    } else {
      snappy = dir / "align.parquet";
      quorvel_bench::SyntheticAlignFile spec;
      spec.reads = quick() ? 100 : 1000;
      error = quorvel_bench::write_synthetic_align_file(snappy, spec);
      if (!error.empty()) return;
    }
    uncompressed = dir / "uncompressed.parquet";
    error = write_uncompressed(snappy, uncompressed);
  }
};

const Files& files() {
  static const Files f;
  return f;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Every column of every row group; an error text, or nothing.
std::string read_row_groups(const fs::path& path, double& seconds) {
  const auto start = Clock::now();
  auto reader = parquet::ParquetReader::open(path);
  if (!reader) return reader.error().message();
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    if (!batch) return batch.error().message();
    benchmark::DoNotOptimize(batch->column(0));
  }
  seconds = seconds_since(start);
  return {};
}

std::string read_chunks(const fs::path& path, double& seconds) {
  const auto start = Clock::now();
  auto reader = parquet::ParquetReader::open(path);
  if (!reader) return reader.error().message();
  parquet::ParquetChunkReader chunks(std::make_shared<const parquet::ParquetReader>(std::move(*reader)), 4000);
  while (true) {
    auto next = chunks.next();
    if (!next) return next.error().message();
    if (!*next) break;
    benchmark::DoNotOptimize((*next)->column(0));
  }
  seconds = seconds_since(start);
  return {};
}

// The Snappy-compressed part of every page of the file with its decompressed size.
struct CompressedPage {
  std::vector<std::uint8_t> bytes;
  std::size_t size = 0;
};

std::string collect_snappy_pages(const fs::path& path, std::vector<CompressedPage>& pages) {
  auto source = FileByteSource::open(path);
  if (!source) return source.error().message();
  auto reader = parquet::ParquetReader::open(*source);
  if (!reader) return reader.error().message();
  for (const auto& group : reader->metadata().row_groups) {
    for (const auto& column : group.columns) {
      const auto& meta = *column.meta_data;
      if (meta.codec != parquet::CompressionCodec::Snappy) return "a column chunk not compressed with Snappy";
      std::int64_t start = meta.data_page_offset;
      if (meta.dictionary_page_offset && *meta.dictionary_page_offset < start) start = *meta.dictionary_page_offset;
      std::vector<std::uint8_t> chunk(static_cast<std::size_t>(meta.total_compressed_size));
      if (auto ok = (*source)->read_at(static_cast<std::uint64_t>(start), chunk); !ok) return ok.error().message();
      std::size_t pos = 0;
      while (pos < chunk.size()) {
        std::size_t consumed = 0;
        auto header = parquet::decode_page_header(std::span<const std::uint8_t>(chunk).subspan(pos), &consumed);
        if (!header) return "a page header that does not decode";
        pos += consumed;
        const auto body = std::span<const std::uint8_t>(chunk).subspan(pos, static_cast<std::size_t>(header->compressed_page_size));
        pos += body.size();
        std::size_t skip = 0;  // version-2 pages keep their levels uncompressed
        if (header->data_page_header_v2) {
          if (!header->data_page_header_v2->is_compressed) continue;
          skip = static_cast<std::size_t>(header->data_page_header_v2->repetition_levels_byte_length +
                                          header->data_page_header_v2->definition_levels_byte_length);
        }
        pages.push_back({std::vector<std::uint8_t>(body.begin() + static_cast<std::ptrdiff_t>(skip), body.end()),
                         static_cast<std::size_t>(header->uncompressed_page_size) - skip});
      }
    }
  }
  return {};
}

double decompress_pages(const std::vector<CompressedPage>& pages) {
  std::size_t largest = 0;
  for (const auto& p : pages) largest = std::max(largest, p.size);
  std::vector<char> out(largest);
  const auto start = Clock::now();
  for (const auto& p : pages) {
    std::size_t length = out.size();
    if (snappy_uncompress(reinterpret_cast<const char*>(p.bytes.data()), p.bytes.size(), out.data(), &length) != SNAPPY_OK) {
      return -1.0;
    }
    benchmark::DoNotOptimize(out.data());
  }
  return seconds_since(start);
}

// DuckDB's time through tests/interop/read_parquet_duckdb.mjs; nothing without node or the
// interop packages.
std::optional<double> duckdb_seconds(const fs::path& path) {
  const fs::path interop = fs::path(QUORVEL_SOURCE_DIR) / "tests" / "interop";
  if (!fs::exists(interop / "node_modules" / "@duckdb" / "node-api")) return std::nullopt;
  if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
  const std::string cmd = "cd '" + interop.string() + "' && node read_parquet_duckdb.mjs '" + path.string() + "' 2";
  std::FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char line[256] = {};
  double seconds = -1.0;
  while (std::fgets(line, sizeof line, pipe) != nullptr) (void)std::sscanf(line, "{\"seconds\":%lf", &seconds);
  if (::pclose(pipe) != 0 || seconds < 0.0) return std::nullopt;
  return seconds;
}

void compare(benchmark::State& state, bool compressed) {
  const Files& f = files();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const fs::path& path = compressed ? f.snappy : f.uncompressed;
  std::vector<CompressedPage> pages;
  if (auto error = collect_snappy_pages(f.snappy, pages); !error.empty()) {
    state.SkipWithError(error.c_str());
    return;
  }
  constexpr double kNone = std::numeric_limits<double>::infinity();
  double reader = kNone, chunks = kNone, snappy = kNone, duckdb = kNone;
  for (auto _ : state) {
    // Each way twice, so that none pays alone for memory the machine hands out for the first time.
    for (int round = 0; round < 2; ++round) {
      double t = 0.0;
      if (auto error = read_row_groups(path, t); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      reader = std::min(reader, t);
      if (auto error = read_chunks(path, t); !error.empty()) {
        state.SkipWithError(error.c_str());
        return;
      }
      chunks = std::min(chunks, t);
    }
    const double s = decompress_pages(pages);
    if (s < 0.0) {
      state.SkipWithError("Snappy rejected a page");
      return;
    }
    snappy = std::min(snappy, s);
    if (auto d = duckdb_seconds(path)) duckdb = std::min(duckdb, *d);
  }
  state.counters["reader_s"] = reader;
  state.counters["chunks_s"] = chunks;
  state.counters["snappy_s"] = snappy;
  state.counters["reader_over_snappy"] = reader / snappy;
  state.counters["chunks_over_snappy"] = chunks / snappy;
  if (duckdb != kNone) {
    state.counters["duckdb_s"] = duckdb;
    state.counters["reader_over_duckdb"] = reader / duckdb;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(path)) * state.iterations());
}

void BM_ReadAlignFileSnappy(benchmark::State& state) { compare(state, true); }
void BM_ReadAlignFileUncompressed(benchmark::State& state) { compare(state, false); }

BENCHMARK(BM_ReadAlignFileSnappy)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ReadAlignFileUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
