// Thrift compact protocol codec and the Parquet metadata structures built on it.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <limits>
#include <string>
#include <vector>

#include "columnar/parquet_metadata.hpp"
#include "columnar/thrift_compact.hpp"

namespace {

using namespace columnar;
using namespace columnar::parquet;
using thrift::CompactReader;
using thrift::CompactWriter;
using thrift::CType;

using Bytes = std::vector<std::uint8_t>;

// Input of the round-trip, truncation and corruption tests. Its values are mostly non-default on
// purpose: a field left at its default would compare equal after a round trip even if the codec
// dropped it, so a newly supported field needs a telling value here before those tests can cover
// it.
FileMetaData sample_metadata() {
  FileMetaData m;
  m.version = 2;
  SchemaElement root;
  root.name = "schema";
  root.num_children = 2;
  SchemaElement id;
  id.name = "read_id";
  id.type = PhysicalType::ByteArray;
  id.repetition_type = Repetition::Required;
  id.converted_type = ConvertedType::Utf8;
  id.logical_type = LogicalType::string();
  SchemaElement list;
  list.name = "signal";
  list.repetition_type = Repetition::Optional;
  list.num_children = 1;
  list.converted_type = ConvertedType::List;
  list.logical_type = LogicalType::list();
  SchemaElement repeated;
  repeated.name = "list";
  repeated.repetition_type = Repetition::Repeated;
  repeated.num_children = 1;
  SchemaElement item;
  item.name = "item";
  item.type = PhysicalType::Int32;
  item.repetition_type = Repetition::Optional;
  item.converted_type = ConvertedType::Int16;
  item.logical_type = LogicalType::integer(16, true);
  SchemaElement u64;
  u64.name = "ref_start";
  u64.type = PhysicalType::Int64;
  u64.repetition_type = Repetition::Required;
  u64.converted_type = ConvertedType::Uint64;
  u64.logical_type = LogicalType::integer(64, false);
  u64.field_id = 300;  // long-form field ids need no special handling
  m.schema = {root, id, list, repeated, item, u64};
  // Beyond 32 bits, like total_uncompressed_size below, so a codec step that narrowed the value to
  // 32 bits would break the round trip.
  m.num_rows = 1'000'000'000'000LL;

  ColumnMetaData cm;
  cm.type = PhysicalType::Int64;
  cm.encodings = {Encoding::Plain, Encoding::Rle};
  cm.path_in_schema = {"signal", "list", "item"};
  cm.codec = CompressionCodec::Snappy;
  cm.num_values = 17;
  cm.total_uncompressed_size = 1234567890123LL;
  cm.total_compressed_size = 99;
  cm.data_page_offset = 4;
  cm.dictionary_page_offset = 3;
  Statistics st;
  st.null_count = 2;
  st.min_value = Bytes{0, 0, 0, 0, 0, 0, 0, 0};
  st.max_value = Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  st.is_max_value_exact = true;
  cm.statistics = st;
  cm.encoding_stats = {PageEncodingStats{PageType::DataPageV2, Encoding::Plain, 3}};
  // A key with no value at all: the decoder has to give back an absent value for the equality
  // check to hold.
  cm.key_value_metadata = {KeyValue{"k", std::nullopt}};
  ColumnChunk cc;
  cc.file_offset = 4;
  cc.meta_data = cm;
  RowGroup g;
  // Sixteen chunks: the list header needs its long form.
  g.columns.assign(16, cc);
  g.total_byte_size = 100;
  g.num_rows = 5;
  g.file_offset = 4;
  g.total_compressed_size = 80;
  g.ordinal = 0;
  // The same group twice makes the writer start the second struct's field ids again from zero; a
  // last id left over from the first would shift the header deltas.
  m.row_groups = {g, g};
  m.key_value_metadata = {KeyValue{"ARROW:schema", std::string("/////xAAAAA=")}, KeyValue{"x", std::string()}};
  m.created_by = "quorvel version 0.3.1";
  m.column_orders = {ColumnOrder{true}, ColumnOrder{true}};
  return m;
}

// File metadata with its required fields and one schema element: `element` writes the
// element's fields, `more` the footer's fields after the required ones (through the writer, or
// straight into the bytes).
Bytes minimal_footer(const std::function<void(CompactWriter&)>& element,
                     const std::function<void(CompactWriter&, Bytes&)>& more = {}) {
  // The writer appends to this vector, which is why `more` can also insert finished bytes into it.
  // Field 1 is the version, 2 the schema list, 3 the row count and 4 an empty list of row groups.
  Bytes bytes;
  CompactWriter w(bytes);
  w.struct_begin();
  w.field_i32(1, 2);
  w.field_begin(CType::List, 2);
  w.list_begin(CType::Struct, 1);
  // Field headers hold the distance from the previous id in the same struct. The nested struct
  // counts from zero, and after its struct_end the writer resumes at 2, so field 3 below is again
  // a step of one.
  w.struct_begin();
  element(w);
  w.struct_end();
  w.field_i64(3, 0);
  w.field_begin(CType::List, 4);
  w.list_begin(CType::Struct, 0);
  // Runs before the closing stop byte, while the outer struct's last id is 4; fields added here
  // therefore belong to the footer itself.
  if (more) more(w, bytes);
  w.struct_end();
  return bytes;
}

TEST(ThriftCompact, MetadataRoundTrips) {
  const FileMetaData m = sample_metadata();
  Bytes bytes;
  encode(m, bytes);
  auto back = decode_file_metadata(bytes);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);
}

