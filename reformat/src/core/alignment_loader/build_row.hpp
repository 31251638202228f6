#pragma once
// Building a finished row from a stored one, with any source of POD5 reads.
#include <algorithm>
#include <expected>
#include <utility>

#include "core/alignment_loader/row_building.hpp"
#include "pod5_reader_api/read.hpp"
#include "reformat/core/alignment_loader/raw_row_data.hpp"
#include "reformat/core/records.hpp"
#include "reformat/error/core/loader_error.hpp"

namespace reformat::core::alignment_loader::row_building {

// `fetch(read_id)` returns nullptr when no dataset was given, else the dataset's
// expected<Pod5Read, Pod5DatasetError>.
template <class Fetch>
std::expected<Row, error::RawRowDataError> build_row(RawRowData raw, Fetch&& fetch, bool rna, bool normalize_signal) {
  using Error = error::RawRowDataError;
  std::string sequence = complete_sequence(std::move(raw.sequence), raw.alignment.size());

  std::vector<std::int16_t> samples;
  if (raw.signal) {
    samples = std::move(*raw.signal);
  } else {
    auto fetched = fetch(raw.read_id);
    if (!fetched) return std::unexpected(Error::pod5_dataset_needed());
    if (!*fetched) return std::unexpected(Error::wrap(Error::Kind::Pod5Dataset, fetched->error().message()));
    auto& read = **fetched;
    if (!read.signal) {
      return std::unexpected(Error::wrap(Error::Kind::Pod5Read, pod5::Pod5ReadError{"signal"}.message()));
    }
    samples = std::move(*read.signal);
    // The align command mapped direct-RNA reads on the reversed signal.
    if (rna) std::ranges::reverse(samples);
  }

  auto signal = to_float_signal(samples, normalize_signal);
  if (!signal) {
    if (signal.error() == SignalFailure::Empty) {
      return std::unexpected(Error::wrap(Error::Kind::Statistics, error::core::loader::kZeroDivisionText));
    }
    return std::unexpected(Error::zero_standard_deviation());
  }

  // The map is taken as given: the reformatting checks each region against the
  // sequence, the map and the signal before it reads them.
  auto row = Row::create(raw.read_id, std::move(raw.alignment), std::move(sequence), std::move(*signal),
                         std::move(raw.ref_name), raw.ref_start, raw.is_reverse.value_or(false));
  if (!row) return std::unexpected(Error::wrap(Error::Kind::Row, row.error().message()));
  return std::move(*row);
}

}  // namespace reformat::core::alignment_loader::row_building
