// One refinement pass of a synthetic read (20,000 bases, about 200,000 samples) with the
// default settings, per method; reports dynamic-programme cells per second.
// QUORVEL_BENCH_QUICK=1 uses a read of 500 bases.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string_view>
#include <vector>

#include "alignment/core/refinement/refinement_core/bands.hpp"
#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"
#include "alignment/core/refinement/rescale.hpp"
#include "alignment/execute/refine_settings.hpp"

namespace {

using namespace alignment::core::refinement;
using alignment::execute::RefineAlgo;
using alignment::execute::RefineSettings;

bool quick() {
    const char* value = std::getenv("QUORVEL_BENCH_QUICK");
    return value != nullptr && std::string_view(value) == "1";
}

struct SyntheticRead {
    std::vector<std::uint64_t> map;
    std::vector<float> levels;
    std::vector<float> signal;
};

// Bases of 4 to 16 samples (about 10 on average); the signal is the level plus noise, and the
// map handed to the pass is the true one shifted by a few samples, as a basecaller's would be.
SyntheticRead make_read(std::size_t bases) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> dwell(4, 16);
    std::normal_distribution<float> level(0.0F, 1.0F);
    std::normal_distribution<float> noise(0.0F, 0.3F);
    std::uniform_int_distribution<int> jitter(-2, 2);
    SyntheticRead read;
    std::vector<std::uint64_t> truth{0};
    for (std::size_t i = 0; i < bases; ++i) {
        read.levels.push_back(level(rng));
        const auto d = static_cast<std::uint64_t>(dwell(rng));
        for (std::uint64_t s = 0; s < d; ++s) read.signal.push_back(read.levels.back() + noise(rng));
        truth.push_back(truth.back() + d);
    }
    read.map = truth;
    for (std::size_t i = 1; i + 1 < truth.size(); ++i) {
        const auto moved = static_cast<std::int64_t>(truth[i]) + jitter(rng);
        read.map[i] = static_cast<std::uint64_t>(
            std::clamp<std::int64_t>(moved, static_cast<std::int64_t>(read.map[i - 1]) + 1,
                                     static_cast<std::int64_t>(truth[i + 1]) - 1));
    }
    return read;
}

RefineSettings default_settings(RefineAlgo algo) {
    RefineSettings s;  // half bandwidth 5, minimum band size 2, as on the command line
    s.refinement_algo = algo;
    return s;
}

std::uint64_t band_cells(const SyntheticRead& read, const RefineSettings& settings) {
    auto band = refinement_core::Band::compute_signal_band(read.map, read.levels.size(), settings.half_bandwidth, true);
    if (!band || !band->convert_to_sequence_band(settings.adjust_band_min_size)) return 0;
    return refinement_core::compute_base_offsets(*band).back();
}

void run_pass(benchmark::State& state, RefineAlgo algo) {
    const SyntheticRead read = make_read(quick() ? 500 : 20000);
    const RefineSettings settings = default_settings(algo);
    const std::uint64_t cells = band_cells(read, settings);
    for (auto _ : state) {
        auto refined = refinement_core::refinement(read.map, read.signal, read.levels, settings);
        if (!refined) {
            state.SkipWithError(refined.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(refined->data());
    }
    state.counters["cells"] = static_cast<double>(cells);
    state.counters["cells_per_second"] =
        benchmark::Counter(static_cast<double>(cells) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["samples"] = static_cast<double>(read.signal.size());
}

void BM_RefineDwellPenalty(benchmark::State& state) { run_pass(state, RefineAlgo{RefineAlgo::DwellPenalty{4.0F, 3.0F, 0.5F}}); }
void BM_RefineViterbi(benchmark::State& state) { run_pass(state, RefineAlgo{RefineAlgo::Viterbi{}}); }

// The fine rescale after a pass, Theil-Sen with the default 1000-point subset.
void BM_RescaleTheilSen(benchmark::State& state) {
    const SyntheticRead read = make_read(quick() ? 500 : 20000);
    const alignment::execute::RescaleAlgo algo{alignment::execute::RescaleAlgo::TheilSen{}};
    for (auto _ : state) {
        auto fit = rescale::rescale(read.map, read.levels, read.signal, algo, 1.0F, 0.0F);
        if (!fit) {
            state.SkipWithError(fit.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(fit->scale);
    }
}

}  // namespace

BENCHMARK(BM_RefineDwellPenalty)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineViterbi)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescaleTheilSen)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
