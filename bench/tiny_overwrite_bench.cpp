// The whole run of the executable where the work is tiny and the fixed costs show: `align`
// replacing a tiny output with --force-overwrite, single-threaded (start-up, the signal
// facilities, creating and committing the output), one process per iteration.
//
// QUORVEL_BENCH_BASELINE names another build's executable (an earlier commit's, say): the
// benchmark then also runs it, alternating with this build's so that both see the same load,
// and reports this build's time per run over the baseline's (`over_baseline`).
//
// The dataset comes from the example generator (quorvel_example_data) and the executable from
// the same build tree; QUORVEL_EXAMPLE_DATA and QUORVEL_EXECUTABLE name others.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"

namespace fs = std::filesystem;

extern char** environ;

namespace {

struct Setup {
  fs::path dir;
  std::optional<fs::path> executable;
  std::string error;
  ~Setup() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

const Setup& setup() {
  static Setup s = [] {
    Setup d;
    d.executable = quorvel_bench::build_tree_program("QUORVEL_EXECUTABLE", fs::path("app") / "quorvel");
    const auto generator =
        quorvel_bench::build_tree_program("QUORVEL_EXAMPLE_DATA", fs::path("examples") / "quorvel_example_data");
    if (!d.executable || !generator) {
      d.error =
          "quorvel or quorvel_example_data not found (build them or set QUORVEL_EXECUTABLE, QUORVEL_EXAMPLE_DATA)";
      return d;
    }
    char tmpl[] = "/tmp/quorvel_tiny_overwrite_bench_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) {
      d.error = "cannot create a temporary folder";
      return d;
    }
    d.dir = tmpl;
    std::string cmd = "'";
    cmd.append(generator->string()).append("' '").append((d.dir / "data").string());
    cmd.append("' --reads 2 --bases 100 > /dev/null 2>&1");
    if (std::system(cmd.c_str()) != 0) d.error = "the example generator failed";
    return d;
  }();
  return s;
}

// Runs `executable` once on the tiny dataset, replacing its output; false when it fails.
bool run_once(const fs::path& executable, const fs::path& dir) {
  const fs::path data = dir / "data";
  std::vector<std::string> args{executable.string(), "align", "-b", (data / "reads.bam").string(), "-p", data.string(),
                                "-k", (data / "kmer_levels.txt").string(), "-o", (dir / "out.json").string(),
                                "-t", "1", "--force-overwrite"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_TinyForceOverwriteRun(benchmark::State& state) {
  const Setup& s = setup();
  if (!s.error.empty()) {
    state.SkipWithError(s.error.c_str());
    return;
  }
  const char* named = std::getenv("QUORVEL_BENCH_BASELINE");
  const std::optional<fs::path> baseline =
      named != nullptr && *named != '\0' ? std::optional<fs::path>(named) : std::nullopt;
  using Clock = std::chrono::steady_clock;
  Clock::duration own{};
  Clock::duration other{};
  std::int64_t runs = 0;
  for (auto _ : state) {
    // Alternating which goes first, so that neither always follows the other.
    for (int turn = 0; turn < 2; ++turn) {
      const bool own_turn = (turn == 0) == (runs % 2 == 0);
      if (!own_turn && !baseline) continue;
      const auto start = Clock::now();
      if (!run_once(own_turn ? *s.executable : *baseline, s.dir)) {
        state.SkipWithError(own_turn ? "the run failed" : "the baseline run failed");
        return;
      }
      (own_turn ? own : other) += Clock::now() - start;
    }
    ++runs;
  }
  if (runs == 0) return;
  const auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / static_cast<double>(runs);
  };
  state.counters["ms_per_run"] = ms(own);
  if (baseline) {
    state.counters["baseline_ms_per_run"] = ms(other);
    state.counters["over_baseline"] = ms(own) / ms(other);
  }
}

BENCHMARK(BM_TinyForceOverwriteRun)->Iterations(quorvel_bench::quick() ? 20 : 400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
