/*
 * Serves reads by id from several pod5 files to concurrent callers. Opening loads the reads of
 * each file into memory once and keeps only the location of its signal table. A lookup finds the
 * file position for the id, borrows a signal reader of that file from the pool, assembles the read
 * with it and gives it back. The file data is not changed after opening, so the pool's queue is
 * the shared state that needs the mutex. File positions double as file ids, and the indexes, the
 * configs and the readers must agree on them.
 */
#include "pod5_reader_api/dataset_thread_safe.hpp"

#include <map>
#include <unordered_map>

#include "columnar/byte_source.hpp"
#include "dataset/reader_pool.hpp"
#include "file/opening.hpp"

namespace pod5::dataset::dataset_thread_safe {

// Opens a new file handle and a new decoder on each call, so two readers of the same file share
// neither and can decode at the same time.
std::expected<BufferedFeatherReader, BufferedFeatherReaderError> BufferedFeatherReader::from_config(
    const SignalReaderConfig& config) {
  auto file = columnar::FileByteSource::open(config.path);
  if (!file) return std::unexpected(BufferedFeatherReaderError::io(file::opening::columnar_io_text(file.error())));
  auto reader = core::feather_reader::FeatherReader::open(std::move(*file), static_cast<std::int64_t>(config.offset),
                                                          static_cast<std::int64_t>(config.length));
  if (!reader) return std::unexpected(BufferedFeatherReaderError::feather_reader(reader.error().message()));
  return BufferedFeatherReader{std::move(*reader), config.file_id, core::decompression::Decoder()};
}

// The signal table is opened here only to check it and learn its location and chunk size. Its
// reader and the container are dropped on return, which is why no handle stays open.
std::expected<Pod5FileThreadSafeShared, Pod5FileError> Pod5FileThreadSafeShared::open(
    std::size_t file_id, const std::filesystem::path& path) {
  auto container = file::opening::open_container(path);
  if (!container) return std::unexpected(container.error());
  auto reads = file::opening::read_reads_table(*container);
  if (!reads) return std::unexpected(reads.error());
  auto signal = file::opening::open_signal_table(*container);
  if (!signal) return std::unexpected(signal.error());
  Pod5FileThreadSafeShared shared;
  shared.path = path;
  shared.read_ids = std::move(reads->read_ids);
  shared.reads = std::move(reads->reads);
  // The offset and length were checked against the file when the signal table was opened.
  shared.config = SignalReaderConfig{path, file_id, static_cast<std::uint64_t>(signal->entry.offset),
                                     static_cast<std::uint64_t>(signal->entry.length), signal->chunk_size};
  return shared;
}

// Const and free of locking: the changing parts, the file handle and the decoder, come with the
// lent reader. That reader must belong to this same file, which is not checked here.
std::expected<Pod5Read, Pod5FileError> Pod5FileThreadSafeShared::get(const Uuid& read_id,
                                                                     BufferedFeatherReader& reader) const {
  auto it = reads.find(read_id);
  if (it == reads.end()) return std::unexpected(Pod5FileError::read_not_found(read_id));
  return file::opening::assemble_read(it->second, config.signal_chunk_size, reader.reader, reader.decoder);
}

std::expected<std::unique_ptr<FeatherReaderPoolShared>, PoolSharedError> FeatherReaderPoolShared::create(
    const std::vector<Pod5FileThreadSafeShared>& files, std::size_t max_idle) {
  auto pool = std::make_unique<FeatherReaderPoolShared>();
  // The key i must equal configs_[i].file_id, because take() looks up by key but matches idle
  // readers by their file_id. Pod5DatasetThreadSafe::open ensures this by passing i as the file
  // id.
  for (std::size_t i = 0; i < files.size(); ++i) pool->configs_[i] = files[i].config;
  pool->max_idle_ = max_idle;
  if (!files.empty()) {
    // The queue starts full, with readers of file 0 only. Readers of other files are opened on
    // demand and push these out over time.
    for (std::size_t i = 0; i < max_idle; ++i) {
      auto reader = BufferedFeatherReader::from_config(pool->configs_.at(0));
      if (!reader) return std::unexpected(PoolSharedError::buffered_reader(reader.error().message()));
      pool->idle_.push_back(std::move(*reader));
    }
  }
  return pool;
}

std::expected<BufferedFeatherReader, Pod5DatasetError> FeatherReaderPoolShared::take(std::size_t file_id) {
  // Looked up before locking, which works because configs_ is filled in create() and not changed
  // afterwards.
  auto config = configs_.find(file_id);
  if (config == configs_.end()) return std::unexpected(Pod5DatasetError::reader_pool(PoolSharedError::invalid_file_id(file_id)));
  // Held until return, so it also covers the opening of a new reader below; other threads taking
  // or giving back wait meanwhile.
  std::unique_lock lock(mutex_);
  for (auto it = idle_.begin(); it != idle_.end(); ++it) {
    if (it->file_id == file_id) {
      // Moved out first, since erase destroys the element and invalidates the iterator.
      BufferedFeatherReader reader = std::move(*it);
      idle_.erase(it);
      return reader;
    }
  }
  // No idle reader of this file: make room if the queue is full, then open one. Never waits.
  if (!idle_.empty() && idle_.size() >= max_idle_) idle_.pop_front();
  auto reader = BufferedFeatherReader::from_config(config->second);
  if (!reader) return std::unexpected(Pod5DatasetError::reader_pool(PoolSharedError::buffered_reader(reader.error().message())));
  return std::move(*reader);
}

void FeatherReaderPoolShared::give_back(BufferedFeatherReader reader) {
  std::optional<BufferedFeatherReader> evicted;  // closed after the lock is released
  {
    std::lock_guard lock(mutex_);
    // The limit counts idle readers, not lent ones. With max_idle_ 4 and 4 idle, the oldest goes
    // and the new one joins the back, leaving 4. With max_idle_ 0 the empty check still lets one
    // reader stay.
    if (!idle_.empty() && idle_.size() >= max_idle_) {
      evicted.emplace(std::move(idle_.front()));
      idle_.pop_front();
    }
    idle_.push_back(std::move(reader));
  }
  available_.notify_one();
}

std::size_t FeatherReaderPoolShared::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_.size();
}

