// Finds new boundaries between consecutive bases in a signal by a banded dynamic programme with
// one row per expected level. refinement cuts the signal to the part the old map covers, builds a
// sequence band around that map, and hands both to the programme. forward_pass then fills the
// score and traceback rows in base order, each row reading the one before, and banded_traceback
// walks from the last base to the first to recover the boundaries. Rows of different widths lie
// end to end in flat buffers addressed through base offsets. A RefinementWorkspace carries the
// band, offsets, matrices and scratch from call to call, so two passes must not use one workspace
// at the same time.
#define QLOG_MODULE "alignment::core::refinement::refinement_core::dp_algorithm"
#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "dwell_penalty_row.hpp"
#include "helper/logger.hpp"

namespace alignment::core::refinement::refinement_core {

using errors::BandError;
using errors::BandValidationError;
using errors::SequenceBandError;
using errors::SignalBandError;
using helper::logger::get_log_vector_sample;

namespace {

constexpr std::uint64_t kLogSample = 10;
constexpr std::uint64_t kLogMatrixSample = 20;
constexpr std::uint64_t kLogTraceMatrixSample = 2;
// Score of a state that cannot be reached: any finite score compares as smaller, so a move out of
// it does not win.
constexpr float kInfinity = std::numeric_limits<float>::infinity();
constexpr std::size_t kTracebackPrefetchRows = 16;
// Number of traceback cells in a 64-byte cache line, 16 for four-byte entries; it is the stride of
// the prefetch loop.
constexpr std::size_t kCellsPerCacheLine = 64 / sizeof(std::int32_t);

// The row index or other position travels in the got field, and expected stays 0.
BandError sequence_band_error(BandValidationError::Kind kind, std::uint64_t position) {
    return BandError{SequenceBandError{.kind = SequenceBandError::Kind::InvalidSequenceBand,
                                       .validation = BandValidationError{.kind = kind, .got = position, .expected = 0}}};
}

// The dynamic programme indexes previous rows by the start difference of consecutive rows and
// slices the signal by each row, so the band must be a connected sequence band over exactly
// this signal and these levels. Bands built by the refinement pass always are.
std::expected<void, BandError> check_sequence_band(const Band& band, std::uint64_t num_levels,
                                                   std::uint64_t num_samples) {
    const auto& start = band.start;
    const auto& end = band.end;
    if (band.band_type != BandType::SequenceBand || start.size() != end.size() || start.size() != num_levels ||
        start.empty()) {
        return std::unexpected(sequence_band_error(BandValidationError::Kind::Disconnected, 0));
    }
    if (start[0] != 0) {
        return std::unexpected(sequence_band_error(BandValidationError::Kind::FirstStartNotZero, 0));
    }
    // Traceback cells are 32-bit signed counts of steps within a row, so a wider row could
    // overflow them.
    constexpr auto kMaxRow = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (start[i] >= end[i]) {
            return std::unexpected(sequence_band_error(BandValidationError::Kind::EmptyRange, i));
        }
        // A row may start exactly where the previous one ends, since its first cell then still has
        // the previous row's last cell as predecessor. One sample further would leave a gap that
        // no path can cross, and the start difference would index past the previous row.
        if (end[i] > num_samples || end[i] - start[i] > kMaxRow ||
            (i > 0 && (start[i] < start[i - 1] || start[i] > end[i - 1]))) {
            return std::unexpected(sequence_band_error(BandValidationError::Kind::Disconnected, i));
        }
    }
    if (end.back() != num_samples) {
        return std::unexpected(BandError{SequenceBandError{
            .kind = SequenceBandError::Kind::InvalidSequenceBand,
            .validation = BandValidationError{
                .kind = BandValidationError::Kind::WrongLastEnd, .got = end.back(), .expected = num_samples}}});
    }
    return {};
}

// Float to unsigned by truncation toward zero; NaN and negatives give 0, too large saturates.
std::uint64_t saturating_f32_to_u64(float value) {
    // Written as a negated comparison so that NaN, for which every comparison is false, also ends
    // here.
    if (!(value > 0.0F)) {
        return 0;
    }
    // The limit is 2 to the power 64, the first value that does not fit; converting it or anything
    // larger would be undefined behaviour.
    if (value >= 18446744073709551616.0F) {
        return std::numeric_limits<std::uint64_t>::max();
    }
    return static_cast<std::uint64_t>(value);
}

using detail::squared_cost;

// The kernel to use: the requested one where the CPU runs it, else the scalar one.
DpKernel runnable(DpKernel kernel) { return dp_kernel_supported(kernel) ? kernel : DpKernel::Scalar; }

// Grows a buffer to at least `size` entries; never shrinks it.
template <class T>
void grow(std::vector<T>& buffer, std::size_t size) {
    // Entries already present keep their old values, so callers have to write a cell before they
    // read it.
    if (buffer.size() < size) {
        buffer.resize(size);
    }
}

// Matrices above this many cells, and more than kOversizeFactor times what a pass needs, are
// given back instead of being kept: one very long read must not leave every worker holding
// its memory.
constexpr std::size_t kKeptMatrixCells = std::size_t{1} << 24;
// With the factor 4, a buffer of 67,108,864 cells is dropped when a pass needs fewer than
// 16,777,216 cells, and is kept otherwise.
constexpr std::size_t kOversizeFactor = 4;

// A reused matrix buffer of at least `cells` entries.
template <class T>
void fit_matrix(std::vector<T>& buffer, std::size_t cells) {
    if (buffer.size() > kKeptMatrixCells && buffer.size() / kOversizeFactor > cells) {
        // Swapping with an empty temporary releases the memory, which resize or clear would keep
        // as capacity. The grow call below then allocates only what this pass needs.
        std::vector<T>().swap(buffer);
    }
    grow(buffer, cells);
}

}  // namespace

