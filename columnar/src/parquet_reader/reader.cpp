/*
 * Opens a Parquet file and reads row groups from it. open() checks the magic bytes at both ends,
 * locates and decodes the footer, compares the row counts and derives the column plans, and builds
 * a reader only once all of that has succeeded. The outcome lives in one State, which the later
 * calls only read. open_row_group() checks the row group and column indices and opens one
 * ColumnReader per selected column; read_row_group() uses it to read a whole row group as a single
 * batch.
 */
#include "columnar/parquet_reader.hpp"

#include <cstring>
#include <new>
#include <stdexcept>
#include <string>

#include "parquet_reader/internal.hpp"
#include "parquet_reader/row_group_reader.hpp"

namespace columnar::parquet {

namespace {

constexpr std::uint8_t kMagic[4] = {'P', 'A', 'R', '1'};

ColumnarError bad(const std::string& what) { return ColumnarError::invalid("Parquet file: " + what); }

}  // namespace

struct ParquetReader::State {
  std::shared_ptr<const ByteSource> source;
  FileMetaData metadata;
  reader::FilePlan plan;
  std::uint64_t data_end = 0;  // first byte of the footer
};

ParquetReader::ParquetReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// Defined where State is complete, because destroying or replacing the unique_ptr needs the full
// type. A moved-from reader has a null `state_`, so its accessors and read methods must not be
// called.
ParquetReader::ParquetReader(ParquetReader&&) noexcept = default;
ParquetReader& ParquetReader::operator=(ParquetReader&&) noexcept = default;
ParquetReader::~ParquetReader() = default;

std::expected<ParquetReader, ColumnarError> ParquetReader::open(const std::filesystem::path& path) {
  auto source = FileByteSource::open(path);
  if (!source) return std::unexpected(source.error());
  return open(std::shared_ptr<const ByteSource>(std::move(*source)));
}

std::expected<ParquetReader, ColumnarError> ParquetReader::open(std::shared_ptr<const ByteSource> source) {
  if (!source) return std::unexpected(ColumnarError::io("no byte source"));
  const std::uint64_t size = source->size();
  // 12 bytes are the least a file can have: the 4-byte magic at the start, then the 4-byte footer
  // length and the 4-byte magic at the end. The test also keeps `size - 8` and `size - 12` below
  // from wrapping.
  if (size < 12) return std::unexpected(bad("only " + std::to_string(size) + " bytes, too short for Parquet"));
  std::uint8_t head[4];
  std::uint8_t tail[8];
  if (auto ok = source->read_at(0, head); !ok) return std::unexpected(ok.error());
  if (auto ok = source->read_at(size - 8, tail); !ok) return std::unexpected(ok.error());
  // Tested before the plain magic, so that an encrypted footer is reported as unsupported rather
  // than as a damaged file.
  if (std::memcmp(tail + 4, "PARE", 4) == 0) return std::unexpected(ColumnarError::unsupported("encrypted Parquet files"));
  if (std::memcmp(head, kMagic, 4) != 0 || std::memcmp(tail + 4, kMagic, 4) != 0) {
    return std::unexpected(bad("missing the PAR1 magic at its start or end"));
  }
  // The length is little-endian and put together byte by byte, so the host's byte order does not
  // matter: 0x10, 0x02, 0, 0 gives 0x210, or 528 bytes.
  const std::uint64_t footer = std::uint64_t{tail[0]} | (std::uint64_t{tail[1]} << 8) |
                               (std::uint64_t{tail[2]} << 16) | (std::uint64_t{tail[3]} << 24);
  if (footer == 0 || footer > size - 12) {
    return std::unexpected(bad("footer of " + std::to_string(footer) + " bytes does not fit a file of " +
                               std::to_string(size) + " bytes"));
  }
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  // The footer ends where the 8-byte tail begins: in a file of 1000 bytes with a footer of 200, it
  // starts at 1000 - 8 - 200 = 792.
  state->data_end = size - 8 - footer;
  std::vector<std::uint8_t> bytes(footer);
  if (auto ok = state->source->read_at(state->data_end, bytes); !ok) return std::unexpected(ok.error());
  auto metadata = decode_file_metadata(bytes);
  if (!metadata) return std::unexpected(metadata.error());
  state->metadata = std::move(*metadata);
  const FileMetaData& m = state->metadata;
  if (m.num_rows < 0) return std::unexpected(bad("negative row count"));
  std::int64_t total = 0;
  for (const RowGroup& g : m.row_groups) {
    // The sum is checked for overflow as well as each count for its sign, since a wrapped total
    // could match the footer's count by accident.
    if (g.num_rows < 0 || __builtin_add_overflow(total, g.num_rows, &total)) {
      return std::unexpected(bad("row group of a bad row count"));
    }
  }
  if (total != m.num_rows) {
    return std::unexpected(bad("row groups hold " + std::to_string(total) + " rows, the footer says " +
                               std::to_string(m.num_rows)));
  }
  auto plan = reader::plan_file(m);
  if (!plan) return std::unexpected(plan.error());
  state->plan = std::move(*plan);
  return ParquetReader(std::move(state));
}

const SchemaPtr& ParquetReader::schema() const noexcept { return state_->plan.schema; }
const FileMetaData& ParquetReader::metadata() const noexcept { return state_->metadata; }
std::size_t ParquetReader::num_row_groups() const noexcept { return state_->metadata.row_groups.size(); }
std::int64_t ParquetReader::num_rows() const noexcept { return state_->metadata.num_rows; }

std::expected<std::int64_t, ColumnarError> ParquetReader::row_group_num_rows(std::size_t i) const {
  if (i >= state_->metadata.row_groups.size()) {
    return std::unexpected(ColumnarError::out_of_range("row group " + std::to_string(i) + " of a file of " +
                                                       std::to_string(state_->metadata.row_groups.size())));
  }
  return state_->metadata.row_groups[i].num_rows;
}

std::expected<RecordBatch, ColumnarError> ParquetReader::read_row_group(
    std::size_t i, std::optional<std::span<const std::size_t>> columns) const {
  // Run-length encoded data can claim far more values than memory holds: such a row group is
  // an error, not the end of the process.
  try {
    auto group = open_row_group(i, columns, reader::BatchReading{});
    if (!group) return std::unexpected(group.error());
    return group->read(group->rows());
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  // Reached only through the two empty handlers: an allocation that failed, or a container asked
  // to grow past its maximum size.
  return std::unexpected(ColumnarError::capacity("row group " + std::to_string(i) + " needs more memory than is available"));
}

std::expected<reader::RowGroupReader, ColumnarError> ParquetReader::open_row_group(
    std::size_t i, std::optional<std::span<const std::size_t>> columns, const reader::BatchReading& reading) const {
  const State& s = *state_;
  if (i >= s.metadata.row_groups.size()) {
    return std::unexpected(ColumnarError::out_of_range("row group " + std::to_string(i) + " of a file of " +
                                                       std::to_string(s.metadata.row_groups.size())));
  }
  const RowGroup& group = s.metadata.row_groups[i];
  // Plans address column chunks by leaf index, so this match is what lets
  // `group.columns[plan.leaf]` below go without a bounds check.
  if (group.columns.size() != s.plan.num_leaves) {
    return std::unexpected(bad("row group " + std::to_string(i) + ": " + std::to_string(group.columns.size()) +
                               " column chunks for " + std::to_string(s.plan.num_leaves) + " columns"));
  }
  std::vector<std::size_t> selected;
  // The caller's order and repeats are kept: {2, 0, 2} opens three readers. An empty selection
  // gives no columns, while an absent one takes every field of the schema.
  if (columns) {
    for (const std::size_t c : *columns) {
      if (c >= s.plan.columns.size()) {
        return std::unexpected(ColumnarError::out_of_range("column " + std::to_string(c) + " of a schema of " +
                                                           std::to_string(s.plan.columns.size()) + " fields"));
      }
      selected.push_back(c);
    }
  } else {
    for (std::size_t c = 0; c < s.plan.columns.size(); ++c) selected.push_back(c);
  }
  std::vector<FieldPtr> fields;
  std::vector<reader::ColumnReader> readers;
  readers.reserve(selected.size());
  for (const std::size_t c : selected) {
    const reader::ColumnPlan& plan = s.plan.columns[c];
    auto column = reader::ColumnReader::open(s.source, s.data_end, group.columns[plan.leaf], plan, i,
                                             group.num_rows, reading);
    if (!column) return std::unexpected(column.error());
    fields.push_back(plan.field);
    readers.push_back(std::move(*column));
  }
  // The batch schema holds just the selected fields, in selection order, but keeps the metadata of
  // the file's schema.
  return reader::RowGroupReader(columnar::schema(std::move(fields), s.plan.schema->metadata()), std::move(readers),
                                group.num_rows, reading.pool);
}

}  // namespace columnar::parquet