TEST(ThriftCompact, PageHeadersRoundTripAndReportTheirSize) {
  // One header per page kind, each with its own kind-specific struct. The V2 header carries a
  // Statistics that is present but has nothing set, the V1 header has none, and the two must stay
  // distinct through the codec.
  std::vector<PageHeader> headers(3);
  headers[0].type = PageType::DataPageV2;
  headers[0].uncompressed_page_size = 1 << 20;
  headers[0].compressed_page_size = 12345;
  headers[0].data_page_header_v2 = DataPageHeaderV2{7, 2, 3, Encoding::Plain, 4, 5, false, Statistics{}};
  headers[1].type = PageType::DataPage;
  // A negative checksum shows that the field is carried as a signed number.
  headers[1].crc = -5;
  headers[1].data_page_header = DataPageHeader{9, Encoding::Plain, Encoding::Rle, Encoding::BitPacked, std::nullopt};
  headers[2].type = PageType::DictionaryPage;
  headers[2].dictionary_page_header = DictionaryPageHeader{3, Encoding::PlainDictionary, true};
  for (const auto& h : headers) {
    Bytes bytes;
    encode(h, bytes);
    const std::size_t header_size = bytes.size();
    bytes.insert(bytes.end(), {0xAB, 0xCD});  // the page body follows the header
    std::size_t consumed = 0;
    auto back = decode_page_header(bytes, &consumed);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, h);
    // The header has no length prefix, so a reader finds the page body through this count. It must
    // include the header's stop byte and none of the two body bytes.
    EXPECT_EQ(consumed, header_size);
  }
}

