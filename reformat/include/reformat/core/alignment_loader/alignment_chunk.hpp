#pragma once
// One chunk of rows of the align output as plain column vectors.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "pod5_reader_api/dataset.hpp"
#include "pod5_reader_api/uuid.hpp"
#include "reformat/core/alignment_loader/column_index.hpp"
#include "reformat/core/alignment_loader/raw_row_data.hpp"
#include "reformat/core/records.hpp"
#include "reformat/error/core/loader_error.hpp"

namespace reformat::core::alignment_loader {

// One list column of a chunk, checked and left in the chunk's arrays (which it keeps alive):
// row i's values are copied out only when asked for.
template <class T>
class ListColumn {
 public:
  ListColumn() = default;
  ListColumn(columnar::ListArray list, columnar::PrimitiveArray<T> items)
      : list_(std::move(list)), items_(std::move(items)) {}

  std::size_t size() const { return static_cast<std::size_t>(list_.length()); }
  std::span<const T> row(std::size_t i) const { return list_.value_span(items_, static_cast<std::int64_t>(i)); }

 private:
  columnar::ListArray list_;
  columnar::PrimitiveArray<T> items_;
};

// The rows of a chunk, checked exactly as AlignmentChunk::from_chunk checks them (a chunk
// that fails there fails here, with the same error), with the maps and signals left in the
// chunk's arrays: each is copied once, when its row is taken. A reader that visits every row
// once so copies each value once, row by row, instead of the whole chunk up front.
struct AlignmentChunkView {
  std::vector<pod5::Uuid> read_ids;
  ListColumn<std::uint64_t> alignments;
  std::optional<std::vector<std::string>> sequences;
  std::optional<std::vector<std::string>> ref_names;
  std::optional<std::vector<std::uint64_t>> ref_starts;
  std::optional<ListColumn<std::int16_t>> signals;
  // Present when the index has the strand column.
  std::optional<std::vector<bool>> is_reverse;

  std::size_t size() const { return read_ids.size(); }

  static std::expected<AlignmentChunkView, error::AlignmentChunkError> from_chunk(
      std::vector<columnar::ArrayDataPtr> columns, const ColumnIndex& index);

  // Row `index`: its lists copied, its strings moved out of the view.
  std::expected<RawRowData, error::AlignmentChunkError> take_raw_row(std::size_t index);

  // Row `index` copied out, the view left as it is: several threads may copy rows of one view.
  std::expected<RawRowData, error::AlignmentChunkError> copy_raw_row(std::size_t index) const;
};

// A row of a chunk that several threads share. The thread that processes the row copies it
// out, so that handing rows out costs no copy; the chunk lives as long as a row of it does.
struct SharedChunkRow {
  std::shared_ptr<const AlignmentChunkView> chunk;
  std::size_t index = 0;

  // The row as stored; the chunk is let go of.
  std::expected<RawRowData, error::AlignmentChunkError> copy_out() &&;
};

struct AlignmentChunk {
  std::vector<pod5::Uuid> read_ids;
  std::vector<std::vector<std::uint64_t>> alignments;
  std::optional<std::vector<std::string>> sequences;
  std::optional<std::vector<std::string>> ref_names;
  std::optional<std::vector<std::uint64_t>> ref_starts;
  std::optional<std::vector<std::vector<std::int16_t>>> signals;
  // Present when the index has the strand column.
  std::optional<std::vector<bool>> is_reverse;

  std::size_t size() const { return read_ids.size(); }

  // Converts the columns the index names; `columns` are the chunk's arrays in schema order
  // (a column the run does not read may be null). Fails on the first missing column, wrong
  // type, null value or read id that is not a UUID.
  static std::expected<AlignmentChunk, error::AlignmentChunkError> from_chunk(
      std::vector<columnar::ArrayDataPtr> columns, const ColumnIndex& index);

  // Row `index` copied out as stored.
  std::expected<RawRowData, error::AlignmentChunkError> get_raw_row(std::size_t index) const;

  // Row `index` moved out of the chunk (the chunk's values at that index are left empty):
  // for readers that visit every row once.
  std::expected<RawRowData, error::AlignmentChunkError> take_raw_row(std::size_t index);

  // A stored row made ready for filtering, as get_row does.
  static std::expected<core::Row, error::AlignmentChunkError> build_row(RawRowData raw, pod5::Pod5Dataset* dataset,
                                                                       bool rna, bool normalize_signal);

  // Row `index` ready for filtering: the signal from the file or from `dataset` (reversed
  // for direct RNA), z-normalised when `normalize_signal`.
  std::expected<core::Row, error::AlignmentChunkError> get_row(std::size_t index, pod5::Pod5Dataset* dataset, bool rna,
                                                        bool normalize_signal) const;

  // Conversions of single columns.
  static std::expected<std::vector<std::uint64_t>, error::AlignmentChunkError> parse_usize_col(
      const columnar::ArrayDataPtr& array);
  static std::expected<std::vector<std::vector<std::int16_t>>, error::AlignmentChunkError> parse_signal_col(
      const columnar::ArrayDataPtr& array);
  static std::expected<std::vector<std::string>, error::AlignmentChunkError> parse_ref_name_col(
      const columnar::ArrayDataPtr& array);
};

}  // namespace reformat::core::alignment_loader
