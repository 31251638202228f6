// The Parquet writer: files are read back here page by page (footer, page headers, levels,
// PLAIN values) and checked against what was written. Independent readers check the same
// files in the interop tests.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "columnar/builder.hpp"
#include "columnar/ipc_writer.hpp"
#include "columnar/parquet_metadata.hpp"
#include "columnar/parquet_writer.hpp"
#include "parquet/codec.hpp"
#include "parquet/levels.hpp"

namespace {

using namespace columnar;
using namespace columnar::parquet;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;
using Levels = std::vector<std::uint16_t>;

// ---------------------------------------------------------------------------------------------
// Reading back

struct Page {
  PageHeader header;
  // Definition levels, one per entry. Empty when the column's maximum is 0, because a required
  // flat column has none to check; the same goes for the repetition levels.
  Levels def;
  Levels rep;
  Bytes values;  // uncompressed PLAIN bytes
};

// Highest levels a leaf column can reach. They fix the bit width for decoding its levels and tell
// whether it has levels at all.
struct LeafInfo {
  std::uint16_t max_def = 0;
  std::uint16_t max_rep = 0;
};

struct ReadBack {
  FileMetaData meta;
  // In the order of the schema's leaves, which is also the column order within a row group, so one
  // column index serves both leaves and pages.
  std::vector<LeafInfo> leaves;
  std::vector<std::vector<std::vector<Page>>> pages;  // [row group][column][page]

  // All pages of one column in one row group, joined.
  Page column(std::size_t group, std::size_t col) const {
    // The header of the joined page stays at its defaults; tests that need header fields look at
    // the single pages.
    Page joined;
    for (const Page& p : pages.at(group).at(col)) {
      joined.def.insert(joined.def.end(), p.def.begin(), p.def.end());
      joined.rep.insert(joined.rep.end(), p.rep.begin(), p.rep.end());
      joined.values.insert(joined.values.end(), p.values.begin(), p.values.end());
    }
    return joined;
  }
  // Throws or fails on a column index out of range, and requires the chunk to carry statistics.
  const Statistics& stats(std::size_t group, std::size_t col) const {
    return *meta.row_groups.at(group).columns.at(col).meta_data->statistics;
  }
};

// The footer stores the schema tree as a flat list, parents before children. i is shared by the
// recursion and moves forward through that list, while level is a copy, so siblings do not affect
// one another. An optional list of optional items gives 1 for the list, 2 for the repeated group
// and 3 for the item: max_def 3, max_rep 1.
void collect_leaves(const std::vector<SchemaElement>& schema, std::size_t& i, LeafInfo level,
                    std::vector<LeafInfo>& out) {
  const SchemaElement& e = schema.at(i++);
  if (e.repetition_type == Repetition::Optional) ++level.max_def;
  if (e.repetition_type == Repetition::Repeated) {
    ++level.max_def;
    ++level.max_rep;
  }
  // Without a child count the element is a leaf, and leaves are what column chunks correspond to.
  if (!e.num_children) {
    out.push_back(level);
    return;
  }
  for (int c = 0; c < *e.num_children; ++c) collect_leaves(schema, i, level, out);
}

Bytes slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Walks a file by the layout of the format: magic, column chunks, footer, footer length, magic. It
// decodes the footer first, since offsets, codecs and level limits come from there, then goes
// through the pages of each chunk. Its checks are EXPECT because it returns a value, so a damaged
// file may report several failures.
ReadBack read_back(const fs::path& path) {
  ReadBack rb;
  const Bytes file = slurp(path);
  // Two 4-byte magics and the 4-byte footer length make 12 bytes, the least a file can have.
  EXPECT_GE(file.size(), 12u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "PAR1");
  EXPECT_EQ(std::string(file.end() - 4, file.end()), "PAR1");
  std::uint32_t footer_len = 0;
  // The length stands just before the closing magic, as a little-endian number; copying it
  // straight into an integer presumes a host of the same byte order.
  std::memcpy(&footer_len, file.data() + file.size() - 8, 4);
  // The footer ends 8 bytes before the end of the file. With 1000 bytes and a footer of 300 it
  // starts at 692.
  auto meta = decode_file_metadata(std::span(file).subspan(file.size() - 8 - footer_len, footer_len));
  EXPECT_TRUE(meta) << meta.error().message();
  rb.meta = *meta;
  std::size_t i = 0;
  collect_leaves(rb.meta.schema, i, LeafInfo{}, rb.leaves);
  for (const RowGroup& g : rb.meta.row_groups) {
    auto& group = rb.pages.emplace_back();
    for (std::size_t c = 0; c < g.columns.size(); ++c) {
      const ColumnMetaData& cm = *g.columns[c].meta_data;
      const LeafInfo leaf = rb.leaves.at(c);
      auto& pages = group.emplace_back();
      // Starts at the first data page, which fits this writer's PLAIN chunks: each page met here
      // is taken to be a version 2 data page.
      std::size_t pos = static_cast<std::size_t>(cm.data_page_offset);
      // The chunk size counts page headers as well as page bodies, which is why pos moves over
      // both before it is compared with end.
      const std::size_t end = pos + static_cast<std::size_t>(cm.total_compressed_size);
      std::int64_t values_seen = 0;
      while (pos < end) {
        std::size_t used = 0;
        auto header = decode_page_header(std::span(file).subspan(pos), &used);
        EXPECT_TRUE(header) << header.error().message();
        pos += used;
        Page page;
        page.header = *header;
        const DataPageHeaderV2& v2 = *header->data_page_header_v2;
        // The body holds repetition levels, definition levels and values, in that order. The
        // header gives the byte lengths of the two level runs, and the rest is values.
        auto body = std::span(file).subspan(pos, static_cast<std::size_t>(header->compressed_page_size));
        const auto rep_len = static_cast<std::size_t>(v2.repetition_levels_byte_length);
        const auto def_len = static_cast<std::size_t>(v2.definition_levels_byte_length);
        // Levels lie outside the compression in a version 2 page, so they are decoded straight
        // from the body. num_values counts entries, nulls included, and is therefore the number of
        // levels.
        auto rep = decode_levels(body.subspan(0, rep_len), level_bit_width(leaf.max_rep),
                                 static_cast<std::size_t>(v2.num_values), leaf.max_rep);
        auto def = decode_levels(body.subspan(rep_len, def_len), level_bit_width(leaf.max_def),
                                 static_cast<std::size_t>(v2.num_values), leaf.max_def);
        EXPECT_TRUE(rep && def);
        page.rep = leaf.max_rep > 0 ? *rep : Levels{};
        page.def = leaf.max_def > 0 ? *def : Levels{};
        auto values = body.subspan(rep_len + def_len);
        // Both conditions matter: a page can be marked uncompressed inside a Snappy chunk, and its
        // values are then taken as they stand.
        if (v2.is_compressed && cm.codec == CompressionCodec::Snappy) {
          auto raw = snappy_uncompress(values);
          EXPECT_TRUE(raw) << raw.error();
          page.values = *raw;
        } else {
          page.values.assign(values.begin(), values.end());
        }
        // The uncompressed size includes the level bytes, although those are never compressed.
        EXPECT_EQ(static_cast<std::size_t>(header->uncompressed_page_size), rep_len + def_len + page.values.size());
        values_seen += v2.num_values;
        pos += body.size();
        pages.push_back(std::move(page));
      }
      // The last page has to end exactly at the chunk's end, and the pages together hold as many
      // entries as the footer claims.
      EXPECT_EQ(pos, end);
      EXPECT_EQ(values_seen, cm.num_values);
    }
  }
  return rb;
}

// T has to be the stored type, not the Arrow one: an int16 column is written as Int32, so it is
// read with plain<std::int32_t>. Reads in host byte order, which matches the file on little-endian
// machines.
template <class T>
std::vector<T> plain(const Bytes& bytes) {
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(T));
  return out;
}