// Exact bytes, as the published protocol defines them, so the encoder is checked against the
// wire format and not only against its own decoder.
TEST(ThriftCompact, EncodesTheWireFormat) {
  struct Case {
    const char* name;
    std::function<void(CompactWriter&)> write;
    Bytes expected;
  };
  // A short field header packs the id step into the high four bits and the type into the low four:
  // 0x18 is step 1, type 8 (binary). A step of 20 does not fit, so field 20 is written as the type
  // byte 0x05 and the zigzag id 40 (0x28). Zigzag maps -1 to 1 and 150 to 300, whose varint is
  // 0xAC 0x02. Lists pack their count the same way up to 14; 0xF in the high bits announces a
  // separate varint count, as in 0xFC 0x14 for 20 structs.
  const std::vector<Case> cases = {
      {"short field header, binary", [](CompactWriter& w) { w.field_binary(1, "a"); }, {0x18, 0x01, 'a'}},
      {"zigzag i32", [](CompactWriter& w) { w.field_i32(2, -1); }, {0x25, 0x01}},
      {"zigzag i64 multi-byte", [](CompactWriter& w) { w.field_i64(1, 150); }, {0x16, 0xAC, 0x02}},
      {"long field header", [](CompactWriter& w) { w.field_i32(20, 1); }, {0x05, 0x28, 0x02}},
      {"bool in header", [](CompactWriter& w) { w.field_bool(1, true); w.field_bool(2, false); }, {0x11, 0x12}},
      {"short list", [](CompactWriter& w) { w.list_begin(CType::I32, 3); }, {0x35}},
      {"long list", [](CompactWriter& w) { w.list_begin(CType::Struct, 20); }, {0xFC, 0x14}},
      {"empty map", [](CompactWriter& w) { w.map_begin(CType::Binary, CType::I32, 0); }, {0x00}},
      {"map", [](CompactWriter& w) { w.map_begin(CType::Binary, CType::I32, 2); }, {0x02, 0x85}},
      {"double little-endian", [](CompactWriter& w) { w.write_double(1.0); },
       {0, 0, 0, 0, 0, 0, 0xF0, 0x3F}},
  };
  for (const auto& c : cases) {
    Bytes out;
    CompactWriter w(out);
    // Sets the base for the field-id steps and emits nothing, so the expected bytes start with the
    // case's own output. There is no struct_end, because its stop byte would be appended to them.
    w.struct_begin();
    c.write(w);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(ThriftCompact, ValuesRoundTripAtTheirLimits) {
  Bytes out;
  CompactWriter w(out);
  // 63 and -64 become 126 and 127 in zigzag form, the last values that fit in one varint byte; the
  // two limits need the full five bytes.
  const std::vector<std::int32_t> i32s = {0, 1, -1, 63, -64, std::numeric_limits<std::int32_t>::min(),
                                          std::numeric_limits<std::int32_t>::max()};
  const std::vector<std::int64_t> i64s = {0, -1, std::numeric_limits<std::int64_t>::min(),
                                          std::numeric_limits<std::int64_t>::max()};
  for (auto v : i32s) w.write_i32(v);
  for (auto v : i64s) w.write_i64(v);
  w.write_i16(std::numeric_limits<std::int16_t>::min());
  w.write_double(-0.0);
  // A length above 127 takes a two-byte varint.
  w.write_binary(std::string(300, 'x'));
  w.write_bool(true);
  w.write_bool(false);
  CompactReader r(out);
  // The bytes hold neither types nor ids, so the reads must repeat the writes in exactly the same
  // order.
  for (auto v : i32s) EXPECT_EQ(r.read_i32().value(), v);
  for (auto v : i64s) EXPECT_EQ(r.read_i64().value(), v);
  EXPECT_EQ(r.read_i16().value(), std::numeric_limits<std::int16_t>::min());
  // -0.0 == 0.0 is true, so an equality check would miss a lost sign bit.
  EXPECT_TRUE(std::signbit(r.read_double().value()));
  EXPECT_EQ(r.read_string().value(), std::string(300, 'x'));
  EXPECT_TRUE(r.read_bool().value());
  EXPECT_FALSE(r.read_bool().value());
  // Nothing may be left over: a read that took too few bytes would show here even if its value
  // were right.
  EXPECT_EQ(r.remaining(), 0u);
}

// A KeyValue with unknown fields of every wire type around and between its known ones.
TEST(ThriftCompact, DecoderSkipsUnknownFieldsOfEveryType) {
  Bytes out;
  CompactWriter w(out);
  w.struct_begin();
  w.field_bool(3, true);
  w.field_begin(CType::Byte, 4);
  w.write_byte(-7);
  w.field_begin(CType::I16, 5);
  w.write_i16(-300);
  // The id goes back from 5 to 1. A negative step has no short form, so the header spells out the
  // full id; the decoder must accept known fields in this order too.
  w.field_binary(1, "key");
  w.field_double(6, 2.5);
  w.field_begin(CType::List, 7);
  w.list_begin(CType::Struct, 2);
  for (int i = 0; i < 2; ++i) {
    w.struct_begin();
    w.field_i32(1, i);
    w.field_begin(CType::List, 2);
    // Booleans in a list take one byte each, while a boolean field such as field 3 above lives
    // entirely in its header. Skipping has to tell the two apart or it loses its place in the
    // input.
    w.list_begin(CType::BoolTrue, 2);
    w.write_bool(true);
    w.write_bool(false);
    w.struct_end();
  }
  w.field_begin(CType::Map, 8);
  w.map_begin(CType::Binary, CType::Struct, 1);
  w.write_binary("nested");
  w.struct_begin();
  w.field_i64(40, 1);
  w.struct_end();
  w.field_begin(CType::Set, 9);
  // A set uses the list header, and 20 elements call for its long form.
  w.list_begin(CType::I64, 20);
  for (int i = 0; i < 20; ++i) w.write_i64(i * 1000);
  // Placed after the nested containers on purpose: if skipping any of them ended a byte early or
  // late, this value would not decode as expected.
  w.field_binary(2, "value");
  w.field_i32(1000, 5);  // unknown, after the known fields
  w.struct_end();

  // A minimal file footer with the hand-made KeyValue as its key-value metadata.
  const Bytes spliced = minimal_footer([](CompactWriter& fw) { fw.field_binary(4, "schema"); },
                                       [&](CompactWriter& fw, Bytes& bytes) {
                                         fw.field_begin(CType::List, 5);
                                         fw.list_begin(CType::Struct, 1);
                                         // The bytes already end in their own stop byte and form
                                         // the single list element. The writer does not see them,
                                         // so its last id is still 5 when field 99 follows.
                                         bytes.insert(bytes.end(), out.begin(), out.end());
                                         fw.field_binary(99, "unknown trailing field");
                                       });

  auto back = decode_file_metadata(spliced);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->key_value_metadata.size(), 1u);
  EXPECT_EQ(back->key_value_metadata[0].key, "key");
  EXPECT_EQ(back->key_value_metadata[0].value, "value");
}

// A schema element whose LogicalType union holds a member this codec does not know keeps the
// member's field id (its contents are dropped), so decode -> encode -> decode gives the same
// metadata: a member Parquet defines with contents (DECIMAL), one added later, a long-form id,
// a negative id after a skipped non-struct member (as a fuzzer built it), and no member at all.
TEST(ThriftCompact, UnknownLogicalTypeMemberKeepsItsIdThroughARoundTrip) {
  struct Case {
    const char* name;
    std::function<void(CompactWriter&)> write_members;
    std::int16_t expected_id;
  };
  const std::vector<Case> cases = {
      {"DECIMAL with scale and precision",
       [](CompactWriter& w) {
         w.field_begin(CType::Struct, 5);
         w.struct_begin();
         w.field_i32(1, 2);
         w.field_i32(2, 9);
         w.struct_end();
       },
       5},
      {"a later member", [](CompactWriter& w) { w.field_begin(CType::Struct, 17); w.struct_begin(); w.struct_end(); }, 17},
      {"long-form id", [](CompactWriter& w) { w.field_begin(CType::Struct, 300); w.struct_begin(); w.struct_end(); }, 300},
      {"negative id after a non-struct member",
       [](CompactWriter& w) {
         // From -58 to -48 is a step of 10, which fits a short header. The struct's id is thus not
         // in the bytes but has to be worked out from the id of the skipped i64 field, so skipping
         // must still update the last id.
         w.field_i64(-58, -50);
         w.field_begin(CType::Struct, -48);
         w.struct_begin();
         w.struct_end();
       },
       -48},
      {"no member", [](CompactWriter&) {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes footer = minimal_footer([&](CompactWriter& w) {
      w.field_i32(1, static_cast<std::int32_t>(PhysicalType::Int32));
      w.field_binary(4, "v");
      // Field 10 is the LogicalType union, encoded as a struct that holds the chosen member. It is
      // written even for the case without a member, which is why logical_type must be set there,
      // with id 0.
      w.field_begin(CType::Struct, 10);
      w.struct_begin();
      c.write_members(w);
      w.struct_end();
    });

    auto decoded = decode_file_metadata(footer);
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->schema.size(), 1u);
    ASSERT_TRUE(decoded->schema[0].logical_type);
    EXPECT_EQ(decoded->schema[0].logical_type->kind, LogicalType::Kind::Other);
    EXPECT_EQ(decoded->schema[0].logical_type->other_id, c.expected_id);
    Bytes encoded;
    // The comparison is between decoded structures, not with the bytes of `footer`: the member's
    // contents are dropped, so DECIMAL, for one, encodes shorter the second time.
    encode(*decoded, encoded);
    auto again = decode_file_metadata(encoded);
    ASSERT_TRUE(again) << again.error().message();
    ASSERT_TRUE(again->schema.at(0).logical_type);
    EXPECT_EQ(again->schema[0].logical_type->other_id, c.expected_id);
    EXPECT_EQ(*again, *decoded);
  }
}

TEST(ThriftCompact, EveryTruncationIsAnErrorNotACrash) {
  Bytes bytes;
  encode(sample_metadata(), bytes);
  // Stops short of the full size, which would decode. Even the longest prefix lacks the final stop
  // byte and so must fail.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    auto r = decode_file_metadata(std::span<const std::uint8_t>(bytes.data(), n));
    ASSERT_FALSE(r) << "prefix of " << n << " bytes decoded";
    EXPECT_EQ(r.error().kind, ColumnarError::Kind::Invalid);
  }
}

// Corrupted footers (random bytes changed) must decode or fail cleanly, never read out of
// bounds (the sanitizer build checks the latter).
TEST(ThriftCompact, CorruptedInputNeverCrashes) {
  Bytes clean;
  encode(sample_metadata(), clean);
  // A fixed seed repeats the same corruptions with a given standard library, so a failing round
  // can be run again.
  std::mt19937 rng(42);
  std::uniform_int_distribution<std::size_t> where(0, clean.size() - 1);
  std::uniform_int_distribution<int> byte(0, 255);
  int failures = 0;
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes = clean;
    // Changes one to four bytes, but a position can be drawn twice or receive the value it already
    // had. A single round may therefore still decode, and the test asks for no more than one
    // failure overall.
    for (int k = 0; k < 1 + round % 4; ++k) bytes[where(rng)] = static_cast<std::uint8_t>(byte(rng));
    auto r = decode_file_metadata(bytes);
    if (!r) ++failures;
  }
  EXPECT_GT(failures, 0);
}

