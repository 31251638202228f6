/*
 * Finishes a raw row without its chunk, by giving the shared row builder a lookup into a
 * thread-safe dataset; with a null dataset, only a row lacking its own signal fails.
 */
#include "reformat/core/alignment_loader/raw_row_data.hpp"

#include "core/alignment_loader/build_row.hpp"

namespace reformat::core::alignment_loader {

std::expected<Row, error::RawRowDataError> RawRowData::into_row(
    const std::shared_ptr<const pod5::Pod5DatasetThreadSafe>& dataset, bool rna, bool normalize_signal) && {
  using Lookup = std::expected<pod5::Pod5Read, pod5::error::dataset::Pod5DatasetError>;
  auto fetch = [&](const pod5::Uuid& id) -> std::optional<Lookup> {
    if (!dataset) return std::nullopt;
    return dataset->get_read(id);
  };
  return row_building::build_row(std::move(*this), fetch, rna, normalize_signal);
}

}  // namespace reformat::core::alignment_loader