// Each value is a 4-byte length followed by its bytes. "b" and "" take 5 + 4 bytes, so pos goes 0,
// 5, 9. Nulls leave no trace here; they show in the definition levels.
std::vector<std::string> plain_strings(const Bytes& bytes) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos + 4 <= bytes.size()) {
    std::uint32_t n = 0;
    std::memcpy(&n, bytes.data() + pos, 4);
    out.emplace_back(reinterpret_cast<const char*>(bytes.data() + pos + 4), n);
    pos += 4 + n;
  }
  return out;
}

// Bytes of a value as they lie in memory, for comparison with statistics, which are stored as raw
// bytes. The type decides the length, so it has to be the physical type of the column.
template <class T>
Bytes le(T v) {
  Bytes b(sizeof(T));
  std::memcpy(b.data(), &v, sizeof(T));
  return b;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------------------------------------
// Fixtures

class ParquetWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("quorvel_parquet_writer_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path path(const std::string& name) const { return dir_ / name; }

  fs::path dir_;
};

FieldPtr u64_list(const std::string& name) { return field(name, list(field("item", uint64(), true)), true); }

SchemaPtr align_schema() {
  return schema({field("read_id", utf8(), false), u64_list("query_to_signal"), u64_list("ref_to_signal"),
                 field("ref_name", utf8(), false), field("ref_start", uint64(), false),
                 field("query_sequence", utf8(), true), field("ref_sequence", utf8(), true),
                 field("signal", list(field("item", int16(), true)), true)});
}

RecordBatch batch_of(const SchemaPtr& s, std::vector<ArrayDataPtr> columns) {
  auto b = RecordBatch::make(s, std::move(columns));
  EXPECT_TRUE(b) << b.error().message();
  return *b;
}

ArrayDataPtr strings(const std::vector<std::optional<std::string>>& values) {
  StringBuilder b;
  for (const auto& v : values) {
    if (v) EXPECT_TRUE(b.append(*v));
    else b.append_null();
  }
  return b.finish();
}

template <class T>
ArrayDataPtr lists(const std::vector<std::optional<std::vector<T>>>& rows) {
  ListBuilder<T> b;
  for (const auto& r : rows) {
    if (r) EXPECT_TRUE(b.append(std::span<const T>(*r)));
    else b.append_null();
  }
  return b.finish();
}

// Takes no nulls, unlike strings and lists above.
template <class T>
ArrayDataPtr numbers(const std::vector<T>& values) {
  PrimitiveBuilder<T> b;
  for (T v : values) b.append(v);
  return b.finish();
}

// ---------------------------------------------------------------------------------------------

TEST_F(ParquetWriterTest, AlignSchemaIsMappedTheStandardWay) {
  // No batch is written: the schema alone is under test, and closing such a writer still gives a
  // complete file.
  auto writer = ParquetWriter::open(path("a.parquet"), align_schema());
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->close());

  const ReadBack rb = read_back(path("a.parquet"));
  const auto& s = rb.meta.schema;
  struct Expect {
    const char* name;
    std::optional<PhysicalType> type;
    Repetition repetition;
    std::optional<ConvertedType> converted;
    std::optional<LogicalType> logical;
  };
  const auto u64 = LogicalType::integer(64, false);
  // Elements in the footer's flat order, parents before children. Each list takes three: the
  // annotated group, a repeated group named "list", and the item. Groups have no physical type.
  // Narrow and unsigned integers use a signed physical type, with the real width and sign in the
  // annotations.
  const std::vector<Expect> expected = {
      {"read_id", PhysicalType::ByteArray, Repetition::Required, ConvertedType::Utf8, LogicalType::string()},
      {"query_to_signal", std::nullopt, Repetition::Optional, ConvertedType::List, LogicalType::list()},
      {"list", std::nullopt, Repetition::Repeated, std::nullopt, std::nullopt},
      {"item", PhysicalType::Int64, Repetition::Optional, ConvertedType::Uint64, u64},
      {"ref_to_signal", std::nullopt, Repetition::Optional, ConvertedType::List, LogicalType::list()},
      {"list", std::nullopt, Repetition::Repeated, std::nullopt, std::nullopt},
      {"item", PhysicalType::Int64, Repetition::Optional, ConvertedType::Uint64, u64},
      {"ref_name", PhysicalType::ByteArray, Repetition::Required, ConvertedType::Utf8, LogicalType::string()},
      {"ref_start", PhysicalType::Int64, Repetition::Required, ConvertedType::Uint64, u64},
      {"query_sequence", PhysicalType::ByteArray, Repetition::Optional, ConvertedType::Utf8, LogicalType::string()},
      {"ref_sequence", PhysicalType::ByteArray, Repetition::Optional, ConvertedType::Utf8, LogicalType::string()},
      {"signal", std::nullopt, Repetition::Optional, ConvertedType::List, LogicalType::list()},
      {"list", std::nullopt, Repetition::Repeated, std::nullopt, std::nullopt},
      {"item", PhysicalType::Int32, Repetition::Optional, ConvertedType::Int16, LogicalType::integer(16, true)},
  };
  // One more than the table, because element 0 is the root, whose eight children are the top-level
  // fields.
  ASSERT_EQ(s.size(), expected.size() + 1);
  EXPECT_EQ(s[0].name, "schema");
  EXPECT_EQ(s[0].num_children, 8);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& e = expected[i];
    const auto& got = s[i + 1];
    EXPECT_EQ(got.name, e.name) << i;
    EXPECT_EQ(got.type, e.type) << e.name;
    EXPECT_EQ(got.repetition_type, e.repetition) << e.name;
    EXPECT_EQ(got.converted_type, e.converted) << e.name;
    EXPECT_EQ(got.logical_type, e.logical) << e.name;
  }
  EXPECT_EQ(rb.meta.version, 2);
  EXPECT_EQ(rb.meta.num_rows, 0);
  EXPECT_TRUE(rb.meta.row_groups.empty());
  // One order per leaf column; the schema has 15 elements but eight leaves.
  EXPECT_EQ(rb.meta.column_orders.size(), 8u);
  ASSERT_EQ(rb.meta.key_value_metadata.size(), 1u);
  EXPECT_EQ(rb.meta.key_value_metadata[0].key, "ARROW:schema");
  auto stored = base64_decode(*rb.meta.key_value_metadata[0].value);
  ASSERT_TRUE(stored) << stored.error();
  auto message = ipc::serialize_schema_framed(*align_schema());
  ASSERT_TRUE(message);
  // The entry has to match the framed schema message byte for byte, not just describe an equal
  // schema.
  EXPECT_EQ(*stored, *message);
  EXPECT_EQ((*stored)[0], 0xFF);  // continuation marker first
}