// Any kernel other than the scalar one is taken to need AVX2.
bool dp_kernel_supported(DpKernel kernel) { return kernel == DpKernel::Scalar || detail::cpu_has_avx2(); }

DpKernel best_dp_kernel() { return detail::cpu_has_avx2() ? DpKernel::Avx2 : DpKernel::Scalar; }

// Running sum of the row widths, with the total cell count as the last entry. Rows [0, 4), [1, 5)
// and [2, 6) give {0, 4, 8, 12}, and the cell of base i at sample s is offsets[i] + s - start[i].
// Needs start and end of equal length with no end below its start, or the unsigned width wraps;
// banded_dp_into checks the band first for this reason.
void compute_base_offsets(const Band& band, std::vector<std::uint64_t>& offsets) {
    offsets.resize(band.start.size() + 1);
    offsets[0] = 0;
    for (std::size_t i = 0; i < band.start.size(); ++i) {
        offsets[i + 1] = offsets[i] + (band.end[i] - band.start[i]);
    }
}

std::vector<std::uint64_t> compute_base_offsets(const Band& band) {
    std::vector<std::uint64_t> offsets;
    compute_base_offsets(band, offsets);
    return offsets;
}

// Entry k is weight * (k - target)^2 for each whole k below the truncated limit. Target 4, limit 3
// and weight 0.5 give {8, 4.5, 2}. A limit of zero, below zero or NaN gives an empty table, which
// is not an error.
std::expected<std::vector<float>, BandError> calculate_short_dwell_penalty_vec(
    const execute::RefineAlgo::DwellPenalty& params) {
    float limit = params.limit;
    if (limit > params.target) {
        QLOG_WARN("calculate_short_dwell_penalty_vec: limit ({}) exceeds target ({}) - using target as limit",
                  helper::display::display_f32(params.limit), helper::display::display_f32(params.target));
        // With the limit at or below the target, each k in the table is below the target too, so
        // the squared distance shrinks as k grows and does not rise again on the far side.
        limit = params.target;
    }
    // Bounds the table before it is allocated, since the limit sets its length directly.
    if (limit > execute::kMaxDwellPenaltyLimit) {
        return std::unexpected(BandError{errors::DwellPenaltyLimitTooLarge{.limit = limit}});
    }
    const std::uint64_t length = saturating_f32_to_u64(limit);
    std::vector<float> penalty(length, 0.0F);
    for (std::uint64_t k = 0; k < length; ++k) {
        const float diff = static_cast<float>(k) - params.target;
        const float squared = diff * diff;
        penalty[k] = squared * params.weight;
    }
    QLOG_TRACE("forward_pass short dwell penalty vec: short_dwell_penalty_vec = {}",
               get_log_vector_sample(penalty, kLogSample));
    return penalty;
}

