// Throughput of `align` on a synthetic dataset, single-threaded and with every core: reads
// per second, samples per second, the speed-up over one thread and the peak resident memory;
// and, single-threaded, the time of the default dwell-penalty refinement over that of the
// Viterbi refinement (dwell_over_viterbi).
//
// The dataset comes from the example generator (quorvel_example_data, built from examples/);
// set QUORVEL_EXAMPLE_DATA to its path when it is not in the build tree beside this program.
// QUORVEL_BENCH_QUICK=1 uses a small dataset.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "alignment/execute/execute.hpp"

namespace fs = std::filesystem;

namespace {

using quorvel_bench::quick;

std::optional<fs::path> generator_path() {
  return quorvel_bench::build_tree_program("QUORVEL_EXAMPLE_DATA", fs::path("examples") / "quorvel_example_data");
}

struct Dataset {
  fs::path dir;
  std::uint64_t reads = 0;
  std::uint64_t samples = 0;
  std::string error;
  ~Dataset() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const Dataset& dataset() {
  static Dataset data = [] {
    Dataset d;
    const auto generator = generator_path();
    if (!generator) {
      d.error = "quorvel_example_data not found (build examples/ or set QUORVEL_EXAMPLE_DATA)";
      return d;
    }
    char tmpl[] = "/tmp/quorvel_align_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      d.error = "cannot create a temporary folder";
      return d;
    }
    d.dir = tmpl;
    d.reads = quick() ? 60 : 2000;
    const std::uint64_t bases = quick() ? 500 : 5000;
    const std::string cmd = "'" + generator->string() + "' '" + (d.dir / "data").string() + "' --reads " +
                            std::to_string(d.reads) + " --bases " + std::to_string(bases) +
                            " --reads-per-pod5 500 > '" + (d.dir / "generator.txt").string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) {
      d.error = "the example generator failed";
      return d;
    }
    // The generator's last line: "<reads> reads, <samples> samples".
    if (std::FILE* f = std::fopen((d.dir / "generator.txt").c_str(), "r")) {
      char line[256];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        unsigned long long r = 0, s = 0;
        if (std::sscanf(line, "%llu reads, %llu samples", &r, &s) == 2) d.samples = s;
      }
      std::fclose(f);
    }
    return d;
  }();
  return data;
}

alignment::execute::ConfigAlign make_config(const Dataset& data, std::uint64_t workers, std::uint64_t queue_size,
                                            bool viterbi) {
  using namespace alignment::execute;
  ConfigAlign c;
  c.bam_path = data.dir / "data" / "reads.bam";
  for (const auto& entry : fs::directory_iterator(data.dir / "data")) {
    if (entry.path().extension() == ".pod5") c.pod5_paths.push_back(entry.path());
  }
  std::sort(c.pod5_paths.begin(), c.pod5_paths.end());
  c.kmer_table_path = data.dir / "data" / "kmer_levels.txt";
  c.output_path = data.dir / "out.parquet";
  c.output_format = helper::io::OutputFormat::Parquet;
  c.force_overwrite = true;
  c.alignment_type = WhichToAlign::Query;
  c.output_config = OutputConfig{WhichToAlign::Query, true, false};
  c.output_batch_size = 4000;
  c.worker_count = workers;
  c.queue_size = queue_size;
  c.refine_settings.which_map_to_refine = WhichToRefine::Query;
  c.refine_settings.rough_rescale_algo.value =
      RoughRescaleAlgo::TheilSen{calc_quantiles(19, 0.05F, 0.95F), 10, true};
  if (viterbi) c.refine_settings.refinement_algo = RefineAlgo{RefineAlgo::Viterbi{}};
  return c;
}

// Resets the process's peak resident set size (Linux: "5" to clear_refs), so that each run
// reports its own peak; false when the kernel does not allow it.
bool reset_peak_rss() {
  std::FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f == nullptr) return false;
  const bool ok = std::fputs("5", f) >= 0;
  return std::fclose(f) == 0 && ok;
}

// Peak resident set size in bytes: VmHWM from /proc, else the getrusage high-water mark.
double peak_rss_bytes() {
  if (std::FILE* f = std::fopen("/proc/self/status", "r")) {
    char line[256];
    unsigned long long kb = 0;
    bool found = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      if (std::sscanf(line, "VmHWM: %llu kB", &kb) == 1) {
        found = true;
        break;
      }
    }
    std::fclose(f);
    if (found) return static_cast<double>(kb) * 1024.0;
  }
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) * 1024.0;
}

double g_single_thread_reads_per_second = 0.0;

void BM_AlignThroughput(benchmark::State& state) {
  const auto& data = dataset();
  if (!data.error.empty()) {
    state.SkipWithError(data.error.c_str());
    return;
  }
  const auto workers = static_cast<std::uint64_t>(state.range(0));
  const auto queue_size = static_cast<std::uint64_t>(state.range(1));
  const bool viterbi = state.range(2) != 0;
  const bool peak_is_per_run = reset_peak_rss();
  double seconds = 0.0;
  for (auto _ : state) {
    auto config = make_config(data, workers, queue_size, viterbi);
    const auto start = std::chrono::steady_clock::now();
    auto result = workers >= 2 ? alignment::execute::run_alignment_multi_threaded(std::move(config))
                               : alignment::execute::run_alignment_single_threaded(std::move(config));
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      return;
    }
  }
  const double runs = static_cast<double>(state.iterations());
  const double reads_per_second = static_cast<double>(data.reads) * runs / seconds;
  if (workers == 1 && !viterbi) g_single_thread_reads_per_second = reads_per_second;
  if (workers == 1 && viterbi && g_single_thread_reads_per_second > 0.0) {
    state.counters["dwell_over_viterbi"] = reads_per_second / g_single_thread_reads_per_second;
  }
  // The scaling target: at least 0.75 of one thread's rate per worker.
  state.counters["reads_per_s"] = reads_per_second;
  state.counters["samples_per_s"] = static_cast<double>(data.samples) * runs / seconds;
  state.counters["workers"] = static_cast<double>(workers);
  state.counters["queue_size"] = static_cast<double>(queue_size);
  // With a reset the peak belongs to this run; otherwise it is the process's so far.
  state.counters[peak_is_per_run ? "peak_rss_bytes" : "process_peak_rss_bytes"] = peak_rss_bytes();
  if (workers > 1 && !viterbi && g_single_thread_reads_per_second > 0.0) {
    state.counters["speed_up"] = reads_per_second / g_single_thread_reads_per_second;
    state.counters["speed_up_per_worker"] = reads_per_second / g_single_thread_reads_per_second /
                                            static_cast<double>(workers);
  }
}

const std::int64_t kAllCores = std::max<std::int64_t>(4, std::thread::hardware_concurrency());

// Arguments: workers, queue size, Viterbi instead of dwell-penalty refinement. Memory follows
// the queue size, not the number of reads.
BENCHMARK(BM_AlignThroughput)
    ->Args({1, 10000, 0})
    ->Args({1, 10000, 1})
    ->Args({kAllCores, 10000, 0})
    ->Args({kAllCores, 64, 0})
    ->ArgNames({"workers", "queue", "viterbi"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