TEST_F(ParquetWriterTest, ListAndStringColumnsKeepNullsEmptyListsAndOrder) {
  const std::uint64_t big = (std::uint64_t{1} << 63) + 5;  // negative if read as signed
  auto s = schema({u64_list("map"), field("seq", utf8(), true)});
  auto batch = batch_of(s, {lists<std::uint64_t>({std::vector<std::uint64_t>{1, 2, 3}, std::nullopt,
                                                  std::vector<std::uint64_t>{}, std::vector<std::uint64_t>{big},
                                                  std::vector<std::uint64_t>{7}}),
                            strings({"b", std::nullopt, "", "Z", "\xC3\xA9"})});
  auto writer = ParquetWriter::open(path("l.parquet"), s);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_batch(batch));
  ASSERT_TRUE(writer->close());

  const ReadBack rb = read_back(path("l.parquet"));
  ASSERT_EQ(rb.meta.row_groups.size(), 1u);
  EXPECT_EQ(rb.meta.num_rows, 5);
  const Page map = rb.column(0, 0);
  // Level 3 is a present item, 2 would be a null item, 1 an empty list and 0 a null list. The rows
  // [1, 2, 3], null, [], [big], [7] thus give 3 3 3, 0, 1, 3, 3.
  EXPECT_EQ(map.def, (Levels{3, 3, 3, 0, 1, 3, 3}));
  // 0 opens a row and 1 continues its list, so the five zeros are the five rows.
  EXPECT_EQ(map.rep, (Levels{0, 1, 1, 0, 0, 0, 0}));
  // Entries below level 3 store no value: seven entries, five values.
  EXPECT_EQ(plain<std::uint64_t>(map.values), (std::vector<std::uint64_t>{1, 2, 3, big, 7}));
  const Page seq = rb.column(0, 1);
  EXPECT_EQ(seq.def, (Levels{1, 0, 1, 1, 1}));
  EXPECT_TRUE(seq.rep.empty());
  // The null is missing here while the empty string is present, with length zero.
  EXPECT_EQ(plain_strings(seq.values), (std::vector<std::string>{"b", "", "Z", "\xC3\xA9"}));

  // Unsigned order for the map, bytewise order for the text.
  EXPECT_EQ(rb.stats(0, 0).null_count, 2);
  EXPECT_EQ(rb.stats(0, 0).min_value, le<std::uint64_t>(1));
  EXPECT_EQ(rb.stats(0, 0).max_value, le<std::uint64_t>(big));
  EXPECT_EQ(rb.stats(0, 1).null_count, 1);
  EXPECT_EQ(rb.stats(0, 1).min_value, text(""));
  // Bytes compare as unsigned: 0xC3 is above 'b' (0x62) and 'Z' (0x5A). As signed characters it
  // would sort lowest.
  EXPECT_EQ(rb.stats(0, 1).max_value, text("\xC3\xA9"));
  EXPECT_FALSE(rb.stats(0, 0).min.has_value());  // no legacy (signed-order) bounds

  const ColumnMetaData& cm = *rb.meta.row_groups[0].columns[0].meta_data;
  EXPECT_EQ(cm.codec, CompressionCodec::Snappy);
  EXPECT_EQ(cm.path_in_schema, (std::vector<std::string>{"map", "list", "item"}));
  // Entries, not rows: the five rows take seven level pairs. The page header below reports both
  // figures.
  EXPECT_EQ(cm.num_values, 7);
  const auto& v2 = *rb.pages[0][0][0].header.data_page_header_v2;
  EXPECT_EQ(rb.pages[0][0][0].header.type, PageType::DataPageV2);
  EXPECT_EQ(v2.num_values, 7);
  EXPECT_EQ(v2.num_nulls, 2);
  EXPECT_EQ(v2.num_rows, 5);
  EXPECT_TRUE(v2.is_compressed);
}

