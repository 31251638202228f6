#pragma once
// Pieces of the dwell-penalty row shared by its scalar and AVX2 implementations.
//
// A cell i of the row is in the short-dwell zone when d + i - n_prev < L (cell 0 always is).
// Zone cells only read the previous row, the costs and the Viterbi temporaries, never another
// cell of the current row, so they can be computed in any order (or several at once); cells
// after the zone continue the cell before them.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace alignment::core::refinement::refinement_core::detail {

// One dwell-penalty row: the row's cells, the previous row, the row's signal and the
// temporaries (each of at least n_cur entries).
struct DwellPenaltyRow {
    float* scores;
    std::int32_t* traceback;
    const float* previous;
    std::size_t n_prev;
    const float* signal;
    std::size_t n_cur;
    float level;
    std::size_t band_start_diff;
    const float* penalty;
    std::size_t limit;  // L, the penalty table's length
    float* vit;
    std::int32_t* vit_tb;
    float* cost;
};

inline float squared_cost(float sample, float level) {
    const float diff = sample - level;
    return diff * diff;
}

// One past the last zone cell: cells [0, zone_end) lie in the zone. At least 1 for a
// non-empty row.
inline std::size_t dwell_zone_end(const DwellPenaltyRow& row) {
    const std::size_t reach = row.n_prev + row.limit;  // zone: i < n_prev + L - d
    const std::size_t end = reach > row.band_start_diff ? reach - row.band_start_diff : 0;
    return std::max<std::size_t>(1, std::min(end, row.n_cur));
}

// A zone cell, candidates in the order fallback, short dwells idx = 0, 1, ..., long dwell;
// only a strictly smaller candidate replaces the one held (a tie or a NaN keeps it). Needs
// cost[0 .. i] and, when i >= L, vit[i - L] and vit_tb[i - L].
inline void dwell_zone_cell(const DwellPenaltyRow& row, std::size_t i, float fallback) {
    const std::size_t d = row.band_start_diff;
    const std::size_t limit = row.limit;
    float best = fallback;
    std::int32_t best_tb = -1;
    if (d != 0 || i != 0) {
        float sum = 0.0F;
        if (limit > 0) {
            std::size_t last_idx = std::min(i, limit - 1);
            if (d == 0 && last_idx == i) {
                --last_idx;  // with d = 0 a dwell of i + 1 samples has no predecessor
            }
            for (std::size_t idx = 0; idx <= last_idx; ++idx) {
                sum = sum + row.cost[i - idx];
                const std::size_t p = i + d - idx - 1;
                if (p < row.n_prev) {
                    const float candidate = (row.previous[p] + sum) + row.penalty[idx];
                    if (candidate < best) {
                        best = candidate;
                        best_tb = static_cast<std::int32_t>(idx);
                    }
                }
            }
        }
        if (i >= limit) {
            const float candidate = sum + row.vit[i - limit];
            if (candidate < best) {
                best = candidate;
                best_tb = static_cast<std::int32_t>(limit) + row.vit_tb[i - limit];
            }
        }
    }
    row.scores[i] = best;
    row.traceback[i] = best_tb;
}

// Whether this CPU runs the AVX2 row (always false where it is not built).
bool cpu_has_avx2();

// The whole row with AVX2 over the zone, fused with the Viterbi sweep: the same cells, bit for
// bit, as the scalar row. Writes the temporaries only as far as the zone needs them. Only
// call it where cpu_has_avx2() is true.
void dwell_penalty_row_avx2(const DwellPenaltyRow& row);

}  // namespace alignment::core::refinement::refinement_core::detail