std::size_t FeatherReaderPoolShared::idle_count_of(std::size_t file_id) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : idle_) n += r.file_id == file_id ? 1 : 0;
  return n;
}

// The values of path_index and read_index are positions in files, and the pool uses the same
// numbers as file ids. For an id found in several files, the last file wins.
struct Pod5DatasetThreadSafe::State {
  std::vector<Pod5FileThreadSafeShared> files;
  std::map<std::filesystem::path, std::size_t> path_index;
  std::vector<Uuid> read_ids;
  std::unordered_map<Uuid, std::size_t, uuid::UuidHash> read_index;
  std::unique_ptr<FeatherReaderPoolShared> pool;
};

Pod5DatasetThreadSafe::Pod5DatasetThreadSafe(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defaulted here, not in the header, because destroying a unique_ptr<State> needs the complete
// State type.
Pod5DatasetThreadSafe::Pod5DatasetThreadSafe(Pod5DatasetThreadSafe&&) noexcept = default;
Pod5DatasetThreadSafe& Pod5DatasetThreadSafe::operator=(Pod5DatasetThreadSafe&&) noexcept = default;
Pod5DatasetThreadSafe::~Pod5DatasetThreadSafe() = default;

std::expected<Pod5DatasetThreadSafe, Pod5DatasetError> Pod5DatasetThreadSafe::open(
    const std::vector<std::filesystem::path>& paths, std::size_t n_workers) {
  if (paths.empty()) return std::unexpected(Pod5DatasetError::empty_path_list());
  auto state = std::make_unique<State>();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    state->path_index[paths[i]] = i;
    auto file = Pod5FileThreadSafeShared::open(i, paths[i]);
    if (!file) return std::unexpected(Pod5DatasetError::pod5_file(file.error()));
    state->read_ids.insert(state->read_ids.end(), file->read_ids.begin(), file->read_ids.end());
    for (const Uuid& id : file->read_ids) state->read_index[id] = i;
    state->files.push_back(std::move(*file));
  }
  // Room for two idle readers per worker: 3 workers give 6, opened right away.
  auto pool = FeatherReaderPoolShared::create(state->files, 2 * n_workers);
  if (!pool) return std::unexpected(Pod5DatasetError::reader_pool(pool.error()));
  state->pool = std::move(*pool);
  return Pod5DatasetThreadSafe(std::move(state));
}

std::expected<Pod5Read, Pod5DatasetError> Pod5DatasetThreadSafe::get_read(const Uuid& read_id) const {
  auto it = state_->read_index.find(read_id);
  if (it == state_->read_index.end()) {
    // Reported as a wrapped Pod5File error, unlike Pod5Dataset::get_read, which uses
    // read_id_not_found.
    return std::unexpected(Pod5DatasetError::pod5_file(Pod5FileError::read_not_found(read_id)));
  }
  const Pod5FileThreadSafeShared& file = state_->files[it->second];
  return state_->pool->with_reader(it->second,
                                   [&](BufferedFeatherReader& reader) { return file.get(read_id, reader); });
}

std::size_t Pod5DatasetThreadSafe::n_files() const { return state_->files.size(); }
// Counts distinct ids, so it can be smaller than read_ids().size() when an id occurs more than
// once.
std::size_t Pod5DatasetThreadSafe::n_reads() const { return state_->read_index.size(); }
const std::vector<Uuid>& Pod5DatasetThreadSafe::read_ids() const { return state_->read_ids; }
std::size_t Pod5DatasetThreadSafe::idle_readers() const { return state_->pool->idle_count(); }
std::size_t Pod5DatasetThreadSafe::idle_readers_of(std::size_t file_id) const {
  return state_->pool->idle_count_of(file_id);
}

}  // namespace pod5::dataset::dataset_thread_safe