TEST_F(ParquetWriterTest, NullItemsInsideListsAndListsOfLists) {
  // list<int16 item nullable>: [1, null, 3], [null]
  std::vector<std::int16_t> child_values = {1, 0, 3, 0};
  // The lowest bit belongs to item 0, so items 1 and 3 are null and the zeros in child_values are
  // placeholders.
  const std::uint8_t child_valid = 0b0101;
  std::vector<std::int32_t> offsets = {0, 3, 4, 4};  // the third row is an empty list
  auto child = make_array(int16(), 4, {Buffer::copy_of(&child_valid, 1), Buffer::copy_of(child_values.data(), 8)});
  ASSERT_TRUE(child) << child.error().message();
  auto signal_type = list(field("item", int16(), true));
  // The empty buffer stands in the place of the list validity, so no row of this list is null,
  // though its field allows it.
  auto signal = make_array(signal_type, 3, {Buffer{}, Buffer::copy_of(offsets.data(), 16)}, {*child});
  ASSERT_TRUE(signal) << signal.error().message();

  // list<list<double>>, nothing nullable: [[1, 2], [3]], [[]], [[4]]
  auto inner = field("signal_for_base", list(field("interpolated_measurement", float64(), false)), false);
  ListOfListBuilder<double> nested(inner);
  ASSERT_TRUE(nested.append(std::vector<std::vector<double>>{{1, 2}, {3}}));
  // One row holding one empty inner list, not an empty row.
  ASSERT_TRUE(nested.append(std::vector<std::vector<double>>{{}}));
  ASSERT_TRUE(nested.append(std::vector<std::vector<double>>{{4}}));

  auto s = schema({field("signal", signal_type, true), field("signals", list(inner), false)});
  auto batch = batch_of(s, {*signal, nested.finish()});
  auto writer = ParquetWriter::open(path("n.parquet"), s);
  ASSERT_TRUE(writer) << writer.error().message();
  ASSERT_TRUE(writer->write_batch(batch));
  ASSERT_TRUE(writer->close());

  const ReadBack rb = read_back(path("n.parquet"));
  const Page sig = rb.column(0, 0);
  // The rows are [1, null, 3], [null] and []: 3 2 3, then 2 for the null item, then 1 for the
  // empty list.
  EXPECT_EQ(sig.def, (Levels{3, 2, 3, 2, 1}));
  EXPECT_EQ(sig.rep, (Levels{0, 1, 1, 0, 0}));
  EXPECT_EQ(plain<std::int32_t>(sig.values), (std::vector<std::int32_t>{1, 3}));
  // Two null items and one empty list, three entries without a value.
  EXPECT_EQ(rb.stats(0, 0).null_count, 3);
  EXPECT_EQ(rb.stats(0, 0).min_value, le<std::int32_t>(1));
  EXPECT_EQ(rb.stats(0, 0).max_value, le<std::int32_t>(3));

  const Page nest = rb.column(0, 1);
  // Nothing is nullable, so just the two repeated groups add a level and the maximum is 2. The
  // empty inner list in the second row stops at 1.
  EXPECT_EQ(nest.def, (Levels{2, 2, 2, 1, 2}));
  // 2 continues an inner list, 1 opens another inner list in the same row, 0 opens a row. [[1, 2],
  // [3]] therefore gives 0 2 1.
  EXPECT_EQ(nest.rep, (Levels{0, 2, 1, 0, 0}));
  EXPECT_EQ(plain<double>(nest.values), (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(rb.meta.row_groups[0].columns[1].meta_data->path_in_schema,
            (std::vector<std::string>{"signals", "list", "signal_for_base", "list", "interpolated_measurement"}));
  // Element 6, because the root comes first, "signal" takes elements 1 to 3, and "signals" with
  // its repeated group takes 4 and 5.
  EXPECT_EQ(rb.meta.schema[6].name, "signal_for_base");
  EXPECT_EQ(rb.meta.schema[6].repetition_type, Repetition::Required);
  EXPECT_EQ(rb.meta.schema[6].converted_type, ConvertedType::List);
}

TEST_F(ParquetWriterTest, StatisticsFollowEachTypesOrder) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  auto s = schema({field("d", float64(), false), field("nan", float64(), false), field("i8", int8(), false),
                   field("u32", uint32(), false), field("b", boolean(), false), field("i64", int64(), false)});
  BooleanBuilder bools;
  for (bool v : {true, true, false, true}) bools.append(v);
  auto batch = batch_of(s, {numbers<double>({3.5, nan, 0.0, -1.25}), numbers<double>({nan, nan, nan, nan}),
                            numbers<std::int8_t>({-128, 5, 127, 0}),
                            numbers<std::uint32_t>({4'000'000'000u, 1, 2'147'483'648u, 7}), bools.finish(),
                            numbers<std::int64_t>({-5, std::numeric_limits<std::int64_t>::min(), 9, 0})});
  auto writer = ParquetWriter::open(path("s.parquet"), s);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_batch(batch));
  ASSERT_TRUE(writer->close());
  const ReadBack rb = read_back(path("s.parquet"));

  struct Case {
    const char* name;
    std::optional<Bytes> min;
    std::optional<Bytes> max;
  };
  // Bounds are compared as bytes of the physical type, so the int8 column has 4-byte bounds. In
  // signed order 4000000000 would count as negative and become the minimum of the uint32 column.
  const std::vector<Case> cases = {
      {"double, NaN ignored", le(-1.25), le(3.5)},
      {"all NaN: no bounds", std::nullopt, std::nullopt},
      {"int8 as int32", le<std::int32_t>(-128), le<std::int32_t>(127)},
      {"uint32 in unsigned order", le<std::uint32_t>(1), le<std::uint32_t>(4'000'000'000u)},
      {"bool", Bytes{0}, Bytes{1}},
      {"int64", le(std::numeric_limits<std::int64_t>::min()), le<std::int64_t>(9)},
  };
  for (std::size_t c = 0; c < cases.size(); ++c) {
    // Where no bound is expected the optional has to be empty; a stored NaN would fail the test.
    EXPECT_EQ(rb.stats(0, c).min_value, cases[c].min) << cases[c].name;
    EXPECT_EQ(rb.stats(0, c).max_value, cases[c].max) << cases[c].name;
    EXPECT_EQ(rb.stats(0, c).null_count, 0) << cases[c].name;
  }
  EXPECT_EQ(plain<std::int32_t>(rb.column(0, 2).values), (std::vector<std::int32_t>{-128, 5, 127, 0}));
  // The first value goes to the lowest bit, so true, true, false, true fills bits 0, 1 and 3 of
  // one byte.
  EXPECT_EQ(rb.column(0, 4).values, (Bytes{0b1011}));  // bit-packed booleans

  // Zero keeps the sign that keeps both bounds safe.
  auto zs = schema({field("z", float64(), false)});
  auto zw = ParquetWriter::open(path("z.parquet"), zs);
  ASSERT_TRUE(zw);
  ASSERT_TRUE(zw->write_batch(batch_of(zs, {numbers<double>({0.0, 0.0})})));
  ASSERT_TRUE(zw->close());
  const ReadBack zb = read_back(path("z.parquet"));
  // The bounds are compared as bytes because -0.0 == 0.0 as doubles. The input holds positive
  // zeros alone, yet the minimum is written as -0.0, so that a reader which orders the two zeros
  // cannot rule out a matching group.
  EXPECT_EQ(zb.stats(0, 0).min_value, le(-0.0));
  EXPECT_EQ(zb.stats(0, 0).max_value, le(0.0));
}

TEST_F(ParquetWriterTest, OneRowGroupPerNonEmptyBatch) {
  auto s = schema({field("read_id", utf8(), false), field("ref_start", uint64(), false)});
  auto writer = ParquetWriter::open(path("g.parquet"), s);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_batch(batch_of(s, {strings({"a", "b", "c"}), numbers<std::uint64_t>({1, 2, 3})})));
  // An empty batch is accepted, but adds neither a row group nor rows.
  ASSERT_TRUE(writer->write_batch(batch_of(s, {strings({}), numbers<std::uint64_t>({})})));
  ASSERT_TRUE(writer->write_batch(batch_of(s, {strings({"d", "e"}), numbers<std::uint64_t>({4, 5})})));
  // The counters are right before close(), as they follow the batches accepted so far.
  EXPECT_EQ(writer->num_row_groups(), 2);
  EXPECT_EQ(writer->num_rows(), 5);
  ASSERT_TRUE(writer->close());

  const ReadBack rb = read_back(path("g.parquet"));
  ASSERT_EQ(rb.meta.row_groups.size(), 2u);
  EXPECT_EQ(rb.meta.row_groups[0].num_rows, 3);
  EXPECT_EQ(rb.meta.row_groups[1].num_rows, 2);
  EXPECT_EQ(rb.meta.num_rows, 5);
  EXPECT_EQ(plain_strings(rb.column(1, 0).values), (std::vector<std::string>{"d", "e"}));
  EXPECT_EQ(plain<std::uint64_t>(rb.column(1, 1).values), (std::vector<std::uint64_t>{4, 5}));
  // The ordinal counts row groups and not calls: "d" and "e" came with the third write_batch but
  // form group 1.
  EXPECT_EQ(rb.meta.row_groups[1].ordinal, 1);
  // Row groups follow one another; each column chunk starts where the previous one ended.
  const auto& c0 = *rb.meta.row_groups[0].columns[0].meta_data;
  const auto& c1 = *rb.meta.row_groups[0].columns[1].meta_data;
  // The first chunk begins right after the 4-byte magic.
  EXPECT_EQ(c0.data_page_offset, 4);
  EXPECT_EQ(c1.data_page_offset, c0.data_page_offset + c0.total_compressed_size);
}

TEST_F(ParquetWriterTest, SlicedBatchesWriteOnlyTheirRows) {
  auto s = schema({u64_list("map"), field("seq", utf8(), true), field("n", int16(), true)});
  Int16Builder n;
  for (std::int16_t v : {10, 20, 30, 40}) v == 30 ? n.append_null() : n.append(v);
  auto full = batch_of(s, {lists<std::uint64_t>({std::vector<std::uint64_t>{1}, std::nullopt,
                                                 std::vector<std::uint64_t>{2, 3}, std::vector<std::uint64_t>{4}}),
                           strings({"a", "b", std::nullopt, "d"}), n.finish()});
  // Rows 1 and 2: a null list and [2, 3], "b" and null, 20 and null. The arrays still share the
  // buffers of the full batch, so the writer has to apply the offset to values, list offsets and
  // validity bits alike.
  auto middle = full.slice(1, 2);
  ASSERT_TRUE(middle);
  auto writer = ParquetWriter::open(path("sl.parquet"), s);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_batch(*middle));
  ASSERT_TRUE(writer->close());
  const ReadBack rb = read_back(path("sl.parquet"));
  EXPECT_EQ(rb.meta.num_rows, 2);
  // 0 for the null list, then 3 for each of the two items of the next row.
  EXPECT_EQ(rb.column(0, 0).def, (Levels{0, 3, 3}));
  EXPECT_EQ(plain<std::uint64_t>(rb.column(0, 0).values), (std::vector<std::uint64_t>{2, 3}));
  EXPECT_EQ(rb.column(0, 1).def, (Levels{1, 0}));
  EXPECT_EQ(plain_strings(rb.column(0, 1).values), (std::vector<std::string>{"b"}));
  EXPECT_EQ(rb.column(0, 2).def, (Levels{1, 0}));
  EXPECT_EQ(plain<std::int32_t>(rb.column(0, 2).values), (std::vector<std::int32_t>{20}));
  // The smallest value within the slice; 10 lies in row 0, outside it, and must not reach the
  // statistics.
  EXPECT_EQ(rb.stats(0, 2).min_value, le<std::int32_t>(20));
}

