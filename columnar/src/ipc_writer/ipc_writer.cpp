/*
 * Writes record batches as an Arrow IPC file, to memory or to disk. Creating a writer emits the
 * magic and schema message at once; write() flattens each batch's arrays into one padded body and
 * emits it behind a FlatBuffers header; finish() adds the end marker and a footer that locates the
 * batches. State tracks the byte position, from which the footer's blocks are made, so output has
 * to go through emit(). Dictionary ids are not stored in the arrays: the schema and each batch
 * number dictionaries by the same depth-first walk, and the two walks must stay in step.
 */
#include "columnar/ipc_writer.hpp"

#include <flatbuffers/flatbuffers.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <system_error>

#include "File_generated.h"
#include "Message_generated.h"
#include "Schema_generated.h"

namespace columnar::ipc {

namespace fb = columnar::ipc::fb;

namespace {

constexpr std::uint8_t kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;

// Rounds up to a multiple of 8: 13 gives 20 / 8 * 8 = 16, and 16 stays 16.
std::size_t pad8(std::size_t n) { return (n + 7) / 8 * 8; }

// Emits the low byte first by shifting, so the result is little-endian on any host: 0x01020304
// becomes 04 03 02 01.
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// ---- schema ----

using FbKeyValues = flatbuffers::Offset<flatbuffers::Vector<flatbuffers::Offset<fb::KeyValue>>>;

// Returns a zero offset for empty metadata, which leaves the field out of the table that receives
// it. Must run before that table is started, as FlatBuffers does not allow strings or vectors to
// be built inside an open table.
FbKeyValues write_metadata(flatbuffers::FlatBufferBuilder& b, const KeyValueMetadata& md) {
  if (md.empty()) return 0;
  std::vector<flatbuffers::Offset<fb::KeyValue>> kvs;
  kvs.reserve(md.size());
  for (const auto& [k, v] : md.entries) {
    auto key = b.CreateString(k);
    auto value = b.CreateString(v);
    kvs.push_back(fb::CreateKeyValue(b, key, value));
  }
  return b.CreateVector(kvs);
}

fb::TimeUnit to_fb(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second: return fb::TimeUnit::SECOND;
    case TimeUnit::Millisecond: return fb::TimeUnit::MILLISECOND;
    case TimeUnit::Microsecond: return fb::TimeUnit::MICROSECOND;
    case TimeUnit::Nanosecond: return fb::TimeUnit::NANOSECOND;
  }
  // Reached only by a value outside the enumerators; leaving out a default case lets the compiler
  // warn when a unit is added.
  return fb::TimeUnit::SECOND;
}

// A FlatBuffers union is stored as a tag and an offset. They travel together here so that the tag
// in the Field table matches the table it points to.
struct TypeOut {
  fb::Type type = fb::Type::NONE;
  flatbuffers::Offset<void> offset;
};

// Describes only the type's own parameters; the children of nested types are written by
// write_field. Dictionary is not a type of its own in the format but a property of the field, so
// write_field passes in the value type instead.
std::expected<TypeOut, ColumnarError> write_type(flatbuffers::FlatBufferBuilder& b, const DataType& t) {
  switch (t.id()) {
    case TypeId::Null: return TypeOut{fb::Type::Null, fb::CreateNull(b).Union()};
    case TypeId::Bool: return TypeOut{fb::Type::Bool, fb::CreateBool(b).Union()};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return TypeOut{fb::Type::Int, fb::CreateInt(b, t.bit_width(), t.is_signed_integer()).Union()};
    case TypeId::Float32:
      return TypeOut{fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::SINGLE).Union()};
    case TypeId::Float64:
      return TypeOut{fb::Type::FloatingPoint, fb::CreateFloatingPoint(b, fb::Precision::DOUBLE).Union()};
    case TypeId::Utf8: return TypeOut{fb::Type::Utf8, fb::CreateUtf8(b).Union()};
    case TypeId::LargeUtf8: return TypeOut{fb::Type::LargeUtf8, fb::CreateLargeUtf8(b).Union()};
    case TypeId::Binary: return TypeOut{fb::Type::Binary, fb::CreateBinary(b).Union()};
    case TypeId::LargeBinary: return TypeOut{fb::Type::LargeBinary, fb::CreateLargeBinary(b).Union()};
    case TypeId::FixedSizeBinary:
      return TypeOut{fb::Type::FixedSizeBinary, fb::CreateFixedSizeBinary(b, t.byte_width()).Union()};
    case TypeId::List: return TypeOut{fb::Type::List, fb::CreateList(b).Union()};
    case TypeId::LargeList: return TypeOut{fb::Type::LargeList, fb::CreateLargeList(b).Union()};
    case TypeId::Struct: return TypeOut{fb::Type::Struct_, fb::CreateStruct_(b).Union()};
    case TypeId::Map: return TypeOut{fb::Type::Map, fb::CreateMap(b, t.keys_sorted()).Union()};
    case TypeId::Timestamp: {
      flatbuffers::Offset<flatbuffers::String> tz = 0;
      // A timestamp without a timezone leaves the string out of the table. The string has to exist
      // before CreateTimestamp opens its table.
      if (!t.timezone().empty()) tz = b.CreateString(t.timezone());
      return TypeOut{fb::Type::Timestamp, fb::CreateTimestamp(b, to_fb(t.unit()), tz).Union()};
    }
    case TypeId::Dictionary: break;
  }
  return std::unexpected(ColumnarError::unsupported("writing type " + t.to_string()));
}

