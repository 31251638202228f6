/*
 * Opens a list of pod5 files and finds a read by its id, using an index from read id to position
 * in files_ and passing the request on to the file at that position.
 */
#include "pod5_reader_api/dataset.hpp"

namespace pod5::dataset {

// The first file that fails to open ends the call and no dataset is returned. An empty list gives
// a dataset without files.
std::expected<Pod5Dataset, Pod5DatasetError> Pod5Dataset::open(const std::vector<std::filesystem::path>& paths) {
  Pod5Dataset dataset;
  dataset.files_.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto file = Pod5File::open(paths[i]);
    if (!file) return std::unexpected(Pod5DatasetError::pod5_file(file.error()));
    // A read held by several files points to the last of them.
    for (const Uuid& id : file->read_ids()) dataset.read_index_[id] = i;
    dataset.files_.push_back(std::move(*file));
    dataset.path_index_[paths[i]] = i;
  }
  return dataset;
}

std::expected<Pod5Read, Pod5DatasetError> Pod5Dataset::get_read(const Uuid& read_id) {
  auto it = read_index_.find(read_id);
  if (it == read_index_.end()) return std::unexpected(Pod5DatasetError::read_id_not_found(read_id));
  if (it->second >= files_.size()) return std::unexpected(Pod5DatasetError::file_index(it->second, files_.size()));
  auto read = files_[it->second].get(read_id);
  if (!read) return std::unexpected(Pod5DatasetError::pod5_file(read.error()));
  return std::move(*read);
}

}  // namespace pod5::dataset