// Fills one row. Each cell holds the best score of a path that ends with this base at that sample,
// and its traceback holds how many samples back the base was entered. Needs band_start_diff no
// larger than the previous row, and a previous row that is not empty when the difference is 0.
// With previous scores {5, 1}, difference 1 and sample costs 1 and 2, cell 0 is 5 + 1 = 6; cell 1
// compares staying (6 + 2 = 8) with moving (1 + 2 = 3) and takes the move, with traceback 0.
void forward_step_viterbi(std::span<float> current_scores, std::span<std::int32_t> current_traceback,
                          std::span<const float> previous_scores, float current_level,
                          std::span<const float> current_signal, std::uint64_t band_start_diff) {
    QLOG_TRACE(
        "forward_step_viterbi input: current_scores = {}, current_traceback = {}, previous_scores = {}, "
        "current_level = {}, current_signal = {}, band_start_diff = {}",
        get_log_vector_sample(current_scores, kLogSample), get_log_vector_sample(current_traceback, kLogSample),
        get_log_vector_sample(previous_scores, kLogSample), helper::display::display_f32(current_level),
        get_log_vector_sample(current_signal, kLogSample), band_start_diff);
    const std::size_t n_prev = previous_scores.size();
    const std::size_t n_cur = current_scores.size();
    const std::size_t d = band_start_diff;
    if (n_cur == 0) {
        return;
    }
    if (d > 0) {
        // The previous row's cell d - 1 is the sample just before this row's first one, so the
        // base is entered here.
        current_scores[0] = previous_scores[d - 1] + squared_cost(current_signal[0], current_level);
        current_traceback[0] = 0;
    } else {
        // Both rows start at the same sample, so no earlier sample exists to come from. The score
        // is built from the previous row's last cell plus a fixed amount, and -1 marks that the
        // base is not entered yet: a stay into cell 1 counts up to 0, as if the base began there.
        current_scores[0] = previous_scores[n_prev - 1] + kFallbackScore;
        current_traceback[0] = -1;
    }
    // Cell j comes from previous cell d + j - 1, which exists for j up to n_prev - d. With 4
    // previous cells, difference 1 and 4 current cells, cells 1 to 3 can be entered by a move.
    const std::size_t with_move = std::min(n_prev >= d ? n_prev - d : 0, n_cur - 1);
    float score = current_scores[0];
    std::int32_t back = current_traceback[0];
    const float* entered = previous_scores.data() + d;  // entered[j - 1]: predecessor of cell j
    for (std::size_t j = 1; j <= with_move; ++j) {
        const float cost = squared_cost(current_signal[j], current_level);
        const float stay = score + cost;
        const float move = entered[j - 1] + cost;
        // Only a strictly smaller move replaces the stay (a tie or a NaN keeps the base).
        const bool take_move = stay > move;
        score = take_move ? move : stay;
        back = take_move ? 0 : back + 1;
        current_scores[j] = score;
        current_traceback[j] = back;
    }
    // Past the previous row's reach a cell can only extend the base from its left neighbour, so
    // the comparison falls away.
    for (std::size_t j = with_move + 1; j < n_cur; ++j) {
        score = score + squared_cost(current_signal[j], current_level);
        back = back + 1;
        current_scores[j] = score;
        current_traceback[j] = back;
    }
    QLOG_TRACE("forward_step_viterbi updated: current_scores = {}, current_traceback = {}",
               get_log_vector_sample(current_scores, kLogSample), get_log_vector_sample(current_traceback, kLogSample));
}