// Bounds the recursion of both write_field and add_array. Top-level fields have depth 0, so depth
// 65 is the first to be refused.
constexpr int kMaxDepth = 64;

std::expected<flatbuffers::Offset<fb::Field>, ColumnarError> write_field(flatbuffers::FlatBufferBuilder& b,
                                                                          const Field& f, std::int64_t& next_dict_id,
                                                                          int depth) {
  if (depth > kMaxDepth) return std::unexpected(ColumnarError::unsupported("types nested deeper than 64 levels"));
  const DataType* storage = f.type.get();
  flatbuffers::Offset<fb::DictionaryEncoding> dict = 0;
  if (f.type->id() == TypeId::Dictionary) {
    // An encoded field is described by the type of its values, children included, with the index
    // type kept apart in the encoding. From here on `storage` is what gets written as the field's
    // type.
    storage = f.type->value_type().get();
    if (storage->id() == TypeId::Dictionary) {
      return std::unexpected(ColumnarError::unsupported("a dictionary of dictionaries (field '" + f.name + "')"));
    }
    const auto& idx = *f.type->index_type();
    auto index = fb::CreateInt(b, idx.bit_width(), idx.is_signed_integer());
    // The id is taken before the children are visited, so ids follow the order in which fields are
    // met from the top down. add_array has to count in the same order, or batches would refer to
    // the wrong dictionaries.
    dict = fb::CreateDictionaryEncoding(b, next_dict_id++, index, f.type->ordered());
  }
  std::vector<flatbuffers::Offset<fb::Field>> children;
  // Children are finished before their parent because FlatBuffers tables cannot be nested during
  // construction; the parent stores only their offsets.
  for (const auto& child : storage->fields()) {
    auto c = write_field(b, *child, next_dict_id, depth + 1);
    if (!c) return std::unexpected(c.error());
    children.push_back(*c);
  }
  auto type = write_type(b, *storage);
  if (!type) return std::unexpected(type.error());
  auto name = b.CreateString(f.name);
  auto kids = b.CreateVector(children);
  auto md = write_metadata(b, f.metadata);
  return fb::CreateField(b, name, f.nullable, type->type, type->offset, dict, kids, md);
}

std::expected<flatbuffers::Offset<fb::Schema>, ColumnarError> write_schema(flatbuffers::FlatBufferBuilder& b,
                                                                            const Schema& schema) {
  // Numbering restarts at 0 on each call, so the schema message and the footer's copy of the
  // schema get the same ids, and so does each batch in write().
  std::int64_t next_dict_id = 0;
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (const auto& f : schema.fields()) {
    if (!f || !f->type) return std::unexpected(ColumnarError::invalid("schema field without a type"));
    auto o = write_field(b, *f, next_dict_id, 0);
    if (!o) return std::unexpected(o.error());
    fields.push_back(*o);
  }
  auto fv = b.CreateVector(fields);
  auto md = write_metadata(b, schema.metadata());
  return fb::CreateSchema(b, fb::Endianness::Little, fv, md);
}

// The builder owns its buffer and frees it when it goes out of scope, hence the copy.
std::vector<std::uint8_t> finished_bytes(flatbuffers::FlatBufferBuilder& b) {
  return {b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize()};
}

