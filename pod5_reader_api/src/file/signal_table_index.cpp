/*
 * Maps signal-table rows back to the reads that list them and counts down the rows still due for
 * each read. create builds both tables from the reads, then process_row consumes rows in whatever
 * order they arrive.
 */
#include "file/signal_table_index.hpp"

namespace pod5::file::signal_table_index {

std::expected<SignalTableIndex, SignalTableIndexError> SignalTableIndex::create(const ReadMap& reads, std::uint64_t n) {
  // Check every listed row before sizing anything from n.
  for (const auto& [id, read] : reads) {
    for (std::uint64_t r : read.signal_rows) {
      if (r >= n) return std::unexpected(SignalTableIndexError::invalid_index(r, n));
    }
  }
  SignalTableIndex index;
  index.row_to_id_.assign(n, std::nullopt);
  index.remaining_.reserve(reads.size());
  for (const auto& [id, read] : reads) {
    index.remaining_[id] = read.signal_rows.size();
    for (std::size_t i = 0; i < read.signal_rows.size(); ++i) {
      index.row_to_id_[read.signal_rows[i]] = RowOwner{id, i};
    }
  }
  return index;
}

// For a read listing rows {4, 7}, row 7 first gives chunk 1 with 1 remaining, then row 4 gives
// chunk 0 with 0 remaining.
std::expected<ProcessedRow, SignalTableIndexError> SignalTableIndex::process_row(std::uint64_t row) {
  if (row >= row_to_id_.size()) return std::unexpected(SignalTableIndexError::invalid_index(row, row_to_id_.size()));
  const auto& entry = row_to_id_[row];
  if (!entry) return std::unexpected(SignalTableIndexError::no_read_match(row));
  auto it = remaining_.find(entry->read_id);
  // Refusing a count of zero also keeps the unsigned decrement below from wrapping.
  if (it == remaining_.end() || it->second == 0) {
    return std::unexpected(SignalTableIndexError::all_chunks_processed(entry->read_id));
  }
  --it->second;
  ++processed_rows_;
  return ProcessedRow{entry->read_id, entry->chunk_index, it->second};
}

}  // namespace pod5::file::signal_table_index
