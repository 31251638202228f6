// libFuzzer target: the Thrift compact decoder and the Parquet structures decoded with it.
// The first byte chooses what the rest is decoded as: file metadata, a page header,
// statistics, or one struct of any shape (walked value by value and skipped whole).
// Beyond "no crash", decoding checks two agreements:
//  - a decoded Parquet structure encodes to bytes that decode to the same structure;
//  - a struct that the value-by-value walk reads is skipped whole to the same position.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "columnar/parquet_metadata.hpp"
#include "columnar/thrift_compact.hpp"
#include "fuzz_input.hpp"

namespace {

namespace parquet = columnar::parquet;
namespace thrift = columnar::thrift;

template <class T, class Decode>
void check_round_trip(const T& value, Decode decode) {
  std::vector<std::uint8_t> bytes;
  parquet::encode(value, bytes);
  auto again = decode(std::span<const std::uint8_t>(bytes));
  if (!again || !(*again == value)) std::abort();
}

// Reads one value of `type` with the typed reads; false at the first error.
bool walk_value(thrift::CompactReader& reader, thrift::CType type, bool in_container);

bool walk_struct(thrift::CompactReader& reader) {
  if (!reader.struct_begin()) return false;
  for (;;) {
    auto field = reader.field_begin();
    if (!field) return false;
    if (field->type == thrift::CType::Stop) break;
    if (!walk_value(reader, field->type, false)) return false;
  }
  return reader.struct_end().has_value();
}

bool walk_value(thrift::CompactReader& reader, thrift::CType type, bool in_container) {
  using thrift::CType;
  switch (type) {
    case CType::Stop:
      return false;
    case CType::BoolTrue:
    case CType::BoolFalse:
      return !in_container || reader.read_bool().has_value();
    case CType::Byte:
      return reader.read_byte().has_value();
    case CType::I16:
      return reader.read_i16().has_value();
    case CType::I32:
      return reader.read_i32().has_value();
    case CType::I64:
      return reader.read_i64().has_value();
    case CType::Double:
      return reader.read_double().has_value();
    case CType::Binary:
      return reader.read_bytes().has_value();
    case CType::List:
    case CType::Set: {
      if (!reader.struct_begin()) return false;
      auto header = reader.list_begin();
      if (!header) return false;
      for (std::uint32_t i = 0; i < header->size; ++i) {
        if (!walk_value(reader, header->element, true)) return false;
      }
      return reader.struct_end().has_value();
    }
    case CType::Map: {
      if (!reader.struct_begin()) return false;
      auto header = reader.map_begin();
      if (!header) return false;
      for (std::uint32_t i = 0; i < header->size; ++i) {
        if (!walk_value(reader, header->key, true) || !walk_value(reader, header->value, true)) return false;
      }
      return reader.struct_end().has_value();
    }
    case CType::Struct:
      return walk_struct(reader);
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  quorvel_fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  const auto bytes = input.rest();
  switch (mode % 4) {
    case 0:
      if (auto meta = parquet::decode_file_metadata(bytes)) {
        check_round_trip(*meta, [](auto b) { return parquet::decode_file_metadata(b); });
      }
      break;
    case 1: {
      std::size_t consumed = 0;
      if (auto header = parquet::decode_page_header(bytes, &consumed)) {
        if (consumed > bytes.size()) std::abort();
        check_round_trip(*header, [](auto b) { return parquet::decode_page_header(b); });
      }
      break;
    }
    case 2:
      if (auto stats = parquet::decode_statistics(bytes)) {
        check_round_trip(*stats, [](auto b) { return parquet::decode_statistics(b); });
      }
      break;
    default: {
      const std::size_t depth = 1 + (mode >> 2) % thrift::CompactReader::kDefaultMaxDepth;
      thrift::CompactReader walker(bytes, depth);
      const bool walked = walk_struct(walker);
      thrift::CompactReader skipper(bytes, depth);
      const bool skipped = skipper.skip(thrift::CType::Struct).has_value();
      if (walked && (!skipped || skipper.position() != walker.position())) std::abort();
      break;
    }
  }
  return 0;
}
