// Refinement passes of a synthetic read (20,000 bases, about 200,000 samples) with the default
// settings, the Theil-Sen median and the fine rescale.
//
// BM_RefinePass: one pass per method and dwell-penalty kernel, with the buffers of a reused
// workspace as in `align`; reports dynamic-programme cells per second.
// BM_RefineRatios: the passes side by side in every iteration, so that the load of the machine
// hits all alike; reports
//   dwell_over_viterbi   dwell-penalty pass / Viterbi pass (fastest kernel),
//   scalar_over_avx2     dwell-penalty pass with the scalar kernel / with the AVX2 kernel,
//   pass_over_forward    whole dwell-penalty pass (band, matrices, traceback) / its forward pass.
// BM_TheilSenMedian: the median of the 499,500 slopes of 1000 points, side by side with a
// selection by nth_element under the float total order (the previous way); reports
//   nth_element_over_median.
// QUORVEL_BENCH_QUICK=1 uses a read of 500 bases.

#include <benchmark/benchmark.h>

#include "bench_support.hpp"
#include <time.h>

#include <algorithm>
#include <cmath>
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
using refinement_core::DpKernel;
using refinement_core::RefinementWorkspace;

using quorvel_bench::quick;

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

const SyntheticRead& read() {
    static const SyntheticRead r = make_read(quick() ? 500 : 20000);
    return r;
}

const RefineAlgo kDwellPenalty{RefineAlgo::DwellPenalty{4.0F, 3.0F, 0.5F}};
const RefineAlgo kViterbi{RefineAlgo::Viterbi{}};

RefineSettings settings_for(const RefineAlgo& algo) {
    RefineSettings s;  // half bandwidth 5, minimum band size 2, as on the command line
    s.refinement_algo = algo;
    return s;
}

std::uint64_t band_cells(const RefineSettings& settings) {
    refinement_core::Band band;
    if (!band.assign_sequence_band(read().map, read().levels.size(), settings.half_bandwidth,
                                   settings.adjust_band_min_size)) {
        return 0;
    }
    return refinement_core::compute_base_offsets(band).back();
}

// One refinement pass as the refiner runs it: the map moved in, the refined map taken back in
// the same storage. False (and the benchmark skipped) on an error.
bool pass(benchmark::State& state, const RefineSettings& settings, RefinementWorkspace& workspace,
          std::vector<std::uint64_t>& map) {
    map.assign(read().map.begin(), read().map.end());
    auto refined = refinement_core::refinement(std::move(map), read().signal, read().levels, settings, workspace);
    if (!refined) {
        state.SkipWithError(refined.error().message().c_str());
        return false;
    }
    map = std::move(*refined);
    benchmark::DoNotOptimize(map.data());
    return true;
}

void skip_without(benchmark::State& state, DpKernel kernel) {
    if (!refinement_core::dp_kernel_supported(kernel)) state.SkipWithError("this CPU has no AVX2");
}

