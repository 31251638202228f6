/*
 * Opens a batch of compressed signal rows and decodes single rows on request.
 * SignalTable::from_chunk checks the column types once; get_append then decodes a row onto the end
 * of the caller's vector, and get wraps it for a caller who wants one row by itself. Reading does
 * not change the table, so rows may be fetched in any order.
 */
#include "core/signal_table.hpp"

#include <algorithm>
#include <cstring>

namespace pod5::core::signal_table {

using columnar::TypeId;

// A missing column gives the same cast error as one of the wrong type. Columns after the third are
// ignored.
std::expected<SignalTable, SignalTableError> SignalTable::from_chunk(std::shared_ptr<const columnar::RecordBatch> batch) {
  const auto& cols = batch->columns();
  SignalTable t;
  {
    auto a = cols.size() > 0 && cols[0]->type->id() == TypeId::FixedSizeBinary
                 ? columnar::FixedSizeBinaryArray::make(cols[0])
                 : std::unexpected(columnar::ColumnarError::invalid(""));
    if (!a) return std::unexpected(SignalTableError::cast("read_id", "FixedSizeBinary"));
    t.read_id_ = *a;
  }
  {
    auto a = cols.size() > 1 && cols[1]->type->id() == TypeId::LargeBinary
                 ? columnar::LargeBinaryArray::make(cols[1])
                 : std::unexpected(columnar::ColumnarError::invalid(""));
    if (!a) return std::unexpected(SignalTableError::cast("signal", "LargeBinary"));
    t.signal_ = *a;
  }
  {
    auto a = cols.size() > 2 && cols[2]->type->id() == TypeId::UInt32
                 ? columnar::UInt32Array::make(cols[2])
                 : std::unexpected(columnar::ColumnarError::invalid(""));
    if (!a) return std::unexpected(SignalTableError::cast("num_samples", "UInt32"));
    t.num_samples_ = *a;
  }
  t.row_count_ = static_cast<std::uint64_t>(t.read_id_.length());
  return t;
}

std::expected<RowInfo, SignalTableError> SignalTable::get_append(std::uint64_t row, decompression::Decoder& decoder,
                                                                 std::vector<std::int16_t>& out) const {
  // The three columns have the batch's length; bound by the shortest in any case.
  const auto usable = std::min<std::uint64_t>(
      {row_count_, static_cast<std::uint64_t>(signal_.length()), static_cast<std::uint64_t>(num_samples_.length())});
  // With 10 usable rows, row 9 is the last one accepted. This check also keeps the conversion to a
  // signed index in range.
  if (row >= usable) return std::unexpected(SignalTableError::index_out_of_bounds(row, row_count_));
  const auto i = static_cast<std::int64_t>(row);
  if (read_id_.byte_width() != 16) return std::unexpected(SignalTableError::invalid_uuid_bytes(read_id_.byte_width()));
  RowInfo info;
  std::memcpy(info.read_id.data(), read_id_.value(i).data(), 16);
  const auto bytes = signal_.value_bytes(i);
  info.compressed_bytes = bytes.size();
  info.num_samples = num_samples_.value(i);
  // The sample count comes from the table, not from the compressed bytes. If decoding fails, out
  // is not restored here.
  auto done = decoder.decode_append(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
      info.num_samples, out);
  if (!done) return std::unexpected(SignalTableError::decompress(done.error().message()));
  return info;
}

// Builds a fresh decoder for each call; code reading many rows can share one through get_append.
std::expected<Row, SignalTableError> SignalTable::get(std::uint64_t row) const {
  decompression::Decoder decoder;
  Row result;
  auto info = get_append(row, decoder, result.samples);
  if (!info) return std::unexpected(info.error());
  result.read_id = info->read_id;
  result.compressed_bytes = info->compressed_bytes;
  result.num_samples = info->num_samples;
  return result;
}

}  // namespace pod5::core::signal_table
