#pragma once
// One read with both halves joined: the POD5 record (whose signal is cut to the basecalled
// window) and the BAM record, with the maps from sequence positions to signal samples.
// Maps have one entry per base plus one; base i covers samples [map[i], map[i+1]) of the
// trimmed signal.

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "alignment/core/loader/bam.hpp"
#include "alignment/errors/alignment_errors.hpp"
#include "pod5_reader_api/read.hpp"

namespace alignment::core::alignment {

using ::alignment::error::alignment_errors::AlignedReadError;

// Refers to the Pod5Read and BamRead it was built from; both must outlive it.
class AlignedRead {
 public:
  // Checks the ids and the trimming window, then cuts the Pod5Read's signal in place (and
  // reverses it for direct RNA). A failure leaves the Pod5Read unchanged.
  static std::expected<AlignedRead, AlignedReadError> create(pod5::Pod5Read& pod5_read,
                                                             const loader::BamRead& bam_read, bool rna);

  // Builds query_to_signal from the move table.
  std::expected<void, AlignedReadError> align_query_to_signal();
  // Builds ref_to_signal from the CIGAR operations and query_to_signal (mapped reads).
  std::expected<void, AlignedReadError> align_reference_to_signal();

  const std::vector<std::int16_t>& raw_signal() const { return raw_signal_; }
  const std::optional<std::vector<std::uint64_t>>& query_to_signal() const { return query_to_signal_; }
  const std::optional<std::vector<std::uint64_t>>& ref_to_signal() const { return ref_to_signal_; }
  const pod5::Pod5Read& pod5_read() const { return *pod5_read_; }
  const loader::BamRead& bam_read() const { return *bam_read_; }
  std::uint64_t trimmed_signal_len() const { return trimmed_signal_len_; }
  std::uint64_t trim_offset() const { return trim_offset_; }
  bool rna() const { return rna_; }

 private:
  AlignedRead(pod5::Pod5Read& pod5_read, const loader::BamRead& bam_read, bool rna)
      : pod5_read_(&pod5_read), bam_read_(&bam_read), rna_(rna) {}

  std::vector<std::int16_t> raw_signal_;
  std::optional<std::vector<std::uint64_t>> query_to_signal_;
  std::optional<std::vector<std::uint64_t>> ref_to_signal_;
  pod5::Pod5Read* pod5_read_;
  const loader::BamRead* bam_read_;
  std::uint64_t trimmed_signal_len_ = 0;
  std::uint64_t trim_offset_ = 0;
  bool rna_ = false;
};

// The window [start, end) of the stored signal that the basecaller used: start = sp + ts,
// end = sp + ns (or the signal length without ns). Sums that would wrap are trim errors.
struct TrimWindow {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};
std::expected<TrimWindow, AlignedReadError> trim_window(std::uint64_t sp, std::uint64_t ts,
                                                        std::optional<std::uint64_t> ns,
                                                        std::uint64_t signal_len);

}  // namespace alignment::core::alignment
