/*
 * Turns a plain description of fields, dictionaries and batches into the bytes of an Arrow IPC
 * file held in memory. RawBody packs buffers into a batch body and returns the ranges that the
 * batch must list, so bodies are built first. make_ipc_file then frames the schema, dictionaries
 * and batches one after another, noting where each dictionary and batch landed, and writes those
 * positions into the footer. Counts, ranges and body bytes are copied as given, without being
 * checked against each other.
 */
#include "support/ipc_file_maker.hpp"

#include <flatbuffers/flatbuffers.h>

#include "File_generated.h"
#include "Message_generated.h"

namespace columnar::testing {

namespace fb = columnar::ipc::fb;

// Appends one buffer and zero-pads the body to a multiple of 8, so the next buffer starts aligned.
// The returned length excludes the padding: 3 bytes added to an empty body give offset 0, length
// 3, and leave 8 bytes.
RawBuffer RawBody::add_bytes(const void* data, std::size_t size) {
  const auto offset = static_cast<std::int64_t>(bytes.size());
  bytes.resize(bytes.size() + size);
  // The guard keeps memcpy from being called with a null pointer when the buffer is empty.
  if (size != 0) std::memcpy(bytes.data() + offset, data, size);
  while (bytes.size() % 8 != 0) bytes.push_back(0);
  return {offset, static_cast<std::int64_t>(size)};
}

namespace {

// Strings, vectors and child tables are created before CreateField because FlatBuffers cannot
// build one table while another is open.
flatbuffers::Offset<fb::Field> build_field(flatbuffers::FlatBufferBuilder& b, const RawField& f) {
  auto name = b.CreateString(f.name);
  flatbuffers::Offset<fb::DictionaryEncoding> encoding = 0;
  fb::Type type_type = fb::Type::Int;
  flatbuffers::Offset<void> type = 0;
  switch (f.kind) {
    case RawFieldKind::Int32: type = fb::CreateInt(b, 32, true).Union(); break;
    case RawFieldKind::Utf8:
      type_type = fb::Type::Utf8;
      type = fb::CreateUtf8(b).Union();
      break;
    case RawFieldKind::Utf8DictionaryInt8:
      // A dictionary field declares the type of its decoded values, Utf8; the signed 8-bit index
      // type goes into the encoding.
      type_type = fb::Type::Utf8;
      type = fb::CreateUtf8(b).Union();
      encoding = fb::CreateDictionaryEncoding(b, f.dictionary_id, fb::CreateInt(b, 8, true));
      break;
  }
  auto children = b.CreateVector(std::vector<flatbuffers::Offset<fb::Field>>{});
  return fb::CreateField(b, name, true, type_type, type, encoding, children);
}

flatbuffers::Offset<fb::Schema> build_schema(flatbuffers::FlatBufferBuilder& b, const RawFile& file) {
  std::vector<flatbuffers::Offset<fb::Field>> fields;
  for (const auto& f : file.fields) fields.push_back(build_field(b, f));
  // big_endian changes only the declared byte order; no buffer is swapped.
  return fb::CreateSchema(b, file.options.big_endian ? fb::Endianness::Big : fb::Endianness::Little,
                          b.CreateVector(fields));
}

flatbuffers::Offset<fb::RecordBatch> build_batch(flatbuffers::FlatBufferBuilder& b, const RawBatch& batch) {
  std::vector<fb::FieldNode> nodes;
  for (const auto& n : batch.nodes) nodes.emplace_back(n.length, n.null_count);
  std::vector<fb::Buffer> buffers;
  for (const auto& x : batch.buffers) buffers.emplace_back(x.offset, x.length);
  auto nodes_off = b.CreateVectorOfStructs(nodes);
  auto buffers_off = b.CreateVectorOfStructs(buffers);
  // A zero offset leaves the compression field out. The codec is only a label here: body bytes are
  // not compressed, so they must already match it.
  flatbuffers::Offset<fb::BodyCompression> compression = 0;
  if (batch.codec != RawCodec::None) {
    compression = fb::CreateBodyCompression(
        b, batch.codec == RawCodec::Zstd ? fb::CompressionType::ZSTD : fb::CompressionType::LZ4_FRAME);
  }
  return fb::CreateRecordBatch(b, batch.length, nodes_off, buffers_off, compression);
}

// Appends one framed message (metadata padded to 8 bytes, then the body padded to 8).
RawLayout::Block append_message(std::vector<std::uint8_t>& out, const RawFile& file, fb::MessageHeader type,
                                flatbuffers::Offset<void> (*build)(flatbuffers::FlatBufferBuilder&, const void*),
                                const void* arg, const std::vector<std::uint8_t>& body) {
  flatbuffers::FlatBufferBuilder b;
  auto header = build(b, arg);
  auto padded_body = (body.size() + 7) / 8 * 8;
  b.Finish(fb::CreateMessage(b, static_cast<fb::MetadataVersion>(file.options.metadata_version), type, header,
                             static_cast<std::int64_t>(padded_body)));
  // The prefix is the 4-byte length, preceded by a 4-byte marker when that option is on.
  const std::size_t prefix = file.options.continuation_marker ? 8 : 4;
  std::size_t metadata = prefix + b.GetSize();
  // Rounding covers prefix and flatbuffer together, while the stored length leaves out the prefix
  // but includes the padding. With an 8-byte prefix and a 100-byte flatbuffer, 108 rounds to 112
  // and the stored length is 104.
  metadata = (metadata + 7) / 8 * 8;
  const std::int32_t fb_len = static_cast<std::int32_t>(metadata - prefix);
  // Must be captured before anything is appended, since the offset is the message's start and both
  // resizes below count from it.
  RawLayout::Block block{out.size(), static_cast<std::uint32_t>(metadata), padded_body};
  if (file.options.continuation_marker) {
    const std::uint32_t marker = 0xFFFFFFFFu;
    out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&marker),
               reinterpret_cast<const std::uint8_t*>(&marker) + 4);
  }
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&fb_len), reinterpret_cast<const std::uint8_t*>(&fb_len) + 4);
  out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  out.resize(block.offset + metadata, 0);
  out.insert(out.end(), body.begin(), body.end());
  out.resize(block.offset + metadata + padded_body, 0);
  return block;
}

}  // namespace

