/*
 * Tests the Arrow IPC writer mainly by round trips: a table with a column for each supported kind
 * of type is built, written to memory or disk, read back with IpcFileReader and compared column by
 * column. every_type_schema and every_type_batch form a pair, since the batch lists its columns in
 * the order of the schema. Row contents depend only on the row number, so a range can be rebuilt
 * at will. Other tests look at the bytes directly for magic, alignment and message framing, and
 * check which batches the writer refuses.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Message_generated.h"
#include "columnar/array.hpp"
#include "columnar/builder.hpp"
#include "columnar/byte_source.hpp"
#include "columnar/ipc_reader.hpp"
#include "columnar/ipc_writer.hpp"
#include "columnar/record_batch.hpp"

namespace columnar {
namespace {

// Unwraps a result inside a larger expression. It uses EXPECT because the ASSERT macros can only
// be used in functions that return void; on failure the test is marked as failed and the caller
// gets a null pointer.
ArrayDataPtr ok(std::expected<ArrayDataPtr, ColumnarError> r) {
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : nullptr;
}

// The builder is taken by value, so callers pass a fresh one and its type decides which string
// type comes out. An empty optional becomes a null entry.
template <class Builder>
ArrayDataPtr strings(Builder b, const std::vector<std::optional<std::string>>& values) {
  for (const auto& v : values) {
    if (v) EXPECT_TRUE(b.append(*v));
    else b.append_null();
  }
  return b.finish();
}

// The order of the fields is relied on elsewhere: every_type_batch passes its columns in this
// order, and the schema message test looks up 'i64' at index 3 and 'pore' at index 21. The
// non-nullable fields 'i64' and 'uuid' must get a value in every row. A new field needs a matching
// column in the batch.
SchemaPtr every_type_schema() {
  auto dict_type = dictionary(int16(), utf8());
  return schema(
      {
          field("i8", int8()),
          field("i16", int16()),
          field("i32", int32()),
          field("i64", int64(), false),
          field("u8", uint8()),
          field("u16", uint16()),
          field("u32", uint32()),
          field("u64", uint64()),
          field("f32", float32()),
          field("f64", float64()),
          field("flag", boolean()),
          field("text", utf8(), true, KeyValueMetadata{{{"unit", "none"}}}),
          field("large_text", large_utf8()),
          field("bytes", binary()),
          field("large_bytes", large_binary()),
          field("uuid", fixed_size_binary(16), false),
          field("rows", list(uint64())),
          field("samples", large_list(field("sample", int16(), false))),
          field("pair", struct_({field("a", int32()), field("b", utf8())})),
          field("tags", map(utf8(), utf8())),
          field("when", timestamp(TimeUnit::Millisecond, "UTC")),
          field("pore", dict_type),
          field("nothing", null()),
      },
      KeyValueMetadata{{{"MINKNOW:file_identifier", "abc"}, {"MINKNOW:software", "quorvel"}}});
}

// Rows [first, first + n) of a deterministic table holding every type with some nulls.
RecordBatch every_type_batch(const SchemaPtr& s, int first, int n, const ArrayDataPtr& pore_dictionary) {
  Int8Builder i8;
  Int16Builder i16;
  Int32Builder i32;
  Int64Builder i64;
  UInt8Builder u8;
  UInt16Builder u16;
  UInt32Builder u32;
  UInt64Builder u64;
  Float32Builder f32;
  Float64Builder f64;
  BooleanBuilder flag;
  StringBuilder text;
  LargeStringBuilder large_text;
  BinaryBuilder bytes;
  LargeBinaryBuilder large_bytes;
  FixedSizeBinaryBuilder uuid(16);
  ListBuilder<std::uint64_t> rows;
  LargeListBuilder<std::int16_t> samples(field("sample", int16(), false));
  Int32Builder pa;
  StringBuilder pb;
  Int64Builder when(timestamp(TimeUnit::Millisecond, "UTC"));
  Int16Builder pore;
  // A list of n rows needs n + 1 offsets, so the leading 0 is there before the first row is added.
  std::vector<std::int32_t> tag_offsets{0};
  StringBuilder tag_keys;
  StringBuilder tag_values;
  std::vector<bool> pair_valid;
  // r is the row number in the whole table, not in the batch. A batch that starts at row 11
  // therefore continues the values and the null pattern of one that ended at row 10.
  for (int r = first; r < first + n; ++r) {
    // Rows 1, 5, 9 and so on are null in the nullable columns handled in this branch. The pattern
    // does not line up with whole bytes of a bitmap once a slice starts at an odd offset.
    const bool null = r % 4 == 1;
    if (null) {
      i8.append_null();
      i16.append_null();
      i32.append_null();
      u8.append_null();
      u16.append_null();
      u32.append_null();
      u64.append_null();
      f32.append_null();
      f64.append_null();
      flag.append_null();
      text.append_null();
      large_text.append_null();
      bytes.append_null();
      large_bytes.append_null();
      rows.append_null();
      samples.append_null();
      when.append_null();
      pore.append_null();
    } else {
      i8.append(static_cast<std::int8_t>(-r));
      i16.append(static_cast<std::int16_t>(-300 * r));
      i32.append(-70000 * r);
      u8.append(static_cast<std::uint8_t>(r));
      u16.append(static_cast<std::uint16_t>(1000 * r));
      u32.append(100000u * static_cast<std::uint32_t>(r));
      // The remainder keeps the shift below 64, since shifting a 64-bit value by 64 or more is
      // undefined.
      u64.append(std::uint64_t{1} << (r % 64));
      f32.append(0.5f * static_cast<float>(r));
      f64.append(-0.25 * r);
      flag.append(r % 3 == 0);
      EXPECT_TRUE(text.append("read-" + std::to_string(r)));
      EXPECT_TRUE(large_text.append(std::string(static_cast<std::size_t>(r % 5), 'x')));
      // The length is passed explicitly because the data begins with a zero byte, where a plain C
      // string would end. Row 7 gives the three bytes 0, 1 and '7'.
      EXPECT_TRUE(bytes.append(std::string("\0\1", 2) + std::to_string(r)));
      EXPECT_TRUE(large_bytes.append(std::string(static_cast<std::size_t>(r % 7), '\xff')));
      std::vector<std::uint64_t> rv;
      // Rows with r % 4 equal to 1 are null, so the lists built here have 0, 2 or 3 elements. Row
      // 4 has an empty list, which must stay distinct from the null in row 5, and row 6 has 60 and
      // 61.
      for (int k = 0; k < r % 4; ++k) rv.push_back(static_cast<std::uint64_t>(r * 10 + k));
      EXPECT_TRUE(rows.append(rv));
      std::vector<std::int16_t> sv(static_cast<std::size_t>(r % 6), static_cast<std::int16_t>(-r));
      EXPECT_TRUE(samples.append(sv));
      when.append(1'700'000'000'000 + r);
      // Cycles through the dictionary, so with three names row 4 gets key 1. The dictionary must
      // not be empty, because the remainder by 0 is undefined.
      pore.append(static_cast<std::int16_t>(r % pore_dictionary->length));
    }
    i64.append(r);
    std::vector<std::byte> id(16, std::byte{static_cast<unsigned char>(r)});
    EXPECT_TRUE(uuid.append(id));
    pa.append(r);
    EXPECT_TRUE(pb.append(std::to_string(r)));
    // Struct rows 2, 7, 12 and so on are null although both children hold values there. Nulls of
    // the parent are thus independent of those in its children.
    pair_valid.push_back(r % 5 != 2);
    for (int k = 0; k < r % 3; ++k) {
      const std::string key = std::string(1, 'k').append(std::to_string(k));
      const std::string value = std::string(1, 'v').append(std::to_string(r));
      EXPECT_TRUE(tag_keys.append(key));
      EXPECT_TRUE(tag_values.append(value));
    }
    // After each row the running number of keys is the end of that row's entries. Rows 0 to 3 add
    // 0, 1, 2 and 0 entries, which gives the offsets 0, 0, 1, 3, 3.
    tag_offsets.push_back(static_cast<std::int32_t>(tag_keys.length()));
  }
  std::vector<std::uint8_t> pv(static_cast<std::size_t>(bits::bytes_for(n)), 0);
  // Bits are numbered from the start of the batch, while the flags were collected in row order
  // from first on. Bit 0 therefore belongs to row first and not to row 0 of the table.
  for (int i = 0; i < n; ++i) {
    if (pair_valid[static_cast<std::size_t>(i)]) bits::set(pv.data(), i);
  }
  auto pair = ok(make_struct_array(s->field_by_name("pair")->type->fields(), {pa.finish(), pb.finish()}, n,
                                   Buffer::copy_of(pv.data(), pv.size())));
  auto tags = ok(make_map_array(s->field_by_name("tags")->type, tag_offsets, tag_keys.finish(), tag_values.finish()));
  auto pore_col = ok(make_dictionary_array(s->field_by_name("pore")->type, pore.finish(), pore_dictionary));
  auto batch = RecordBatch::make(s, {i8.finish(), i16.finish(), i32.finish(), i64.finish(), u8.finish(), u16.finish(),
                                     u32.finish(), u64.finish(), f32.finish(), f64.finish(), flag.finish(),
                                     text.finish(), large_text.finish(), bytes.finish(), large_bytes.finish(),
                                     uuid.finish(), rows.finish(), samples.finish(), pair, tags, when.finish(),
                                     pore_col, make_null_array(n)});
  EXPECT_TRUE(batch) << (batch ? "" : batch.error().message());
  return *batch;
}

// Each call builds a new array with the same values, which lets a test show that the writer
// compares dictionaries by content.
ArrayDataPtr pore_names() { return strings(StringBuilder(), {"not_set", "R9.4.1", "R10.4.1"}); }

IpcFileReader read_back(std::vector<std::uint8_t> bytes) {
  auto r = IpcFileReader::open(std::make_shared<MemoryByteSource>(std::move(bytes)));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return std::move(*r);
}

// The number of columns is asserted first because the loop indexes both batches by the same
// position. A failed ASSERT leaves only this helper, not the test that called it.
void expect_same_batch(const RecordBatch& want, const RecordBatch& got) {
  ASSERT_EQ(want.num_columns(), got.num_columns());
  EXPECT_EQ(want.num_rows(), got.num_rows());
  for (std::size_t c = 0; c < want.num_columns(); ++c) {
    EXPECT_TRUE(array_equals(*want.column(c), *got.column(c))) << "column " << want.schema()->field(c)->name;
  }
}

TEST(IpcWriterTest, EveryTypeRoundTripsThroughTheReader) {
  const auto s = every_type_schema();
  const auto dict = pore_names();
  // The batches hold rows 0 to 10, rows 11 to 30 and no rows at all, so an empty batch in a file
  // is covered too. They share one dictionary, and the file must contain it once, not once per
  // batch.
  const std::vector<RecordBatch> batches{every_type_batch(s, 0, 11, dict), every_type_batch(s, 11, 20, dict),
                                         every_type_batch(s, 31, 0, dict)};
  auto bytes = ipc::write_ipc_file(s, batches);
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto reader = read_back(std::move(*bytes));
  EXPECT_TRUE(reader.schema()->equals(*s, /*check_metadata=*/true)) << reader.schema()->to_string();
  EXPECT_EQ(reader.metadata_version(), IpcMetadataVersion::V5);
  ASSERT_EQ(reader.num_record_batches(), 3u);
  EXPECT_EQ(reader.num_dictionaries(), 1u);
  for (std::size_t i = 0; i < batches.size(); ++i) {
    auto got = reader.read_record_batch(i);
    ASSERT_TRUE(got) << got.error().message();
    expect_same_batch(batches[i], **got);
  }
}

