// Parquet reading throughput: a file of align records (read id, a sequence-to-signal map of
// about 1,000 entries, reference name and start, a signal of about 8,000 samples) in row groups
// of 4,000 records, read back row group by row group. Reports file bytes and records per
// second. QUORVEL_BENCH_QUICK=1 uses 1,000 records instead of 20,000.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "columnar/builder.hpp"
#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"

namespace {

using namespace columnar;
namespace fs = std::filesystem;

using quorvel_bench::quick;

// Used both for the batch and for opening the writer, so the two agree; make_batch must finish its
// columns in this order.
SchemaPtr align_schema() {
  return schema({field("read_id", utf8(), false), field("query_to_signal", list(field("item", uint64(), true)), true),
                 field("ref_name", utf8(), false), field("ref_start", uint64(), false),
                 field("signal", list(field("item", int16(), true)), true)});
}

RecordBatch make_batch(std::int64_t rows) {
  StringBuilder ids;
  ListBuilder<std::uint64_t> maps(field("item", uint64(), true));
  StringBuilder names;
  UInt64Builder starts;
  ListBuilder<std::int16_t> signals(field("item", int16(), true));
  // A fixed seed gives the same rows in every run, which keeps timings comparable.
  std::uint64_t state = 12345;
  auto next = [&state] {
    // A linear congruential generator that relies on unsigned wrap-around. The low bits of such a
    // state repeat after short periods, so the shift keeps the upper 31 bits.
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return state >> 33;
  };
  std::vector<std::uint64_t> map;
  std::vector<std::int16_t> signal;
  for (std::int64_t r = 0; r < rows; ++r) {
    (void)ids.append("read-" + std::to_string(next()));
    // Lengths run from 950 to 1049 with the row number. The vector is reused between rows, and the
    // loop below overwrites each element, so nothing of the previous row remains.
    map.resize(950 + static_cast<std::size_t>(r % 100));
    std::uint64_t pos = 0;
    // Each entry is the running position after a step of 4 to 15, so the map strictly increases:
    // steps of 4 and 15 give entries 4 and 19.
    for (auto& v : map) v = pos += 4 + next() % 12;
    (void)maps.append(std::span<const std::uint64_t>(map));
    (void)names.append("chr" + std::to_string(r % 22 + 1));
    starts.append(next() % 200'000'000);
    // The signal is as long as the last map entry, so the map never points past its end.
    signal.resize(static_cast<std::size_t>(pos));
    // Samples lie between 400 and 699, well inside int16.
    for (auto& s : signal) s = static_cast<std::int16_t>(400 + next() % 300);
    (void)signals.append(std::span<const std::int16_t>(signal));
  }
  return *RecordBatch::make(align_schema(),
                            {ids.finish(), maps.finish(), names.finish(), starts.finish(), signals.finish()});
}

struct File {
  fs::path path;
  std::int64_t records = 0;
  std::string error;
  // Runs for the static object in file() at normal program end; the error_code overload keeps a
  // failed removal from throwing out of a destructor.
  ~File() {
    std::error_code ec;
    if (!path.empty()) fs::remove(path, ec);
  }
};

const File& file() {
  static File f = [] {
    File out;
    // The process id keeps benchmark runs going on at the same time from writing to one file.
    out.path = fs::temp_directory_path() / ("quorvel_parquet_read_bench_" + std::to_string(::getpid()) + ".parquet");
    out.records = quick() ? 1000 : 20'000;
    // One batch is generated and written repeatedly: 20,000 records are five writes of the same
    // 4,000 rows. The record count must be a multiple of the batch size, or the loop below writes
    // more rows than records says.
    const RecordBatch batch = make_batch(std::min<std::int64_t>(out.records, 4000));
    auto writer = parquet::ParquetWriter::open(out.path, align_schema());
    if (!writer) {
      out.error = writer.error().message();
      return out;
    }
    for (std::int64_t done = 0; done < out.records; done += batch.num_rows()) {
      if (auto r = writer->write_batch(batch); !r) out.error = r.error().message();
    }
    // The Parquet footer comes last in the file, so a failure here counts as much as one in a
    // write.
    if (auto r = writer->close(); !r) out.error = r.error().message();
    return out;
  }();
  return f;
}

void BM_ParquetReadAlignRowGroups(benchmark::State& state) {
  const File& f = file();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  // Summed over all iterations, so the rate counter below takes it as it is, while the file size
  // has to be multiplied by the iteration count.
  std::int64_t rows = 0;
  for (auto _ : state) {
    // Opened anew in each iteration, so the time includes opening the file.
    auto reader = parquet::ParquetReader::open(f.path);
    if (!reader) {
      state.SkipWithError(reader.error().message().c_str());
      return;
    }
    for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
      auto batch = reader->read_row_group(g);
      if (!batch) {
        state.SkipWithError(batch.error().message().c_str());
        return;
      }
      rows += batch->num_rows();
      benchmark::DoNotOptimize(batch->column(0));
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(fs::file_size(f.path)) * state.iterations());
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ParquetReadAlignRowGroups)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
