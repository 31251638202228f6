#pragma once
// Random access by read id for concurrent workers. Each file keeps only its reads and where its
// signal table lies; signal-table readers are lent out by a pool shared by all files and
// threads. The pool's lock is held only while a reader is taken, opened or returned, never
// while a signal is read and decoded.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <vector>

#include "pod5_reader_api/error/dataset.hpp"
#include "pod5_reader_api/read.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace pod5::dataset::dataset_thread_safe {

class Pod5DatasetThreadSafe {
 public:
  // `n_workers` sizes the pool: at most 2 * n_workers idle readers, pre-filled with readers of
  // the first file. An empty path list fails.
  static std::expected<Pod5DatasetThreadSafe, Pod5DatasetError> open(
      const std::vector<std::filesystem::path>& paths, std::size_t n_workers);

  Pod5DatasetThreadSafe(Pod5DatasetThreadSafe&&) noexcept;
  Pod5DatasetThreadSafe& operator=(Pod5DatasetThreadSafe&&) noexcept;
  ~Pod5DatasetThreadSafe();

  // Callable from any thread at once.
  std::expected<Pod5Read, Pod5DatasetError> get_read(const Uuid& read_id) const;

  std::size_t n_files() const;
  std::size_t n_reads() const;
  // Read ids of all files, concatenated in file order (duplicates kept).
  const std::vector<Uuid>& read_ids() const;
  // Number of idle readers in the pool and how many of them read file `file_id` (for tests
  // and diagnostics).
  std::size_t idle_readers() const;
  std::size_t idle_readers_of(std::size_t file_id) const;

  struct State;

 private:
  explicit Pod5DatasetThreadSafe(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace pod5::dataset::dataset_thread_safe

namespace pod5 {
using dataset::dataset_thread_safe::Pod5DatasetThreadSafe;
}  // namespace pod5