// A framed message: prefix, flatbuffer, padding so that what follows starts 8-aligned.
std::vector<std::uint8_t> frame(std::span<const std::uint8_t> flatbuffer, bool continuation) {
  // With the marker the prefix is the marker plus a length, 8 bytes; without it, the length alone,
  // 4 bytes.
  const std::size_t prefix = continuation ? 8 : 4;
  const std::size_t total = pad8(prefix + flatbuffer.size());
  std::vector<std::uint8_t> out;
  out.reserve(total);
  if (continuation) put_u32(out, kContinuation);
  // The length covers the flatbuffer and its padding but not the prefix. For 100 bytes with the
  // marker, total is pad8(108) = 112 and the length is 104; without it, total is pad8(104) = 104
  // and the length is 100.
  put_u32(out, static_cast<std::uint32_t>(total - prefix));
  out.insert(out.end(), flatbuffer.begin(), flatbuffer.end());
  out.resize(total, 0);
  return out;
}

// ---- record batch bodies ----

struct Body {
  // Nodes and buffers are flat lists in depth-first order, without names or links to fields. A
  // reader matches them to the schema by position alone, so each array has to add exactly the
  // entries its type calls for.
  std::vector<fb::FieldNode> nodes;
  std::vector<fb::Buffer> buffers;
  std::vector<std::uint8_t> bytes;

  void add(const std::uint8_t* p, std::size_t n) {
    // Records the real length while the bytes are padded afterwards, so each buffer starts at a
    // multiple of 8. A 5-byte buffer at 0 is listed as length 5 and the next one starts at 8. An
    // empty buffer still gets an entry, which keeps later positions right.
    buffers.emplace_back(static_cast<std::int64_t>(bytes.size()), static_cast<std::int64_t>(n));
    if (n != 0) bytes.insert(bytes.end(), p, p + n);
    bytes.resize(pad8(bytes.size()), 0);
  }
  void add(const std::vector<std::uint8_t>& v) { add(v.data(), v.size()); }
};

// Produces a bitmap whose bit 0 is the source's bit `offset`, as the format has no field for an
// array offset. Whole bytes are copied when the offset is a multiple of 8; otherwise the bits are
// moved one at a time.
std::vector<std::uint8_t> copy_bits(const std::uint8_t* src, std::int64_t offset, std::int64_t length) {
  std::vector<std::uint8_t> out(static_cast<std::size_t>(bits::bytes_for(length)), 0);
  if (offset % 8 == 0) {
    if (!out.empty()) std::memcpy(out.data(), src + offset / 8, out.size());
    // Clear the bits past the end.
    for (std::int64_t i = length; i < static_cast<std::int64_t>(out.size()) * 8; ++i) bits::clear(out.data(), i);
    return out;
  }
  for (std::int64_t i = 0; i < length; ++i) {
    if (bits::get(src, offset + i)) bits::set(out.data(), i);
  }
  return out;
}

// A dictionary met while flattening a batch, with the id it has in the schema. The name is that of
// the top-level column, even if the dictionary sits deeper, and is used for error messages.
struct DictRef {
  std::int64_t id;
  std::string field_name;
  ArrayDataPtr dictionary;
};

void add_validity(Body& body, const ArrayData& d) {
  // With no nulls the bitmap may be left out, but its place in the buffer list may not, so an
  // empty entry is added.
  if (d.null_count == 0 || d.buffers.empty() || d.buffers[0].is_null()) {
    body.add(nullptr, 0);
  } else {
    body.add(copy_bits(d.buffers[0].bytes(), d.offset, d.length));
  }
}

// Writes offsets shifted to start at 0 and returns the range of child elements or bytes they
// cover. For offsets 0, 3, 5, 9 with d.offset 1 and d.length 2, it reads 3, 5, 9, writes 0, 2, 6
// and returns {3, 9}. The caller must then write just that range, or the shifted offsets would
// point at the wrong data.
template <class Offset>
std::pair<std::int64_t, std::int64_t> add_offsets(Body& body, const ArrayData& d) {
  std::vector<Offset> rebased(static_cast<std::size_t>(d.length) + 1, 0);
  std::int64_t first = 0;
  std::int64_t last = 0;
  // An empty array does not touch the source offsets, which may be missing; it still writes a
  // single 0, since length + 1 offsets are expected.
  if (d.length > 0) {
    const Offset* o = d.buffers[1].as_span<Offset>().data() + d.offset;
    first = o[0];
    last = o[d.length];
    for (std::int64_t i = 0; i <= d.length; ++i) rebased[static_cast<std::size_t>(i)] = static_cast<Offset>(o[i] - first);
  }
  body.add(reinterpret_cast<const std::uint8_t*>(rebased.data()), rebased.size() * sizeof(Offset));
  return {first, last};
}

