/*
 * Opens an Arrow IPC file through a `ByteSource` and turns its record batches into validated
 * arrays. `open` works from the end of the file: it checks both magics, finds the footer through
 * the trailer, and keeps the schema plans and block lists in `State`. Batches are read on request:
 * a block leads to a verified message, its body goes into one aligned buffer, and `ArrayLoader`
 * cuts that buffer into columns by walking the plans. Dictionaries are decoded before the first
 * batch and then shared by later ones, under a mutex. Sizes and offsets from the file are checked
 * before they are used to allocate or read.
 */
#include "columnar/ipc_reader.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>

#include "File_generated.h"
#include "Message_generated.h"
#include "columnar/array.hpp"
#include "columnar/record_batch.hpp"
#include "ipc/format.hpp"
#include "ipc/schema_reader.hpp"

namespace columnar {

namespace {

using ipc::DictionaryPlan;
using ipc::FieldPlan;
namespace fb = ipc::fb;

// Largest metadata FlatBuffer accepted (the verifier's own limit is 2 GiB).
constexpr std::uint64_t kMaxMetadataSize = std::uint64_t{1} << 30;

using Dictionaries = std::map<std::int64_t, ArrayDataPtr>;

// Element i of a vector of FlatBuffers structs, copied out. The verifier checks the vector's
// bounds but not the alignment of its elements, so they are never read in place.
template <class T>
T load_struct(const flatbuffers::Vector<const T*>& vector, flatbuffers::uoffset_t i) {
  // `memcpy` into a `T` is defined only for trivially copyable types.
  static_assert(std::is_trivially_copyable_v<T>);
  T out;
  // `Data()` is a byte pointer, so the index is scaled by hand. It is widened first so that the
  // product is not computed in 32 bits.
  std::memcpy(&out, vector.Data() + static_cast<std::size_t>(i) * sizeof(T), sizeof(T));
  return out;
}

// Prints bytes as decimal numbers, so unprintable ones stay readable in an error: 0x50, 0x4B
// becomes `[80, 75]`.
std::string hex_magic(std::span<const std::uint8_t> bytes) {
  std::string out = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(bytes[i]);
  }
  return out + "]";
}

// `limit` is the end of the permitted range: `data_end` for message metadata, the file size for
// the footer. The range is tested before the vector is allocated, so a corrupt length cannot
// request more memory than the range holds.
std::expected<std::vector<std::uint8_t>, ColumnarError> read_bytes(const ByteSource& source, std::uint64_t offset,
                                                                   std::uint64_t length, std::uint64_t limit) {
  if (!ipc::range_within(offset, length, limit)) {
    return std::unexpected(ColumnarError::ipc(std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                                              " lie outside the " + std::to_string(limit) + "-byte data range"));
  }
  std::vector<std::uint8_t> out(length);
  if (auto r = source.read_at(offset, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<IpcMetadataVersion, ColumnarError> to_version(fb::MetadataVersion v) {
  switch (v) {
    case fb::MetadataVersion::V4: return IpcMetadataVersion::V4;
    case fb::MetadataVersion::V5: return IpcMetadataVersion::V5;
    default:
      // The enum counts from zero while version names count from one, so a stored value of 2 is
      // reported as V3.
      return std::unexpected(ColumnarError::unsupported(
          "Arrow IPC metadata version V" + std::to_string(static_cast<int>(v) + 1) + " (V4 and V5 are read)"));
  }
}

const char* codec_name(fb::CompressionType c) {
  switch (c) {
    case fb::CompressionType::LZ4_FRAME: return "LZ4 frame";
    case fb::CompressionType::ZSTD: return "Zstandard";
  }
  // Reached when the file holds a codec value outside the enum. The verifier does not reject such
  // values, so the message still needs a text.
  return "unknown codec";
}

// One message read from a block: its verified metadata and where its body lies.
struct Message {
  std::vector<std::uint8_t> metadata;  // the FlatBuffer alone, in its own allocation
  // Points into `metadata`. Moving a `Message` keeps it valid because the vector hands over its
  // allocation, but a copy would still point into the original's bytes.
  const fb::Message* message = nullptr;
  std::uint64_t body_offset = 0;
  std::uint64_t body_length = 0;
};

// `with_body`: the body is going to be read, so its range must lie inside the data as well.
std::expected<Message, ColumnarError> read_message(const ByteSource& source, const IpcBlock& block,
                                                   std::uint64_t data_end, fb::MessageHeader expected,
                                                   const std::string& what, bool with_body = true) {
  const auto fail = [&](const std::string& text) { return std::unexpected(ColumnarError::ipc(what + ": " + text)); };
  // The prefix read below takes 8 bytes whichever framing is used. This minimum keeps that read
  // inside the block and keeps `metadata_length - prefix_size` from wrapping.
  if (block.metadata_length < 8) return fail("metadata length " + std::to_string(block.metadata_length) + " too small");
  if (!ipc::range_within(block.offset, block.metadata_length, data_end)) {
    return fail("metadata at offset " + std::to_string(block.offset) + " (" + std::to_string(block.metadata_length) +
                " bytes) lies outside the data range");
  }
  std::array<std::uint8_t, 8> prefix{};
  if (auto r = source.read_at(block.offset, prefix); !r) return std::unexpected(r.error());
  const std::uint32_t first = ipc::load_le_u32(std::span<const std::uint8_t, 4>(prefix.data(), 4));
  std::uint64_t prefix_size = 4;
  // Assumes the older framing, where the first four bytes are the length itself. The marker cannot
  // be confused with a usable length, since 0xFFFFFFFF reads as -1 when signed.
  std::int64_t flatbuffer_size = static_cast<std::int32_t>(first);
  if (first == ipc::kContinuationMarker) {
    prefix_size = 8;
    flatbuffer_size = ipc::load_le_i32(std::span<const std::uint8_t, 4>(prefix.data() + 4, 4));
  }
  // The sign is tested first, so the casts that follow see a positive number. With the marker
  // present, a block of 256 metadata bytes leaves room for a FlatBuffer of at most 248; without
  // it, 252. A smaller size is accepted because the block may end in padding.
  if (flatbuffer_size <= 0 || static_cast<std::uint64_t>(flatbuffer_size) > block.metadata_length - prefix_size ||
      static_cast<std::uint64_t>(flatbuffer_size) > kMaxMetadataSize) {
    return fail("metadata size " + std::to_string(flatbuffer_size) + " does not fit its block of " +
                std::to_string(block.metadata_length) + " bytes");
  }
  Message out;
  auto bytes = read_bytes(source, block.offset + prefix_size, static_cast<std::uint64_t>(flatbuffer_size), data_end);
  if (!bytes) return std::unexpected(bytes.error());
  out.metadata = std::move(*bytes);
  flatbuffers::Verifier verifier(out.metadata.data(), out.metadata.size());
  // Verification has to come before the accessors below, which follow offsets stored in the bytes
  // without checking them.
  if (!fb::VerifyMessageBuffer(verifier)) return fail("message metadata is not a valid FlatBuffer");
  out.message = fb::GetMessage(out.metadata.data());
  if (auto v = to_version(out.message->version()); !v) return std::unexpected(v.error());
  // The header is a union, so its type must match before a caller uses `header_as_...`. Callers
  // dereference that result without a null test and rely on this check. A type outside the enum
  // has an empty name, which is why the text below has a separate wording for it.
  if (out.message->header_type() != expected || out.message->header() == nullptr) {
    return fail(std::string("expected a ") + fb::EnumNameMessageHeader(expected) + " message, found " +
                (fb::EnumNameMessageHeader(out.message->header_type())[0] == '\0'
                     ? std::string("an unknown one")
                     : std::string(fb::EnumNameMessageHeader(out.message->header_type()))));
  }
  if (out.message->body_length() < 0) return fail("negative body length");
  // The body starts after the whole metadata block, not after the FlatBuffer, so padding is
  // skipped: offset 8 with 256 metadata bytes puts it at 264. The sum cannot wrap because the same
  // range was found to lie inside the data above.
  out.body_offset = block.offset + block.metadata_length;
  out.body_length = static_cast<std::uint64_t>(out.message->body_length());
  // Skipped for metadata-only callers, which can therefore still read a row count when the body's
  // range is wrong.
  if (with_body && !ipc::range_within(out.body_offset, out.body_length, data_end)) {
    return fail("body of " + std::to_string(out.body_length) + " bytes at offset " + std::to_string(out.body_offset) +
                " lies outside the data range");
  }
  return out;
}

// Reads a message body into a fresh aligned buffer (its length was checked against the data
// range before this allocation).
std::expected<Buffer, ColumnarError> read_body(const ByteSource& source, const Message& message) {
  // An empty body needs neither an allocation nor a read.
  if (message.body_length == 0) return Buffer{};
  // The deleter carries the size because `free_aligned` needs it. It releases the storage if the
  // read below fails.
  struct Free {
    std::size_t size;
    void operator()(std::byte* p) const noexcept { free_aligned(p, size); }
  };
  std::unique_ptr<std::byte, Free> storage(allocate_aligned(message.body_length), Free{message.body_length});
  std::span<std::uint8_t> out(reinterpret_cast<std::uint8_t*>(storage.get()), message.body_length);
  if (auto r = source.read_at(message.body_offset, out); !r) return std::unexpected(r.error());
  // `release` ends the `unique_ptr`'s ownership, and the block passes to the `Buffer` with its
  // size.
  return Buffer::adopt(storage.release(), message.body_length);
}

// Rebuilds arrays from the field nodes and buffers of one record batch, in the depth-first
// order in which the format stores them.
class ArrayLoader {
 public:
  // Keeps a reference to `batch`, which lies inside the message's metadata, so the `Message` must
  // outlive the loader. `dictionaries` is borrowed as well and may be null.
  ArrayLoader(const fb::RecordBatch& batch, Buffer body, const Dictionaries* dictionaries, std::string what)
      : batch_(batch), body_(std::move(body)), dictionaries_(dictionaries), what_(std::move(what)) {}

  // Consumes one node, then the validity buffer, then the buffers of the type, then the children
  // by recursion. Both cursors only move forward, so this order must match the file exactly. A
  // struct of an int32 and a utf8 field uses three nodes and six buffers: one for the struct, two
  // for the integers and three for the strings. After an error the cursors are not rewound, so the
  // loader should not be used again.
  std::expected<ArrayDataPtr, ColumnarError> load(const FieldPlan& plan) {
    auto node = next_node();
    if (!node) return std::unexpected(node.error());
    const std::int64_t length = node->length;
    ArrayData data;
    data.type = plan.type;
    data.length = length;
    data.null_count = node->null_count;

    const TypeId id = plan.type->id();
    // A null column has a node but no buffers, not even validity. Taking one here would shift the
    // buffers of the columns after it. All its values count as null, whatever the node says.
    if (id == TypeId::Null) {
      data.null_count = length;
      return std::make_shared<const ArrayData>(std::move(data));
    }
    // The validity slot is consumed even when it turns out not to be needed, because the file
    // lists it in either case.
    auto validity = next_buffer();
    if (!validity) return std::unexpected(validity.error());
    if (node->null_count == 0) {
      // With no nulls, a bitmap present in the file is dropped. The empty buffer holds its place
      // so that validity stays at index 0 and offsets or values start at index 1.
      data.buffers.emplace_back();
    } else if (validity->empty()) {
      return fail("a column with " + std::to_string(node->null_count) + " nulls has no validity bitmap");
    } else {
      data.buffers.push_back(std::move(*validity));
    }

    switch (id) {
      case TypeId::Utf8:
      case TypeId::Binary:
      case TypeId::LargeUtf8:
      case TypeId::LargeBinary: {
        // The width matters only for an empty array whose offsets were omitted, where it sizes the
        // single zero offset. Otherwise the buffer from the file is used as it is.
        auto offsets = next_offsets(length, id == TypeId::Utf8 || id == TypeId::Binary ? 4 : 8);
        if (!offsets) return std::unexpected(offsets.error());
        auto values = next_buffer();
        if (!values) return std::unexpected(values.error());
        data.buffers.push_back(std::move(*offsets));
        data.buffers.push_back(std::move(*values));
        break;
      }
      case TypeId::List:
      case TypeId::LargeList:
      case TypeId::Map: {
        auto offsets = next_offsets(length, id == TypeId::LargeList ? 8 : 4);
        if (!offsets) return std::unexpected(offsets.error());
        // The list's own offsets must be taken before recursing, since the child's buffers follow
        // them in the batch.
        data.buffers.push_back(std::move(*offsets));
        if (auto r = load_children(plan, data); !r) return std::unexpected(r.error());
        break;
      }
      // A struct has no buffers besides validity; its data is entirely in its children.
      case TypeId::Struct:
        if (auto r = load_children(plan, data); !r) return std::unexpected(r.error());
        break;
      case TypeId::Dictionary: {
        // Only the indices are stored in the batch. The values come from a dictionary batch, so no
        // child nodes are consumed here.
        auto indices = next_buffer();
        if (!indices) return std::unexpected(indices.error());
        data.buffers.push_back(std::move(*indices));
        // The map is null while dictionary values are themselves being loaded, so a dictionary
        // column nested inside another dictionary's values ends in this error.
        if (dictionaries_ == nullptr || !plan.dictionary_id) return fail("dictionary column without a dictionary");
        const auto it = dictionaries_->find(*plan.dictionary_id);
        if (it == dictionaries_->end()) {
          return fail("no dictionary batch with id " + std::to_string(*plan.dictionary_id) + " in the file");
        }
        // Shares the decoded array instead of copying it, so the column keeps it alive on its own.
        data.dictionary = it->second;
        break;
      }
      default: {  // fixed-width values: bool, integers, floats, timestamps, fixed-size binary
        auto values = next_buffer();
        if (!values) return std::unexpected(values.error());
        data.buffers.push_back(std::move(*values));
        break;
      }
    }
    return std::make_shared<const ArrayData>(std::move(data));
  }

  // Every node and buffer of the batch must have been used by the schema's fields.
  std::expected<void, ColumnarError> check_all_used() const {
    // Meaningful only after all plans have been loaded. Leftovers mean that the batch and the
    // schema disagree on the layout, even if each column looked plausible by itself.
    if (next_node_ != num_nodes() || next_buffer_ != num_buffers()) {
      return fail("the batch holds " + std::to_string(num_nodes()) + " field nodes and " +
                  std::to_string(num_buffers()) + " buffers, the schema uses " + std::to_string(next_node_) +
                  " and " + std::to_string(next_buffer_));
    }
    return {};
  }

 private:
  struct Node {
    std::int64_t length;
    std::int64_t null_count;
  };

  std::unexpected<ColumnarError> fail(const std::string& text) const {
    return std::unexpected(ColumnarError::invalid(what_ + ": " + text));
  }

  // A missing vector counts as empty, so `next_node` and `next_buffer` fail their bounds test
  // before dereferencing a null pointer.
  std::size_t num_nodes() const { return batch_.nodes() == nullptr ? 0 : batch_.nodes()->size(); }
  std::size_t num_buffers() const { return batch_.buffers() == nullptr ? 0 : batch_.buffers()->size(); }

  std::expected<Node, ColumnarError> next_node() {
    if (next_node_ >= num_nodes()) return fail("fewer field nodes than the schema needs");
    const auto n = load_struct(*batch_.nodes(), static_cast<flatbuffers::uoffset_t>(next_node_++));
    const std::int64_t length = n.length();
    const std::int64_t nulls = n.null_count();
    // Rejecting these here lets `load` treat a non-zero null count as positive and no larger than
    // the length.
    if (length < 0 || nulls < 0 || nulls > length) {
      return fail("field node with length " + std::to_string(length) + " and null count " + std::to_string(nulls));
    }
    return Node{length, nulls};
  }

  // The next buffer as a zero-copy slice of the body, or as an aligned copy when the file
  // placed it at an offset that is not 8-byte aligned.
  std::expected<Buffer, ColumnarError> next_buffer() {
    if (next_buffer_ >= num_buffers()) return fail("fewer buffers than the schema needs");
    const auto b = load_struct(*batch_.buffers(), static_cast<flatbuffers::uoffset_t>(next_buffer_++));
    const std::int64_t offset = b.offset();
    const std::int64_t length = b.length();
    // Offsets are relative to the body, not to the file. For a body of 64 bytes, offset 56 with
    // length 8 is accepted and length 9 is not.
    if (offset < 0 || length < 0 ||
        !ipc::range_within(static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(length), body_.size())) {
      return fail("buffer at offset " + std::to_string(offset) + " of length " + std::to_string(length) +
                  " lies outside the " + std::to_string(body_.size()) + "-byte body");
    }
    // A zero-length buffer becomes a default `Buffer`, which is what the `empty()` tests in `load`
    // and `next_offsets` look for. Its offset has already been checked.
    if (length == 0) return Buffer{};
    auto slice = body_.slice(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
    if (!slice) return std::unexpected(slice.error());
    // Testing the offset alone is enough because the body starts at an aligned address. Offset 16
    // stays a slice, while offset 12 is copied.
    if (offset % 8 != 0) return Buffer::copy_of(slice->data(), slice->size());
    return slice;
  }

  // Offsets of `length` values; an empty array may omit them, which reads as a single 0.
  std::expected<Buffer, ColumnarError> next_offsets(std::int64_t length, std::size_t width) {
    auto offsets = next_buffer();
    if (!offsets) return offsets;
    // For an empty large-utf8 column this gives 8 zero bytes. A non-empty array with no offsets is
    // passed on unchanged, and `load_columns` runs `validate` on the finished column.
    if (length == 0 && offsets->empty()) return Buffer::zeroed(width);
    return offsets;
  }

  // Children are loaded in plan order, since each one takes the next nodes and buffers. Their
  // lengths are not compared with the parent here: a list's child counts elements, not lists.
  std::expected<void, ColumnarError> load_children(const FieldPlan& plan, ArrayData& data) {
    data.children.reserve(plan.children.size());
    for (const auto& child : plan.children) {
      auto loaded = load(child);
      if (!loaded) return std::unexpected(loaded.error());
      data.children.push_back(std::move(*loaded));
    }
    return {};
  }

  const fb::RecordBatch& batch_;
  Buffer body_;
  const Dictionaries* dictionaries_;
  std::string what_;
  std::size_t next_node_ = 0;
  std::size_t next_buffer_ = 0;
};

// Callers run this before `load_columns`, so a compressed body is refused without being read and
// its bytes are never sliced as plain values.
std::expected<void, ColumnarError> reject_compression(const fb::RecordBatch& batch, const std::string& what) {
  if (const auto* c = batch.compression(); c != nullptr) {
    return std::unexpected(ColumnarError::unsupported(what + " has a compressed body (" + codec_name(c->codec()) +
                                                      "); compressed Arrow IPC bodies cannot be read"));
  }
  return {};
}

// Loads the arrays of `plans` from one record batch and checks each against the batch length.
std::expected<std::vector<ArrayDataPtr>, ColumnarError> load_columns(const ByteSource& source, const Message& message,
                                                                     const fb::RecordBatch& batch,
                                                                     std::span<const FieldPlan> plans,
                                                                     const Dictionaries* dictionaries,
                                                                     const std::string& what) {
  // Checked before the body is read, so a malformed header costs no allocation.
  if (batch.length() < 0) {
    return std::unexpected(ColumnarError::invalid(what + ": negative length " + std::to_string(batch.length())));
  }
  auto body = read_body(source, message);
  if (!body) return std::unexpected(body.error());
  // One loader serves all the columns because its cursors must carry on from one plan to the next.
  ArrayLoader loader(batch, std::move(*body), dictionaries, what);
  std::vector<ArrayDataPtr> columns;
  columns.reserve(plans.size());
  for (std::size_t i = 0; i < plans.size(); ++i) {
    auto column = loader.load(plans[i]);
    if (!column) return std::unexpected(column.error());
    // Only top-level columns must match the batch length; nested children may have other lengths.
    if ((*column)->length != batch.length()) {
      return std::unexpected(ColumnarError::invalid(what + ": column " + std::to_string(i) + " has " +
                                                    std::to_string((*column)->length) + " rows, the batch " +
                                                    std::to_string(batch.length())));
    }
    // Loading has checked the shape of nodes and buffers but not their contents. Validation runs
    // before the column can reach a caller, and the error keeps its kind while gaining the batch
    // and column it belongs to.
    if (auto valid = validate(**column); !valid) {
      return std::unexpected(ColumnarError{valid.error().kind, what + ", column " + std::to_string(i) + ": " +
                                                                   valid.error().detail});
    }
    columns.push_back(std::move(*column));
  }
  if (auto r = loader.check_all_used(); !r) return std::unexpected(r.error());
  return columns;
}

std::expected<std::vector<IpcBlock>, ColumnarError> read_blocks(const flatbuffers::Vector<const fb::Block*>* blocks,
                                                                const char* what) {
  std::vector<IpcBlock> out;
  // An absent list is read as having no blocks, not as an error.
  if (blocks == nullptr) return out;
  out.reserve(blocks->size());
  for (flatbuffers::uoffset_t i = 0; i < blocks->size(); ++i) {
    const auto b = load_struct(*blocks, i);
    // Negative values are refused before the casts to unsigned types, where they would turn into
    // huge offsets. Whether a block lies inside the file is not tested here; `read_message` does
    // that when the block is used.
    if (b.offset() < 0 || b.metadata_length() < 0 || b.body_length() < 0) {
      return std::unexpected(ColumnarError::ipc(std::string(what) + " block " + std::to_string(i) +
                                                " has a negative offset or length"));
    }
    out.push_back({static_cast<std::uint64_t>(b.offset()), static_cast<std::uint32_t>(b.metadata_length()),
                   static_cast<std::uint64_t>(b.body_length())});
  }
  return out;
}

}  // namespace

// Lives behind a `unique_ptr`, which lets the reader be moved although a mutex cannot be. `open`
// fills the fields, and afterwards only the dictionary cache changes.
struct IpcFileReader::State {
  std::shared_ptr<const ByteSource> source;
  std::shared_ptr<const Schema> schema;
  IpcMetadataVersion version = IpcMetadataVersion::V5;
  std::vector<IpcBlock> dictionary_blocks;
  std::vector<IpcBlock> record_batch_blocks;
  KeyValueMetadata footer_metadata;
  std::vector<FieldPlan> plans;
  std::map<std::int64_t, DictionaryPlan> dictionary_plans;
  // Messages lie in [0, data_end): the footer and trailer follow.
  std::uint64_t data_end = 0;

  // Guards `dictionaries`. Both are mutable because the cache is filled from const methods.
  mutable std::mutex dictionaries_mutex;
  // Null until a load has fully succeeded. An empty map means that the file was processed and has
  // no dictionary batches.
  mutable std::shared_ptr<const Dictionaries> dictionaries;

  std::expected<std::shared_ptr<const Dictionaries>, ColumnarError> load_dictionaries() const;
};

// Decodes the dictionary batches once and returns the cached map afterwards. The lock is held for
// the whole load, so concurrent first callers wait instead of decoding twice. A failure caches
// nothing, and the next call starts again from the first block.
std::expected<std::shared_ptr<const Dictionaries>, ColumnarError> IpcFileReader::State::load_dictionaries() const {
  std::lock_guard lock(dictionaries_mutex);
  if (dictionaries) return dictionaries;
  auto loaded = std::make_shared<Dictionaries>();
  for (std::size_t i = 0; i < dictionary_blocks.size(); ++i) {
    const std::string what = "dictionary batch " + std::to_string(i);
    auto message = read_message(*source, dictionary_blocks[i], data_end, fb::MessageHeader::DictionaryBatch, what);
    if (!message) return std::unexpected(message.error());
    const auto* header = message->message->header_as_DictionaryBatch();
    const std::int64_t id = header->id();
    // The schema's plan supplies the value type, which the batch itself does not carry, so an
    // unknown id cannot be decoded.
    const auto plan = dictionary_plans.find(id);
    if (plan == dictionary_plans.end()) {
      return std::unexpected(ColumnarError::invalid(what + ": id " + std::to_string(id) + " is not in the schema"));
    }
    if (header->is_delta()) {
      return std::unexpected(ColumnarError::unsupported(what + ": delta dictionary batches (id " +
                                                        std::to_string(id) + ") are not supported"));
    }
    // The cache holds one array per id for the whole file, so a second batch for the same id has
    // no place in it. Without this test `emplace` would silently keep the first.
    if (loaded->contains(id)) {
      return std::unexpected(ColumnarError::unsupported(what + ": a second dictionary for id " + std::to_string(id) +
                                                        " (dictionary replacement) is not supported"));
    }
    const auto* data = header->data();
    if (data == nullptr) return std::unexpected(ColumnarError::ipc(what + ": no record batch"));
    if (auto r = reject_compression(*data, what); !r) return std::unexpected(r.error());
    // A dictionary batch is loaded as a record batch with a single column, so the span covers just
    // that one plan and `front()` below is present on success. The null map is what makes nested
    // dictionaries fail.
    auto columns = load_columns(*source, *message, *data, std::span(&plan->second.values, 1), nullptr, what);
    if (!columns) return std::unexpected(columns.error());
    loaded->emplace(id, std::move(columns->front()));
  }
  // Published only after all blocks have loaded, so callers never see a partial map. From here on
  // it is shared as const.
  dictionaries = std::move(loaded);
  return dictionaries;
}

// Checks run from cheap to costly, and each one makes the next read or subtraction valid. No
// message is read here, so a damaged batch is found only when it is requested.
std::expected<IpcFileReader, ColumnarError> IpcFileReader::open(std::shared_ptr<const ByteSource> source) {
  if (!source) return std::unexpected(ColumnarError::invalid("no byte source"));
  const std::uint64_t size = source->size();
  // 8 bytes of header plus 10 of trailer make 18, the size before any footer.
  const std::uint64_t minimum = ipc::kFileHeaderSize + ipc::kFileTrailerSize;
  // Only the 6 magic bytes are required at first. A short file of another format is then reported
  // as having the wrong magic, and the full minimum is tested after that.
  if (size < ipc::kFileMagic.size()) {
    return std::unexpected(ColumnarError::ipc("file of " + std::to_string(size) +
                                              " bytes is too short for an Arrow IPC file"));
  }
  std::array<std::uint8_t, ipc::kFileMagic.size()> magic{};
  if (auto r = source->read_at(0, magic); !r) return std::unexpected(r.error());
  if (magic != ipc::kFileMagic) {
    return std::unexpected(ColumnarError::ipc("Invalid Arrow magic bytes: " + hex_magic(magic)));
  }
  if (size < minimum) {
    return std::unexpected(ColumnarError::ipc("file of " + std::to_string(size) +
                                              " bytes is too short for an Arrow IPC file"));
  }
  std::array<std::uint8_t, ipc::kFileTrailerSize> trailer{};
  if (auto r = source->read_at(size - trailer.size(), trailer); !r) return std::unexpected(r.error());
  // The first 4 trailer bytes are the footer length, so the magic starts at index 4.
  if (!std::equal(ipc::kFileMagic.begin(), ipc::kFileMagic.end(), trailer.begin() + 4)) {
    return std::unexpected(ColumnarError::ipc("trailing Arrow magic missing (truncated file?): found " +
                                              hex_magic(std::span(trailer).subspan(4))));
  }
  const std::int32_t footer_length = ipc::load_le_i32(std::span<const std::uint8_t, 4>(trailer.data(), 4));
  // Cannot wrap, because sizes below the minimum have already been refused. A 1000-byte file
  // leaves 982 bytes for the footer and the messages together.
  const std::uint64_t space = size - minimum;
  if (footer_length <= 0 || static_cast<std::uint64_t>(footer_length) > space ||
      static_cast<std::uint64_t>(footer_length) > kMaxMetadataSize) {
    return std::unexpected(ColumnarError::ipc("footer length " + std::to_string(footer_length) + " does not fit a " +
                                              std::to_string(size) + "-byte file"));
  }
  auto state = std::make_unique<State>();
  state->source = std::move(source);
  // In a 1000-byte file with a 200-byte footer, 1000 - 10 - 200 gives 790: messages end there and
  // the footer fills [790, 990). The check on `space` ensures that the result is at least the
  // header size.
  state->data_end = size - ipc::kFileTrailerSize - static_cast<std::uint64_t>(footer_length);
  // The limit is the file size here because the footer begins exactly at `data_end`. `source` has
  // been moved from, so reads go through `state`.
  auto footer_bytes = read_bytes(*state->source, state->data_end, static_cast<std::uint64_t>(footer_length), size);
  if (!footer_bytes) return std::unexpected(footer_bytes.error());
  flatbuffers::Verifier verifier(footer_bytes->data(), footer_bytes->size());
  if (!fb::VerifyFooterBuffer(verifier)) {
    return std::unexpected(ColumnarError::ipc("file footer is not a valid FlatBuffer"));
  }
  // Points into `footer_bytes`, which is destroyed when this function returns, so nothing kept in
  // `state` may refer to it.
  const auto* footer = fb::GetFooter(footer_bytes->data());
  auto version = to_version(footer->version());
  if (!version) return std::unexpected(version.error());
  state->version = *version;
  if (footer->schema() == nullptr) return std::unexpected(ColumnarError::ipc("file footer holds no schema"));
  auto plan = ipc::read_schema(*footer->schema());
  if (!plan) return std::unexpected(plan.error());
  state->schema = std::move(plan->schema);
  state->plans = std::move(plan->fields);
  state->dictionary_plans = std::move(plan->dictionaries);
  auto dictionaries = read_blocks(footer->dictionaries(), "dictionary");
  if (!dictionaries) return std::unexpected(dictionaries.error());
  auto batches = read_blocks(footer->record_batches(), "record batch");
  if (!batches) return std::unexpected(batches.error());
  state->dictionary_blocks = std::move(*dictionaries);
  state->record_batch_blocks = std::move(*batches);
  state->footer_metadata = ipc::read_key_value_metadata(footer->custom_metadata());
  return IpcFileReader(std::move(state));
}

IpcFileReader::IpcFileReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
// The special members are defined here because destroying the `unique_ptr` needs the complete
// `State`. A moved-from reader has a null `state_`, so its accessors must not be called until it
// is assigned again.
IpcFileReader::IpcFileReader(IpcFileReader&&) noexcept = default;
IpcFileReader& IpcFileReader::operator=(IpcFileReader&&) noexcept = default;
IpcFileReader::~IpcFileReader() = default;

const std::shared_ptr<const Schema>& IpcFileReader::schema() const noexcept { return state_->schema; }
IpcMetadataVersion IpcFileReader::metadata_version() const noexcept { return state_->version; }
std::size_t IpcFileReader::num_record_batches() const noexcept { return state_->record_batch_blocks.size(); }
std::size_t IpcFileReader::num_dictionaries() const noexcept { return state_->dictionary_blocks.size(); }
const std::vector<IpcBlock>& IpcFileReader::record_batch_blocks() const noexcept {
  return state_->record_batch_blocks;
}
const std::vector<IpcBlock>& IpcFileReader::dictionary_blocks() const noexcept { return state_->dictionary_blocks; }
const KeyValueMetadata& IpcFileReader::footer_metadata() const noexcept { return state_->footer_metadata; }

// Takes the count from the message header alone. The body is not read and dictionaries are not
// loaded, so success does not show that the batch itself can be decoded.
std::expected<std::int64_t, ColumnarError> IpcFileReader::record_batch_row_count(std::size_t i) const {
  if (i >= state_->record_batch_blocks.size()) {
    return std::unexpected(ColumnarError::out_of_range("record batch " + std::to_string(i) + " of " +
                                                       std::to_string(state_->record_batch_blocks.size())));
  }
  const std::string what = "record batch " + std::to_string(i);
  auto message = read_message(*state_->source, state_->record_batch_blocks[i], state_->data_end,
                              fb::MessageHeader::RecordBatch, what, /*with_body=*/false);
  if (!message) return std::unexpected(message.error());
  // No null test is needed, as `read_message` has confirmed both the header's type and its
  // presence.
  const std::int64_t length = message->message->header_as_RecordBatch()->length();
  if (length < 0) return std::unexpected(ColumnarError::invalid(what + ": negative length " + std::to_string(length)));
  return length;
}

// Fills the cache ahead of time, so dictionary errors surface here and later batch reads skip that
// work. Repeated calls after a success do no further reads.
std::expected<void, ColumnarError> IpcFileReader::read_dictionaries() const {
  auto r = state_->load_dictionaries();
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<std::shared_ptr<const RecordBatch>, ColumnarError> IpcFileReader::read_record_batch(std::size_t i) const {
  if (i >= state_->record_batch_blocks.size()) {
    return std::unexpected(ColumnarError::out_of_range("record batch " + std::to_string(i) + " of " +
                                                       std::to_string(state_->record_batch_blocks.size())));
  }
  // Runs for any schema, even one without dictionary columns, so one bad dictionary batch makes
  // all record batches unreadable. The returned pointer keeps the map alive while the loader
  // borrows it.
  auto dictionaries = state_->load_dictionaries();
  if (!dictionaries) return std::unexpected(dictionaries.error());
  const std::string what = "record batch " + std::to_string(i);
  auto message = read_message(*state_->source, state_->record_batch_blocks[i], state_->data_end,
                              fb::MessageHeader::RecordBatch, what);
  if (!message) return std::unexpected(message.error());
  const auto* header = message->message->header_as_RecordBatch();
  if (auto r = reject_compression(*header, what); !r) return std::unexpected(r.error());
  // `message` must stay in scope through this call and the next, since `header` points into its
  // metadata.
  auto columns = load_columns(*state_->source, *message, *header, state_->plans, dictionaries->get(), what);
  if (!columns) return std::unexpected(columns.error());
  auto batch = RecordBatch::make(state_->schema, std::move(*columns), header->length());
  if (!batch) return std::unexpected(batch.error());
  return std::make_shared<const RecordBatch>(std::move(*batch));
}

}  // namespace columnar
