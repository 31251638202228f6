#pragma once
// The pieces of the thread-safe dataset: where each file's signal table lies, the shared
// read-only view of one file, the lendable signal-table readers and their pool.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/feather_reader.hpp"
#include "file/signal_table_index.hpp"
#include "pod5_reader_api/core/decompression.hpp"
#include "pod5_reader_api/error/dataset.hpp"
#include "pod5_reader_api/read.hpp"

namespace pod5::dataset::dataset_thread_safe {

struct SignalReaderConfig {
  std::filesystem::path path;
  std::size_t file_id = 0;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  std::size_t signal_chunk_size = 0;
};

class BufferedFeatherReaderError {
 public:
  static BufferedFeatherReaderError io(const std::string& text) { return BufferedFeatherReaderError("IO error: " + text); }
  static BufferedFeatherReaderError feather_reader(const std::string& text) {
    return BufferedFeatherReaderError("Feather reader error: " + text);
  }
  const std::string& message() const { return text_; }

 private:
  explicit BufferedFeatherReaderError(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// One open signal-table reader (with its own file handle and decoder) that can be lent out.
struct BufferedFeatherReader {
  core::feather_reader::FeatherReader reader;
  std::size_t file_id = 0;
  core::decompression::Decoder decoder;

  static std::expected<BufferedFeatherReader, BufferedFeatherReaderError> from_config(const SignalReaderConfig& config);
};

// One file: its reads and where its signal table lies; keeps no open handle.
struct Pod5FileThreadSafeShared {
  std::filesystem::path path;
  std::vector<Uuid> read_ids;
  SignalReaderConfig config;
  file::ReadMap reads;

  static std::expected<Pod5FileThreadSafeShared, Pod5FileError> open(std::size_t file_id,
                                                                      const std::filesystem::path& path);
  std::expected<Pod5Read, Pod5FileError> get(const Uuid& read_id, BufferedFeatherReader& reader) const;
};

class FeatherReaderPoolShared {
 public:
  static std::expected<std::unique_ptr<FeatherReaderPoolShared>, PoolSharedError> create(
      const std::vector<Pod5FileThreadSafeShared>& files, std::size_t max_idle);

  // Lends a reader of file `file_id` to `operation` (run without the lock held) and takes it
  // back afterwards, whatever the outcome.
  template <class Operation>
  std::expected<Pod5Read, Pod5DatasetError> with_reader(std::size_t file_id, Operation&& operation) {
    auto reader = take(file_id);
    if (!reader) return std::unexpected(reader.error());
    std::expected<Pod5Read, Pod5FileError> result = operation(*reader);
    give_back(std::move(*reader));
    if (!result) return std::unexpected(Pod5DatasetError::pod5_file(result.error()));
    return std::move(*result);
  }

  std::size_t idle_count() const;
  std::size_t idle_count_of(std::size_t file_id) const;
  std::size_t max_idle() const { return max_idle_; }

 private:
  std::expected<BufferedFeatherReader, Pod5DatasetError> take(std::size_t file_id);
  void give_back(BufferedFeatherReader reader);

  std::map<std::size_t, SignalReaderConfig> configs_;
  mutable std::mutex mutex_;
  std::deque<BufferedFeatherReader> idle_;
  std::size_t max_idle_ = 0;
  std::condition_variable available_;
};

}  // namespace pod5::dataset::dataset_thread_safe