// Same contract as forward_step_viterbi, with a penalty table for short stays on top. The plain
// Viterbi row goes into scratch buffers first, and the final row is then derived from it, the
// sample costs and the table.
void forward_step_dwell_penalty(std::span<float> current_scores, std::span<std::int32_t> current_traceback,
                                std::span<const float> previous_scores, float current_level,
                                std::span<const float> current_signal, std::uint64_t band_start_diff,
                                std::span<const float> short_dwell_penalty, DwellPenaltyScratch& scratch,
                                DpKernel kernel) {
    QLOG_TRACE("forward_step_dwell_penalty input: redirecting to forward_step_viterbi, dwell_penalty = {}",
               get_log_vector_sample(short_dwell_penalty, kLogSample));
    const std::size_t n_prev = previous_scores.size();
    const std::size_t n_cur = current_scores.size();
    // The buffers must reach their size before the row description below takes their raw pointers,
    // because growing a vector can move its storage.
    grow(scratch.vit, n_cur);
    grow(scratch.vit_tb, n_cur);
    grow(scratch.cost, n_cur);
    const detail::DwellPenaltyRow row{.scores = current_scores.data(),
                                      .traceback = current_traceback.data(),
                                      .previous = previous_scores.data(),
                                      .n_prev = n_prev,
                                      .signal = current_signal.data(),
                                      .n_cur = n_cur,
                                      .level = current_level,
                                      .band_start_diff = band_start_diff,
                                      .penalty = short_dwell_penalty.data(),
                                      .limit = short_dwell_penalty.size(),
                                      .vit = scratch.vit.data(),
                                      .vit_tb = scratch.vit_tb.data(),
                                      .cost = scratch.cost.data()};
    // The vector kernel writes the whole row itself. It is passed over while trace logging is on,
    // so that the scalar route with the log lines of forward_step_viterbi runs instead.
    if (n_cur > 0 && runnable(kernel) == DpKernel::Avx2 && !QLOG_ENABLED(Trace)) {
        detail::dwell_penalty_row_avx2(row);
    } else if (n_cur > 0) {
        for (std::size_t i = 0; i < n_cur; ++i) {
            row.cost[i] = squared_cost(current_signal[i], current_level);
        }
        // The Viterbi row writes every cell of the temporaries, so they need no clearing.
        forward_step_viterbi(std::span<float>(row.vit, n_cur), std::span<std::int32_t>(row.vit_tb, n_cur),
                             previous_scores, current_level, current_signal, band_start_diff);
        // The test on n_prev keeps the index from wrapping when there is no previous row.
        const float fallback = n_prev > 0 ? previous_scores[n_prev - 1] + kFallbackScore : kInfinity;
        const std::size_t zone_end = detail::dwell_zone_end(row);
        for (std::size_t i = 0; i < zone_end; ++i) {
            detail::dwell_zone_cell(row, i, fallback);
        }
        // Beyond the zone a cell only prolongs the stay of its left neighbour. The loop reads cell
        // i - 1, so it depends on the zone cells being finished and on zone_end being at least 1.
        for (std::size_t i = zone_end; i < n_cur; ++i) {
            current_scores[i] = row.cost[i] + current_scores[i - 1];
            current_traceback[i] = current_traceback[i - 1] + 1;
        }
    }
    QLOG_TRACE("forward_step_dwell_penalty updated and penalized: current_scores = {}, current_traceback = {}",
               get_log_vector_sample(current_scores, kLogSample), get_log_vector_sample(current_traceback, kLogSample));
}

