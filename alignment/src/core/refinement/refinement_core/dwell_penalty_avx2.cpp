// The dwell-penalty row with AVX2: eight zone cells at a time, each lane doing the scalar
// cell's float operations in the same order, interleaved with the Viterbi sweep so that the
// sweep's serial chain and the independent zone cells overlap in the core.
//
// Only the functions marked with the AVX2 target use AVX2; the rest of the program stays
// portable, and the caller checks the CPU before calling in.
#include "dwell_penalty_row.hpp"

#include <limits>

#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define QUORVEL_HAVE_AVX2_ROW 1
#endif

namespace alignment::core::refinement::refinement_core::detail {

#ifdef QUORVEL_HAVE_AVX2_ROW

namespace {

constexpr std::size_t kLanes = 8;

// The Viterbi row into vit / vit_tb, sweeping forward on demand; it also stores each
// sample's cost for the zone cells.
struct ViterbiSweep {
    std::size_t done = 0;  // cells [0, done) are computed
    float score = 0.0F;
    std::int32_t back = 0;
};

[[gnu::target("avx2"), gnu::always_inline]] inline void sweep_viterbi(const DwellPenaltyRow& row,
                                                                      std::size_t with_move, ViterbiSweep& sweep,
                                                                      std::size_t to) {
    std::size_t j = sweep.done;
    if (j >= to) {
        return;
    }
    const std::size_t d = row.band_start_diff;
    float score = sweep.score;
    std::int32_t back = sweep.back;
    if (j == 0) {
        const float cost = squared_cost(row.signal[0], row.level);
        row.cost[0] = cost;
        if (d > 0) {
            score = row.previous[d - 1] + cost;
            back = 0;
        } else {
            score = row.previous[row.n_prev - 1] + kFallbackScore;
            back = -1;
        }
        row.vit[0] = score;
        row.vit_tb[0] = back;
        j = 1;
    }
    const std::size_t move_end = std::min(to, with_move + 1);
    for (; j < move_end; ++j) {
        const float cost = squared_cost(row.signal[j], row.level);
        row.cost[j] = cost;
        const float stay = score + cost;
        const float move = row.previous[d + j - 1] + cost;
        const bool take_move = stay > move;
        score = take_move ? move : stay;
        back = take_move ? 0 : back + 1;
        row.vit[j] = score;
        row.vit_tb[j] = back;
    }
    for (; j < to; ++j) {
        const float cost = squared_cost(row.signal[j], row.level);
        row.cost[j] = cost;
        score = score + cost;
        back = back + 1;
        row.vit[j] = score;
        row.vit_tb[j] = back;
    }
    sweep = ViterbiSweep{.done = to, .score = score, .back = back};
}

[[gnu::target("avx2"), gnu::always_inline]] inline __m256i blend_i32(__m256i held, __m256i candidate, __m256 take) {
    return _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(held), _mm256_castsi256_ps(candidate), take));
}

// The penalty table as lanes, for tables up to kUnrolledLimit entries (the default has 3):
// the zone loop is then unrolled and the penalties stay in registers.
constexpr std::size_t kUnrolledLimit = 4;
constexpr std::size_t kRuntimeLimit = kUnrolledLimit + 1;

// Zone cells [first, first + 8), each with every candidate: first >= max(L, 1) and the
// predecessor of the one-sample dwell, first + 7 + d - 1, lies inside the previous row.
// `kLimit` is L when it is at most kUnrolledLimit, else kRuntimeLimit (L read from the row).
template <std::size_t kLimit>
[[gnu::target("avx2"), gnu::always_inline]] inline void zone_block(const DwellPenaltyRow& row, std::size_t first,
                                                                   __m256 fallback, const __m256* penalty) {
    const std::size_t d = row.band_start_diff;
    const std::size_t limit = kLimit == kRuntimeLimit ? row.limit : kLimit;
    __m256 best = fallback;
    __m256i best_tb = _mm256_set1_epi32(-1);
    __m256 sum = _mm256_setzero_ps();
    for (std::size_t idx = 0; idx < limit; ++idx) {
        sum = _mm256_add_ps(sum, _mm256_loadu_ps(row.cost + (first - idx)));
        const __m256 previous = _mm256_loadu_ps(row.previous + (first + d - idx - 1));
        const __m256 idx_penalty = kLimit == kRuntimeLimit ? _mm256_set1_ps(row.penalty[idx]) : penalty[idx];
        const __m256 candidate = _mm256_add_ps(_mm256_add_ps(previous, sum), idx_penalty);
        const __m256 take = _mm256_cmp_ps(candidate, best, _CMP_LT_OQ);
        best = _mm256_blendv_ps(best, candidate, take);
        best_tb = blend_i32(best_tb, _mm256_set1_epi32(static_cast<std::int32_t>(idx)), take);
    }
    const __m256 long_dwell = _mm256_add_ps(sum, _mm256_loadu_ps(row.vit + (first - limit)));
    const __m256 take = _mm256_cmp_ps(long_dwell, best, _CMP_LT_OQ);
    best = _mm256_blendv_ps(best, long_dwell, take);
    const __m256i long_tb =
        _mm256_add_epi32(_mm256_set1_epi32(static_cast<std::int32_t>(limit)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(row.vit_tb + (first - limit))));
    best_tb = blend_i32(best_tb, long_tb, take);
    _mm256_storeu_ps(row.scores + first, best);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(row.traceback + first), best_tb);
}

