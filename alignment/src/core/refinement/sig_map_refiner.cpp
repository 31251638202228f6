// Fits a base-to-signal map, together with the scale and shift that normalise raw samples, to the
// levels a k-mer table predicts for a sequence. A refiner derives its starting scale and shift
// from the read's calibration and sm/sd values, then refines the query map, the reference map or
// both. Each run validates its map, may rescale roughly, then alternates normalisation, refinement
// and rescaling. Scale and shift are shared state: a successful run overwrites them and the next
// one starts from them. Failures come back as SigMapRefineError values tagged with the stage that
// failed.
#define QLOG_MODULE "alignment::core::refinement::signal_map_refiner"
#include "alignment/core/refinement/sig_map_refiner.hpp"

#include <cmath>

#include <fmt/format.h>

#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"
#include "alignment/core/refinement/rescale.hpp"
#include "helper/display.hpp"
#include "helper/logger.hpp"

namespace alignment::core::refinement {

using ::alignment::error::alignment_errors::AlignedReadError;
using helper::display::display_f32;
using helper::logger::get_log_vector_sample;

// Joins a prefix chosen by kind with the text of the wrapped cause. The two missing-map kinds
// ignore inner, since there is no further cause to report.
std::string SigMapRefineError::message() const {
  auto inner_text = [this]() -> std::string {
    return std::visit(
        [](const auto& e) -> std::string {
          using T = std::decay_t<decltype(e)>;
          // An error without a cause gives empty text, so the message then ends right after the
          // prefix's colon.
          if constexpr (std::is_same_v<T, std::monostate>) {
            return {};
          } else if constexpr (std::is_same_v<T, std::string>) {
            return e;
          } else {
            // Every other alternative of the variant must offer message(); adding one without it
            // fails to compile here.
            return e.message();
          }
        },
        inner);
  };
  switch (kind) {
    case Kind::KmerLevels: return "Failed to initialize the kmer table: " + inner_text();
    case Kind::RoughRescale: return "Rough rescaling failed: " + inner_text();
    case Kind::FineRescale: return "Failed to calculate scaling factors: " + inner_text();
    case Kind::NoQueryMap: return "Query-to-signal alignment not present";
    case Kind::NoReferenceMap: return "Reference-to-signal alignment not present";
    case Kind::AlignedRead: return "AlignedRead error: " + inner_text();
    case Kind::Refinement: return "Refinement error: " + inner_text();
    case Kind::Normalisation: return "Invalid signal normalisation: " + inner_text();
  }
  // Reached only if kind holds a value outside the listed enumerators.
  return {};
}

namespace {

// Normalisation computes (sample - shift) / scale, so a zero scale would divide by zero and a NaN
// or infinity in either value would spread to the samples. A negative scale is accepted.
bool usable(float scale, float shift) { return std::isfinite(scale) && std::isfinite(shift) && scale != 0.0F; }

std::string normalisation_text(float scale, float shift) {
  return fmt::format("scale = {}, shift = {}", display_f32(scale), display_f32(shift));
}

// The map must not decrease and must end inside the signal before any stage slices the
// signal with it.
std::expected<void, SigMapRefineError> check_map(std::span<const std::uint64_t> map, std::uint64_t signal_len) {
  // Equal neighbours pass, so a base may cover no samples: {0, 5, 5, 9} is accepted, while {0, 5,
  // 4} is rejected with first = 2, the index of the entry that drops. Starting at 1 also lets
  // empty and single-entry maps through.
  for (std::size_t k = 1; k < map.size(); ++k) {
    if (map[k] < map[k - 1]) {
      errors::SignalBandError e;
      e.kind = errors::SignalBandError::Kind::UnsortedMap;
      e.first = k;
      return std::unexpected(SigMapRefineError::from(errors::BandError{e}));
    }
  }
  // With the order already proven, the last entry is the largest, so this one comparison bounds
  // the whole map. An entry equal to the signal length is allowed because it can serve as an
  // exclusive end.
  if (!map.empty() && map.back() > signal_len) {
    return std::unexpected(SigMapRefineError::from(
        errors::BandError{errors::MapOutsideSignal{.map_end = map.back(), .signal_length = signal_len}}));
  }
  return {};
}

}  // namespace

namespace signal_map_refiner {

// Convenience overload for callers without a workspace; its buffers are allocated for this call
// and released on return.
std::expected<RefinementResult, SigMapRefineError> sequence_to_signal_refinement(
    std::span<const std::uint64_t> map, std::span<const float> signal, std::span<const float> expected_levels,
    const execute::RefineSettings& settings, float scale, float shift) {
  refinement_core::RefinementWorkspace workspace;
  return sequence_to_signal_refinement(map, signal, expected_levels, settings, scale, shift, workspace);
}

// Runs the whole pipeline on one map. The scale and shift parameters are local copies that each
// stage replaces, and the caller sees the final values only through the result. The workspace's
// normalised_signal is overwritten, so signal must not be a view of that buffer.
std::expected<RefinementResult, SigMapRefineError> sequence_to_signal_refinement(
    std::span<const std::uint64_t> map, std::span<const float> signal, std::span<const float> expected_levels,
    const execute::RefineSettings& settings, float scale, float shift, refinement_core::RefinementWorkspace& workspace) {
  QLOG_DEBUG(
      "sequence_to_signal_refinement input: scale_measurements_to_norm = {}, shift_measurements_to_norm = {}, "
      "seqence_to_signal_map = {}, signal = {}, expected_levels = {}, settings = {}",
      display_f32(scale), display_f32(shift), get_log_vector_sample(map, 10), get_log_vector_sample(signal, 10),
      get_log_vector_sample(expected_levels, 10), settings.debug());

  if (auto ok = check_map(map, signal.size()); !ok) return std::unexpected(ok.error());
  if (!usable(scale, shift)) {
    return std::unexpected(SigMapRefineError::normalisation(normalisation_text(scale, shift)));
  }

  // Rough rescale.
  const auto& rough = settings.rough_rescale_algo.value;
  // If the setting holds neither of these two algorithms, scale and shift go on to the first pass
  // unchanged.
  if (const auto* ls = std::get_if<execute::RoughRescaleAlgo::LeastSquares>(&rough)) {
    auto r = rescale::rough_rescale_lstsq(map, expected_levels, signal, ls->quantiles, ls->clip_bases, scale, shift,
                                          ls->use_base_center);
    if (!r) return std::unexpected(SigMapRefineError::from(r.error()));
    shift = r->shift;
    scale = r->scale;
  } else if (const auto* ts = std::get_if<execute::RoughRescaleAlgo::TheilSen>(&rough)) {
    auto r = rescale::rough_rescale_theil_sen(map, expected_levels, signal, ts->quantiles, ts->clip_bases, scale,
                                              shift, ts->use_base_center);
    if (!r) return std::unexpected(SigMapRefineError::from(r.error()));
    shift = r->shift;
    scale = r->scale;
  }

  std::vector<std::uint64_t> current(map.begin(), map.end());
  std::vector<float>& normalised = workspace.normalised_signal;
  normalised.resize(signal.size());
  // Zero iterations still means one refinement pass, but without the rescale after it, so the
  // returned scale and shift are those from before the loop. A setting of 3 gives three passes,
  // each followed by a rescale.
  const std::uint64_t passes = settings.n_refinement_iters == 0 ? 1 : settings.n_refinement_iters;
  for (std::uint64_t v = 0; v < passes; ++v) {
    QLOG_DEBUG("sequence_to_signal_refinement: Starting refinement iteration {} of {}", v, passes);
    // Checked in every pass because the values may have just come from the rough rescale or from
    // the previous pass's rescale, not from the caller.
    if (!usable(scale, shift)) {
      return std::unexpected(SigMapRefineError::normalisation(normalisation_text(scale, shift)));
    }
    // Each pass normalises from the original signal, not from the last normalised values, so
    // successive scales replace one another instead of compounding.
    for (std::size_t k = 0; k < signal.size(); ++k) {
      const float value = (signal[k] - shift) / scale;
      // A finite scale and shift can still overflow: a difference of 1000 divided by a scale of
      // 1e-37 is 1e40, beyond the float range. A non-finite input sample is caught here too.
      if (!std::isfinite(value)) {
        return std::unexpected(SigMapRefineError::normalisation(
            fmt::format("sample {} normalises to {} ({})", k, display_f32(value), normalisation_text(scale, shift))));
      }
      normalised[k] = value;
    }
    // The map is handed over by move, so current must not be read again until the result is
    // assigned back below. On failure the function returns without touching it.
    auto refined = refinement_core::refinement(std::move(current), normalised, expected_levels, settings, workspace);
    if (!refined) return std::unexpected(SigMapRefineError::from(refined.error()));
    current = std::move(*refined);
    if (settings.n_refinement_iters != 0) {
      QLOG_DEBUG("sequence_to_signal_refinement: Starting rescaling in iteration {}", v);
      // Works on the unnormalised signal with the freshly refined map and takes the present scale
      // and shift as input. The new values apply from the next pass, or are returned after the
      // last one.
      auto r = rescale::rescale(current, expected_levels, signal, settings.rescale_algo, scale, shift);
      if (!r) return std::unexpected(SigMapRefineError::from(r.error()));
      shift = r->shift;
      scale = r->scale;
    }
  }
  QLOG_DEBUG(
      "sequence_to_signal_refinement output: sequence_to_signal_map_refined = {}, scale_dacs_to_norm = {}, "
      "shift_dacs_to_norm = {}",
      get_log_vector_sample(current, 10), display_f32(scale), display_f32(shift));
  return RefinementResult{std::move(current), scale, shift};
}

}  // namespace signal_map_refiner

// Builds the refiner with the other overload and attaches the caller's workspace only on success.
// Just the address is kept, so the workspace must outlive the refiner. Refiners sharing one
// workspace must not refine at the same time, since each run overwrites its buffers.
std::expected<SigMapRefiner, SigMapRefineError> SigMapRefiner::create(const KmerTable& kmer_table,
                                                                      const alignment::AlignedRead& aligned_read,
                                                                      const execute::RefineSettings& settings,
                                                                      refinement_core::RefinementWorkspace& workspace) {
  auto refiner = create(kmer_table, aligned_read, settings);
  if (refiner) refiner->workspace_ = &workspace;
  return refiner;
}

// Computes the starting scale and shift from the read's calibration and its sm and sd, and fails
// if either calibration value is absent or the outcome cannot be used for normalising.
std::expected<SigMapRefiner, SigMapRefineError> SigMapRefiner::create(const KmerTable& kmer_table,
                                                                      const alignment::AlignedRead& aligned_read,
                                                                      const execute::RefineSettings& settings) {
  const auto& pod5_read = aligned_read.pod5_read();
  const std::string id = pod5_read.read_id_string();
  QLOG_INFO("Initializing SigMapRefiner from kmer table '{}' for read '{}'", kmer_table.path().string(), id);
  QLOG_DEBUG("SigMapRefiner::new {}: Using the following settings: {}", id, settings.debug());
  if (!pod5_read.calibration_scale) {
    return std::unexpected(SigMapRefineError::from(AlignedReadError::missing_field("calibration scale")));
  }
  if (!pod5_read.calibration_offset) {
    return std::unexpected(SigMapRefineError::from(AlignedReadError::missing_field("calibration offset")));
  }
  const float cal_scale = *pod5_read.calibration_scale;
  const float cal_offset = *pod5_read.calibration_offset;
  const auto& bam = aligned_read.bam_read();
  const float inv = 1.0F / cal_scale;
  SigMapRefiner refiner(kmer_table, aligned_read, settings);
  // These fold two steps into one, so that (raw - shift) / scale equals (cal_scale * (raw +
  // cal_offset) - sm) / sd. With cal_scale 0.5, cal_offset 10, sm 100 and sd 20, scale is 40 and
  // shift is 190; a raw value of 270 gives 80 / 40 = 2, the same as (140 - 100) / 20.
  refiner.scale_dacs_to_norm_ = bam.sd * inv;
  refiner.shift_dacs_to_norm_ = inv * bam.sm - cal_offset;
  QLOG_DEBUG("SigMapRefiner::new {}: scale_dacs_to_norm = {}, shift_dacs_to_norm = {}", id,
             display_f32(refiner.scale_dacs_to_norm_), display_f32(refiner.shift_dacs_to_norm_));
  // A zero calibration scale (or sd), or non-finite calibration values, would turn every
  // sample into NaN or infinity: the read fails here instead.
  if (!std::isfinite(cal_scale) || cal_scale == 0.0F || !std::isfinite(cal_offset) ||
      !usable(refiner.scale_dacs_to_norm_, refiner.shift_dacs_to_norm_)) {
    return std::unexpected(SigMapRefineError::normalisation(
        fmt::format("calibration scale = {}, calibration offset = {}, sm = {}, sd = {}", display_f32(cal_scale),
                    display_f32(cal_offset), display_f32(bam.sm), display_f32(bam.sd))));
  }
  return refiner;
}

// Looks up the expected levels for the sequence, converts the raw samples to float and runs the
// pipeline from the current scale and shift. It changes no member itself, leaving the callers to
// store the result, though an attached workspace is written to. The read's signal must be present,
// which both callers check first.
std::expected<RefinementResult, SigMapRefineError> SigMapRefiner::refine(const std::vector<std::uint64_t>& map,
                                                                         std::string_view sequence) const {
  auto levels = kmer_table_->extract_levels(sequence);
  if (!levels) return std::unexpected(SigMapRefineError::from(levels.error()));
  refinement_core::RefinementWorkspace own_workspace;
  // The local workspace is declared outside the choice so that it lives until the end of the call
  // when no shared one is attached.
  refinement_core::RefinementWorkspace& workspace = workspace_ != nullptr ? *workspace_ : own_workspace;
  const auto& raw = *aligned_read_->pod5_read().signal;
  std::vector<float>& signal = workspace.raw_signal;
  // Resizing a reused buffer keeps its capacity, so later reads that are no longer need no new
  // allocation.
  signal.resize(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) signal[i] = static_cast<float>(raw[i]);
  return signal_map_refiner::sequence_to_signal_refinement(map, signal, *levels, *settings_, scale_dacs_to_norm_,
                                                           shift_dacs_to_norm_, workspace);
}

// Refines the query map against the read's query sequence. Members are assigned only after refine
// succeeds, so a failure leaves the earlier map, scale and shift in place.
std::expected<void, SigMapRefineError> SigMapRefiner::start_query_to_signal_refinement() {
  QLOG_INFO("Starting query to signal refinement for read {}", aligned_read_->pod5_read().read_id_string());
  if (!aligned_read_->pod5_read().signal) {
    return std::unexpected(SigMapRefineError::from(AlignedReadError::missing_field("signal")));
  }
  const auto& map = aligned_read_->query_to_signal();
  if (!map) return std::unexpected(SigMapRefineError::simple(SigMapRefineError::Kind::NoQueryMap));
  auto result = refine(*map, aligned_read_->bam_read().query_sequence);
  if (!result) return std::unexpected(result.error());
  query_refined_ = std::move(result->map);
  scale_dacs_to_norm_ = result->scale;
  shift_dacs_to_norm_ = result->shift;
  return {};
}

// Mirrors the query variant, but the sequence comes from get_reference_seq, which can fail and has
// its error wrapped as an AlignedReadError. On success it overwrites the same scale and shift that
// the query variant writes.
std::expected<void, SigMapRefineError> SigMapRefiner::start_ref_to_signal_refinement() {
  QLOG_INFO("Starting reference to signal refinement for read {}", aligned_read_->pod5_read().read_id_string());
  if (!aligned_read_->pod5_read().signal) {
    return std::unexpected(SigMapRefineError::from(AlignedReadError::missing_field("signal")));
  }
  const auto& map = aligned_read_->ref_to_signal();
  if (!map) return std::unexpected(SigMapRefineError::simple(SigMapRefineError::Kind::NoReferenceMap));
  auto seq = aligned_read_->bam_read().get_reference_seq();
  if (!seq) return std::unexpected(SigMapRefineError::from(AlignedReadError::from(seq.error())));
  auto result = refine(*map, seq->get());
  if (!result) return std::unexpected(result.error());
  ref_refined_ = std::move(result->map);
  scale_dacs_to_norm_ = result->scale;
  shift_dacs_to_norm_ = result->shift;
  return {};
}

std::expected<void, SigMapRefineError> SigMapRefiner::start() {
  switch (settings_->which_map_to_refine) {
    case execute::WhichToRefine::Both:
      // The order matters: the reference run starts from the scale and shift the query run has
      // just stored, and those of the reference run are what remain. A query failure skips the
      // reference run, whereas a reference failure leaves the query results stored.
      if (auto r = start_query_to_signal_refinement(); !r) return r;
      return start_ref_to_signal_refinement();
    case execute::WhichToRefine::Query:
      return start_query_to_signal_refinement();
    case execute::WhichToRefine::Reference:
      return start_ref_to_signal_refinement();
  }
  return {};
}

}  // namespace alignment::core::refinement
