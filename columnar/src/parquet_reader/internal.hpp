#pragma once
// Private pieces of the Parquet reader: the column plans derived from the file's schema, page
// decompression, value decoding and the rebuilding of nested arrays from levels.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/error.hpp"
#include "columnar/parquet_metadata.hpp"
#include "columnar/schema.hpp"

namespace columnar::parquet::reader {

// Nesting deeper than this is refused (bounds every recursion over the schema).
inline constexpr int kMaxNesting = 32;

// One list level between a top-level field and its leaf, outermost first.
struct ListLevel {
  bool nullable = false;
  std::int16_t def_valid = 0;     // definition level at which the list is not null
  std::int16_t def_nonempty = 0;  // definition level at which it holds at least one element
  std::int16_t rep = 0;           // repetition level of its elements
};

// How one top-level field is read: from a single leaf column (lists of lists included).
struct ColumnPlan {
  std::size_t leaf = 0;  // index of the leaf among the row group's column chunks
  std::vector<std::string> path;
  PhysicalType physical = PhysicalType::Int32;
  std::int32_t type_length = 0;
  std::vector<ListLevel> lists;
  bool leaf_nullable = false;
  std::int16_t max_def = 0;
  std::int16_t max_rep = 0;
  FieldPtr field;  // the Arrow field the column is read into
};

struct FilePlan {
  SchemaPtr schema;
  std::vector<ColumnPlan> columns;  // one per schema field
  std::size_t num_leaves = 0;
};

// Builds the plans and the Arrow schema (the stored one when present and consistent).
std::expected<FilePlan, ColumnarError> plan_file(const FileMetaData& metadata);

// Decoded values of one leaf column, physical form. Fixed-width values are little-endian,
// `width` bytes each (booleans one byte each); byte arrays are offsets plus data.
struct Values {
  int width = 0;  // 0 for byte arrays
  std::vector<std::uint8_t> fixed;
  std::vector<std::uint64_t> offsets{0};
  std::vector<std::uint8_t> data;

  [[nodiscard]] std::size_t size() const {
    return width == 0 ? offsets.size() - 1 : fixed.size() / static_cast<std::size_t>(width);
  }
  void clear() {
    fixed.clear();
    offsets.assign(1, 0);
    data.clear();
  }
};

// Physical value width in bytes (1 for booleans, 0 for byte arrays).
int physical_width(PhysicalType type, std::int32_t type_length);

// The decoded pages of one column chunk: its levels and its non-null values.
struct ColumnData {
  std::vector<std::uint16_t> def;
  std::vector<std::uint16_t> rep;
  Values values;
  std::size_t num_levels = 0;
};

// Reads the pages of one column chunk (`chunk` holds exactly its bytes).
std::expected<ColumnData, ColumnarError> read_column_chunk(std::span<const std::uint8_t> chunk,
                                                           const ColumnMetaData& meta, const ColumnPlan& plan);

// Turns decoded levels and values into the Arrow array of the plan's field.
std::expected<ArrayDataPtr, ColumnarError> assemble(ColumnData& data, const ColumnPlan& plan,
                                                    std::int64_t num_rows);

// Decoders shared with the tests.
std::expected<void, ColumnarError> decode_plain(std::span<const std::uint8_t> in, std::size_t count,
                                                PhysicalType type, std::int32_t type_length, Values& out);
std::expected<void, ColumnarError> decode_hybrid(std::span<const std::uint8_t> in, int bit_width,
                                                 std::size_t count, std::vector<std::uint32_t>& out);
std::expected<std::size_t, ColumnarError> decode_delta_binary(std::span<const std::uint8_t> in, std::size_t count,
                                                              bool is_64, std::vector<std::uint64_t>& out);
std::expected<std::vector<std::uint8_t>, ColumnarError> decompress(CompressionCodec codec,
                                                                   std::span<const std::uint8_t> in,
                                                                   std::size_t uncompressed_size);

}  // namespace columnar::parquet::reader
