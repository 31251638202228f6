#pragma once
// The Parquet file and page metadata structures (the subset this project writes and reads),
// with their Thrift compact encoding and decoding. Field ids follow the published Parquet
// format definitions. Decoding skips fields it does not know and reports a missing required
// field as an error.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "columnar/thrift_compact.hpp"

namespace columnar::parquet {

enum class PhysicalType : std::int32_t {
  Boolean = 0,
  Int32 = 1,
  Int64 = 2,
  Int96 = 3,
  Float = 4,
  Double = 5,
  ByteArray = 6,
  FixedLenByteArray = 7,
};

enum class Repetition : std::int32_t { Required = 0, Optional = 1, Repeated = 2 };

enum class ConvertedType : std::int32_t {
  Utf8 = 0,
  Map = 1,
  MapKeyValue = 2,
  List = 3,
  Enum = 4,
  Decimal = 5,
  Date = 6,
  TimeMillis = 7,
  TimeMicros = 8,
  TimestampMillis = 9,
  TimestampMicros = 10,
  Uint8 = 11,
  Uint16 = 12,
  Uint32 = 13,
  Uint64 = 14,
  Int8 = 15,
  Int16 = 16,
  Int32 = 17,
  Int64 = 18,
  Json = 19,
  Bson = 20,
  Interval = 21,
};

enum class Encoding : std::int32_t {
  Plain = 0,
  PlainDictionary = 2,
  Rle = 3,
  BitPacked = 4,
  DeltaBinaryPacked = 5,
  DeltaLengthByteArray = 6,
  DeltaByteArray = 7,
  RleDictionary = 8,
  ByteStreamSplit = 9,
};

enum class CompressionCodec : std::int32_t {
  Uncompressed = 0,
  Snappy = 1,
  Gzip = 2,
  Lzo = 3,
  Brotli = 4,
  Lz4 = 5,
  Zstd = 6,
  Lz4Raw = 7,
};

enum class PageType : std::int32_t {
  DataPage = 0,
  IndexPage = 1,
  DictionaryPage = 2,
  DataPageV2 = 3,
};

// LogicalType is a union; only the kinds used here carry data. Other kinds decode as Other,
// keeping the member's field id (readers decide what to do with a type they do not know) but
// not its contents: they encode back as an empty struct under that id.
struct LogicalType {
  enum class Kind { String, Map, List, Enum, Integer, Other };
  Kind kind = Kind::Other;
  std::int16_t other_id = 0;  // the union member's field id when kind is Other; 0: no member
  std::int8_t bit_width = 0;  // Integer
  bool is_signed = true;      // Integer

