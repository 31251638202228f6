#pragma once
// Which read (and which of its chunks) each signal-table row belongs to.

#include <cstdint>
#include <expected>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pod5_reader_api/error/file.hpp"
#include "pod5_reader_api/read.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace pod5::file {

using ReadMap = std::unordered_map<Uuid, Pod5Read, uuid::UuidHash>;

namespace signal_table_index {

struct RowOwner {
  Uuid read_id{};
  std::uint64_t chunk_index = 0;
};

struct ProcessedRow {
  Uuid read_id{};
  std::uint64_t chunk_index = 0;
  std::uint64_t remaining = 0;
};

class SignalTableIndex {
 public:
  // One entry per row 0..n-1; a listed row r >= n is the invalid-index error.
  static std::expected<SignalTableIndex, SignalTableIndexError> create(const ReadMap& reads, std::uint64_t n);

  std::expected<ProcessedRow, SignalTableIndexError> process_row(std::uint64_t row);

  std::uint64_t n_rows() const { return row_to_id_.size(); }
  std::uint64_t processed_rows() const { return processed_rows_; }
  const std::unordered_map<Uuid, std::uint64_t, uuid::UuidHash>& remaining_chunks() const { return remaining_; }
  const std::optional<RowOwner>& owner(std::uint64_t row) const { return row_to_id_[row]; }

 private:
  std::vector<std::optional<RowOwner>> row_to_id_;
  std::unordered_map<Uuid, std::uint64_t, uuid::UuidHash> remaining_;
  std::uint64_t processed_rows_ = 0;
};

}  // namespace signal_table_index
}  // namespace pod5::file