std::expected<void, ColumnarError> add_array(Body& body, const ArrayData& d, const std::string& name,
                                             std::vector<DictRef>& dicts, std::int64_t& next_dict_id, int depth) {
  if (depth > kMaxDepth) return std::unexpected(ColumnarError::unsupported("arrays nested deeper than 64 levels"));
  // The node goes in before any child's, giving the parent-first order a reader expects.
  body.nodes.emplace_back(d.length, d.null_count);
  const DataType& t = *d.type;
  switch (t.id()) {
    // Null arrays have a node but no buffers, not even an empty validity entry.
    case TypeId::Null: return {};
    case TypeId::Bool:
      add_validity(body, d);
      body.add(copy_bits(d.buffers[1].bytes(), d.offset, d.length));
      return {};
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      add_validity(body, d);
      const bool large = t.id() == TypeId::LargeUtf8 || t.id() == TypeId::LargeBinary;
      const auto [first, last] = large ? add_offsets<std::int64_t>(body, d) : add_offsets<std::int32_t>(body, d);
      body.add(d.buffers[2].bytes() + first, static_cast<std::size_t>(last - first));
      return {};
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      add_validity(body, d);
      const auto [first, last] =
          t.id() == TypeId::LargeList ? add_offsets<std::int64_t>(body, d) : add_offsets<std::int32_t>(body, d);
      // Cut to the range the offsets cover, so elements outside the slice are not written and
      // element `first` becomes element 0, as the rebased offsets require.
      auto child = slice(d.children[0], first, last - first);
      if (!child) return std::unexpected(child.error());
      return add_array(body, **child, name, dicts, next_dict_id, depth + 1);
    }
    case TypeId::Struct: {
      add_validity(body, d);
      for (const auto& c : d.children) {
        // A struct has no offsets of its own, so its slice applies to each child directly: a
        // struct with offset 2 and length 3 writes elements 2 to 4 of each child.
        auto child = slice(c, d.offset, d.length);
        if (!child) return std::unexpected(child.error());
        if (auto ok = add_array(body, **child, name, dicts, next_dict_id, depth + 1); !ok) return ok;
      }
      return {};
    }
    case TypeId::Dictionary: {
      add_validity(body, d);
      const std::size_t w = static_cast<std::size_t>(t.index_type()->bit_width() / 8);
      // Only the indices go into the batch body. With int16 indices and offset 3, w is 2 and
      // copying starts at byte 6.
      body.add(d.buffers[1].bytes() + static_cast<std::size_t>(d.offset) * w, static_cast<std::size_t>(d.length) * w);
      // Ids are handed out in visiting order, matching write_field. The values are not flattened
      // here; the caller decides whether the dictionary has to be emitted.
      dicts.push_back({next_dict_id++, name, d.dictionary});
      return {};
    }
    default: {
      add_validity(body, d);
      // The remaining types hold one fixed-width value per element, so the slice is a plain byte
      // range: int64 with offset 2 and length 3 copies 24 bytes from byte 16.
      const std::size_t w = static_cast<std::size_t>(t.bit_width() / 8);
      body.add(d.buffers[1].bytes() + static_cast<std::size_t>(d.offset) * w, static_cast<std::size_t>(d.length) * w);
      return {};
    }
  }
}

flatbuffers::Offset<fb::RecordBatch> write_batch_header(flatbuffers::FlatBufferBuilder& b, std::int64_t length,
                                                        const Body& body) {
  // Nodes and buffers are FlatBuffers structs, stored inline in their vectors, and both vectors
  // must be complete before the RecordBatch table is built.
  auto nodes = b.CreateVectorOfStructs(body.nodes);
  auto buffers = b.CreateVectorOfStructs(body.buffers);
  return fb::CreateRecordBatch(b, length, nodes, buffers);
}

}  // namespace

