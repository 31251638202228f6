/*
 * Opens a POD5 file and then serves single reads from it. Opening runs in a fixed order: container
 * and footer, run information, reads table, signal table, row index. The results are gathered in
 * one State, and the first step that fails returns its error, so no half-filled file reaches the
 * caller. Signal is not assembled at this stage: get finds the record by id and builds its samples
 * on demand.
 */
#include "file/pod5_file_state.hpp"

#include <cstring>

#include "columnar/byte_source.hpp"
#include "file/opening.hpp"

namespace pod5::file {

using core::feather_reader::FeatherReader;
using core::footer::ContentType;

Pod5File::Pod5File(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here because deleting State through unique_ptr needs its full definition. A moved-from
// file holds a null state_, so its accessors must not be called.
Pod5File::Pod5File(Pod5File&&) noexcept = default;
Pod5File& Pod5File::operator=(Pod5File&&) noexcept = default;
Pod5File::~Pod5File() = default;

const std::filesystem::path& Pod5File::path() const { return state_->path; }
const std::vector<Uuid>& Pod5File::read_ids() const { return state_->read_ids; }
std::size_t Pod5File::read_count() const { return state_->reads.size(); }
std::size_t Pod5File::signal_chunk_size() const { return state_->signal_chunk_size; }

std::expected<Pod5File, Pod5FileError> Pod5File::open(const std::filesystem::path& path) {
  auto container = opening::open_container(path);
  if (!container) return std::unexpected(container.error());
  auto state = std::make_unique<State>();
  state->path = path;
  state->footer = std::move(container->footer);
  const auto& file = container->file;
  // The footer has been moved out of container, so the helpers get a new Container with a copy of
  // the one in state.
  const opening::Container view{file, state->footer};

  // Run information.
  {
    auto entry = state->footer.find_embedded_file(ContentType::Unknown);
    if (!entry) return std::unexpected(Pod5FileError::footer(entry.error().message()));
    auto reader = FeatherReader::open(file, entry->offset, entry->length);
    if (!reader) return std::unexpected(Pod5FileError::feather_reader(reader.error().message()));
    auto batch = reader->get_chunk(0);
    if (!batch) return std::unexpected(Pod5FileError::feather_reader(batch.error().message()));
    auto info = core::run_info::RunInfo::from_arrow_chunk(*batch);
    if (!info) return std::unexpected(Pod5FileError::run_info(info.error().message()));
    state->run_info = std::move(*info);
  }

  auto reads = opening::read_reads_table(view);
  if (!reads) return std::unexpected(reads.error());

  auto signal = opening::open_signal_table(view);
  if (!signal) return std::unexpected(signal.error());
  // Row numbers come from the file: the index is sized only up to the rows the signal table
  // really has.
  if (reads->largest_row && *reads->largest_row >= signal->row_bound) {
    return std::unexpected(
        Pod5FileError::signal_table_index(SignalTableIndexError::invalid_index(*reads->largest_row, signal->row_bound)));
  }
  // One entry per row up to the largest listed (one empty entry when no read lists a row).
  const std::uint64_t n = reads->largest_row ? *reads->largest_row + 1 : 1;
  // A largest row of 6 gives n = 7. The check above keeps the largest row below row_bound, so
  // adding 1 cannot overflow.
  auto index = signal_table_index::SignalTableIndex::create(reads->reads, n);
  if (!index) return std::unexpected(Pod5FileError::signal_table_index(index.error()));

  state->read_ids = std::move(reads->read_ids);
  // Moved only now, since the index was built from this map.
  state->reads = std::move(reads->reads);
  state->signal_index = std::move(*index);
  state->signal_reader.emplace(std::move(signal->reader));
  state->signal_chunk_size = signal->chunk_size;
  state->batch_first_rows = std::move(signal->batch_first_rows);
  return Pod5File(std::move(state));
}

std::expected<Pod5Read, Pod5FileError> Pod5File::get(const Uuid& read_id) {
  auto it = state_->reads.find(read_id);
  if (it == state_->reads.end()) return std::unexpected(Pod5FileError::read_not_found(read_id));
  // The stored record stays without its signal; the caller gets a copy. The decoder in state_ is
  // shared by successive calls, so calls on one file must not overlap.
  return opening::assemble_read(it->second, state_->signal_chunk_size, *state_->signal_reader, state_->decoder);
}

}  // namespace pod5::file