TEST_F(ParquetWriterTest, PagesEndOnRecordBoundaries) {
  auto s = schema({u64_list("map")});
  std::vector<std::optional<std::vector<std::uint64_t>>> rows;
  // Row r holds 1 + r % 7 copies of r, so the lengths run from 1 to 7 and page limits fall at
  // varying places within the rows.
  for (int r = 0; r < 40; ++r) rows.push_back(std::vector<std::uint64_t>(static_cast<std::size_t>(1 + r % 7), r));
  rows.push_back(std::vector<std::uint64_t>(500, 9));  // one record larger than a page
  WriterOptions options;
  // 64 bytes hold eight of the 8-byte values, little more than one of the longer small rows.
  options.page_size = 64;
  auto writer = ParquetWriter::open(path("p.parquet"), s, options);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->write_batch(batch_of(s, {lists<std::uint64_t>(rows)})));
  ASSERT_TRUE(writer->close());

  const ReadBack rb = read_back(path("p.parquet"));
  const auto& pages = rb.pages[0][0];
  ASSERT_GT(pages.size(), 5u);
  std::int64_t rows_seen = 0;
  for (const Page& p : pages) {
    // Asserted before front() is called on the levels.
    ASSERT_FALSE(p.rep.empty());
    EXPECT_EQ(p.rep.front(), 0);  // a page never starts inside a record
    // A repetition level of 0 opens a record, so counting zeros counts rows, which has to agree
    // with the page header.
    const auto records = std::count(p.rep.begin(), p.rep.end(), 0);
    EXPECT_EQ(records, p.header.data_page_header_v2->num_rows);
    rows_seen += records;
  }
  EXPECT_EQ(rows_seen, 41);
  // At least, not exactly: smaller records may share the page with the 500 values, which take 4000
  // bytes by themselves.
  EXPECT_GE(pages.back().values.size(), 500u * 8u);  // the large record is never split
  // The first entry of the encoding statistics covers the data pages found by walking the chunk.
  EXPECT_EQ(rb.meta.row_groups[0].columns[0].meta_data->encoding_stats[0].count,
            static_cast<std::int32_t>(pages.size()));
}

