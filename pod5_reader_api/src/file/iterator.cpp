/*
 * Walks the signal table from front to back and yields each read once its last signal row has
 * arrived. Batches are loaded one at a time; each row is decoded, matched to its read through the
 * row index and stored in that read's slots, so reads whose rows are interleaved can be pending
 * together. An error does not end the walk: the position has already moved on, and the next call
 * continues behind it. After the last batch, reads that were neither yielded nor reported get one
 * error each, and then the iterator reports its end.
 */
#include <cstring>
#include <unordered_set>

#include "core/signal_table.hpp"
#include "file/opening.hpp"
#include "file/pod5_file_state.hpp"

namespace pod5::file {

using core::signal_table::SignalTable;
using Samples = std::vector<std::int16_t>;

struct ReadIterator::State {
  // Borrowed, not owned: the state of the Pod5File must outlive the iterator. Its decoder is
  // shared too, so iterators of one file must not run at the same time.
  Pod5File::State* file = nullptr;
  signal_table_index::SignalTableIndex index;
  std::size_t next_batch = 0;
  std::optional<SignalTable> signal_table;
  // One slot per chunk of a pending read; an empty optional marks a chunk that has not arrived.
  std::unordered_map<Uuid, std::vector<std::optional<Samples>>, uuid::UuidHash> incomplete_reads;
  std::uint64_t rows_in_chunk = 0;
  std::uint64_t row_in_chunk = 0;
  std::uint64_t signal_row = 0;
  bool finished = false;
  // Reads already yielded or reported by an error of their own.
  std::unordered_set<Uuid, uuid::UuidHash> settled;
  // Errors for the reads left over at the end of the table, handed out one per call.
  std::vector<ReadIteratorError> leftover;
  std::size_t leftover_pos = 0;