TEST(IpcWriterTest, SlicedColumnsAreWrittenFromTheirOffset) {
  const auto s = every_type_schema();
  const auto whole = every_type_batch(s, 0, 40, pore_names());
  // Offsets that are not multiples of 8 exercise the bitmap realignment.
  for (const auto& [offset, length] : std::vector<std::pair<int, int>>{{3, 20}, {8, 17}, {13, 27}, {39, 1}}) {
    auto part = whole.slice(offset, length);
    ASSERT_TRUE(part);
    auto bytes = ipc::write_ipc_file(s, std::vector<RecordBatch>{*part});
    ASSERT_TRUE(bytes) << bytes.error().message();
    auto reader = read_back(std::move(*bytes));
    auto got = reader.read_record_batch(0);
    ASSERT_TRUE(got) << got.error().message();
    expect_same_batch(*part, **got);
  }
}

TEST(IpcWriterTest, BothFramingsAndMetadataVersionsRead) {
  const auto s = every_type_schema();
  const auto batch = every_type_batch(s, 5, 9, pore_names());
  struct Case {
    ipc::IpcWriteOptions options;
    IpcMetadataVersion version;
  };
  for (const auto& c : {Case{{ipc::MetadataVersion::V5, true}, IpcMetadataVersion::V5},
                        Case{{ipc::MetadataVersion::V5, false}, IpcMetadataVersion::V5},
                        Case{{ipc::MetadataVersion::V4, true}, IpcMetadataVersion::V4},
                        Case{{ipc::MetadataVersion::V4, false}, IpcMetadataVersion::V4}}) {
    auto bytes = ipc::write_ipc_file(s, std::vector<RecordBatch>{batch}, c.options);
    ASSERT_TRUE(bytes);
    // Byte 8 follows the 8-byte file header and is the first byte of the schema message. With the
    // marker it is 0xFF; without it the message length starts there. It has to be read before the
    // vector is moved into the reader below.
    const std::uint8_t prefix = (*bytes)[8];
    EXPECT_EQ(prefix == 0xFF, c.options.continuation_marker);
    auto reader = read_back(std::move(*bytes));
    EXPECT_EQ(reader.metadata_version(), c.version);
    auto got = reader.read_record_batch(0);
    ASSERT_TRUE(got) << got.error().message();
    expect_same_batch(batch, **got);
  }
}