TEST_F(ParquetWriterTest, OptionsChooseCodecAndFooterEntries) {
  auto s = schema({field("x", int32(), true)});
  WriterOptions options;
  options.compression = Compression::Uncompressed;
  options.key_value_metadata = {{"origin", "test"}};
  auto writer = ParquetWriter::open(path("o.parquet"), s, options);
  ASSERT_TRUE(writer);
  Int32Builder b;
  b.append(4);
  b.append_null();
  ASSERT_TRUE(writer->write_batch(batch_of(s, {b.finish()})));
  ASSERT_TRUE(writer->close());
  const ReadBack rb = read_back(path("o.parquet"));
  EXPECT_EQ(rb.meta.row_groups[0].columns[0].meta_data->codec, CompressionCodec::Uncompressed);
  // The page flag has to agree with the codec in the footer; a reader consults both.
  EXPECT_FALSE(rb.pages[0][0][0].header.data_page_header_v2->is_compressed);
  EXPECT_EQ(plain<std::int32_t>(rb.column(0, 0).values), (std::vector<std::int32_t>{4}));
  ASSERT_EQ(rb.meta.key_value_metadata.size(), 2u);
  // The caller's entries come first and the stored Arrow schema is added after them.
  EXPECT_EQ(rb.meta.key_value_metadata[0].key, "origin");
  EXPECT_EQ(rb.meta.key_value_metadata[1].key, "ARROW:schema");

  WriterOptions bare;
  bare.store_arrow_schema = false;
  auto w2 = ParquetWriter::open(path("o2.parquet"), s, bare);
  ASSERT_TRUE(w2);
  ASSERT_TRUE(w2->close());
  // Without the schema entry and without caller entries the footer carries no key-value metadata.
  EXPECT_TRUE(read_back(path("o2.parquet")).meta.key_value_metadata.empty());
}