// Returns the bare Message flatbuffer, without prefix or padding. The final 0 is the body length,
// as a schema message has no body.
std::expected<std::vector<std::uint8_t>, ColumnarError> serialize_schema_message(const Schema& schema,
                                                                                  MetadataVersion version) {
  flatbuffers::FlatBufferBuilder b;
  auto s = write_schema(b, schema);
  if (!s) return std::unexpected(s.error());
  auto msg = fb::CreateMessage(b, static_cast<fb::MetadataVersion>(version), fb::MessageHeader::Schema, s->Union(), 0);
  b.Finish(msg);
  return finished_bytes(b);
}

std::expected<std::vector<std::uint8_t>, ColumnarError> serialize_schema_framed(const Schema& schema,
                                                                                 MetadataVersion version) {
  auto fbytes = serialize_schema_message(schema, version);
  if (!fbytes) return std::unexpected(fbytes.error());
  // The continuation marker is used here whatever metadata version is asked for.
  return frame(*fbytes, true);
}

// ---- file writer ----

struct IpcFileWriter::State {
  SchemaPtr schema;
  IpcWriteOptions options;
  std::vector<std::uint8_t> memory;  // in-memory writers
  std::ofstream file;
  std::filesystem::path path;
  bool to_file = false;
  bool finished = false;
  bool failed = false;
  std::uint64_t position = 0;
  std::vector<fb::Block> dictionary_blocks;
  std::vector<fb::Block> batch_blocks;
  std::vector<DictRef> dictionaries;  // as written with the first batch
  bool dictionaries_written = false;

  std::expected<void, ColumnarError> emit(std::span<const std::uint8_t> bytes) {
    if (to_file) {
      file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      if (!file) {
        failed = true;
        return std::unexpected(ColumnarError::io("writing " + path.string() + " failed"));
      }
    } else {
      memory.insert(memory.end(), bytes.begin(), bytes.end());
    }
    // Advances only after the bytes were accepted, for memory and file alike, so the blocks'
    // offsets mean the same in both modes.
    position += bytes.size();
    return {};
  }

  // Writes one framed message with its body; returns its block.
  std::expected<fb::Block, ColumnarError> emit_message(flatbuffers::FlatBufferBuilder& b, const Body& body) {
    const auto framed = frame(std::span<const std::uint8_t>(b.GetBufferPointer(), b.GetSize()),
                              options.continuation_marker);
    // Built before anything is emitted, as emit() moves `position` past the start of the message.
    // The metadata length includes prefix and padding, so adding it to the block's offset gives
    // the start of the body.
    const fb::Block block(static_cast<std::int64_t>(position), static_cast<std::int32_t>(framed.size()),
                          static_cast<std::int64_t>(body.bytes.size()));
    if (auto ok = emit(framed); !ok) return std::unexpected(ok.error());
    if (auto ok = emit(body.bytes); !ok) return std::unexpected(ok.error());
    return block;
  }

  std::expected<void, ColumnarError> start() {
    std::vector<std::uint8_t> head(kMagic, kMagic + 6);
    // Two zero bytes follow the 6-byte magic, so the first message starts at offset 8. Framed
    // messages and bodies are multiples of 8 long, which keeps the later ones aligned too.
    head.resize(8, 0);
    if (auto ok = emit(head); !ok) return ok;
    flatbuffers::FlatBufferBuilder b;
    auto s = write_schema(b, *schema);
    if (!s) return std::unexpected(s.error());
    b.Finish(fb::CreateMessage(b, static_cast<fb::MetadataVersion>(options.version), fb::MessageHeader::Schema,
                               s->Union(), 0));
    // The schema message's block is dropped because the footer lists only dictionaries and record
    // batches and carries the schema itself.
    if (auto block = emit_message(b, Body{}); !block) return std::unexpected(block.error());
    return {};
  }