TEST(ThriftCompact, HostileInputIsRejected) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* expected;  // part of the message
  };
  Bytes deep;
  for (int i = 0; i < 200; ++i) deep.push_back(0x1C);  // field 1, struct, nested again and again
  // Each input is read as the body of a struct. In the first, 0x18 opens binary field 1 and the
  // varint claims 33,554,431 bytes while one is left. The list claims 4,294,967,295 elements and
  // the map 65,535 entries with nothing behind them, so the counts must be checked against the
  // remaining input. The endless varint runs past the ten bytes that 64 bits can need.
  std::vector<Case> cases = {
      {"binary longer than the input", {0x18, 0xFF, 0xFF, 0xFF, 0x0F, 'a'}, "exceeds"},
      {"list count beyond the input", {0x19, 0xF5, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, "exceeds"},
      {"map count beyond the input", {0x1B, 0xFF, 0xFF, 0x03, 0x88}, "exceeds"},
      {"varint without end", {0x16, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, "varint"},
      {"invalid wire type", {0x1D}, "invalid field type"},
      {"invalid element type", {0x19, 0x10}, "invalid container element type"},
      {"nesting without bound", deep, "nesting deeper"},
  };
  for (const auto& c : cases) {
    CompactReader r(c.bytes);
    auto res = r.skip(CType::Struct);
    ASSERT_FALSE(res) << c.name;
    // Checking the message matters because several of these inputs could also fail later for
    // another reason, such as running out of bytes.
    EXPECT_NE(res.error().message().find(c.expected), std::string::npos)
        << c.name << ": " << res.error().message();
  }
  // A complete five-byte varint with 35 one bits. It ends properly, so the error must come from
  // the range check and not from truncation, and the value must not be cut down to 32 bits.
  const Bytes too_big = {0xFF, 0xFF, 0xFF, 0xFF, 0x7F};
  CompactReader r(too_big);
  auto v = r.read_i32();
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().message().find("i32 value out of range"), std::string::npos);
}

TEST(ThriftCompact, MissingRequiredFieldIsNamed) {
  Bytes bytes;
  CompactWriter w(bytes);
  w.struct_begin();
  // The struct is closed correctly, so decoding reaches the check for required fields instead of
  // failing on truncated input.
  w.field_i32(1, 2);  // version only
  w.struct_end();
  auto r = decode_file_metadata(bytes);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("missing in FileMetaData"), std::string::npos) << r.error().message();
}

}  // namespace
