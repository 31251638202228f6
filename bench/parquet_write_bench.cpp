// Parquet writing throughput: align records (read id, a sequence-to-signal map of about 1,000
// entries, reference name and start) written in row groups of 4,000 records. Reports bytes of
// output per second. QUORVEL_BENCH_QUICK=1 writes 2,000 records instead of 100,000.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "columnar/builder.hpp"
#include "columnar/parquet_writer.hpp"

namespace {

using namespace columnar;

using quorvel_bench::quick;

// Measures how fast align-like records can be written to a Parquet file, once with Snappy and once
// uncompressed. Both benchmarks hand their codec to one shared routine, which builds a single
// batch of pseudo-random records before timing starts and then writes that batch repeatedly until
// the record count is reached. The schema here serves both the batch and the writer, so its column
// order must match the order in which the finished builders are listed.
SchemaPtr align_schema() {
  return schema({field("read_id", utf8(), false), field("query_to_signal", list(field("item", uint64(), true)), true),
                 field("ref_name", utf8(), false), field("ref_start", uint64(), false)});
}

// One batch of `rows` records; maps of 950 to 1,049 entries with small increasing steps.
RecordBatch make_batch(std::int64_t rows) {
  StringBuilder ids;
  ListBuilder<std::uint64_t> maps(field("item", uint64(), true));
  StringBuilder names;
  UInt64Builder starts;
  // The fixed seed gives every run the same sequence of generator values, so results stay
  // comparable between runs.
  std::uint64_t state = 12345;
  auto next = [&state]() -> unsigned long long {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // Keeps the upper 31 bits, because the low bits of a power-of-two modulus generator repeat
    // with short periods.
    return state >> 33;
  };
  std::vector<std::uint64_t> map;
  for (std::int64_t r = 0; r < rows; ++r) {
    // The formatted id takes 36 characters (8+4+4+4+12 digits and four hyphens) plus the
    // terminator, so 40 bytes suffice.
    char id[40];
    std::snprintf(id, sizeof id, "%08llx-%04llx-4%03llx-8%03llx-%012llx", next() & 0xFFFFFFFFULL, next() & 0xFFFF,
                  next() & 0xFFF, next() & 0xFFF, (next() << 16 | next()) & 0xFFFFFFFFFFFFULL);
    (void)ids.append(id);
    map.resize(950 + static_cast<std::size_t>(r % 100));
    std::uint64_t pos = next() % 5000;
    for (auto& v : map) {
      // Each step is 4 to 15, so the positions strictly increase.
      pos += 4 + next() % 12;
      v = pos;
    }
    (void)maps.append(std::span<const std::uint64_t>(map));
    (void)names.append("chr" + std::to_string(r % 22 + 1));
    starts.append(next() % 200'000'000);
  }
  return *RecordBatch::make(align_schema(), {ids.finish(), maps.finish(), names.finish(), starts.finish()});
}

void write_records(benchmark::State& state, parquet::Compression compression) {
  constexpr std::int64_t kBatchRows = 4000;
  const std::int64_t records = quick() ? 2000 : 100'000;
  const RecordBatch full = make_batch(std::min(records, kBatchRows));
  const auto path = std::filesystem::temp_directory_path() /
                    ("quorvel_parquet_write_bench_" + std::to_string(::getpid()) + ".parquet");
  parquet::WriterOptions options;
  options.compression = compression;
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto writer = parquet::ParquetWriter::open(path, align_schema(), options);
    if (!writer) {
      state.SkipWithError(writer.error().message().c_str());
      return;
    }
    // 100,000 records take 25 full batches; quick mode takes one batch of 2,000.
    for (std::int64_t done = 0; done < records; done += full.num_rows()) {
      const std::int64_t n = std::min(full.num_rows(), records - done);
      auto batch = n == full.num_rows() ? full : *full.slice(0, n);
      if (auto r = writer->write_batch(batch); !r) {
        state.SkipWithError(r.error().message().c_str());
        return;
      }
    }
    // Closing stays inside the timed loop because a Parquet file is complete only once its footer
    // is written; the size below relies on that.
    if (auto r = writer->close(); !r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    // Sums file sizes over all iterations, as SetBytesProcessed expects a total. These are bytes
    // after compression, so equal rates for the two codecs do not mean equal records per second.
    bytes += static_cast<std::int64_t>(std::filesystem::file_size(path));
  }
  std::filesystem::remove(path);
  state.SetBytesProcessed(bytes);
  state.counters["records"] = static_cast<double>(records);
}

void BM_ParquetWriteAlignSnappy(benchmark::State& state) { write_records(state, parquet::Compression::Snappy); }
void BM_ParquetWriteAlignUncompressed(benchmark::State& state) {
  write_records(state, parquet::Compression::Uncompressed);
}

BENCHMARK(BM_ParquetWriteAlignSnappy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ParquetWriteAlignUncompressed)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