// Convenience form with the best kernel for this CPU and scratch buffers that live for this call
// only.
std::expected<void, BandError> forward_pass(std::span<float> all_scores, std::span<std::int32_t> traceback,
                                            std::span<const float> signal, std::span<const float> levels,
                                            const Band& band, std::span<const std::uint64_t> base_offsets,
                                            const execute::RefineAlgo& method) {
    DwellPenaltyScratch scratch;
    return forward_pass(all_scores, traceback, signal, levels, band, base_offsets, method, best_dp_kernel(), scratch);
}

std::expected<void, BandError> forward_pass(std::span<float> all_scores, std::span<std::int32_t> traceback,
                                            std::span<const float> signal, std::span<const float> levels,
                                            const Band& band, std::span<const std::uint64_t> base_offsets,
                                            const execute::RefineAlgo& method, DpKernel kernel,
                                            DwellPenaltyScratch& scratch) {
    QLOG_TRACE(
        "forward_pass input: all_scores = {}, traceback = {}, signal = {}, expected_levels = {}, band start = {}, "
        "band end = {}, base_offsets = {}, method = {}",
        get_log_vector_sample(all_scores, kLogTraceMatrixSample),
        get_log_vector_sample(traceback, kLogTraceMatrixSample), get_log_vector_sample(signal, kLogSample),
        get_log_vector_sample(levels, kLogSample), get_log_vector_sample(band.start, kLogSample),
        get_log_vector_sample(band.end, kLogSample), get_log_vector_sample(base_offsets, kLogSample), method.debug());
    const std::size_t num_bases = levels.size();
    if (num_bases == 0) {
        return {};
    }
    std::vector<float> penalty;
    const auto* dwell = method.dwell_penalty();
    // The table depends only on the settings, so it is computed once for all rows.
    if (dwell != nullptr) {
        auto table = calculate_short_dwell_penalty_vec(*dwell);
        if (!table) {
            return std::unexpected(table.error());
        }
        penalty = std::move(*table);
    }
    kernel = runnable(kernel);
    auto step = [&](std::span<float> scores, std::span<std::int32_t> tb, std::span<const float> previous, float level,
                    std::span<const float> row_signal, std::uint64_t diff) {
        // The choice hangs on whether a dwell penalty is configured, not on the table's length: an
        // empty table still takes the dwell route.
        if (dwell != nullptr) {
            forward_step_dwell_penalty(scores, tb, previous, level, row_signal, diff, penalty, scratch, kernel);
        } else {
            forward_step_viterbi(scores, tb, previous, level, row_signal, diff);
        }
    };

    // Row 0 against a dummy previous row that only allows entering at sample 0.
    const std::size_t width0 = base_offsets[1] - base_offsets[0];
    std::vector<float>& dummy = scratch.first_previous;
    // Used with a start difference of 1, entry 0 becomes the predecessor of cell 0 at no cost,
    // while the infinite entries make later entry into base 0 lose. The first base therefore
    // starts at sample 0. Row 0 must have at least one cell, which check_sequence_band ensures.
    dummy.assign(width0, kInfinity);
    dummy[0] = 0.0F;
    QLOG_TRACE("forward_pass: processing base 0 of {}", num_bases - 1);
    step(all_scores.subspan(0, width0), traceback.subspan(0, width0), dummy, levels[0],
         signal.subspan(band.start[0], width0), 1);

    for (std::size_t i = 1; i < num_bases; ++i) {
        QLOG_TRACE("forward_pass: processing base {}", i);
        const std::size_t row = base_offsets[i];
        const std::size_t width = base_offsets[i + 1] - row;
        const std::size_t prev_row = base_offsets[i - 1];
        // A view of the row finished in the previous turn, which is why the bases must be handled
        // in ascending order.
        const std::span<const float> previous(all_scores.data() + prev_row, row - prev_row);
        step(all_scores.subspan(row, width), traceback.subspan(row, width), previous, levels[i],
             signal.subspan(band.start[i], width), band.start[i] - band.start[i - 1]);
    }
    return {};
}

