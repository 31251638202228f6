// Signal decoding throughput: the chunk decoder beside plain Zstandard decompression of the
// same chunks, streaming every read of a synthetic POD5 file, and random lookups from several
// threads through the thread-safe dataset. QUORVEL_BENCH_QUICK=1 uses small inputs.

#include <benchmark/benchmark.h>
#include <zstd.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "pod5_reader_api/core/decompression.hpp"
#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "pod5_reader_api/file.hpp"

// The test-side POD5 writer builds the synthetic file.
#include "support/pod5_writer.hpp"
#include "support/vbz_encoder.hpp"

namespace {

bool quick() {
  const char* q = std::getenv("QUORVEL_BENCH_QUICK");
  return q != nullptr && std::string(q) == "1";
}

// About 100 MB of samples (50 M), or 2 MB in quick mode, as reads of 100k samples split into
// chunks of 20k samples.
struct Corpus {
  std::vector<pod5::testing::ReadWithSignal> reads;
  std::vector<pod5::testing::SignalRow> rows;
  std::uint64_t samples = 0;
  pod5::testing::TempDir dir;
  std::filesystem::path file;

  Corpus() {
    const std::size_t n_reads = quick() ? 10 : 500;
    for (std::uint32_t i = 0; i < n_reads; ++i) reads.push_back(pod5::testing::synthetic_read(i, 100000));
    const pod5::testing::FileLayout layout{.chunk_samples = 20000, .signal_batch_rows = 100, .reads_batch_rows = 1000};
    auto parts = pod5::testing::make_parts(reads, layout);
    rows = parts.signal_rows;
    for (const auto& r : rows) samples += r.num_samples;
    file = dir.file("bench.pod5", pod5::testing::build_container(pod5::testing::container_of(parts)));
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

void BM_VbzDecodeChunks(benchmark::State& state) {
  auto& c = corpus();
  pod5::core::decompression::Decoder decoder;
  std::vector<std::int16_t> out;
  for (auto _ : state) {
    for (const auto& row : c.rows) {
      out.clear();
      auto r = decoder.decode_append(row.compressed, row.num_samples, out);
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(c.samples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_VbzDecodeChunks)->Unit(benchmark::kMillisecond);

void BM_ZstdOnlyChunks(benchmark::State& state) {
  auto& c = corpus();
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::vector<std::uint8_t> buffer(3 * 20000 + 16);
  for (auto _ : state) {
    for (const auto& row : c.rows) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, buffer.data(), buffer.size(), row.compressed.data(), row.compressed.size());
      if (ZSTD_isError(n)) state.SkipWithError(ZSTD_getErrorName(n));
      benchmark::DoNotOptimize(buffer.data());
    }
  }
  ZSTD_freeDCtx(dctx);
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(c.samples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_ZstdOnlyChunks)->Unit(benchmark::kMillisecond);

void BM_StreamFile(benchmark::State& state) {
  auto& c = corpus();
  auto file = pod5::Pod5File::open(c.file);
  if (!file) {
    state.SkipWithError(file.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto it = file->iter_reads();
    std::size_t n = 0;
    while (auto read = it->next()) n += read->has_value() ? (*read)->signal->size() : 0;
    benchmark::DoNotOptimize(n);
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(c.samples), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_StreamFile)->Unit(benchmark::kMillisecond);

// Random lookups by several workers at once: they share only the reader pool's lock.
void BM_ThreadSafeRandomReads(benchmark::State& state) {
  static std::unique_ptr<pod5::Pod5DatasetThreadSafe> dataset;
  static std::once_flag once;
  std::call_once(once, [] {
    auto d = pod5::Pod5DatasetThreadSafe::open({corpus().file}, 8);
    if (d) dataset = std::make_unique<pod5::Pod5DatasetThreadSafe>(std::move(*d));
  });
  if (!dataset) {
    state.SkipWithError("dataset did not open");
    return;
  }
  const auto& ids = dataset->read_ids();
  std::mt19937 rng(static_cast<unsigned>(state.thread_index()));
  std::uint64_t samples = 0;
  for (auto _ : state) {
    auto read = dataset->get_read(ids[rng() % ids.size()]);
    if (read) samples += read->signal->size();
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ThreadSafeRandomReads)->Threads(1)->Threads(2)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