TEST(IpcWriterTest, FileLayoutHasMagicAtBothEndsAndAlignedBlocks) {
  const auto s = every_type_schema();
  auto bytes = ipc::write_ipc_file(s, std::vector<RecordBatch>{every_type_batch(s, 0, 3, pore_names())});
  ASSERT_TRUE(bytes);
  const std::string head(bytes->begin(), bytes->begin() + 8);
  // The length 8 is given because the header is padded with two zero bytes, which a string made
  // from the bare literal would drop. The magic at the end has no padding, hence the 6 bytes
  // below.
  EXPECT_EQ(head, std::string("ARROW1\0\0", 8));
  const std::string tail(bytes->end() - 6, bytes->end());
  EXPECT_EQ(tail, "ARROW1");
  auto reader = read_back(*bytes);
  // Offset, metadata length and body length must all be multiples of 8. Metadata and body together
  // then end on a boundary again, so the next block can start there without extra padding.
  for (const auto& block : reader.record_batch_blocks()) {
    EXPECT_EQ(block.offset % 8, 0u);
    EXPECT_EQ(block.metadata_length % 8, 0u);
    EXPECT_EQ(block.body_length % 8, 0u);
  }
  for (const auto& block : reader.dictionary_blocks()) EXPECT_EQ(block.offset % 8, 0u);
}