// Entry i of the path is the first sample of base i, and entry i + 1 is its exclusive end. If the
// row of base i starts at sample 2 with offset 8 and path[i + 1] is 6, the last sample is 5 and
// the cell is 8 + 3 = 11; a traceback of 2 there gives path[i] = 3.
std::expected<void, BandError> banded_traceback(std::span<std::uint64_t> path, const Band& band,
                                                std::span<const std::uint64_t> base_offsets,
                                                std::span<const std::int32_t> traceback) {
    QLOG_DEBUG("banded_traceback input: path = {}, band start = {}, band end = {}, base_offsets = {}, traceback = {}",
               get_log_vector_sample(path, kLogSample), get_log_vector_sample(band.start, kLogSample),
               get_log_vector_sample(band.end, kLogSample), get_log_vector_sample(base_offsets, kLogSample),
               get_log_vector_sample(traceback, kLogSample));
    if (path.empty()) {
        return {};
    }
    const std::size_t n = path.size() - 1;
    path[0] = 0;
    path[n] = band.end.empty() ? 0 : band.end.back();
    // Counts down on an unsigned index. For a path of one entry n - 1 wraps to the largest value,
    // and the test i < n ends the loop at once. Row 0 is not read, because its start is fixed at
    // 0.
    for (std::size_t i = n - 1; i >= 1 && i < n; --i) {
        // The walk visits one cell per row, rows far apart in a matrix that the forward pass
        // has mostly pushed out of the caches: fetch the rows a few bases ahead.
        if (i >= kTracebackPrefetchRows && i - kTracebackPrefetchRows < band.start.size()) {
            const std::size_t ahead = i - kTracebackPrefetchRows;
            const std::size_t row_end = std::min<std::size_t>(base_offsets[ahead + 1], traceback.size());
            // Touches each cache line of the row about once, since the cell to be read there is
            // not known yet. A prefetch is only a hint and changes no result.
            for (std::size_t cell = base_offsets[ahead]; cell < row_end; cell += kCellsPerCacheLine) {
                __builtin_prefetch(traceback.data() + cell);
            }
        }
        // The sample on which base i ends must lie inside its row.
        const auto sample = static_cast<std::int64_t>(path[i + 1]) - 1;
        // The comparison is signed because an end of 0 gives sample -1, which has to fail here
        // instead of wrapping to a large index.
        if (i >= band.start.size() || sample < static_cast<std::int64_t>(band.start[i]) ||
            sample >= static_cast<std::int64_t>(band.end[i])) {
            return std::unexpected(BandError{errors::TracebackOutsideBand{.base = i, .sample = sample}});
        }
        const std::uint64_t idx = base_offsets[i] + (static_cast<std::uint64_t>(sample) - band.start[i]);
        if (idx >= traceback.size()) {
            return std::unexpected(BandError{errors::TracebackOutsideBand{.base = i, .sample = sample}});
        }
        // A stored -1 gives sample + 1, which equals path[i + 1], so the base is left with no
        // samples.
        const std::int64_t first = sample - static_cast<std::int64_t>(traceback[idx]);
        if (first < 0) {
            return std::unexpected(BandError{errors::TracebackOutsideBand{.base = i, .sample = first}});
        }
        path[i] = static_cast<std::uint64_t>(first);
    }
    QLOG_DEBUG("banded_traceback output: path = {}", get_log_vector_sample(path, kLogSample));
    return {};
}

// Builds a fresh workspace for each call; repeated calls can pass their own and keep its buffers.
std::expected<std::vector<std::uint64_t>, BandError> banded_dp(std::span<const float> signal,
                                                               std::span<const float> levels, const Band& band,
                                                               const execute::RefineSettings& settings) {
    RefinementWorkspace workspace;
    return banded_dp(signal, levels, band, settings, workspace);
}

