/*
 * Builds the errors of the datasets and the reader pool, pairing a kind for the program with a
 * text in which each layer puts its own prefix before the inner message.
 */
#include "pod5_reader_api/error/dataset.hpp"

#include <fmt/format.h>

namespace pod5::error::dataset {

PoolSharedError PoolSharedError::invalid_file_id(std::uint64_t position) {
  return {Kind::InvalidFileId, fmt::format("Invalid file id: {}", position)};
}
PoolSharedError PoolSharedError::buffered_reader(const std::string& inner_message) {
  return {Kind::BufferedReader, "Buffered feather reader error: " + inner_message};
}

Pod5DatasetError Pod5DatasetError::empty_path_list() { return {Kind::EmptyPathList, "Paths list is empty"}; }
Pod5DatasetError Pod5DatasetError::pod5_file(const file::Pod5FileError& inner) {
  return {Kind::Pod5File, "Pod5File error: " + inner.message()};
}
Pod5DatasetError Pod5DatasetError::file_index(std::uint64_t position, std::uint64_t n_files) {
  return {Kind::FileIndex, fmt::format("File index out of bounds: {} (len={})", position, n_files)};
}
Pod5DatasetError Pod5DatasetError::read_id_not_found(const Uuid& id) {
  return {Kind::ReadIdNotFound, fmt::format("Read id {} not found in read ids.", uuid::format(id))};
}
// Only the inner text survives, not its kind. An unknown file id 7 therefore reads "Feather reader
// pool error: Invalid file id: 7" and has kind ReaderPool.
Pod5DatasetError Pod5DatasetError::reader_pool(const PoolSharedError& inner) {
  return {Kind::ReaderPool, "Feather reader pool error: " + inner.message()};
}

}  // namespace pod5::error::dataset