// A supplied layout should arrive with empty block lists: blocks are appended to them, and the
// footer is built from the whole lists.
std::vector<std::uint8_t> make_ipc_file(const RawFile& file, RawLayout* layout) {
  RawLayout local;
  RawLayout& where = layout != nullptr ? *layout : local;
  // Two zero bytes pad the 6-byte magic to 8, so the first message starts aligned; each message's
  // length is a multiple of 8, which keeps the later ones aligned too.
  std::vector<std::uint8_t> out = {'A', 'R', 'R', 'O', 'W', '1', 0, 0};
  append_message(
      out, file, fb::MessageHeader::Schema,
      [](flatbuffers::FlatBufferBuilder& b, const void* f) {
        return build_schema(b, *static_cast<const RawFile*>(f)).Union();
      },
      &file, {});
  // Dictionaries go before the record batches, so a front-to-back reader has them before the
  // indices that refer to them.
  for (const auto& d : file.dictionaries) {
    where.dictionary_blocks.push_back(append_message(
        out, file, fb::MessageHeader::DictionaryBatch,
        [](flatbuffers::FlatBufferBuilder& b, const void* p) {
          const auto& dict = *static_cast<const RawDictionary*>(p);
          auto data = build_batch(b, dict.data);
          return fb::CreateDictionaryBatch(b, dict.id, data, dict.is_delta).Union();
        },
        &d, d.data.body));
  }
  for (const auto& batch : file.batches) {
    where.batch_blocks.push_back(append_message(
        out, file, fb::MessageHeader::RecordBatch,
        [](flatbuffers::FlatBufferBuilder& b, const void* p) {
          return build_batch(b, *static_cast<const RawBatch*>(p)).Union();
        },
        &batch, batch.body));
  }
  // The footer repeats the schema in its own builder, because offsets are valid only within the
  // builder that made them.
  flatbuffers::FlatBufferBuilder b;
  auto schema = build_schema(b, file);
  const auto blocks = [&](const std::vector<RawLayout::Block>& in) {
    std::vector<fb::Block> v;
    for (const auto& x : in) {
      v.emplace_back(static_cast<std::int64_t>(x.offset), static_cast<std::int32_t>(x.metadata_length),
                     static_cast<std::int64_t>(x.body_length));
    }
    return b.CreateVectorOfStructs(v);
  };
  auto dicts = blocks(where.dictionary_blocks);
  auto batches = blocks(where.batch_blocks);
  b.Finish(fb::CreateFooter(b, static_cast<fb::MetadataVersion>(file.options.metadata_version), schema, dicts, batches));
  where.footer_offset = out.size();
  where.footer_length = b.GetSize();
  out.insert(out.end(), b.GetBufferPointer(), b.GetBufferPointer() + b.GetSize());
  // A reader works backwards from the end: 6 bytes of magic, then this 4-byte length, then the
  // footer.
  const std::int32_t footer_len = static_cast<std::int32_t>(b.GetSize());
  out.insert(out.end(), reinterpret_cast<const std::uint8_t*>(&footer_len),
             reinterpret_cast<const std::uint8_t*>(&footer_len) + 4);
  // Going through std::string drops the terminating null, so exactly six bytes are written.
  for (char c : std::string("ARROW1")) out.push_back(static_cast<std::uint8_t>(c));
  return out;
}

// Builds one batch of three rows: id is 1, null, 3 and name is "a", "bc", null.
RawFile simple_raw_file() {
  RawFile file;
  file.fields = {{"id", RawFieldKind::Int32}, {"name", RawFieldKind::Utf8}};
  RawBody body;
  RawBatch batch;
  batch.length = 3;
  // One node per field, in field order: three rows, one null. The buffers below follow the same
  // order, id's two and then name's three.
  batch.nodes = {{3, 1}, {3, 1}};
  // Validity bits run from the lowest bit up, so 0b101 marks rows 0 and 2 valid and the 0 stored
  // for row 1 is ignored.
  batch.buffers.push_back(body.add(std::vector<std::uint8_t>{0b101}));
  batch.buffers.push_back(body.add(std::vector<std::int32_t>{1, 0, 3}));
  batch.buffers.push_back(body.add(std::vector<std::uint8_t>{0b011}));
  // Three rows need four offsets; row i spans offsets i to i+1, so row 1 is bytes 1 to 3, "bc",
  // and the null row is empty.
  batch.buffers.push_back(body.add(std::vector<std::int32_t>{0, 1, 3, 3}));
  batch.buffers.push_back(body.add_bytes("abc", 3));
  // Copied after the last add, so the body holds every range listed above.
  batch.body = body.bytes;
  file.batches.push_back(batch);
  return file;
}

}  // namespace columnar::testing