namespace {

// The banded dynamic programme writing its path into `path` (one entry per level plus one).
std::expected<void, BandError> banded_dp_into(std::span<const float> signal, std::span<const float> levels,
                                              const Band& band, const execute::RefineSettings& settings,
                                              RefinementWorkspace& workspace, std::span<std::uint64_t> path) {
    QLOG_DEBUG("banded_dp input: signal = {}, levels = {}, band start = {}, band end = {}, method = {}",
               get_log_vector_sample(signal, kLogSample), get_log_vector_sample(levels, kLogSample),
               get_log_vector_sample(band.start, kLogSample), get_log_vector_sample(band.end, kLogSample),
               settings.refinement_algo.debug());
    // Has to come first: the offsets, the signal slices and the row steps below index without
    // checks of their own and rely on these properties. It also turns away an empty list of
    // levels.
    if (auto ok = check_sequence_band(band, levels.size(), signal.size()); !ok) {
        return std::unexpected(ok.error());
    }
    std::vector<std::uint64_t>& base_offsets = workspace.base_offsets;
    compute_base_offsets(band, base_offsets);
    QLOG_DEBUG("banded_dp base offsets: base_offsets = {}", get_log_vector_sample(base_offsets, kLogSample));
    const std::uint64_t cells = base_offsets.back();
    // The forward pass writes every cell, so reused matrices need no clearing.
    fit_matrix(workspace.all_scores, cells);
    fit_matrix(workspace.traceback, cells);
    // The buffers may be longer than this pass needs, so the spans cut them to the cells in use.
    const std::span<float> all_scores(workspace.all_scores.data(), cells);
    const std::span<std::int32_t> traceback(workspace.traceback.data(), cells);
    if (auto filled = forward_pass(all_scores, traceback, signal, levels, band, base_offsets, settings.refinement_algo,
                                   workspace.kernel, workspace.scratch);
        !filled) {
        return std::unexpected(filled.error());
    }
    QLOG_DEBUG("banded_dp after forward pass: all_scores = {}, traceback = {}",
               get_log_vector_sample(all_scores, kLogMatrixSample), get_log_vector_sample(traceback, kLogMatrixSample));
    // The caller's path may still hold other data, as it does when refinement passes its old map.
    // On success the traceback sets each entry; after a failure the ones not reached are 0.
    std::ranges::fill(path, std::uint64_t{0});
    return banded_traceback(path, band, base_offsets, traceback);
}

}  // namespace

std::expected<std::vector<std::uint64_t>, BandError> banded_dp(std::span<const float> signal,
                                                               std::span<const float> levels, const Band& band,
                                                               const execute::RefineSettings& settings,
                                                               RefinementWorkspace& workspace) {
    std::vector<std::uint64_t> path(levels.size() + 1, 0);
    if (auto done = banded_dp_into(signal, levels, band, settings, workspace, path); !done) {
        return std::unexpected(done.error());
    }
    return path;
}

std::expected<std::vector<std::uint64_t>, BandError> refinement(std::vector<std::uint64_t> sequence_to_signal_map,
                                                                std::span<const float> signal,
                                                                std::span<const float> expected_levels,
                                                                const execute::RefineSettings& settings) {
    RefinementWorkspace workspace;
    return refinement(std::move(sequence_to_signal_map), signal, expected_levels, settings, workspace);
}

