// Throughput and memory of `quorvel reformat`, run as a child process on align files of
// output level 3 (written by align's Parquet writer, see synthetic_align_file.hpp):
//   BM_ReformatThroughput: 5,000 records of 6,000 bases, motif GGACT, with 1, 4 and 8 worker
//     threads: rows per second (of the fastest of three runs), the speed-up over one thread
//     (measured first, in the same run) and the child's peak resident set size.
//   BM_ReformatMemory: 4,000 records of about 100,000 samples in one row group, read with the
//     input chunk size given (one thread): the child's peak resident set size.
// The program runs the `quorvel` beside it in the build tree (QUORVEL_BIN names another).
// QUORVEL_BENCH_QUICK=1 uses 200 and 100 records.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "quorvel_testing/temp_dir.hpp"
#include "synthetic_align_file.hpp"

namespace {

namespace fs = std::filesystem;

using quorvel_bench::quick;

std::optional<fs::path> quorvel_binary() {
  return quorvel_bench::build_tree_program("QUORVEL_BIN", fs::path("app") / "quorvel");
}

// The input files, written once in a folder removed at the end.
struct Inputs {
  quorvel_testing::TempDir dir{"quorvel_reformat_bench"};
  fs::path throughput;  // many records, align's row groups of 4,000
  fs::path memory;      // long records in one row group
  std::uint64_t throughput_rows = 0;
  std::string error;

  Inputs() {
    quorvel_bench::SyntheticAlignFile many;
    many.reads = quick() ? 200 : 5000;
    throughput_rows = many.reads;
    throughput = dir / "many.parquet";
    error = quorvel_bench::write_synthetic_align_file(throughput, many);
    if (!error.empty()) return;
    quorvel_bench::SyntheticAlignFile long_reads;
    long_reads.reads = quick() ? 100 : 4000;
    long_reads.bases_per_read = 9091;  // 100,000 samples at 11 per base
    long_reads.records_per_row_group = long_reads.reads;
    long_reads.seed = 2;
    memory = dir / "long.parquet";
    error = quorvel_bench::write_synthetic_align_file(memory, long_reads);
  }
};

const Inputs& inputs() {
  static const Inputs in;
  return in;
}

// The program to run and its inputs, or nothing when the benchmark must be skipped.
std::optional<fs::path> ready(benchmark::State& state) {
  const auto binary = quorvel_binary();
  const Inputs& in = inputs();
  if (!binary || !in.error.empty()) {
    state.SkipWithError(!binary ? "quorvel not found (set QUORVEL_BIN)" : in.error.c_str());
    return std::nullopt;
  }
  return binary;
}

struct ChildRun {
  double seconds = 0.0;
  double peak_rss_bytes = 0.0;
  std::string error;
};

// Runs the command with standard output and error sent to /dev/null.
ChildRun run_child(const std::vector<std::string>& args) {
  ChildRun result;
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.error = "fork failed";
    return result;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) < 0) {
    result.error = "wait failed";
    return result;
  }
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  result.peak_rss_bytes = static_cast<double>(usage.ru_maxrss) * 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    result.error = "reformat ended with status " + std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  }
  return result;
}

std::vector<std::string> reformat_args(const fs::path& binary, const fs::path& input, const fs::path& output,
                                       std::int64_t threads, std::int64_t chunk_size) {
  return {binary.string(), "reformat",           "-a", input.string(), "-m", "GGACT", "-o", output.string(), "-f",
          "-t",            std::to_string(threads), "--input-chunk-size", std::to_string(chunk_size)};
}

double g_single_thread_rows_per_second = 0.0;

void BM_ReformatThroughput(benchmark::State& state) {
  const auto binary = ready(state);
  if (!binary) return;
  const Inputs& in = inputs();
  const std::int64_t threads = state.range(0);
  double fastest = 0.0;
  double peak = 0.0;
  for (auto _ : state) {
    const ChildRun run = run_child(reformat_args(*binary, in.throughput, in.dir / "out.parquet", threads, 4000));
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    fastest = fastest == 0.0 ? run.seconds : std::min(fastest, run.seconds);
    peak = std::max(peak, run.peak_rss_bytes);
    state.SetIterationTime(run.seconds);
  }
  const double rows_per_second = static_cast<double>(in.throughput_rows) / fastest;
  if (threads == 1) g_single_thread_rows_per_second = rows_per_second;
  state.counters["rows_per_s"] = rows_per_second;
  state.counters["threads"] = static_cast<double>(threads);
  state.counters["peak_rss_bytes"] = peak;
  if (threads > 1 && g_single_thread_rows_per_second > 0.0) {
    state.counters["speed_up"] = rows_per_second / g_single_thread_rows_per_second;
  }
}

void BM_ReformatMemory(benchmark::State& state) {
  const auto binary = ready(state);
  if (!binary) return;
  const Inputs& in = inputs();
  double peak = 0.0;
  for (auto _ : state) {
    const ChildRun run = run_child(reformat_args(*binary, in.memory, in.dir / "out.parquet", 1, state.range(0)));
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    peak = std::max(peak, run.peak_rss_bytes);
    state.SetIterationTime(run.seconds);
  }
  state.counters["peak_rss_bytes"] = peak;
  state.counters["input_chunk_size"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ReformatThroughput)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_ReformatMemory)->Arg(100)->Arg(4000)->ArgName("input_chunk_size")->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
