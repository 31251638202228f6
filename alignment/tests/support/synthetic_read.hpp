#pragma once
// Synthetic reads with known base boundaries, for tests and benchmarks.
//
// From a k-mer level table: a random sequence, a true base-to-signal map, a raw signal that
// holds each base's expected level plus Gaussian noise (scaled into raw units through the
// calibration and the basecaller's shift and scale), a move table quantised from the true
// map, and the matching Pod5Read and BamRead records (mapped with an all-match CIGAR against
// a reference equal to the sequence). For DNA the stored signal runs in sequencing direction;
// for direct RNA (`rna`) it is stored the other way round, as the pore reads RNA from its 3'
// end, and the move table counts from that end.

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "alignment/core/loader/bam.hpp"
#include "alignment/core/refinement/kmer_table.hpp"
#include "pod5_reader_api/read.hpp"

namespace alignment_testing {

struct SyntheticReadOptions {
  std::uint64_t n_bases = 300;
  std::int64_t stride = 5;
  std::uint64_t min_dwell = 6;   // samples per base, at least `stride`
  std::uint64_t max_dwell = 16;
  float noise_sd = 0.1F;         // in normalised units (levels are roughly standardised)
  std::uint32_t seed = 1;
  // Calibration and basecaller values: raw = (level + noise) * scale + shift with
  // scale = sd / calibration_scale and shift = sm / calibration_scale - calibration_offset.
  float calibration_scale = 0.2F;
  float calibration_offset = 10.0F;
  float sm = 90.0F;
  float sd = 12.0F;
  std::string read_id = "5f3e2d1c-0b0a-4998-8776-655443322110";
  bool rna = false;
};

struct SyntheticRead {
  std::string sequence;
  // Maps in sequencing direction (the direction of the aligned read's trimmed signal).
  std::vector<std::uint64_t> true_map;  // n_bases + 1 entries, 0 to the signal length
  std::vector<std::uint64_t> move_map;  // the map the move table gives
  std::vector<float> levels;            // the table's level per base (0 at the edges)
  pod5::Pod5Read pod5;                  // stored signal, calibration
  alignment::core::loader::BamRead bam; // moves, stride, sm, sd, sequence, reference
};

SyntheticRead make_synthetic_read(const alignment::core::refinement::KmerTable& table,
                                  const SyntheticReadOptions& options);

// A complete table of every k-mer of length k with levels drawn from a standard normal
// distribution (seeded).
alignment::core::refinement::KmerTable make_kmer_table(std::uint64_t k, std::uint32_t seed);

// The map with each inner boundary moved by up to `max_shift` samples (seeded), kept
// non-decreasing and with at least one sample per base; the ends stay.
std::vector<std::uint64_t> perturb_map(const std::vector<std::uint64_t>& map, std::uint64_t max_shift,
                                       std::uint32_t seed);

// Mean absolute distance of the inner boundaries of two maps of equal length.
double mean_boundary_error(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b);

}  // namespace alignment_testing
