// Signal decoding throughput: the chunk decoder beside plain Zstandard decompression of the
// same chunks (synthetic ones, and the real chunks of every POD5 file of the shared data
// folder, skipped with a message where it is absent), streaming every read of a synthetic POD5
// file, and random lookups from several threads through the thread-safe dataset.
// QUORVEL_BENCH_QUICK=1 uses small inputs.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <random>

#include "pod5_reader_api/core/decompression.hpp"
#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "pod5_reader_api/file.hpp"
#include "quorvel_testing/shared_data.hpp"

// The test-side POD5 writer builds the synthetic file.
#include "support/pod5_writer.hpp"
#include "support/signal_chunks.hpp"
#include "support/vbz_encoder.hpp"

namespace {

using quorvel_bench::quick;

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

// The chunks of every POD5 file of the shared data folder; empty where it is absent.
const std::vector<pod5::testing::SignalRow>& real_chunks() {
  static const std::vector<pod5::testing::SignalRow> rows = [] {
    auto dir = quorvel_testing::shared_data_dir();
    return dir ? pod5::testing::read_signal_chunks_below(*dir) : std::vector<pod5::testing::SignalRow>{};
  }();
  return rows;
}

// Each iteration decompresses every chunk with Zstandard alone into one buffer; decodes every
// chunk into one buffer of samples (storage reused and never zero-filled, as Zstandard's);
// and decodes every chunk into a fresh std::vector, as the POD5 reader fills each read's
// signal. The counters are the ratios of the two decoding times to the Zstandard time, each
// the fastest of its passes (the least disturbed by other work on the machine).
void decode_over_zstd(benchmark::State& state, const std::vector<pod5::testing::SignalRow>& rows) {
  using Clock = std::chrono::steady_clock;
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  std::uint64_t largest_packed = 0;
  std::uint64_t largest_chunk = 0;
  for (const auto& row : rows) {
    largest_packed = std::max(largest_packed, pod5::core::decompression::max_packed_size(row.num_samples));
    largest_chunk = std::max<std::uint64_t>(largest_chunk, row.num_samples);
  }
  std::vector<std::uint8_t> buffer(largest_packed);
  std::unique_ptr<std::int16_t[]> samples(new std::int16_t[largest_chunk]);
  pod5::core::decompression::Decoder decoder;
  Clock::duration zstd_time = Clock::duration::max();
  Clock::duration decode_time = Clock::duration::max();
  Clock::duration vector_time = Clock::duration::max();
  for (auto _ : state) {
    const auto t0 = Clock::now();
    for (const auto& row : rows) {
      const std::size_t n = ZSTD_decompressDCtx(dctx, buffer.data(), buffer.size(), row.compressed.data(), row.compressed.size());
      if (ZSTD_isError(n)) state.SkipWithError(ZSTD_getErrorName(n));
      benchmark::DoNotOptimize(buffer.data());
    }
    const auto t1 = Clock::now();
    for (const auto& row : rows) {
      auto r = decoder.decode_into(row.compressed, std::span<std::int16_t>(samples.get(), row.num_samples));
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(samples.get());
    }
    const auto t2 = Clock::now();
    for (const auto& row : rows) {
      std::vector<std::int16_t> signal;
      auto r = decoder.decode_append(row.compressed, row.num_samples, signal);
      if (!r) state.SkipWithError(r.error().message().c_str());
      benchmark::DoNotOptimize(signal.data());
    }
    const auto t3 = Clock::now();
    zstd_time = std::min(zstd_time, t1 - t0);
    decode_time = std::min(decode_time, t2 - t1);
    vector_time = std::min(vector_time, t3 - t2);
  }
  ZSTD_freeDCtx(dctx);
  state.counters["chunks"] = static_cast<double>(rows.size());
  if (zstd_time != Clock::duration::max() && zstd_time.count() > 0) {
    const double zstd = std::chrono::duration<double>(zstd_time).count();
    state.counters["vbz_over_zstd"] = std::chrono::duration<double>(decode_time).count() / zstd;
    state.counters["vbz_vector_over_zstd"] = std::chrono::duration<double>(vector_time).count() / zstd;
  }
}

void BM_VbzOverZstdRealChunks(benchmark::State& state) {
  const auto& rows = real_chunks();
  if (rows.empty()) {
    state.SkipWithError("no real POD5 chunks: the shared data folder is absent (set QUORVEL_SHARED_DATA)");
    return;
  }
  decode_over_zstd(state, rows);
}
BENCHMARK(BM_VbzOverZstdRealChunks)->Unit(benchmark::kMillisecond);

void BM_VbzOverZstdSyntheticChunks(benchmark::State& state) { decode_over_zstd(state, corpus().rows); }
BENCHMARK(BM_VbzOverZstdSyntheticChunks)->Unit(benchmark::kMillisecond);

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