  static LogicalType string() { return {Kind::String}; }
  static LogicalType list() { return {Kind::List}; }
  static LogicalType integer(std::int8_t bits, bool is_signed) {
    return {Kind::Integer, 0, bits, is_signed};
  }
  bool operator==(const LogicalType&) const = default;
};

struct SchemaElement {
  std::optional<PhysicalType> type;
  std::optional<std::int32_t> type_length;
  std::optional<Repetition> repetition_type;
  std::string name;
  std::optional<std::int32_t> num_children;
  std::optional<ConvertedType> converted_type;
  std::optional<std::int32_t> scale;
  std::optional<std::int32_t> precision;
  std::optional<std::int32_t> field_id;
  std::optional<LogicalType> logical_type;
  bool operator==(const SchemaElement&) const = default;
};

struct Statistics {
  std::optional<std::vector<std::uint8_t>> max;  // legacy, signed ordering
  std::optional<std::vector<std::uint8_t>> min;  // legacy, signed ordering
  std::optional<std::int64_t> null_count;
  std::optional<std::int64_t> distinct_count;
  std::optional<std::vector<std::uint8_t>> max_value;
  std::optional<std::vector<std::uint8_t>> min_value;
  std::optional<bool> is_max_value_exact;
  std::optional<bool> is_min_value_exact;
  bool operator==(const Statistics&) const = default;
};

struct KeyValue {
  std::string key;
  std::optional<std::string> value;
  bool operator==(const KeyValue&) const = default;
};

struct PageEncodingStats {
  PageType page_type = PageType::DataPage;
  Encoding encoding = Encoding::Plain;
  std::int32_t count = 0;
  bool operator==(const PageEncodingStats&) const = default;
};

struct ColumnMetaData {
  PhysicalType type = PhysicalType::Int32;
  std::vector<Encoding> encodings;
  std::vector<std::string> path_in_schema;
  CompressionCodec codec = CompressionCodec::Uncompressed;
  std::int64_t num_values = 0;
  std::int64_t total_uncompressed_size = 0;
  std::int64_t total_compressed_size = 0;
  std::vector<KeyValue> key_value_metadata;
  std::int64_t data_page_offset = 0;
  std::optional<std::int64_t> index_page_offset;
  std::optional<std::int64_t> dictionary_page_offset;
  std::optional<Statistics> statistics;
  std::vector<PageEncodingStats> encoding_stats;
  bool operator==(const ColumnMetaData&) const = default;
};

struct ColumnChunk {
  std::optional<std::string> file_path;
  std::int64_t file_offset = 0;
  std::optional<ColumnMetaData> meta_data;
  bool operator==(const ColumnChunk&) const = default;
};

struct RowGroup {
  std::vector<ColumnChunk> columns;
  std::int64_t total_byte_size = 0;
  std::int64_t num_rows = 0;
  std::optional<std::int64_t> file_offset;
  std::optional<std::int64_t> total_compressed_size;
  std::optional<std::int16_t> ordinal;
  bool operator==(const RowGroup&) const = default;
};

// ColumnOrder is a union whose only member today is the type-defined order.
struct ColumnOrder {
  bool type_defined_order = true;  // false: a member this code does not know
  bool operator==(const ColumnOrder&) const = default;
};

struct FileMetaData {
  std::int32_t version = 2;
  std::vector<SchemaElement> schema;
  std::int64_t num_rows = 0;
  std::vector<RowGroup> row_groups;
  std::vector<KeyValue> key_value_metadata;
  std::optional<std::string> created_by;
  std::vector<ColumnOrder> column_orders;
  bool operator==(const FileMetaData&) const = default;
};

struct DataPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  Encoding definition_level_encoding = Encoding::Rle;
  Encoding repetition_level_encoding = Encoding::Rle;
  std::optional<Statistics> statistics;
  bool operator==(const DataPageHeader&) const = default;
};

struct DictionaryPageHeader {
  std::int32_t num_values = 0;
  Encoding encoding = Encoding::Plain;
  std::optional<bool> is_sorted;
  bool operator==(const DictionaryPageHeader&) const = default;
};

struct DataPageHeaderV2 {
  std::int32_t num_values = 0;
  std::int32_t num_nulls = 0;
  std::int32_t num_rows = 0;
  Encoding encoding = Encoding::Plain;
  std::int32_t definition_levels_byte_length = 0;
  std::int32_t repetition_levels_byte_length = 0;
  bool is_compressed = true;  // absent on the wire means true
  std::optional<Statistics> statistics;
  bool operator==(const DataPageHeaderV2&) const = default;
};

struct PageHeader {
  PageType type = PageType::DataPageV2;
  std::int32_t uncompressed_page_size = 0;
  std::int32_t compressed_page_size = 0;
  std::optional<std::int32_t> crc;
  std::optional<DataPageHeader> data_page_header;
  std::optional<DictionaryPageHeader> dictionary_page_header;
  std::optional<DataPageHeaderV2> data_page_header_v2;
  bool operator==(const PageHeader&) const = default;
};

// Encoding appends the struct's compact encoding to `out`.
void encode(const FileMetaData& value, std::vector<std::uint8_t>& out);
void encode(const PageHeader& value, std::vector<std::uint8_t>& out);
void encode(const Statistics& value, std::vector<std::uint8_t>& out);

// Decoding reads one struct from the front of `input`; `consumed` (when given) receives the
// number of bytes the struct took, which a page reader needs to find the page body.
thrift::Result<FileMetaData> decode_file_metadata(std::span<const std::uint8_t> input);
thrift::Result<PageHeader> decode_page_header(std::span<const std::uint8_t> input,
                                              std::size_t* consumed = nullptr);
thrift::Result<Statistics> decode_statistics(std::span<const std::uint8_t> input);

}  // namespace columnar::parquet