TEST_F(ParquetWriterTest, RefusedBatchesLeaveTheWriterUsable) {
  auto s = schema({field("read_id", utf8(), false)});
  auto writer = ParquetWriter::open(path("r.parquet"), s);
  ASSERT_TRUE(writer);

  struct Case {
    const char* name;
    RecordBatch batch;
    const char* expected;
  };
  auto other = schema({field("read_id", large_utf8(), false)});
  LargeStringBuilder large;
  ASSERT_TRUE(large.append("x"));
  auto nullable = schema({field("read_id", utf8(), true)});
  // One slot whose validity bit is 0, with two zero 4-byte offsets: a single null, made by hand
  // because the column it goes into is declared not nullable.
  auto nulls_in_required = make_array(utf8(), 1, {Buffer::zeroed(1), Buffer::zeroed(8), Buffer::zeroed(8)});
  ASSERT_TRUE(nulls_in_required) << nulls_in_required.error().message();
  auto two = schema({field("read_id", utf8(), false), field("b", utf8(), false)});
  std::vector<Case> cases = {
      {"other type", batch_of(other, {large.finish()}), "does not match"},
      {"other nullability", batch_of(nullable, {strings({"x"})}), "does not match"},
      {"other column count", batch_of(two, {strings({"x"}), strings({"y"})}), "columns"},
  };
  auto bad = RecordBatch::make(s, {*nulls_in_required});
  // RecordBatch::make may refuse such a batch itself. The case runs only if it does not, and then
  // the writer has to be the one to refuse.
  if (bad) cases.push_back({"null in a required column", *bad, "non-nullable"});
  for (const auto& c : cases) {
    auto r = writer->write_batch(c.batch);
    ASSERT_FALSE(r) << c.name;
    // Each refusal is checked for its reason, so a batch turned away on other grounds does not
    // pass.
    EXPECT_NE(r.error().message().find(c.expected), std::string::npos) << c.name << ": " << r.error().message();
  }
  // The refusals above happened before anything reached the file, so the same writer takes a good
  // batch, and the file ends up with one row group.
  ASSERT_TRUE(writer->write_batch(batch_of(s, {strings({"ok"})})));
  ASSERT_TRUE(writer->close());
  const ReadBack rb = read_back(path("r.parquet"));
  ASSERT_EQ(rb.meta.row_groups.size(), 1u);
  EXPECT_EQ(plain_strings(rb.column(0, 0).values), (std::vector<std::string>{"ok"}));
}

TEST_F(ParquetWriterTest, LifecycleErrorsHaveClearTexts) {
  auto s = schema({field("x", int32(), false)});

  auto missing_dir = ParquetWriter::open(path("no/such/dir.parquet"), s);
  ASSERT_FALSE(missing_dir);
  EXPECT_EQ(missing_dir.error().kind, ColumnarError::Kind::Io);
  EXPECT_NE(missing_dir.error().message().find("No such file or directory"), std::string::npos)
      << missing_dir.error().message();

  auto unsupported = ParquetWriter::open(path("u.parquet"), schema({field("t", large_utf8(), false)}));
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().kind, ColumnarError::Kind::Unsupported);
  // The message has to name the column, because a schema may have many.
  EXPECT_NE(unsupported.error().message().find("'t'"), std::string::npos) << unsupported.error().message();
  // The file is created before the schema is checked, so a refused schema leaves an empty file
  // behind, without even the magic.
  EXPECT_EQ(fs::file_size(path("u.parquet")), 0u);  // created, nothing written

  auto writer = ParquetWriter::open(path("c.parquet"), s);
  ASSERT_TRUE(writer);
  ASSERT_TRUE(writer->close());
  EXPECT_TRUE(writer->is_closed());
  auto again = writer->close();
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("already closed"), std::string::npos);
  // The batch itself is valid, so the refusal comes from the closed state.
  auto late = writer->write_batch(batch_of(s, {numbers<std::int32_t>({1})}));
  ASSERT_FALSE(late);
  EXPECT_NE(late.error().message().find("already closed"), std::string::npos);
  // The refused second close and the late batch must not have changed the file, which still has to
  // read back from its footer.
  EXPECT_NO_FATAL_FAILURE(read_back(path("c.parquet")));
}