void BM_RefinePass(benchmark::State& state, RefineAlgo algo, DpKernel kernel) {
    skip_without(state, kernel);
    const RefineSettings settings = settings_for(algo);
    RefinementWorkspace workspace(kernel);
    std::vector<std::uint64_t> map;
    for (auto _ : state) {
        if (!pass(state, settings, workspace, map)) return;
    }
    const auto cells = static_cast<double>(band_cells(settings));
    state.counters["cells"] = cells;
    state.counters["cells_per_second"] =
        benchmark::Counter(cells * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// CPU time of this thread: the side-by-side ratios leave out the time the machine gives to
// other work.
double thread_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

double seconds_since(double start) { return thread_seconds() - start; }

void BM_RefineRatios(benchmark::State& state) {
    const DpKernel best = refinement_core::best_dp_kernel();
    const bool with_avx2 = refinement_core::dp_kernel_supported(DpKernel::Avx2);
    const RefineSettings viterbi = settings_for(kViterbi);
    const RefineSettings dwell = settings_for(kDwellPenalty);
    RefinementWorkspace fastest(best);
    RefinementWorkspace scalar(DpKernel::Scalar);

    // The forward pass alone, on the band and matrices of one pass.
    refinement_core::Band band;
    if (!band.assign_sequence_band(read().map, read().levels.size(), dwell.half_bandwidth, dwell.adjust_band_min_size)) {
        state.SkipWithError("band");
        return;
    }
    const auto offsets = refinement_core::compute_base_offsets(band);
    std::vector<float> scores(offsets.back());
    std::vector<std::int32_t> traceback(offsets.back());
    refinement_core::DwellPenaltyScratch scratch;
    std::vector<std::uint64_t> map;

    // Each run twice in a row and timed the second time, so that each finds the caches as its
    // own previous run left them, as in a loop over passes.
    bool ok = true;
    const auto timed = [&](const auto& run) {
        ok = ok && run();
        const double start = thread_seconds();
        ok = ok && run();
        return seconds_since(start);
    };
    const auto forward = [&] {
        auto filled = refinement_core::forward_pass(scores, traceback, read().signal, read().levels, band, offsets,
                                                    dwell.refinement_algo, best, scratch);
        benchmark::DoNotOptimize(scores.data());
        return filled.has_value();
    };
    double t_viterbi = 0.0, t_dwell = 0.0, t_scalar = 0.0, t_forward = 0.0;
    for (auto _ : state) {
        t_viterbi += timed([&] { return pass(state, viterbi, fastest, map); });
        t_dwell += timed([&] { return pass(state, dwell, fastest, map); });
        t_scalar += timed([&] { return pass(state, dwell, scalar, map); });
        t_forward += timed(forward);
        if (!ok) return;
    }
    state.counters["dwell_over_viterbi"] = t_dwell / t_viterbi;
    state.counters["pass_over_forward"] = t_dwell / t_forward;
    if (with_avx2) state.counters["scalar_over_avx2"] = t_scalar / t_dwell;
}

// Pairwise slopes of 1000 points of a noisy line, as the fine rescale fits them.
std::vector<float> theil_sen_slopes() {
    std::mt19937 rng(11);
    std::normal_distribution<float> level(0.0F, 1.0F);
    std::normal_distribution<float> noise(0.0F, 0.2F);
    std::vector<float> x(1000), y(1000);
    for (std::size_t i = 0; i < x.size(); ++i) {
        y[i] = level(rng);
        x[i] = 1.1F * y[i] + 0.3F + noise(rng);
    }
    std::vector<float> slopes;
    for (std::size_t a = 0; a < x.size(); ++a) {
        for (std::size_t b = a + 1; b < x.size(); ++b) {
            if (x[b] != x[a]) slopes.push_back((y[b] - y[a]) / (x[b] - x[a]));
        }
    }
    return slopes;
}

// The median by nth_element under the float total order (NaN last).
float median_by_nth_element(std::vector<float>& values) {
    const auto less = [](float a, float b) {
        return std::isnan(a) || std::isnan(b) ? !std::isnan(a) && std::isnan(b) : a < b;
    };
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end(), less);
    if (values.size() % 2 == 1) return *mid;
    return (*std::max_element(values.begin(), mid, less) + *mid) * 0.5F;
}

void BM_TheilSenMedian(benchmark::State& state) {
    const std::vector<float> slopes = theil_sen_slopes();
    std::vector<float> work(slopes.size());
    double t_nth = 0.0, t_median = 0.0;
    for (auto _ : state) {
        work = slopes;
        auto start = thread_seconds();
        const float by_nth = median_by_nth_element(work);
        t_nth += seconds_since(start);

        work = slopes;
        start = thread_seconds();
        const float median = rescale::detail::median_in_place(work);
        t_median += seconds_since(start);
        if (median != by_nth) {
            state.SkipWithError("the two selections disagree");
            return;
        }
    }
    state.counters["slopes"] = static_cast<double>(slopes.size());
    state.counters["nth_element_over_median"] = t_nth / t_median;
}

// The fine rescale after a pass, Theil-Sen with the default 1000-point subset.
void BM_RescaleTheilSen(benchmark::State& state) {
    const alignment::execute::RescaleAlgo algo{alignment::execute::RescaleAlgo::TheilSen{}};
    for (auto _ : state) {
        auto fit = rescale::rescale(read().map, read().levels, read().signal, algo, 1.0F, 0.0F);
        if (!fit) {
            state.SkipWithError(fit.error().message().c_str());
            return;
        }
        benchmark::DoNotOptimize(fit->scale);
    }
}

}  // namespace

BENCHMARK_CAPTURE(BM_RefinePass, Viterbi, kViterbi, DpKernel::Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RefinePass, DwellPenaltyScalar, kDwellPenalty, DpKernel::Scalar)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_RefinePass, DwellPenaltyAvx2, kDwellPenalty, DpKernel::Avx2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineRatios)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TheilSenMedian)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RescaleTheilSen)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