  std::expected<bool, ReadIteratorError> load_next_chunk();
  void account_for_leftover_reads();
};

// Returns true when a batch is ready, false at the end of the table. The batch counter moves
// before anything can fail, so a call after an error tries the following batch.
std::expected<bool, ReadIteratorError> ReadIterator::State::load_next_chunk() {
  const auto& reader = *file->signal_reader;
  if (next_batch >= reader.num_batches()) {
    finished = true;
    return false;
  }
  const std::size_t i = next_batch++;
  // Row numbers follow the batch headers, so a batch that cannot be read or converted does
  // not shift the numbers of the rows after it.
  if (i < file->batch_first_rows.size()) signal_row = file->batch_first_rows[i];
  auto batch = reader.ipc().read_record_batch(i);
  if (!batch) return std::unexpected(ReadIteratorError::arrow(batch.error().message()));
  auto table = SignalTable::from_chunk(*batch);
  if (!table) return std::unexpected(ReadIteratorError::signal_table(table.error().message()));
  signal_table.emplace(std::move(*table));
  rows_in_chunk = signal_table->row_count();
  row_in_chunk = 0;
  return true;
}

void ReadIterator::State::account_for_leftover_reads() {
  std::unordered_set<Uuid, uuid::UuidHash> seen;
  for (const Uuid& id : file->read_ids) {
    // read_ids can repeat an id, and seen keeps such a read from being reported twice.
    if (settled.contains(id) || !seen.insert(id).second) continue;
    if (auto it = incomplete_reads.find(id); it != incomplete_reads.end()) {
      // Finds the first empty slot: with slots 0 and 2 filled, the result is 1.
      std::uint64_t missing = 0;
      while (missing < it->second.size() && it->second[missing]) ++missing;
      leftover.push_back(ReadIteratorError::chunk_missing(id, missing));
    } else if (file->reads.at(id).signal_rows.empty()) {
      leftover.push_back(ReadIteratorError::no_signal_rows(id));
    } else {
      leftover.push_back(ReadIteratorError::chunk_missing(id, 0));
    }
  }
  incomplete_reads.clear();
}

ReadIterator::ReadIterator(std::unique_ptr<State> state) : state_(std::move(state)) {}
ReadIterator::ReadIterator(ReadIterator&&) noexcept = default;
ReadIterator& ReadIterator::operator=(ReadIterator&&) noexcept = default;
ReadIterator::~ReadIterator() = default;

std::expected<ReadIterator, Pod5FileError> Pod5File::iter_reads() {
  auto state = std::make_unique<ReadIterator::State>();
  state->file = state_.get();
  // Assigned by copy, so that process_row advances the iterator's index and leaves the file's own
  // ready for another iteration.
  state->index = state_->signal_index;
  return ReadIterator(std::move(state));
}

std::optional<std::expected<Pod5Read, ReadIteratorError>> ReadIterator::next() {
  State& s = *state_;
  while (true) {
    if (s.finished) {
      if (s.leftover_pos < s.leftover.size()) return std::unexpected(s.leftover[s.leftover_pos++]);
      return std::nullopt;
    }
    if (!s.signal_table || s.row_in_chunk >= s.rows_in_chunk) {
      auto loaded = s.load_next_chunk();
      if (!loaded) return std::unexpected(loaded.error());
      if (!*loaded) {
        // End of the table: every read not yet yielded or reported gets an error of its own.
        s.account_for_leftover_reads();
      }
      continue;
    }

    Samples samples;
    auto info = s.signal_table->get_append(s.row_in_chunk, s.file->decoder, samples);
    // Only a starting value; when decoding fails, the decode error is returned before this one is
    // looked at.
    std::expected<signal_table_index::ProcessedRow, SignalTableIndexError> owner =
        std::unexpected(SignalTableIndexError::no_read_match(s.signal_row));
    if (info) owner = s.index.process_row(s.signal_row);
    // Both counters move before any error is returned. Otherwise the next call would meet the same
    // bad row again and never get past it.
    ++s.row_in_chunk;
    ++s.signal_row;
    if (!info) return std::unexpected(ReadIteratorError::signal_table(info.error().message()));
    if (!owner) return std::unexpected(ReadIteratorError::signal_table_index(owner.error()));
    if (info->read_id != owner->read_id) {
      return std::unexpected(ReadIteratorError::id_mismatch(info->read_id, owner->read_id));
    }
    auto [slot_it, created] = s.incomplete_reads.try_emplace(owner->read_id);
    auto& slots = slot_it->second;
    // On the first row seen of a read, remaining counts the rows still to come, so remaining 2
    // gives 3 slots.
    if (created) slots.resize(owner->remaining + 1);
    if (owner->chunk_index >= slots.size()) {
      return std::unexpected(ReadIteratorError::invalid_chunk_index(owner->chunk_index, slots.size()));
    }
    slots[owner->chunk_index] = std::move(samples);
    if (owner->remaining != 0) continue;

    // All rows of the read are in.
    const Uuid id = owner->read_id;
    // The slots are moved out before the erase, which would leave the reference dangling.
    auto parts = std::move(slots);
    s.incomplete_reads.erase(slot_it);
    // Marked before the checks below, so a read that fails one of them is not reported a second
    // time at the end.
    s.settled.insert(id);
    Samples signal;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (!parts[i]) return std::unexpected(ReadIteratorError::chunk_missing(id, i));
    }
    // A single chunk hands over its buffer without copying the samples.
    if (parts.size() == 1) {
      signal = std::move(*parts[0]);
    } else {
      std::size_t total = 0;
      for (const auto& p : parts) total += p->size();
      signal.reserve(total);
      for (const auto& p : parts) signal.insert(signal.end(), p->begin(), p->end());
    }
    // A copy, so the record kept in the file stays without signal.
    Pod5Read read = s.file->reads.at(id);
    if (!read.num_samples) return std::unexpected(ReadIteratorError::expected_length_missing(id));
    if (signal.size() != *read.num_samples) {
      return std::unexpected(ReadIteratorError::discordant_lengths(id, signal.size(), *read.num_samples));
    }
    read.signal = std::move(signal);
    return read;
  }
}

}  // namespace pod5::file