TEST_F(ParquetWriterTest, DroppedWriterLeavesAcceptedRowGroupsOnDisk) {
  auto s = schema({field("read_id", utf8(), false)});
  WriterOptions options;
  // Uncompressed, so that the text can be searched for in the raw bytes below.
  options.compression = Compression::Uncompressed;
  {
    auto writer = ParquetWriter::open(path("d.parquet"), s, options);
    ASSERT_TRUE(writer);
    // The writer is destroyed at the end of this block without close(), so what is found
    // afterwards had reached the file by write_batch and the destructor.
    ASSERT_TRUE(writer->write_batch(batch_of(s, {strings({"kept-row-group"})})));
  }
  const Bytes file = slurp(path("d.parquet"));
  ASSERT_GT(file.size(), 4u);
  EXPECT_EQ(std::string(file.begin(), file.begin() + 4), "PAR1");
  EXPECT_NE(std::string(file.begin(), file.end()).find("kept-row-group"), std::string::npos);
}

// A writer on a descriptor duplicated from one the caller holds writes the file that
// descriptor has open, even once its name leads elsewhere; a closed descriptor is an Io error.
TEST_F(ParquetWriterTest, DuplicatedDescriptorWritesTheOpenFile) {
  const int fd = ::open(path("held.parquet").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  ASSERT_GE(fd, 0);
  // A descriptor refers to the open file and not to its name, so it follows the file to
  // moved.parquet.
  fs::rename(path("held.parquet"), path("moved.parquet"));
  auto file = OutputFile::duplicate(fd, path("held.parquet"));
  ::close(fd);
  ASSERT_TRUE(file) << file.error().message();
  // The path is kept as it was given and does not follow the rename.
  EXPECT_EQ(file->path(), path("held.parquet"));
  auto s = schema({field("read_id", utf8(), false)});
  {
    auto writer = ParquetWriter::create(std::move(*file), s, WriterOptions{});
    ASSERT_TRUE(writer);
    ASSERT_TRUE(writer->write_batch(batch_of(s, {strings({"through-the-copy"})})));
    ASSERT_TRUE(writer->close());
  }
  // If the writer had opened the file again by name, a new held.parquet would have appeared here.
  EXPECT_FALSE(fs::exists(path("held.parquet")));
  const Bytes written = slurp(path("moved.parquet"));
  ASSERT_GT(written.size(), 8u);
  EXPECT_EQ(std::string(written.end() - 4, written.end()), "PAR1");

  // The number in fd was closed above, so duplicating it fails. No descriptor may be left open in
  // between, or the system could have handed out the same number again.
  auto closed = OutputFile::duplicate(fd, path("gone.parquet"));
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind, ColumnarError::Kind::Io);
}

TEST_F(ParquetWriterTest, WriteFailureLeavesTheWriterFailed) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
  // Opening this Linux device succeeds and writing to it fails for lack of space, so the error
  // comes during the write and not at creation.
  auto file = OutputFile::create("/dev/full");
  ASSERT_TRUE(file) << file.error().message();
  auto s = schema({field("x", int64(), false)});
  WriterOptions options;
  options.compression = Compression::Uncompressed;
  auto writer = ParquetWriter::create(std::move(*file), s, options);
  ASSERT_TRUE(writer);
  auto r = writer->write_batch(batch_of(s, {numbers<std::int64_t>({1, 2, 3})}));
  // Three small values already fail here: write_batch hands its bytes to the system before it
  // returns, and does not leave the error for close().
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ColumnarError::Kind::Io);
  // The text names the path and carries the system's message and error number; 28 is ENOSPC on
  // Linux.
  EXPECT_EQ(r.error().message(), "IO error: cannot write /dev/full: No space left on device (os error 28)");
  // An I/O error is final, unlike a refused batch: the file may end in the middle of a row group,
  // so both a further batch and the footer are refused.
  for (auto later : {writer->write_batch(batch_of(s, {numbers<std::int64_t>({1})})), writer->close()}) {
    ASSERT_FALSE(later);
    EXPECT_NE(later.error().message().find("failed earlier"), std::string::npos) << later.error().message();
  }
}

TEST(ParquetCodec, Base64FollowsTheStandardVectors) {
  // Lengths 1 to 6 go through the three paddings: "f" needs two signs, "fo" one, "foo" none. The
  // last pair yields '/', one of the two symbols that other Base64 alphabets replace.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {"\xFF\xFE", "//4="},
  };
  for (const auto& [raw, encoded] : cases) {
    EXPECT_EQ(base64_encode(text(raw)), encoded);
    auto back = base64_decode(encoded);
    ASSERT_TRUE(back) << encoded;
    EXPECT_EQ(*back, text(raw));
  }
  // In turn: a length that is not a multiple of four, too much padding, a character outside the
  // alphabet, and padding at the front.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!A==", "=Zm9"}) EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(ParquetCodec, SnappyRoundTripsAndRejectsGarbage) {
  Bytes data(1 << 20);
  // i >> 9 is constant over 512 bytes, and the low byte of i * 7 repeats after 256, so the second
  // half of each such block equals the first. That repetition is what lets the packed size come
  // out smaller.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 7) ^ (i >> 9));
  Bytes packed;
  snappy_compress(data, packed);
  EXPECT_LT(packed.size(), data.size());
  auto back = snappy_uncompress(packed);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, data);
  // Input that does not decode has to come back as an error value and not as a short or empty
  // result.
  EXPECT_FALSE(snappy_uncompress(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x00}));
}

}  // namespace
