// Cuts a read's stored signal down to the part its BAM record describes, then maps bases to
// samples of that part. The calls build on each other: create sets the trimmed length that
// align_query_to_signal divides into strides, and align_reference_to_signal needs the query map to
// exist already. Both maps count samples from the start of the trimmed signal, in sequencing
// direction, so RNA signals are reversed first.
#define QLOG_MODULE "alignment::core::alignment::aligned_read"
#include "alignment/core/alignment/aligned_read.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "alignment/core/alignment/query_to_signal.hpp"
#include "alignment/core/alignment/reference_to_signal.hpp"
#include "helper/logger.hpp"

// g++ 12 reports the empty optional maps as maybe-uninitialised when the new read is moved
// into its result; they are value-initialised members.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace alignment::core::alignment {

// Returns a non-empty half-open window with start < end <= signal_len, which the erases in create
// depend on. Both ts and ns count from sp, not from each other: sp 100, ts 20, ns 500 and 1000
// samples give [120, 600). Without ns the window runs to the end of the signal.
std::expected<TrimWindow, AlignedReadError> trim_window(std::uint64_t sp, std::uint64_t ts,
                                                        std::optional<std::uint64_t> ns,
                                                        std::uint64_t signal_len) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Compared by subtraction, because sp + ts would already have wrapped by the time it could be
  // tested.
  if (ts > kMax - sp) {
    return std::unexpected(
        AlignedReadError::trim(fmt::format("Start index overflows: sp ({}) + ts ({})", sp, ts)));
  }
  TrimWindow w;
  w.start = sp + ts;
  if (ns) {
    if (*ns > kMax - sp) {
      return std::unexpected(
          AlignedReadError::trim(fmt::format("End index overflows: sp ({}) + ns ({})", sp, *ns)));
    }
    w.end = sp + *ns;
  } else {
    w.end = signal_len;
  }
  if (w.end > signal_len) {
    return std::unexpected(AlignedReadError::trim(
        fmt::format("'subread_signal_len' ({}) out of bounds with signal length {}", w.end, signal_len)));
  }
  // Equality is refused too, so an empty signal fails here whatever the tags say.
  if (w.start >= w.end) {
    return std::unexpected(AlignedReadError::trim(
        fmt::format("Start index ({}) must be smaller than end index ({})", w.start, w.end)));
  }
  return w;
}

std::expected<AlignedRead, AlignedReadError> AlignedRead::create(pod5::Pod5Read& pod5_read,
                                                                 const loader::BamRead& bam_read, bool rna) {
  const std::string id = pod5_read.read_id_string();
  QLOG_INFO("Initializing AlignedRead '{}'", id);
  if (id != bam_read.read_id) return std::unexpected(AlignedReadError::id_mismatch(id, bam_read.read_id));
  if (!pod5_read.signal) return std::unexpected(AlignedReadError::missing_field("signal"));

  std::vector<std::int16_t>& signal = *pod5_read.signal;
  const std::uint64_t len = signal.size();
  // Checked before anything is modified: a read that fails here leaves the caller's signal as it
  // was.
  auto window = trim_window(bam_read.sp, bam_read.ts, bam_read.ns, len);
  if (!window) return std::unexpected(window.error());

  AlignedRead read(pod5_read, bam_read, rna);
  // The full copy has to be taken before the cut below, which shortens the caller's own vector. A
  // second create on the same pod5_read would therefore trim an already trimmed signal.
  read.raw_signal_ = signal;
  if (rna) std::reverse(read.raw_signal_.begin(), read.raw_signal_.end());

  // Cut in place: [start, end) of the stored direction, then reverse for RNA.
  signal.erase(signal.begin() + static_cast<std::ptrdiff_t>(window->end), signal.end());
  // The tail goes first; erasing the front first would shift the samples and make window->end
  // point too far.
  signal.erase(signal.begin(), signal.begin() + static_cast<std::ptrdiff_t>(window->start));
  if (rna) std::reverse(signal.begin(), signal.end());
  QLOG_DEBUG("update_signal info: trimmed signal contains data from signal[{}..{}]; sig. len before = {}, after = {}",
             window->start, window->end, len, signal.size());

  read.trimmed_signal_len_ = window->end - window->start;
  // Keeps raw_signal_[trim_offset_ + i] equal to trimmed sample i in both directions. With 1000
  // samples and window [120, 600), DNA starts at 120, but reversed RNA starts at 1000 - 600 = 400.
  read.trim_offset_ = rna ? len - window->end : window->start;
  return read;
}

std::expected<void, AlignedReadError> AlignedRead::align_query_to_signal() {
  const std::string id = pod5_read_->read_id_string();
  QLOG_INFO("Aligning query to signal '{}'", id);
  auto map = query_to_signal::align_query_to_signal(bam_read_->moves, bam_read_->stride, trimmed_signal_len_, rna_,
                                                    bam_read_->query_length);
  if (!map) return std::unexpected(AlignedReadError::from(map.error()));
  // Stored only on success, with one entry per base plus a closing one equal to
  // trimmed_signal_len_.
  query_to_signal_ = std::move(*map);
  QLOG_DEBUG("align_query_to_signal info: read id = {}; alignment = {}", id,
             helper::logger::get_log_vector_sample(*query_to_signal_, 10));
  return {};
}

std::expected<void, AlignedReadError> AlignedRead::align_reference_to_signal() {
  const std::string id = pod5_read_->read_id_string();
  QLOG_INFO("Aligning reference to signal '{}'", id);
  if (!bam_read_->mapped) return std::unexpected(AlignedReadError::make(AlignedReadError::Kind::ReadUnmapped));
  if (!query_to_signal_) return std::unexpected(AlignedReadError::make(AlignedReadError::Kind::NoQueryToSignal));
  auto ref_len = bam_read_->get_reference_len();
  if (!ref_len) return std::unexpected(AlignedReadError::from(ref_len.error()));
  // A named empty list lets the conditional below bind a reference without copying the CIGAR; an
  // absent CIGAR then ends in the no-match error of the callee.
  static const std::vector<loader::CigarOp> kNoCigar;
  const auto& cigar = bam_read_->cigar ? *bam_read_->cigar : kNoCigar;
  auto map = reference_to_signal::align_reference_to_signal(cigar, *query_to_signal_, *ref_len);
  if (!map) return std::unexpected(AlignedReadError::from(map.error()));
  ref_to_signal_ = std::move(*map);
  QLOG_DEBUG("align_reference_to_signal info: read id = {}; alignment = {}", id,
             helper::logger::get_log_vector_sample(*ref_to_signal_, 10));
  return {};
}

}  // namespace alignment::core::alignment
