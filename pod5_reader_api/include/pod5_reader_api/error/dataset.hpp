#pragma once
// Errors of the single-threaded and the thread-safe POD5 datasets and of the reader pool.

#include <cstdint>
#include <string>
#include <utility>

#include "pod5_reader_api/error/file.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace pod5::error::dataset {

class PoolSharedError {
 public:
  enum class Kind { InvalidFileId, BufferedReader };

  static PoolSharedError invalid_file_id(std::uint64_t position);
  // `inner_message` is the buffered reader's error: "IO error: ..." or "Feather reader error: ...".
  static PoolSharedError buffered_reader(const std::string& inner_message);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  PoolSharedError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

class Pod5DatasetError {
 public:
  enum class Kind { EmptyPathList, Pod5File, FileIndex, ReadIdNotFound, ReaderPool };

  static Pod5DatasetError empty_path_list();
  static Pod5DatasetError pod5_file(const file::Pod5FileError& inner);
  static Pod5DatasetError file_index(std::uint64_t position, std::uint64_t n_files);
  static Pod5DatasetError read_id_not_found(const Uuid& id);
  static Pod5DatasetError reader_pool(const PoolSharedError& inner);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Pod5DatasetError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace pod5::error::dataset

namespace pod5 {
using error::dataset::Pod5DatasetError;
using error::dataset::PoolSharedError;
}  // namespace pod5