  std::expected<void, ColumnarError> write_dictionary(const DictRef& dict) {
    Body body;
    // Dictionaries found among the values are collected only to detect them. The schema's
    // numbering gives them no usable place here, so their presence is an error, and their ids from
    // `unused` go nowhere.
    std::vector<DictRef> nested;
    std::int64_t unused = 0;
    if (auto ok = add_array(body, *dict.dictionary, dict.field_name, nested, unused, 0); !ok) return ok;
    if (!nested.empty()) {
      return std::unexpected(ColumnarError::unsupported("a dictionary of dictionaries (field '" + dict.field_name + "')"));
    }
    flatbuffers::FlatBufferBuilder b;
    auto rb = write_batch_header(b, dict.dictionary->length, body);
    // The last argument marks the batch as not a delta: it holds the complete dictionary rather
    // than additions to an earlier one.
    auto db = fb::CreateDictionaryBatch(b, dict.id, rb, false);
    b.Finish(fb::CreateMessage(b, static_cast<fb::MetadataVersion>(options.version), fb::MessageHeader::DictionaryBatch,
                               db.Union(), static_cast<std::int64_t>(body.bytes.size())));
    auto block = emit_message(b, body);
    if (!block) return std::unexpected(block.error());
    dictionary_blocks.push_back(*block);
    return {};
  }
};

// These members are defined here, after State is complete, because destroying a unique_ptr needs
// the full type.
IpcFileWriter::IpcFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IpcFileWriter::IpcFileWriter(IpcFileWriter&&) noexcept = default;
IpcFileWriter& IpcFileWriter::operator=(IpcFileWriter&&) noexcept = default;
IpcFileWriter::~IpcFileWriter() = default;

std::expected<IpcFileWriter, ColumnarError> IpcFileWriter::to_memory(SchemaPtr schema, IpcWriteOptions options) {
  if (!schema) return std::unexpected(ColumnarError::invalid("IPC writer without a schema"));
  auto st = std::make_unique<State>();
  st->schema = std::move(schema);
  st->options = options;
  // The magic and schema are already in memory when the caller gets the writer. If the schema
  // cannot be written, the error is returned and no writer exists.
  if (auto ok = st->start(); !ok) return std::unexpected(ok.error());
  return IpcFileWriter(std::move(st));
}

std::expected<IpcFileWriter, ColumnarError> IpcFileWriter::open(const std::filesystem::path& path, SchemaPtr schema,
                                                                IpcWriteOptions options) {
  if (!schema) return std::unexpected(ColumnarError::invalid("IPC writer without a schema"));
  auto st = std::make_unique<State>();
  st->schema = std::move(schema);
  st->options = options;
  st->to_file = true;
  st->path = path;
  // Opening discards the contents of an existing file at once, before the schema is known to be
  // writable. Binary mode prevents newline translation, which would shift the offsets in the
  // footer.
  st->file.open(path, std::ios::binary | std::ios::trunc | std::ios::out);
  if (!st->file) {
    return std::unexpected(ColumnarError::io("cannot create " + path.string() + ": " + std::strerror(errno)));
  }
  if (auto ok = st->start(); !ok) return std::unexpected(ok.error());
  return IpcFileWriter(std::move(st));
}

std::expected<void, ColumnarError> IpcFileWriter::write(const RecordBatch& batch) {
  State& st = *state_;
  if (st.finished) return std::unexpected(ColumnarError::invalid("IPC writer already finished"));
  if (st.failed) return std::unexpected(ColumnarError::io("IPC writer failed earlier"));
  if (!batch.schema() || !batch.schema()->equals(*st.schema, false)) {
    return std::unexpected(ColumnarError::invalid("record batch schema differs from the file schema"));
  }
  // add_array indexes buffers and follows offsets without checks of its own, so a batch that fails
  // validation has to be turned away first.
  if (auto ok = batch.validate(); !ok) return ok;

  // The whole body is built before anything is emitted. A batch with an unsupported type or
  // excessive nesting is thus rejected without leaving bytes behind in the output.
  Body body;
  std::vector<DictRef> dicts;
  std::int64_t next_dict_id = 0;
  for (std::size_t i = 0; i < batch.num_columns(); ++i) {
    if (auto ok = add_array(body, *batch.column(i), st.schema->field(i)->name, dicts, next_dict_id, 0); !ok) return ok;
  }
  if (!st.dictionaries_written) {
    // Dictionaries go out ahead of the first batch, so a reader going through the file in order
    // has the values before the indices that use them.
    for (const auto& d : dicts) {
      if (auto ok = st.write_dictionary(d); !ok) return ok;
    }
    st.dictionaries = dicts;
    st.dictionaries_written = true;
  } else {
    // Batches share the file's schema and are walked in the same order, so position k means the
    // same dictionary each time.
    for (std::size_t k = 0; k < dicts.size(); ++k) {
      const auto& before = st.dictionaries[k].dictionary;
      // Comparing the pointers first avoids the full comparison when batches share one dictionary.
      // A separate array with equal contents is also accepted, and nothing is written for it
      // again.
      if (dicts[k].dictionary != before && !array_equals(*dicts[k].dictionary, *before)) {
        return std::unexpected(ColumnarError::unsupported(
            "the dictionary of field '" + dicts[k].field_name +
            "' changed between batches; an IPC file cannot hold replacement dictionaries"));
      }
    }
  }
  flatbuffers::FlatBufferBuilder b;
  auto rb = write_batch_header(b, batch.num_rows(), body);
  // The message states the padded body size, the same number that emit_message puts in the block.
  b.Finish(fb::CreateMessage(b, static_cast<fb::MetadataVersion>(st.options.version), fb::MessageHeader::RecordBatch,
                             rb.Union(), static_cast<std::int64_t>(body.bytes.size())));
  auto block = st.emit_message(b, body);
  if (!block) return std::unexpected(block.error());
  // Recorded only after the message was fully emitted, so the footer does not list a batch whose
  // output failed.
  st.batch_blocks.push_back(*block);
  return {};
}