template <std::size_t kLimit>
[[gnu::target("avx2"), gnu::always_inline]] inline void dwell_penalty_row(const DwellPenaltyRow& row) {
    const std::size_t n_cur = row.n_cur;
    const std::size_t n_prev = row.n_prev;
    const std::size_t d = row.band_start_diff;
    const float fallback =
        n_prev > 0 ? row.previous[n_prev - 1] + kFallbackScore : std::numeric_limits<float>::infinity();
    const std::size_t zone_end = dwell_zone_end(row);
    const std::size_t with_move = std::min(n_prev >= d ? n_prev - d : 0, n_cur - 1);
    // Cells that have every candidate: no short dwell reaches back past cell 0 or beyond the
    // previous row.
    const std::size_t first_full = std::max<std::size_t>(row.limit, 1);
    const std::size_t full_end = n_prev + 1 > d ? std::min(zone_end, n_prev + 1 - d) : 0;
    __m256 penalty[kUnrolledLimit];  // a plain array: std::array would drop the vector type's alignment
    if constexpr (kLimit != kRuntimeLimit) {
        for (std::size_t idx = 0; idx < kLimit; ++idx) {
            penalty[idx] = _mm256_set1_ps(row.penalty[idx]);
        }
    }

    ViterbiSweep sweep;
    std::size_t i = 0;
    const std::size_t head_end = std::min(first_full, zone_end);
    sweep_viterbi(row, with_move, sweep, head_end);
    for (; i < head_end; ++i) {
        dwell_zone_cell(row, i, fallback);
    }
    const __m256 fallback_lanes = _mm256_set1_ps(fallback);
    for (; i + kLanes <= full_end; i += kLanes) {
        sweep_viterbi(row, with_move, sweep, i + kLanes);
        zone_block<kLimit>(row, i, fallback_lanes, penalty);
    }
    sweep_viterbi(row, with_move, sweep, zone_end);
    for (; i < zone_end; ++i) {
        dwell_zone_cell(row, i, fallback);
    }
    // After the zone every cell stays.
    float score = row.scores[zone_end - 1];
    std::int32_t back = row.traceback[zone_end - 1];
    for (i = zone_end; i < n_cur; ++i) {
        score = squared_cost(row.signal[i], row.level) + score;
        back = back + 1;
        row.scores[i] = score;
        row.traceback[i] = back;
    }
}

}  // namespace

bool cpu_has_avx2() { return __builtin_cpu_supports("avx2"); }

[[gnu::target("avx2")]] void dwell_penalty_row_avx2(const DwellPenaltyRow& row) {
    if (row.n_cur == 0) {
        return;
    }
    switch (row.limit) {
        case 0: dwell_penalty_row<0>(row); break;
        case 1: dwell_penalty_row<1>(row); break;
        case 2: dwell_penalty_row<2>(row); break;
        case 3: dwell_penalty_row<3>(row); break;
        case 4: dwell_penalty_row<4>(row); break;
        default: dwell_penalty_row<kRuntimeLimit>(row); break;
    }
}

#else

bool cpu_has_avx2() { return false; }

void dwell_penalty_row_avx2(const DwellPenaltyRow&) {}

#endif

}  // namespace alignment::core::refinement::refinement_core::detail
