// Throughput and memory of `quorvel reformat`, run as a child process on align files of
// output level 3 (written by align's Parquet writer, see synthetic_align_file.hpp):
//   BM_ReformatThroughput: 5,000 records of 6,000 bases, motif GGACT, with 1, 4 and 8 worker
//     threads: rows per second (of the fastest of three runs), the speed-up over one thread
//     (measured first, in the same run) and the child's peak resident set size.
//   BM_ReformatMemory: the child's peak resident set size by input chunk size, with 1 and 8
//     worker threads (8 with --queue-size 10), and its ratio to the peak of reading each row
//     group whole (`of_whole_group`, the first run of each series): on 2,000 records of 5,000
//     bases in one row group, and (1 thread) on the throughput file above, whose row groups
//     hold 4,000 and 1,000 records.
// The program runs the `quorvel` beside it in the build tree (QUORVEL_BIN names another).
// QUORVEL_BENCH_QUICK=1 uses 200 records in row groups of 160, and 100 records in one.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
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
  fs::path one_group;   // records in one row group
  std::uint64_t throughput_rows = 0;
  std::uint64_t throughput_group_rows = 0;
  std::uint64_t one_group_rows = 0;
  std::string error;

  Inputs() {
    quorvel_bench::SyntheticAlignFile many;
    many.reads = quick() ? 200 : 5000;
    many.records_per_row_group = quick() ? 160 : 4000;
    throughput_rows = many.reads;
    throughput_group_rows = many.records_per_row_group;
    throughput = dir / "many.parquet";
    error = quorvel_bench::write_synthetic_align_file(throughput, many);
    if (!error.empty()) return;
    quorvel_bench::SyntheticAlignFile single;
    single.reads = quick() ? 100 : 2000;
    single.bases_per_read = 5000;
    single.records_per_row_group = single.reads;
    single.seed = 2;
    one_group_rows = single.reads;
    one_group = dir / "one_group.parquet";
    error = quorvel_bench::write_synthetic_align_file(one_group, single);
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
                                       std::int64_t threads, std::uint64_t chunk_size) {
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

// Arguments: the file (0: one row group, 1: the throughput file), the worker threads and the
// row group's size over the input chunk size.
enum MemoryFile : std::int64_t { kOneGroup = 0, kThroughputFile = 1 };

// The peak of reading whole row groups, by file and threads.
std::map<std::pair<std::int64_t, std::int64_t>, double> g_whole_group_peak;

void BM_ReformatMemory(benchmark::State& state) {
  const auto binary = ready(state);
  if (!binary) return;
  const Inputs& in = inputs();
  const std::int64_t file = state.range(0);
  const std::int64_t threads = state.range(1);
  const auto divisor = static_cast<std::uint64_t>(state.range(2));
  const fs::path& input = file == kOneGroup ? in.one_group : in.throughput;
  const std::uint64_t group_rows = file == kOneGroup ? in.one_group_rows : in.throughput_group_rows;
  const std::uint64_t chunk_size = std::max<std::uint64_t>(1, group_rows / divisor);
  std::vector<std::string> args = reformat_args(*binary, input, in.dir / "out.parquet", threads, chunk_size);
  if (threads > 1) args.insert(args.end(), {"--queue-size", "10"});
  double peak = 0.0;
  for (auto _ : state) {
    const ChildRun run = run_child(args);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    peak = std::max(peak, run.peak_rss_bytes);
    state.SetIterationTime(run.seconds);
  }
  if (divisor == 1) g_whole_group_peak[{file, threads}] = peak;
  state.counters["peak_rss_bytes"] = peak;
  state.counters["input_chunk_size"] = static_cast<double>(chunk_size);
  state.counters["threads"] = static_cast<double>(threads);
  if (const auto whole = g_whole_group_peak.find({file, threads}); whole != g_whole_group_peak.end()) {
    state.counters["of_whole_group"] = peak / whole->second;
  }
}

// Each series starts with the whole row group, the peak the others are compared with.
void memory_series(benchmark::internal::Benchmark* b) {
  b->ArgNames({"file", "threads", "group_over_chunk"});
  for (const std::int64_t divisor : {1, 2, 4, 20}) b->Args({kOneGroup, 1, divisor});
  for (const std::int64_t divisor : {1, 2, 20}) b->Args({kOneGroup, 8, divisor});
  for (const std::int64_t divisor : {1, 2, 4, 10, 40}) b->Args({kThroughputFile, 1, divisor});
}

BENCHMARK(BM_ReformatThroughput)
    ->Arg(1)
    ->Arg(4)
    ->Arg(8)
    ->ArgName("threads")
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_ReformatMemory)->Apply(memory_series)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
