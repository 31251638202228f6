#pragma once
// Private pieces of the Parquet reader: the column plans derived from the file's schema, value
// decoding and the decoding of single pages. page_source.hpp hands a column chunk's pages out
// one at a time; column_reader.hpp rebuilds rows from them.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/byte_source.hpp"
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

// Decoders shared with the tests.
std::expected<void, ColumnarError> decode_plain(std::span<const std::uint8_t> in, std::size_t count,
                                                PhysicalType type, std::int32_t type_length, Values& out);
std::expected<void, ColumnarError> decode_hybrid(std::span<const std::uint8_t> in, int bit_width,
                                                 std::size_t count, std::vector<std::uint32_t>& out);
std::expected<std::size_t, ColumnarError> decode_delta_binary(std::span<const std::uint8_t> in, std::size_t count,
                                                              bool is_64, std::vector<std::uint64_t>& out);

// How the non-null values of a leaf column sit in its Arrow array.
struct LeafLayout {
  enum class Kind {
    Fixed,    // `width` bytes per value, the physical bytes as they are
    Narrow,   // INT32 values narrowed to `width` bytes (8- and 16-bit integers), range-checked
    Boolean,  // one bit per value
    Binary,   // 32-bit offsets and data
    LargeBinary,  // 64-bit offsets and data
  };
  Kind kind = Kind::Fixed;
  std::size_t width = 0;
  bool is_signed = true;  // Narrow
};

// The layout of a column read into `leaf_type`; an error when its values cannot be read so.
std::expected<LeafLayout, ColumnarError> leaf_layout(const ColumnPlan& plan, const DataType& leaf_type);

// What decoding the pages of one column chunk needs (shared with the jobs that decode pages
// ahead, which may outlive the reader of the column).
struct PageContext {
  CompressionCodec codec = CompressionCodec::Uncompressed;
  PhysicalType physical = PhysicalType::Int32;
  std::int32_t type_length = 0;
  std::int16_t max_rep = 0;
  std::int16_t max_def = 0;
  LeafLayout layout;
  std::string column;  // the top-level field's name, for messages
};

// One data page, decompressed and decoded. Its levels stay hybrid-encoded (the column reader
// walks them run by run); its non-null values are in the leaf's Arrow layout.
struct DecodedPage {
  std::size_t num_levels = 0;
  std::size_t num_present = 0;  // definition levels at their maximum: the non-null values
  std::span<const std::uint8_t> rep;
  std::span<const std::uint8_t> def;
  // Fixed, Narrow, Boolean: num_present values of `width` bytes (booleans one byte each),
  // pointing into `body`, `decompressed`, `decoded.fixed` or `converted`.
  std::span<const std::uint8_t> fixed;
  Values decoded;  // values decoded from other encodings than PLAIN, and byte arrays
  std::vector<std::uint32_t> indices;  // dictionary indices, RLE booleans
  std::vector<std::uint8_t> converted;
  std::vector<std::uint8_t> body;  // the page as stored
  std::vector<std::uint8_t> decompressed;
};

// Where one data page lies in the file, with its header.
struct PageJob {
  PageHeader header;
  std::uint64_t offset = 0;  // first byte of the body
};

// Reads the body of the page `job` names and decodes it into `page`, whose buffers are
// reused. `dictionary`: the column chunk's dictionary, when it has one.
std::expected<void, ColumnarError> load_data_page(const ByteSource& source, const PageJob& job,
                                                  const PageContext& context, const Values* dictionary,
                                                  DecodedPage& page);

// Decodes a dictionary page body (as stored) into `out`.
std::expected<void, ColumnarError> load_dictionary_page(std::span<const std::uint8_t> body, const PageHeader& header,
                                                        const PageContext& context, Values& out);

}  // namespace columnar::parquet::reader
