#pragma once
// All POD5 files of one run for single-threaded use, with an index from read id to file.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <vector>

#include "pod5_reader_api/error/dataset.hpp"
#include "pod5_reader_api/file.hpp"
#include "pod5_reader_api/read.hpp"
#include "pod5_reader_api/uuid.hpp"

namespace pod5::dataset {

class Pod5Dataset {
 public:
  // Opens every file in list order; the first file that fails ends the call. An empty list
  // gives an empty dataset.
  static std::expected<Pod5Dataset, Pod5DatasetError> open(
      const std::vector<std::filesystem::path>& paths);

  // The read with its decoded signal from the file that holds it (the later file when two do).
  std::expected<Pod5Read, Pod5DatasetError> get_read(const Uuid& read_id);

  // The opened files in path-list order (streamed one after another by `align`).
  std::vector<Pod5File>& files() { return files_; }
  const std::vector<Pod5File>& files() const { return files_; }
  std::size_t n_files() const { return files_.size(); }
  // Number of distinct read ids over all files.
  std::size_t n_reads() const { return read_index_.size(); }

 private:
  std::vector<Pod5File> files_;
  std::map<std::filesystem::path, std::size_t> path_index_;
  std::unordered_map<Uuid, std::size_t, uuid::UuidHash> read_index_;
};

}  // namespace pod5::dataset

namespace pod5 {
using dataset::Pod5Dataset;
}  // namespace pod5