// Takes boundaries in coordinates of the full signal and returns them in the same coordinates. The
// first and last entries come back unchanged, because the path is pinned to sample 0 and to the
// end of the trimmed signal; only those in between can move.
std::expected<std::vector<std::uint64_t>, BandError> refinement(std::vector<std::uint64_t> sequence_to_signal_map,
                                                                std::span<const float> signal,
                                                                std::span<const float> expected_levels,
                                                                const execute::RefineSettings& settings,
                                                                RefinementWorkspace& workspace) {
    QLOG_DEBUG("refinement input: sequence_to_signal_map = {}, signal = {}, expected_levels = {}, settings = {}",
               get_log_vector_sample(sequence_to_signal_map, kLogSample), get_log_vector_sample(signal, kLogSample),
               get_log_vector_sample(expected_levels, kLogSample), settings.debug());
    // front() and back() below need at least one entry.
    if (sequence_to_signal_map.empty()) {
        SignalBandError e;
        e.kind = SignalBandError::Kind::LengthMismatch;
        e.first = 0;
        e.second = expected_levels.size();
        return std::unexpected(BandError{e});
    }
    const std::uint64_t sig_map_start = sequence_to_signal_map.front();
    const std::uint64_t sig_map_end = sequence_to_signal_map.back();
    // Comes before the trimming: in a sorted map the last entry is the largest, so one comparison
    // with the signal length covers all entries and the length of the cut cannot wrap.
    for (std::size_t k = 1; k < sequence_to_signal_map.size(); ++k) {
        if (sequence_to_signal_map[k] < sequence_to_signal_map[k - 1]) {
            SignalBandError e;
            e.kind = SignalBandError::Kind::UnsortedMap;
            e.first = k;
            return std::unexpected(BandError{e});
        }
    }
    if (sig_map_end > signal.size()) {
        return std::unexpected(
            BandError{errors::MapOutsideSignal{.map_end = sig_map_end, .signal_length = signal.size()}});
    }
    const std::span<const float> signal_trimmed = signal.subspan(sig_map_start, sig_map_end - sig_map_start);
    QLOG_DEBUG("refinement signal trimming: sig_map_start = {}, sig_map_end = {}, signal_trimmed = {}", sig_map_start,
               sig_map_end, get_log_vector_sample(signal_trimmed, kLogSample));
    // The band and the trimmed signal both count from 0. A map {100, 103, 110} becomes {0, 3, 10}
    // beside a cut of 10 samples, and the 100 is added back at the end.
    for (auto& entry : sequence_to_signal_map) {
        entry -= sig_map_start;
    }
    QLOG_DEBUG("refinement zeroed map: sequence_to_signal_map_zeroed = {}",
               get_log_vector_sample(sequence_to_signal_map, kLogSample));

    Band& band = workspace.band;
    // Either branch leaves a sequence band in the workspace, replacing the one from the last call.
    // The debug branch runs the stages separately so that the signal band in between can be
    // logged; the other writes into the existing band and can use its storage again.
    if (QLOG_ENABLED(Debug)) {
        // The two stages, with the lines of each.
        auto signal_band =
            Band::compute_signal_band(sequence_to_signal_map, expected_levels.size(), settings.half_bandwidth, true);
        if (!signal_band) {
            return std::unexpected(BandError{signal_band.error()});
        }
        band = std::move(*signal_band);
        QLOG_DEBUG("refinement signal band: band start = {}, band end = {}", get_log_vector_sample(band.start, kLogSample),
                   get_log_vector_sample(band.end, kLogSample));
        if (auto converted = band.convert_to_sequence_band(settings.adjust_band_min_size); !converted) {
            return std::unexpected(BandError{converted.error()});
        }
        QLOG_DEBUG("refinement sequence band: band start = {}, band end = {}",
                   get_log_vector_sample(band.start, kLogSample), get_log_vector_sample(band.end, kLogSample));
    } else if (auto built = band.assign_sequence_band(sequence_to_signal_map, expected_levels.size(),
                                                      settings.half_bandwidth, settings.adjust_band_min_size);
               !built) {
        return std::unexpected(built.error());
    }

    // The band holds all the pass needs of the map: the path takes over its storage (the band
    // stages have checked that it has one entry per level plus one).
    std::vector<std::uint64_t> path = std::move(sequence_to_signal_map);
    // The path has to be as long as the levels plus one, because the traceback takes its number of
    // bases from the path's length.
    if (auto done = banded_dp_into(signal_trimmed, expected_levels, band, settings, workspace, path); !done) {
        return std::unexpected(done.error());
    }
    for (auto& entry : path) {
        entry += sig_map_start;
    }
    QLOG_DEBUG("refinement output: optimized_map = {}", get_log_vector_sample(path, kLogSample));
    return path;
}

}  // namespace alignment::core::refinement::refinement_core
