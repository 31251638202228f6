// Cost of log lines in the hot loops: a line whose level is off must cost a level check only
// (no formatting, no argument evaluation); an enabled debug line with a sampled vector shows
// what turning debug logging on costs. QUORVEL_BENCH_QUICK=1 uses short vectors.

#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <unistd.h>

#include "helper/logger.hpp"

namespace {

std::size_t vector_length() { return quorvel_bench::quick() ? 1000 : 200000; }

void BM_DisabledDebugLine(benchmark::State& state) {
  std::vector<float> values(vector_length());
  std::iota(values.begin(), values.end(), 0.0F);
  for (auto _ : state) {
    QLOG_DEBUG("levels: {}", helper::logger::get_log_vector_sample(values, 10));
    benchmark::DoNotOptimize(values.data());
  }
}
BENCHMARK(BM_DisabledDebugLine);

void BM_LogVectorSample(benchmark::State& state) {
  std::vector<std::uint64_t> values(vector_length());
  std::iota(values.begin(), values.end(), 0U);
  for (auto _ : state) {
    auto text = helper::logger::get_log_vector_sample(values, static_cast<std::uint64_t>(state.range(0)));
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_LogVectorSample)->Arg(2)->Arg(10)->Arg(20);

void BM_EnabledLineToFile(benchmark::State& state) {
  std::string dir = (std::filesystem::temp_directory_path() / "quorvel-logbench-XXXXXX").string();
  if (mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("cannot create a temporary folder");
    return;
  }
  const auto path = std::filesystem::path(dir) / "log.txt";
  if (!helper::logger::setup_logger(path, helper::logger::LevelFilter::Debug, {}, false)) {
    state.SkipWithError("cannot set up the log file");
    return;
  }
  std::vector<float> values(vector_length());
  std::iota(values.begin(), values.end(), 0.0F);
  for (auto _ : state) {
    QLOG_DEBUG("levels: {}", helper::logger::get_log_vector_sample(values, 10));
  }
  helper::logger::detail::uninstall_for_tests();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_EnabledLineToFile);

}  // namespace

BENCHMARK_MAIN();
