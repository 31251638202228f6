#include "columnar/parquet_reader.hpp"

namespace columnar::parquet {

struct ParquetReader::State {
  std::shared_ptr<const ByteSource> source;
  FileMetaData metadata;
  SchemaPtr schema;
};

ParquetReader::ParquetReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ParquetReader::ParquetReader(ParquetReader&&) noexcept = default;
ParquetReader& ParquetReader::operator=(ParquetReader&&) noexcept = default;
ParquetReader::~ParquetReader() = default;

std::expected<ParquetReader, ColumnarError> ParquetReader::open(const std::filesystem::path& path) {
  auto source = FileByteSource::open(path);
  if (!source) return std::unexpected(source.error());
  return open(std::shared_ptr<const ByteSource>(std::move(*source)));
}

std::expected<ParquetReader, ColumnarError> ParquetReader::open(std::shared_ptr<const ByteSource>) {
  return std::unexpected(ColumnarError::unsupported("Parquet reading is not available yet"));
}

const SchemaPtr& ParquetReader::schema() const noexcept { return state_->schema; }
const FileMetaData& ParquetReader::metadata() const noexcept { return state_->metadata; }
std::size_t ParquetReader::num_row_groups() const noexcept { return state_->metadata.row_groups.size(); }
std::int64_t ParquetReader::num_rows() const noexcept { return state_->metadata.num_rows; }

std::expected<std::int64_t, ColumnarError> ParquetReader::row_group_num_rows(std::size_t i) const {
  if (i >= state_->metadata.row_groups.size()) {
    return std::unexpected(ColumnarError::out_of_range("row group " + std::to_string(i)));
  }
  return state_->metadata.row_groups[i].num_rows;
}

std::expected<RecordBatch, ColumnarError> ParquetReader::read_row_group(
    std::size_t, std::optional<std::span<const std::size_t>>) const {
  return std::unexpected(ColumnarError::unsupported("Parquet reading is not available yet"));
}

}  // namespace columnar::parquet
