// Hand-built Arrow IPC files for reader tests: every length, offset, node and framing choice is
// set by the test, so malformed files can be written on purpose.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

namespace columnar::testing {

struct RawBuffer {
  std::int64_t offset = 0;
  std::int64_t length = 0;
};

struct RawNode {
  std::int64_t length = 0;
  std::int64_t null_count = 0;
};

// Collects buffers into a body, each starting at an 8-byte boundary.
class RawBody {
 public:
  template <class T>
  RawBuffer add(const std::vector<T>& values) {
    return add_bytes(values.data(), values.size() * sizeof(T));
  }
  RawBuffer add_bytes(const void* data, std::size_t size);
  RawBuffer empty() { return {static_cast<std::int64_t>(bytes.size()), 0}; }
  std::vector<std::uint8_t> bytes;
};

enum class RawCodec { None, Lz4Frame, Zstd };

struct RawBatch {
  std::int64_t length = 0;
  std::vector<RawNode> nodes;
  std::vector<RawBuffer> buffers;
  std::vector<std::uint8_t> body;
  RawCodec codec = RawCodec::None;
};

struct RawDictionary {
  std::int64_t id = 0;
  bool is_delta = false;
  RawBatch data;
};

enum class RawFieldKind { Int32, Utf8, Utf8DictionaryInt8 };

struct RawField {
  std::string name;
  RawFieldKind kind = RawFieldKind::Int32;
  std::int64_t dictionary_id = 0;
};

struct RawFileOptions {
  bool continuation_marker = true;
  int metadata_version = 4;  // the format's enum value: 3 = V4, 4 = V5
  bool big_endian = false;
};

struct RawFile {
  std::vector<RawField> fields;
  std::vector<RawDictionary> dictionaries;
  std::vector<RawBatch> batches;
  RawFileOptions options;
};

// Where the parts of a written file ended up (to corrupt them afterwards).
struct RawLayout {
  struct Block {
    std::uint64_t offset = 0;
    std::uint32_t metadata_length = 0;
    std::uint64_t body_length = 0;
  };
  std::vector<Block> dictionary_blocks;
  std::vector<Block> batch_blocks;
  std::uint64_t footer_offset = 0;
  std::uint32_t footer_length = 0;
};

std::vector<std::uint8_t> make_ipc_file(const RawFile& file, RawLayout* layout = nullptr);

// A valid one-batch file with an int32 column "id" [1, null, 3] and a utf8 column "name"
// ["a", "bc", null].
RawFile simple_raw_file();

inline void store_le(std::vector<std::uint8_t>& bytes, std::size_t at, const void* value, std::size_t size) {
  std::memcpy(bytes.data() + at, value, size);
}

}  // namespace columnar::testing