TEST(IpcWriterTest, SchemaMessageIsFramedAndVerifiable) {
  const auto s = every_type_schema();
  auto plain = ipc::serialize_schema_message(*s);
  auto framed = ipc::serialize_schema_framed(*s);
  ASSERT_TRUE(plain);
  ASSERT_TRUE(framed);
  ASSERT_GE(framed->size(), plain->size() + 8);
  EXPECT_EQ(framed->size() % 8, 0u);
  // Assembles little-endian numbers byte by byte, independent of the machine's byte order. The top
  // byte is widened to an unsigned 32-bit value first, because shifting 0xFF by 24 as an int would
  // reach the sign bit.
  const std::uint32_t marker = (*framed)[0] | (*framed)[1] << 8 | (*framed)[2] << 16 | std::uint32_t{(*framed)[3]} << 24;
  const std::uint32_t length = (*framed)[4] | (*framed)[5] << 8 | (*framed)[6] << 16 | std::uint32_t{(*framed)[7]} << 24;
  EXPECT_EQ(marker, 0xFFFFFFFFu);
  // The stored length includes the padding but not the 8 prefix bytes. A message of 1001 bytes
  // padded to 1008 would give 1016 framed bytes and a stored length of 1008.
  EXPECT_EQ(length, framed->size() - 8);
  EXPECT_TRUE(std::equal(plain->begin(), plain->end(), framed->begin() + 8));
  EXPECT_TRUE(std::all_of(framed->begin() + 8 + static_cast<std::ptrdiff_t>(plain->size()), framed->end(),
                          [](std::uint8_t b) { return b == 0; }));

  // Verification comes before the first access, since the generated accessors follow offsets
  // without checking them against the buffer.
  flatbuffers::Verifier verifier(plain->data(), plain->size());
  ASSERT_TRUE(ipc::fb::VerifyMessageBuffer(verifier));
  const auto* msg = ipc::fb::GetMessage(plain->data());
  EXPECT_EQ(msg->version(), ipc::fb::MetadataVersion::V5);
  ASSERT_EQ(msg->header_type(), ipc::fb::MessageHeader::Schema);
  const auto* fs = msg->header_as_Schema();
  ASSERT_EQ(fs->fields()->size(), s->num_fields());
  EXPECT_EQ(fs->fields()->Get(0)->name()->str(), "i8");
  EXPECT_TRUE(fs->fields()->Get(0)->nullable());
  EXPECT_FALSE(fs->fields()->Get(3)->nullable());
  const auto* pore = fs->fields()->Get(21);
  ASSERT_NE(pore->dictionary(), nullptr);
  // A dictionary field describes two types: the field's own type is that of the decoded values,
  // here utf8, while the int16 of the keys appears only in the dictionary part.
  EXPECT_EQ(pore->dictionary()->index_type()->bit_width(), 16);
  EXPECT_EQ(pore->type_type(), ipc::fb::Type::Utf8);
  EXPECT_EQ(fs->custom_metadata()->size(), 2u);
}

