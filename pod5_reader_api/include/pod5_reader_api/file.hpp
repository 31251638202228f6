#pragma once
// One opened POD5 file (single-threaded use) and the streaming iterator over its reads.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "pod5_reader_api/error/file.hpp"
#include "pod5_reader_api/read.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace pod5::file {

class Pod5File;

// Every read of one file with its decoded signal, in the order in which each read's last
// signal row occurs in the signal table. Errors are returned one at a time and iteration goes
// on afterwards; every read of the file is either yielded or given up by exactly one error
// (ReadIteratorError::reads_lost counts it), and errors about rows or batches give up none.
// Borrows its file exclusively: no other signal access to that file while the iterator lives.
class ReadIterator {
 public:
  ReadIterator(ReadIterator&&) noexcept;
  ReadIterator& operator=(ReadIterator&&) noexcept;
  ~ReadIterator();

  // Nothing at the end; afterwards every call returns nothing.
  std::optional<std::expected<Pod5Read, ReadIteratorError>> next();

  struct State;

 private:
  friend class Pod5File;
  explicit ReadIterator(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Pod5File {
 public:
  static std::expected<Pod5File, Pod5FileError> open(const std::filesystem::path& path);

  Pod5File(Pod5File&&) noexcept;
  Pod5File& operator=(Pod5File&&) noexcept;
  ~Pod5File();

  const std::filesystem::path& path() const;
  // Read ids in reads-table row order; an id on two rows appears twice.
  const std::vector<Uuid>& read_ids() const;
  // Number of distinct reads (an id on two rows counts once).
  std::size_t read_count() const;
  // Number of rows of signal-table batch 0.
  std::size_t signal_chunk_size() const;

  // The read with its signal assembled from its signal rows. Moves the signal reader.
  std::expected<Pod5Read, Pod5FileError> get(const Uuid& read_id);

  // Streams every read of this file (see ReadIterator).
  std::expected<ReadIterator, Pod5FileError> iter_reads();

  struct State;

 private:
  friend class ReadIterator;
  explicit Pod5File(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

namespace iterator {
using file::ReadIterator;
}  // namespace iterator

}  // namespace pod5::file

namespace pod5 {
using file::Pod5File;
using file::ReadIterator;
}  // namespace pod5
