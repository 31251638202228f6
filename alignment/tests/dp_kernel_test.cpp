// The dwell-penalty kernels: the AVX2 row gives the scalar row's cells bit for bit (scores,
// traceback, and so the maps), on random rows, random reads with reused workspaces and every
// real read of the shared data; both kernels run wherever the CPU has AVX2, the scalar one
// everywhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/loader/bam.hpp"
#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"
#include "alignment/core/refinement/sig_map_refiner.hpp"
#include "alignment/execute/refine_settings.hpp"
#include "quorvel_testing/shared_data.hpp"
#include "support/shared_reads.hpp"

namespace {

using namespace alignment::core::refinement::refinement_core;
using alignment::core::alignment::AlignedRead;
using alignment::core::loader::BamRead;
using alignment::core::refinement::KmerTable;
using alignment::core::refinement::SigMapRefiner;
using alignment::execute::RefineAlgo;
using alignment::execute::RefineSettings;
using alignment::execute::RescaleAlgo;
using alignment::execute::WhichToRefine;
using alignment_testing::for_each_read_with_record;
using F32s = std::vector<float>;
using I32s = std::vector<std::int32_t>;
using U64s = std::vector<std::uint64_t>;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

#define REQUIRE_AVX2()                                                                       \
    if (!dp_kernel_supported(DpKernel::Avx2)) GTEST_SKIP() << "this CPU has no AVX2: the " \
                                                              "scalar kernel alone runs here"

// Bit patterns, so that NaNs and signed zeros compare too.
std::vector<std::uint32_t> bits(std::span<const float> values) {
    std::vector<std::uint32_t> out;
    out.reserve(values.size());
    for (const float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
    return out;
}

TEST(DpKernel, ScalarAlwaysRunsAndTheBestOneIsSupported) {
    EXPECT_TRUE(dp_kernel_supported(DpKernel::Scalar));
    EXPECT_TRUE(dp_kernel_supported(best_dp_kernel()));
    EXPECT_EQ(RefinementWorkspace{}.kernel, best_dp_kernel());
}

// Random rows of every shape the band gives (d from 0 to the previous row's length, rows
// shorter and longer than the penalty table, zones that end before or after the row), with
// values drawn either from small integers (so that candidates tie) or from a continuous range
// with some infinities and NaNs.
TEST(DpKernel, RandomRowsGiveTheSameCells) {
    REQUIRE_AVX2();
    std::mt19937 rng(20240611);
    const auto below = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    std::uniform_real_distribution<float> uniform(0.0F, 30.0F);
    for (int round = 0; round < 5000; ++round) {
        const bool ties = round % 3 == 0;
        const auto value = [&](float scale) {
            if (ties) return static_cast<float>(below(6)) * scale;
            const std::size_t odd = below(200);
            if (odd == 0) return kNaN;
            if (odd == 1) return kInf;
            return uniform(rng) * scale;
        };
        const std::size_t n_prev = 1 + below(50);
        const std::size_t n_cur = 1 + below(50);
        const std::size_t d = below(n_prev + 1);
        F32s penalty(below(10));
        for (auto& p : penalty) p = value(1.0F);
        F32s previous(n_prev);
        for (auto& p : previous) p = value(4.0F);
        F32s signal(n_cur);
        for (auto& s : signal) s = value(0.25F);
        const float level = value(0.25F);

        F32s scalar_scores(n_cur, -1.0F);
        I32s scalar_tb(n_cur, 7);
        F32s simd_scores(n_cur, 5.0F);
        I32s simd_tb(n_cur, -7);
        DwellPenaltyScratch scalar_scratch;
        DwellPenaltyScratch simd_scratch;
        forward_step_dwell_penalty(scalar_scores, scalar_tb, previous, level, signal, d, penalty, scalar_scratch,
                                   DpKernel::Scalar);
        forward_step_dwell_penalty(simd_scores, simd_tb, previous, level, signal, d, penalty, simd_scratch,
                                   DpKernel::Avx2);
        ASSERT_EQ(bits(scalar_scores), bits(simd_scores))
            << "round " << round << ": n_prev " << n_prev << ", n_cur " << n_cur << ", d " << d << ", L "
            << penalty.size();
        ASSERT_EQ(scalar_tb, simd_tb) << "round " << round;
    }
}

// Random reads refined with one workspace per kernel, reused from read to read (larger and
// smaller than the one before): the same maps (or errors) and the same matrices as each other
// and as a pass with fresh buffers.
TEST(DpKernel, RandomReadsGiveTheSameMatricesAndMapsWithReusedWorkspaces) {
    REQUIRE_AVX2();
    std::mt19937 rng(777);
    std::uniform_real_distribution<float> value(-2.0F, 2.0F);
    std::normal_distribution<float> noise(0.0F, 0.4F);
    const std::vector<RefineAlgo> algos{RefineAlgo{RefineAlgo::DwellPenalty{4.0F, 3.0F, 0.5F}},
                                        RefineAlgo{RefineAlgo::DwellPenalty{8.0F, 6.0F, 2.0F}},
                                        RefineAlgo{RefineAlgo::DwellPenalty{3.0F, 0.0F, 1.0F}},
                                        RefineAlgo{RefineAlgo::DwellPenalty{12.0F, 11.0F, 0.1F}}};
    RefinementWorkspace scalar(DpKernel::Scalar);
    RefinementWorkspace simd(DpKernel::Avx2);
    int successes = 0;
    for (int round = 0; round < 600; ++round) {
        const std::size_t bases = 1 + static_cast<std::size_t>(rng() % (round % 2 == 0 ? 300 : 20));
        U64s truth{0};
        F32s levels(bases);
        F32s signal;
        for (std::size_t i = 0; i < bases; ++i) {
            levels[i] = value(rng);
            const std::size_t dwell = 1 + rng() % 14;
            for (std::size_t s = 0; s < dwell; ++s) signal.push_back(levels[i] + noise(rng));
            truth.push_back(truth.back() + dwell);
        }
        // The pass starts from a shifted map, with an empty base now and then.
        U64s map = truth;
        for (std::size_t i = 1; i < bases; ++i) {
            const auto moved = static_cast<std::int64_t>(truth[i]) + static_cast<std::int64_t>(rng() % 7) - 3;
            map[i] = static_cast<std::uint64_t>(std::clamp<std::int64_t>(
                moved, static_cast<std::int64_t>(map[i - 1]), static_cast<std::int64_t>(truth.back())));
        }
        RefineSettings settings;
        settings.refinement_algo = algos[round % algos.size()];
        settings.half_bandwidth = 1 + rng() % 6;
        settings.adjust_band_min_size = static_cast<std::uint64_t>(round % 4);
        SCOPED_TRACE("round " + std::to_string(round) + ", " + settings.refinement_algo.debug());

        auto with_scalar = refinement(map, signal, levels, settings, scalar);
        auto with_simd = refinement(map, signal, levels, settings, simd);
        auto fresh = refinement(map, signal, levels, settings);
        ASSERT_EQ(with_scalar.has_value(), with_simd.has_value());
        ASSERT_EQ(with_scalar.has_value(), fresh.has_value());
        if (!with_scalar) {
            EXPECT_EQ(with_scalar.error().message(), with_simd.error().message());
            EXPECT_EQ(with_scalar.error().message(), fresh.error().message());
            continue;
        }
        ++successes;
        EXPECT_EQ(*with_scalar, *with_simd);
        EXPECT_EQ(*with_scalar, *fresh);
        const std::size_t cells = scalar.base_offsets.back();
        ASSERT_EQ(cells, simd.base_offsets.back());
        EXPECT_EQ(bits(std::span<const float>(scalar.all_scores.data(), cells)),
                  bits(std::span<const float>(simd.all_scores.data(), cells)));
        EXPECT_TRUE(std::equal(scalar.traceback.begin(), scalar.traceback.begin() + static_cast<std::ptrdiff_t>(cells),
                               simd.traceback.begin()));
    }
    EXPECT_GT(successes, 300);
}

struct RealReads {
    std::string pod5;
    std::string bam;
    bool rna;
};

// Every read of the shared data, query and reference maps, refined with each kernel: the same
// maps, scale and shift (or the same error). The DNA reads use the RNA table as a stand-in.
TEST(DpKernel, RealReadsGiveTheSameMaps) {
    REQUIRE_AVX2();
    QUORVEL_REQUIRE_SHARED_FILE(table_path, "rna002/rna002_5mer_levels_v1.txt");
    auto kmers = KmerTable::create(table_path);
    ASSERT_TRUE(kmers) << kmers.error().message();
    RefineSettings settings;  // dwell penalty with its defaults
    settings.which_map_to_refine = WhichToRefine::Both;
    settings.rescale_algo.value = RescaleAlgo::LeastSquares{};  // deterministic and quick
    RefinementWorkspace scalar(DpKernel::Scalar);
    RefinementWorkspace simd(DpKernel::Avx2);
    int compared = 0;
    for (const RealReads& set : {RealReads{"rna002/wt1.pod5", "rna002/wt1.bam", true},
                                 RealReads{"rna002/kd2.pod5", "rna002/kd2.bam", true},
                                 RealReads{"dna_r10/can_reads.pod5", "dna_r10/can_mappings.bam", false}}) {
        SCOPED_TRACE(set.pod5);
        QUORVEL_REQUIRE_SHARED_FILE(pod5_path, set.pod5);
        QUORVEL_REQUIRE_SHARED_FILE(bam_path, set.bam);
        auto visited = for_each_read_with_record(pod5_path, bam_path, [&](pod5::Pod5Read& read, const BamRead& record) {
            SCOPED_TRACE(read.read_id_string());
            auto aligned = AlignedRead::create(read, record, set.rna);
            ASSERT_TRUE(aligned) << aligned.error().message();
            ASSERT_TRUE(aligned->align_query_to_signal());
            ASSERT_TRUE(aligned->align_reference_to_signal());
            auto by_scalar = SigMapRefiner::create(*kmers, *aligned, settings, scalar);
            auto by_simd = SigMapRefiner::create(*kmers, *aligned, settings, simd);
            ASSERT_TRUE(by_scalar && by_simd);
            auto scalar_done = by_scalar->start();
            auto simd_done = by_simd->start();
            ASSERT_EQ(scalar_done.has_value(), simd_done.has_value());
            if (!scalar_done) {
                EXPECT_EQ(scalar_done.error().message(), simd_done.error().message());
            }
            EXPECT_EQ(by_scalar->query_to_signal_refined(), by_simd->query_to_signal_refined());
            EXPECT_EQ(by_scalar->ref_to_signal_refined(), by_simd->ref_to_signal_refined());
            EXPECT_EQ(std::bit_cast<std::uint32_t>(by_scalar->scale_dacs_to_norm()),
                      std::bit_cast<std::uint32_t>(by_simd->scale_dacs_to_norm()));
            EXPECT_EQ(std::bit_cast<std::uint32_t>(by_scalar->shift_dacs_to_norm()),
                      std::bit_cast<std::uint32_t>(by_simd->shift_dacs_to_norm()));
            compared += scalar_done ? 1 : 0;
        });
        ASSERT_TRUE(visited) << visited.error();
    }
    EXPECT_GE(compared, 20);
}

}  // namespace