TEST(IpcWriterTest, RefusesWhatTheFileCannotHold) {
  const auto s = every_type_schema();
  auto w = ipc::IpcFileWriter::to_memory(s);
  ASSERT_TRUE(w);
  // The first batch fixes the dictionary of 'pore' for the whole file. The later writes are
  // measured against it.
  ASSERT_TRUE(w->write(every_type_batch(s, 0, 4, pore_names())));
  // An equal dictionary (other buffers, same values) is accepted.
  EXPECT_TRUE(w->write(every_type_batch(s, 4, 4, pore_names())));
  // A changed dictionary is refused: an IPC file has no replacements.
  auto changed = w->write(every_type_batch(s, 8, 4, strings(StringBuilder(), {"other", "R9.4.1", "R10.4.1"})));
  ASSERT_FALSE(changed);
  EXPECT_NE(changed.error().message().find("the dictionary of field 'pore' changed"), std::string::npos);
  // A batch of another schema is refused.
  auto other_schema = schema({field("x", int32())});
  Int32Builder x;
  x.append(1);
  auto other = RecordBatch::make(other_schema, {x.finish()});
  ASSERT_TRUE(other);
  EXPECT_FALSE(w->write(*other));
  // Finishing closes the writer for good: a second finish and any later write must report an
  // error.
  ASSERT_TRUE(w->finish());
  EXPECT_FALSE(w->finish());
  EXPECT_FALSE(w->write(every_type_batch(s, 0, 1, pore_names())));
  auto reader = read_back(w->bytes());
  // Only the two accepted writes are in the file, so a refused batch leaves nothing behind that a
  // reader would see.
  EXPECT_EQ(reader.num_record_batches(), 2u);

  // A batch whose arrays are inconsistent never reaches the file.
  auto bad_schema = schema({field("t", utf8())});
  // Put together by hand because the builders would not produce it: one row whose offsets claim 50
  // bytes while the data has 2. RecordBatch::make accepts it, so the writer has to check the
  // offsets itself.
  auto bad = std::make_shared<ArrayData>();
  bad->type = utf8();
  bad->length = 1;
  std::vector<std::int32_t> offsets{0, 50};
  bad->buffers = {Buffer(), Buffer::copy_of(offsets.data(), 8), Buffer::copy_of("ab", 2)};
  auto bad_batch = RecordBatch::make(bad_schema, {bad});
  ASSERT_TRUE(bad_batch);
  auto w2 = ipc::IpcFileWriter::to_memory(bad_schema);
  auto r = w2->write(*bad_batch);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("past the data"), std::string::npos) << r.error().message();
}

TEST(IpcWriterTest, WritesFilesAndReportsUnwritablePaths) {
  // The process id in the name keeps test runs that happen at the same time out of each other's
  // files.
  const auto dir = std::filesystem::temp_directory_path() / ("quorvel_ipc_writer_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto s = every_type_schema();
  const auto batch = every_type_batch(s, 0, 6, pore_names());
  {
    // The inner scope ends the writer's life before the file is opened for reading, so nothing
    // still held by the writer can affect the check.
    auto w = ipc::IpcFileWriter::open(dir / "t.arrow", s);
    ASSERT_TRUE(w) << w.error().message();
    ASSERT_TRUE(w->write(batch));
    ASSERT_TRUE(w->finish());
  }
  auto source = FileByteSource::open(dir / "t.arrow");
  ASSERT_TRUE(source);
  auto reader = IpcFileReader::open(*source);
  ASSERT_TRUE(reader) << reader.error().message();
  auto got = reader->read_record_batch(0);
  ASSERT_TRUE(got);
  expect_same_batch(batch, **got);

  // The parent directories do not exist, and the writer must report an Io error at open instead of
  // creating them or failing at the first write.
  auto missing = ipc::IpcFileWriter::open(dir / "no" / "such" / "dir" / "t.arrow", s);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ColumnarError::Kind::Io);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace columnar
