#pragma once
// Refines the sequence-to-signal maps of one read: normalisation from the POD5 calibration
// and the basecaller's shift and scale, rough rescaling, then refinement passes of the
// banded dynamic programme with a fine rescaling after each.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/refinement/kmer_table.hpp"
#include "alignment/core/refinement/refinement_core/dp_algorithm.hpp"
#include "alignment/errors/alignment_errors.hpp"
#include "alignment/errors/refinement_errors.hpp"
#include "alignment/execute/refine_settings.hpp"

namespace alignment::core::refinement {

struct SigMapRefineError {
  enum class Kind {
    KmerLevels,      // kmer_table: "Failed to initialize the kmer table: {}"
    RoughRescale,    // rough_rescale: "Rough rescaling failed: {}"
    FineRescale,     // rescale: "Failed to calculate scaling factors: {}"
    NoQueryMap,      // "Query-to-signal alignment not present"
    NoReferenceMap,  // "Reference-to-signal alignment not present"
    AlignedRead,     // aligned_read: "AlignedRead error: {}"
    Refinement,      // band: "Refinement error: {}"
    Normalisation,   // a zero or non-finite scale, a non-finite shift or normalised sample
  };
  Kind kind = Kind::NoQueryMap;
  std::variant<std::monostate, errors::KmerTableError, errors::RoughRescaleError, errors::RescaleError,
               ::alignment::error::alignment_errors::AlignedReadError, errors::BandError, std::string>
      inner;

  static SigMapRefineError simple(Kind k) { return {k, std::monostate{}}; }
  static SigMapRefineError from(errors::KmerTableError e) { return {Kind::KmerLevels, std::move(e)}; }
  static SigMapRefineError from(errors::RoughRescaleError e) { return {Kind::RoughRescale, std::move(e)}; }
  static SigMapRefineError from(errors::RescaleError e) { return {Kind::FineRescale, std::move(e)}; }
  static SigMapRefineError from(::alignment::error::alignment_errors::AlignedReadError e) {
    return {Kind::AlignedRead, std::move(e)};
  }
  static SigMapRefineError from(errors::BandError e) { return {Kind::Refinement, std::move(e)}; }
  static SigMapRefineError normalisation(std::string text) { return {Kind::Normalisation, std::move(text)}; }

  std::string message() const;
};

// The refined map with the scale and shift after the last rescaling.
struct RefinementResult {
  std::vector<std::uint64_t> map;
  float scale = 1.0F;
  float shift = 0.0F;
};

// One read's refiner. Borrows the table, the aligned read and the settings; all three must
// outlive it. Given a workspace (which must outlive it too), its refinement passes reuse that
// workspace's buffers; otherwise each refinement uses buffers of its own.
class SigMapRefiner {
 public:
  static std::expected<SigMapRefiner, SigMapRefineError> create(const KmerTable& kmer_table,
                                                                const alignment::AlignedRead& aligned_read,
                                                                const execute::RefineSettings& settings);
  static std::expected<SigMapRefiner, SigMapRefineError> create(const KmerTable& kmer_table,
                                                                const alignment::AlignedRead& aligned_read,
                                                                const execute::RefineSettings& settings,
                                                                refinement_core::RefinementWorkspace& workspace);

  // Refines the maps chosen by the settings' which_map_to_refine; the first error is returned.
  std::expected<void, SigMapRefineError> start();
  std::expected<void, SigMapRefineError> start_query_to_signal_refinement();
  std::expected<void, SigMapRefineError> start_ref_to_signal_refinement();

  const std::optional<std::vector<std::uint64_t>>& query_to_signal_refined() const { return query_refined_; }
  const std::optional<std::vector<std::uint64_t>>& ref_to_signal_refined() const { return ref_refined_; }
  const alignment::AlignedRead& aligned_read() const { return *aligned_read_; }
  const KmerTable& kmer_table() const { return *kmer_table_; }
  const execute::RefineSettings& settings() const { return *settings_; }
  float scale_dacs_to_norm() const { return scale_dacs_to_norm_; }
  float shift_dacs_to_norm() const { return shift_dacs_to_norm_; }

 private:
  SigMapRefiner(const KmerTable& table, const alignment::AlignedRead& read, const execute::RefineSettings& settings)
      : kmer_table_(&table), aligned_read_(&read), settings_(&settings) {}

  std::expected<RefinementResult, SigMapRefineError> refine(const std::vector<std::uint64_t>& map,
                                                            std::string_view sequence) const;

  std::optional<std::vector<std::uint64_t>> query_refined_;
  std::optional<std::vector<std::uint64_t>> ref_refined_;
  const KmerTable* kmer_table_;
  const alignment::AlignedRead* aligned_read_;
  const execute::RefineSettings* settings_;
  refinement_core::RefinementWorkspace* workspace_ = nullptr;
  float scale_dacs_to_norm_ = 1.0F;
  float shift_dacs_to_norm_ = 0.0F;
};

namespace signal_map_refiner {

// Rough rescale, then max(n_refinement_iters, 1) passes, each followed by a fine rescale
// when n_refinement_iters is not 0. `map` is in the coordinates of `signal` (raw samples as
// f32); it must not decrease and must end inside the signal.
std::expected<RefinementResult, SigMapRefineError> sequence_to_signal_refinement(
    std::span<const std::uint64_t> map, std::span<const float> signal, std::span<const float> expected_levels,
    const execute::RefineSettings& settings, float scale, float shift);

// The same, with the buffers and the kernel of `workspace` for the refinement passes.
std::expected<RefinementResult, SigMapRefineError> sequence_to_signal_refinement(
    std::span<const std::uint64_t> map, std::span<const float> signal, std::span<const float> expected_levels,
    const execute::RefineSettings& settings, float scale, float shift, refinement_core::RefinementWorkspace& workspace);

}  // namespace signal_map_refiner

}  // namespace alignment::core::refinement
