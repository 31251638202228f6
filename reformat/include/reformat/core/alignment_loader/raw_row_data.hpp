#pragma once
// One row of the align output exactly as stored, owning all its data: the payload the
// producer of the multi-threaded run hands to its workers.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "pod5_reader_api/uuid.hpp"
#include "reformat/core/records.hpp"
#include "reformat/error/core/loader_error.hpp"

namespace reformat::core::alignment_loader {

struct RawRowData {
  pod5::Uuid read_id{};
  // Sequence-to-signal map: base i covers samples [alignment[i], alignment[i + 1]).
  std::vector<std::uint64_t> alignment;
  std::optional<std::string> sequence;
  std::optional<std::string> ref_name;
  // 1-based reference position, as stored.
  std::optional<std::uint64_t> ref_start;
  // Raw samples in the orientation of the map, when the file holds them.
  std::optional<std::vector<std::int16_t>> signal;
  // The read's strand, when the file holds it.
  std::optional<bool> is_reverse;

  // Completes and upper-cases the sequence, takes the signal from the row or fetches it
  // from `dataset` (reversed for direct RNA), z-normalises it when `normalize_signal`, and
  // builds the row.
  std::expected<core::Row, error::RawRowDataError> into_row(
      const std::shared_ptr<const pod5::Pod5DatasetThreadSafe>& dataset, bool rna, bool normalize_signal) &&;

  bool operator==(const RawRowData&) const = default;
};

}  // namespace reformat::core::alignment_loader