std::expected<void, ColumnarError> IpcFileWriter::finish() {
  State& st = *state_;
  if (st.finished) return std::unexpected(ColumnarError::invalid("IPC writer already finished"));
  if (st.failed) return std::unexpected(ColumnarError::io("IPC writer failed earlier"));
  // Set before any output, so a finish() that fails cannot be repeated and cannot append a second
  // end marker.
  st.finished = true;
  // End-of-stream marker, then the footer.
  std::vector<std::uint8_t> eos;
  if (st.options.continuation_marker) put_u32(eos, kContinuation);
  // A length of 0 ends the stream: 8 bytes FF FF FF FF 00 00 00 00 with the marker, 4 zero bytes
  // without it.
  put_u32(eos, 0);
  if (auto ok = st.emit(eos); !ok) return ok;

  flatbuffers::FlatBufferBuilder b;
  // The footer repeats the schema, so a reader that starts from the end need not go back to the
  // first message.
  auto s = write_schema(b, *st.schema);
  if (!s) return std::unexpected(s.error());
  auto dicts = b.CreateVectorOfStructs(st.dictionary_blocks);
  auto batches = b.CreateVectorOfStructs(st.batch_blocks);
  b.Finish(fb::CreateFooter(b, static_cast<fb::MetadataVersion>(st.options.version), *s, dicts, batches));
  std::vector<std::uint8_t> tail(b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  // The size and the magic come last, so a reader finds the footer from the end: the final 10
  // bytes are a 4-byte size and the 6-byte magic, and the footer lies directly before them. It is
  // therefore not padded.
  put_u32(tail, static_cast<std::uint32_t>(b.GetSize()));
  tail.insert(tail.end(), kMagic, kMagic + 6);
  if (auto ok = st.emit(tail); !ok) return ok;
  if (st.to_file) {
    st.file.flush();
    st.file.close();
    // Bytes still buffered by the stream may fail only on flush or close, so success is not
    // reported until both are done.
    if (!st.file) {
      st.failed = true;
      return std::unexpected(ColumnarError::io("closing " + st.path.string() + " failed"));
    }
  }
  return {};
}

// Empty for a writer made by open(), as emit() then sends the bytes to the file. The reference
// points into the writer's state, and before finish() it shows a file without its footer.
const std::vector<std::uint8_t>& IpcFileWriter::bytes() const { return state_->memory; }

std::expected<std::vector<std::uint8_t>, ColumnarError> write_ipc_file(const SchemaPtr& schema,
                                                                       std::span<const RecordBatch> batches,
                                                                       IpcWriteOptions options) {
  auto w = IpcFileWriter::to_memory(schema, options);
  if (!w) return std::unexpected(w.error());
  for (const auto& batch : batches) {
    if (auto ok = w->write(batch); !ok) return std::unexpected(ok.error());
  }
  if (auto ok = w->finish(); !ok) return std::unexpected(ok.error());
  // Copies the bytes out, because the writer that owns them ends with this function. An empty span
  // of batches still gives a file with schema and footer.
  return w->bytes();
}

}  // namespace columnar::ipc
