// The Parquet reader on damaged and hostile files: each case ends in a clear error, and no
// byte flip or truncation of a real file makes it crash.

#include <gtest/gtest.h>
#include <lz4.h>
#include <lz4frame.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "columnar/builder.hpp"
#include "columnar/parquet_metadata.hpp"
#include "columnar/parquet_reader.hpp"
#include "columnar/parquet_writer.hpp"
#include "parquet/codec.hpp"
#include "parquet_reader/internal.hpp"

namespace {

using namespace columnar;
using namespace columnar::parquet;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// ---------------------------------------------------------------------------------------------
// A hand-made file of one column in one row group, built from page headers and bodies.

struct Page {
  // Written as it stands, so its sizes and counts need not agree with the body; several damage
  // cases change only the header.
  PageHeader header;
  Bytes body;
};

// The description is kept apart from the pages on purpose: build() copies these fields into the
// footer without checking them against the page bodies. A test can therefore make the two disagree
// in one chosen point. The defaults describe a chunk of four INT32 entries in a column called v.
struct HandMade {
  std::vector<SchemaElement> schema;
  std::vector<Page> pages;
  // Only recorded in the chunk metadata. build() compresses nothing, so naming a codec here labels
  // plain bytes as compressed ones.
  CompressionCodec codec = CompressionCodec::Uncompressed;
  // The type the column chunk claims, set independently of the type in the schema's leaf.
  PhysicalType type = PhysicalType::Int32;
  // Has to name the schema elements below the root down to the leaf, such as {"l", "list",
  // "element"} for a three-level list.
  std::vector<std::string> path = {"v"};
  // Goes into both the footer and the single row group, so the two agree unless tweak changes one
  // of them.
  std::int64_t num_rows = 4;
  // Counts level entries, not stored values: nulls and empty lists take an entry too. The rows [1,
  // 2], [], [3] need 4 here although only three integers are stored.
  std::int64_t num_values = 4;
  // Optional last change to the finished metadata, for contradictions that the fields above cannot
  // express.
  std::function<void(FileMetaData&)> tweak;

  // Lays out the magic, the pages back to back, the footer, the footer length and the magic again.
  // Offsets are taken from the size of the output as it grows, so the metadata can only be
  // completed after the pages are written.
  Bytes build() const {
    Bytes out = {'P', 'A', 'R', '1'};
    ColumnMetaData meta;
    meta.type = type;
    meta.encodings = {Encoding::Plain, Encoding::Rle};
    meta.path_in_schema = path;
    meta.codec = codec;
    meta.num_values = num_values;
    // The first page starts right behind the 4-byte magic. This value stands when there is no
    // dictionary page.
    meta.data_page_offset = 4;
    for (const Page& p : pages) {
      if (p.header.type == PageType::DictionaryPage) {
        // Taken before the header is encoded, because the offset must point at the page header and
        // not at the body.
        meta.dictionary_page_offset = static_cast<std::int64_t>(out.size());
      } else if (meta.data_page_offset == 4 && meta.dictionary_page_offset) {
        // Moves the offset from its initial 4 to the first data page behind the dictionary. Once
        // moved it is no longer 4, so later data pages leave it alone.
        meta.data_page_offset = static_cast<std::int64_t>(out.size());
      }
      encode(p.header, out);
      out.insert(out.end(), p.body.begin(), p.body.end());
    }
    // Covers page headers as well as bodies; the 4 bytes taken off are the leading magic, which
    // belongs to no column chunk.
    meta.total_compressed_size = static_cast<std::int64_t>(out.size()) - 4;
    meta.total_uncompressed_size = meta.total_compressed_size;
    FileMetaData file;
    file.version = 1;
    file.schema = schema;
    file.num_rows = num_rows;
    RowGroup group;
    group.num_rows = num_rows;
    group.total_byte_size = meta.total_compressed_size;
    ColumnChunk chunk;
    chunk.file_offset = 4;
    chunk.meta_data = meta;
    group.columns.push_back(chunk);
    file.row_groups.push_back(group);
    // Must run after all metadata is filled in and before the footer is encoded: earlier, the
    // values would be overwritten; later, the change would not reach the file.
    if (tweak) tweak(file);
    Bytes footer;
    encode(file, footer);
    out.insert(out.end(), footer.begin(), footer.end());
    const auto n = static_cast<std::uint32_t>(footer.size());
    // The footer length is little-endian and sits just before the closing magic. A footer of 300
    // bytes, 0x012C, gives 2C 01 00 00.
    for (int b = 0; b < 4; ++b) out.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    out.insert(out.end(), {'P', 'A', 'R', '1'});
    return out;
  }
};

// The root counts direct children only, so a list column adds 1 here however many elements lie
// below it.
SchemaElement root(int children) {
  SchemaElement e;
  e.name = "schema";
  e.num_children = children;
  return e;
}

SchemaElement leaf(const std::string& name, Repetition r, PhysicalType t = PhysicalType::Int32) {
  SchemaElement e;
  e.name = name;
  e.repetition_type = r;
  e.type = t;
  return e;
}

// The page is stored uncompressed, so both sizes equal the body's. The count is passed separately
// from the bytes: {10, 20, 30} is 12 bytes and count 3.
Page dictionary_page(const Bytes& plain, int count) {
  Page p;
  p.header.type = PageType::DictionaryPage;
  p.header.uncompressed_page_size = static_cast<std::int32_t>(plain.size());
  p.header.compressed_page_size = static_cast<std::int32_t>(plain.size());
  DictionaryPageHeader d;
  d.num_values = count;
  d.encoding = Encoding::Plain;
  p.header.dictionary_page_header = d;
  p.body = plain;
  return p;
}

// A version-1 data page: the definition levels with their length prefix, then the values.
Page data_page_v1(const Bytes& def_levels, const Bytes& values, int count, Encoding encoding) {
  Page p;
  p.header.type = PageType::DataPage;
  const auto n = static_cast<std::uint32_t>(def_levels.size());
  // A required column has no definition levels, and then not even the length prefix may be
  // written, or the reader would take those four bytes for the first value.
  if (!def_levels.empty()) {
    for (int b = 0; b < 4; ++b) p.body.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    p.body.insert(p.body.end(), def_levels.begin(), def_levels.end());
  }
  p.body.insert(p.body.end(), values.begin(), values.end());
  p.header.uncompressed_page_size = static_cast<std::int32_t>(p.body.size());
  p.header.compressed_page_size = static_cast<std::int32_t>(p.body.size());
  DataPageHeader h;
  // The number of entries including nulls, so it can exceed the number of values in the body: the
  // dictionary file has 4 entries but 3 indices.
  h.num_values = count;
  h.encoding = encoding;
  p.header.data_page_header = h;
  return p;
}

// A version-1 data page of a list column: repetition and definition levels, each with its
// length prefix, then the values.
Page list_page_v1(const Bytes& rep, const Bytes& def, const Bytes& values, int count) {
  Page p;
  p.header.type = PageType::DataPage;
  // Repetition levels come before definition levels in the body, and both prefixes are always
  // written, as a list column has both kinds of level.
  for (const Bytes* levels : {&rep, &def}) {
    const auto n = static_cast<std::uint32_t>(levels->size());
    for (int b = 0; b < 4; ++b) p.body.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
    p.body.insert(p.body.end(), levels->begin(), levels->end());
  }
  p.body.insert(p.body.end(), values.begin(), values.end());
  p.header.uncompressed_page_size = p.header.compressed_page_size = static_cast<std::int32_t>(p.body.size());
  DataPageHeader h;
  h.num_values = count;
  p.header.data_page_header = h;
  return p;
}

// Plain INT32 values are consecutive 4-byte little-endian integers. The memcpy takes the host's
// byte order, so this assumes a little-endian host.
Bytes int32s(std::initializer_list<std::int32_t> v) {
  Bytes out(v.size() * 4);
  std::memcpy(out.data(), std::data(v), out.size());
  return out;
}

// An optional INT32 column of four rows: 10, 30, null, 20 from the dictionary {10, 20, 30}.
// Definition levels 1,1,0,1: one bit-packed group; indices 0,2,1 at bit width 2.
const Bytes kDefLevels = {0x03, 0x0B};
// The first byte is the bit width, 2, and 0x03 announces one bit-packed group of eight. 0x18 is 00
// 01 10 00 in bits, which read from the low end gives 0, 2, 1; the rest is padding. The null row
// has no index.
const Bytes kIndices = {0x02, 0x03, 0x18, 0x00};

// The intact starting point that the damage cases alter. Page 0 is the dictionary and page 1 the
// data page; the cases rely on those positions.
HandMade dictionary_file() {
  HandMade f;
  f.schema = {root(1), leaf("v", Repetition::Optional)};
  f.pages = {dictionary_page(int32s({10, 20, 30}), 3), data_page_v1(kDefLevels, kIndices, 4, Encoding::RleDictionary)};
  return f;
}

// Drives the whole path from opening to validated batches and returns the first error from any
// stage. Every row group is read, so damage in an early group is noticed, but only the last batch
// is handed back. A file without row groups gives a default RecordBatch, not an error.
std::expected<RecordBatch, ColumnarError> read_bytes(Bytes bytes) {
  auto r = ParquetReader::open(std::make_shared<MemoryByteSource>(std::move(bytes)));
  if (!r) return std::unexpected(r.error());
  std::optional<RecordBatch> last;
  for (std::size_t g = 0; g < r->num_row_groups(); ++g) {
    auto b = r->read_row_group(g);
    if (!b) return std::unexpected(b.error());
    // A batch that was decoded but breaks its own layout rules counts as a failed read, so the
    // damage tests also catch bad output that did not crash.
    if (auto ok = b->validate(); !ok) return std::unexpected(ok.error());
    last = std::move(*b);
  }
  return last.value_or(RecordBatch{});
}

// Proves that the undamaged file reads, so that a failure in the cases below comes from the damage
// and not from the hand-made layout.
TEST(ParquetReaderHandMade, DictionaryFileReadsBack) {
  auto b = read_bytes(dictionary_file().build());
  ASSERT_TRUE(b) << b.error().message();
  auto v = Int32Array::make(b->column(0));
  ASSERT_TRUE(v);
  ASSERT_EQ(v->length(), 4);
  EXPECT_EQ(v->value(0), 10);
  EXPECT_EQ(v->value(1), 30);
  EXPECT_TRUE(v->is_null(2));
  EXPECT_EQ(v->value(3), 20);
}

// Each case makes one change to a fresh dictionary file and expects both an error kind and a piece
// of its message. The text matters because many cases share the kind Invalid, and the wrong check
// could otherwise reject the file unnoticed.
TEST(ParquetReaderHandMade, DamagedFilesGiveClearErrors) {
  struct Case {
    const char* name;
    std::function<void(HandMade&)> damage;
    ColumnarError::Kind kind;
    const char* text;
  };
  // In the first case 0x1C replaces 0x18, so the two-bit indices become 0, 3, 1, and 3 is one past
  // the end of a three-value dictionary. In the second, 0x08 0x02 is a run of four levels of value
  // 2, while an optional leaf directly under the root allows at most 1.
  const std::vector<Case> cases = {
      {"dictionary index outside the dictionary",
       [](HandMade& f) { f.pages[1] = data_page_v1(kDefLevels, {0x02, 0x03, 0x1C, 0x00}, 4, Encoding::RleDictionary); },
       ColumnarError::Kind::OutOfRange, "dictionary index 3 outside a dictionary of 3 values"},
      {"definition level above its maximum",
       [](HandMade& f) { f.pages[1] = data_page_v1({0x08, 0x02}, kIndices, 4, Encoding::RleDictionary); },
       ColumnarError::Kind::Invalid, "definition levels"},
      {"page size past the column chunk",
       [](HandMade& f) { f.pages[1].header.compressed_page_size += 1000; },
       ColumnarError::Kind::Invalid, "past the end of its column chunk"},
      {"more values in the pages than in the chunk", [](HandMade& f) { f.num_values = 3; },
       ColumnarError::Kind::Invalid, "pages hold more values than their column chunk"},
      {"fewer values in the pages than in the chunk", [](HandMade& f) { f.num_values = 5; },
       ColumnarError::Kind::Invalid, "column chunk ends after 4 of 5 values"},
      {"more rows than the row group", [](HandMade& f) {
         // Both row counts are lowered together. Changing only the row group's would make it
         // disagree with the footer, which is a different error with a case of its own.
         f.tweak = [](FileMetaData& m) { m.row_groups[0].num_rows = 3; m.num_rows = 3; };
       }, ColumnarError::Kind::Invalid, "more rows than its row group"},
      {"more rows than the row group, levels in one run", [](HandMade& f) {
         // A required column carries no levels in its page, so this reaches the row count check by
         // another route than the optional column above. The chunk still announces its 4 values
         // correctly.
         f.schema = {root(1), leaf("v", Repetition::Required)};
         f.pages = {data_page_v1({}, int32s({1, 2, 3, 4}), 4, Encoding::Plain)};
         f.tweak = [](FileMetaData& m) { m.row_groups[0].num_rows = 3; m.num_rows = 3; };
       }, ColumnarError::Kind::Invalid, "more rows than its row group"},
      {"fewer rows than the row group, levels in one run", [](HandMade& f) {
         f.schema = {root(1), leaf("v", Repetition::Required)};
         f.pages = {data_page_v1({}, int32s({1, 2, 3, 4}), 4, Encoding::Plain)};
         // num_values stays 4 and matches the page, so only the row count is wrong and the error
         // is about rows, not about a chunk that ends early.
         f.tweak = [](FileMetaData& m) { m.row_groups[0].num_rows = 5; m.num_rows = 5; };
       }, ColumnarError::Kind::Invalid, "holds 4 rows, its row group 5"},
      {"row counts of footer and row groups differ", [](HandMade& f) {
         f.tweak = [](FileMetaData& m) { m.num_rows = 7; };
       }, ColumnarError::Kind::Invalid, "row groups hold 4 rows, the footer says 7"},
      {"dictionary-encoded page without a dictionary", [](HandMade& f) { f.pages.erase(f.pages.begin()); },
       ColumnarError::Kind::Invalid, "without a dictionary page"},
      {"uncompressed page of another size than its header says",
       [](HandMade& f) { f.pages[1].header.uncompressed_page_size += 1; },
       ColumnarError::Kind::Invalid, "uncompressed page of the wrong size"},
      {"Snappy page that is not Snappy", [](HandMade& f) { f.codec = CompressionCodec::Snappy; },
       ColumnarError::Kind::Invalid, "Snappy"},
      {"codec this reader lacks", [](HandMade& f) { f.codec = CompressionCodec::Gzip; },
       ColumnarError::Kind::Unsupported, "compression codec GZIP"},
      {"encoding this reader lacks",
       [](HandMade& f) { f.pages[1].header.data_page_header->encoding = Encoding::BitPacked; },
       ColumnarError::Kind::Unsupported, "encoding BIT_PACKED"},
      {"column chunk outside the file", [](HandMade& f) {
         // One gibibyte, far more than the few bytes of this file, so the range check has to
         // refuse it before anything is read.
         f.tweak = [](FileMetaData& m) { m.row_groups[0].columns[0].meta_data->total_compressed_size = 1 << 30; };
       }, ColumnarError::Kind::Invalid, "lies outside the data"},
      {"chunk type differs from the schema", [](HandMade& f) { f.type = PhysicalType::Int64; },
       ColumnarError::Kind::Invalid, "physical type differs"},
      {"group announcing more children than exist", [](HandMade& f) { f.schema[0].num_children = 2; },
       ColumnarError::Kind::Invalid, "announces more children"},
      {"elements left after the root", [](HandMade& f) { f.schema.push_back(leaf("w", Repetition::Optional)); },
       ColumnarError::Kind::Invalid, "left over"},
      {"list nested past the limit", [](HandMade& f) {
         f.schema = {root(1)};
         // Builds 40 lists inside each other, two schema elements per level: an optional LIST
         // group and the repeated group within it. Every group has exactly one child, so the tree
         // itself is well-formed and only its depth can be refused.
         for (int i = 0; i < 40; ++i) {
           SchemaElement g;
           g.name = "g";
           g.repetition_type = Repetition::Optional;
           g.num_children = 1;
           g.converted_type = ConvertedType::List;
           f.schema.push_back(g);
           SchemaElement r = g;
           r.name = "list";
           r.repetition_type = Repetition::Repeated;
           // The copy inherits the LIST annotation from the outer group. It is removed so that the
           // repeated group is the middle of this list and not a list itself.
           r.converted_type.reset();
           f.schema.push_back(r);
         }
         f.schema.push_back(leaf("element", Repetition::Optional));
       }, ColumnarError::Kind::Invalid, "nested deeper than"},
      {"struct column", [](HandMade& f) {
         // An optional group without a LIST annotation. It is legal Parquet, hence the expected
         // kind Unsupported and not Invalid.
         SchemaElement g;
         g.name = "s";
         g.repetition_type = Repetition::Optional;
         g.num_children = 1;
         f.schema = {root(1), g, leaf("v", Repetition::Optional)};
       }, ColumnarError::Kind::Unsupported, "group column 's'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case so that no damage carries over into the next one.
    HandMade f = dictionary_file();
    c.damage(f);
    auto b = read_bytes(f.build());
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().kind, c.kind) << b.error().message();
    EXPECT_NE(b.error().message().find(c.text), std::string::npos) << b.error().message();
  }
}

// Tests the mapping from schema to Arrow types alone: plan_file gets metadata with a schema and no
// row groups, so no page has to exist for types such as INT96.
TEST(ParquetReaderHandMade, AnnotationsChooseTheArrowType) {
  auto annotated = [](PhysicalType t, std::optional<ConvertedType> c, std::optional<LogicalType> l,
                      std::optional<std::int32_t> length = std::nullopt) {
    SchemaElement e = leaf("v", Repetition::Required, t);
    e.converted_type = c;
    e.logical_type = l;
    e.type_length = length;
    return e;
  };
  LogicalType decimal;
  decimal.other_id = 5;
  LogicalType unknown;  // a member the reader does not know: ignored
  unknown.other_id = 17;
  struct Case {
    const char* name;
    SchemaElement element;
    const char* type;  // nullptr: refused
  };
  // An integer annotation may narrow the physical type, as INT(8, unsigned) on INT32 gives uint8,
  // but INT(64) on INT32 and INT(16) on INT64 are refused. DECIMAL is refused in either form,
  // while an unknown logical type falls back to the physical type.
  const std::vector<Case> cases = {
      {"plain INT32", annotated(PhysicalType::Int32, std::nullopt, std::nullopt), "int32"},
      {"INT(8, unsigned)", annotated(PhysicalType::Int32, std::nullopt, LogicalType::integer(8, false)), "uint8"},
      {"converted INT_16", annotated(PhysicalType::Int32, ConvertedType::Int16, std::nullopt), "int16"},
      {"converted UINT_32", annotated(PhysicalType::Int32, ConvertedType::Uint32, std::nullopt), "uint32"},
      {"INT(64, unsigned)", annotated(PhysicalType::Int64, std::nullopt, LogicalType::integer(64, false)), "uint64"},
      {"converted UINT_64", annotated(PhysicalType::Int64, ConvertedType::Uint64, std::nullopt), "uint64"},
      {"plain INT64", annotated(PhysicalType::Int64, std::nullopt, std::nullopt), "int64"},
      {"STRING", annotated(PhysicalType::ByteArray, std::nullopt, LogicalType::string()), "utf8"},
      {"converted UTF8", annotated(PhysicalType::ByteArray, ConvertedType::Utf8, std::nullopt), "utf8"},
      {"plain BYTE_ARRAY", annotated(PhysicalType::ByteArray, std::nullopt, std::nullopt), "binary"},
      {"FIXED_LEN_BYTE_ARRAY(16)", annotated(PhysicalType::FixedLenByteArray, std::nullopt, std::nullopt, 16),
       "fixed_size_binary[16]"},
      {"BOOLEAN", annotated(PhysicalType::Boolean, std::nullopt, std::nullopt), "bool"},
      {"FLOAT", annotated(PhysicalType::Float, std::nullopt, std::nullopt), "float32"},
      {"INT(64) on INT32", annotated(PhysicalType::Int32, std::nullopt, LogicalType::integer(64, true)), nullptr},
      {"INT(16) on INT64", annotated(PhysicalType::Int64, std::nullopt, LogicalType::integer(16, true)), nullptr},
      {"FIXED_LEN_BYTE_ARRAY without a length", annotated(PhysicalType::FixedLenByteArray, std::nullopt, std::nullopt), nullptr},
      {"DECIMAL", annotated(PhysicalType::Int32, ConvertedType::Decimal, decimal), nullptr},
      {"DECIMAL logical type alone", annotated(PhysicalType::Int64, std::nullopt, decimal), nullptr},
      {"unknown logical type", annotated(PhysicalType::Int32, std::nullopt, unknown), "int32"},
      {"INT96", annotated(PhysicalType::Int96, std::nullopt, std::nullopt), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileMetaData m;
    m.schema = {root(1), c.element};
    auto plan = reader::plan_file(m);
    if (c.type == nullptr) {
      EXPECT_FALSE(plan);
      continue;
    }
    ASSERT_TRUE(plan) << plan.error().message();
    const std::string got = plan->schema->field(0)->type->to_string();
    EXPECT_EQ(got, c.type);
  }
}

TEST(ParquetReaderHandMade, LegacyListFormsAreLists) {
  // optional group l (LIST) { repeated int32 element }, and a bare repeated int32 r: both lists of
  // required values, rows [1, 2], [], [3]. Levels: rep 0,1,0,0; def (two-level) 2,2,1,2 / (bare) 1,1,0,1.
  SchemaElement l;
  l.name = "l";
  l.repetition_type = Repetition::Optional;
  l.num_children = 1;
  l.converted_type = ConvertedType::List;
  struct Case {
    const char* name;
    std::vector<SchemaElement> schema;
    std::vector<std::string> path;
    Bytes def;
    bool outer_nullable;
  };
  // 0x9A is 10 01 10 10 in bits, so the two-bit levels read from the low end are 2, 2, 1, 2. The
  // 0x00 after it fills up the group, as eight levels of two bits take two bytes. For the bare
  // field one bit is enough, and 0x0B gives 1, 1, 0, 1.
  const std::vector<Case> cases = {
      {"two-level list", {root(1), l, leaf("element", Repetition::Repeated)}, {"l", "element"}, {0x03, 0x9A, 0x00}, true},
      {"bare repeated field", {root(1), leaf("r", Repetition::Repeated)}, {"r"}, {0x03, 0x0B}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandMade f;
    f.schema = c.schema;
    f.path = c.path;
    f.num_rows = 3;
    f.num_values = 4;
    // The same repetition levels serve both forms: 0x02 gives 0, 1, 0, 0, where each 0 starts a
    // new row. Only three integers are stored for the four entries because the empty list has
    // none.
    f.pages = {list_page_v1({0x03, 0x02}, c.def, int32s({1, 2, 3}), 4)};
    auto b = read_bytes(f.build());
    ASSERT_TRUE(b) << b.error().message();
    const auto& field = b->schema()->field(0);
    EXPECT_EQ(field->nullable, c.outer_nullable);
    ASSERT_EQ(field->type->id(), TypeId::List);
    // The repeated field is itself the element in both forms, so there is no level left that could
    // mark an element as null.
    EXPECT_FALSE(field->type->value_field()->nullable);
    auto list = ListArray::make(b->column(0));
    ASSERT_TRUE(list);
    ASSERT_EQ(list->length(), 3);
    EXPECT_EQ(list->value_length(0), 2);
    EXPECT_EQ(list->value_length(1), 0);
    // Row 1 is an empty list and must not turn into a null one, although both have length 0.
    EXPECT_FALSE(list->is_null(1));
    EXPECT_EQ(list->value_length(2), 1);
    auto items = Int32Array::make(list->values());
    ASSERT_TRUE(items);
    EXPECT_EQ(std::vector<std::int32_t>(items->values().begin(), items->values().end()), (std::vector<std::int32_t>{1, 2, 3}));
  }
}

// optional group l (LIST) { repeated group list { optional int32 element } }: max_def 3, max_rep 1.
std::vector<SchemaElement> nullable_int_list_schema() {
  // With this nesting a definition level of 0 means a null list, 1 an empty list, 2 a null element
  // and 3 a stored value.
  SchemaElement l;
  l.name = "l";
  l.repetition_type = Repetition::Optional;
  l.num_children = 1;
  l.converted_type = ConvertedType::List;
  SchemaElement r;
  r.name = "list";
  r.repetition_type = Repetition::Repeated;
  r.num_children = 1;
  return {root(1), l, r, leaf("element", Repetition::Optional)};
}

// A repetition level of 1 adds a value to the list of the entry before it, so such a list must
// exist. The cases break this at the very start of the column and after a null list.
TEST(ParquetReaderHandMade, RepetitionLevelsMustContinueAnOpenList) {
  struct Case {
    const char* name;
    Bytes rep;  // hybrid-encoded levels of the two entries
    Bytes def;
    std::size_t present;  // non-null values
    const char* text;  // nullptr: reads fine
  };
  // Repetition 0x03 0x02 reads as 0, 1, whereas 0x04 0x01 is a run of two 1s and so opens with a
  // continuation. Definition 0x04 0x03 is a run of two 3s; 0x03 0x0C 0x00 reads as 0, 3, a null
  // list followed by a value, which leaves one stored integer.
  const std::vector<Case> cases = {
      {"a list of two values", {0x03, 0x02}, {0x04, 0x03}, 2, nullptr},
      {"the first value continues a list", {0x04, 0x01}, {0x04, 0x03}, 2, "continues no open list"},
      {"a null list continued", {0x03, 0x02}, {0x03, 0x0C, 0x00}, 1, "continues no open list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandMade f;
    f.schema = nullable_int_list_schema();
    f.path = {"l", "list", "element"};
    f.num_rows = 1;
    f.num_values = 2;
    // The last argument stays 2 even when one integer is stored, since it counts level entries and
    // the null list is one of them.
    f.pages = {list_page_v1(c.rep, c.def, c.present == 2 ? int32s({5, 6}) : int32s({5}), 2)};
    auto b = read_bytes(f.build());
    if (c.text == nullptr) {
      ASSERT_TRUE(b) << b.error().message();
      auto list = ListArray::make(b->column(0));
      ASSERT_TRUE(list);
      EXPECT_EQ(list->value_length(0), 2);
    } else {
      ASSERT_FALSE(b);
      EXPECT_NE(b.error().message().find(c.text), std::string::npos) << b.error().message();
    }
  }
}

// Other writers may cut a list record at a page boundary: rows [1, 2, 3, 4] and [5], the first
// one split across two version-1 pages, read whole and one row at a time.
TEST(ParquetReaderHandMade, ListRecordSpanningTwoPagesReadsWholeAndInChunks) {
  HandMade f;
  f.schema = nullable_int_list_schema();
  f.path = {"l", "list", "element"};
  f.num_rows = 2;
  f.num_values = 5;
  // Repetition levels 0,1,1 | 1,0 (bit-packed); definition levels all 3 (RLE runs).
  f.pages = {list_page_v1({0x03, 0x06}, {0x06, 0x03}, int32s({1, 2, 3}), 3),
             list_page_v1({0x03, 0x01}, {0x04, 0x03}, int32s({4, 5}), 2)};
  const Bytes bytes = f.build();
  auto whole = read_bytes(bytes);
  ASSERT_TRUE(whole) << whole.error().message();
  auto list = ListArray::make(whole->column(0));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->length(), 2);
  EXPECT_EQ(list->value_length(0), 4);
  EXPECT_EQ(list->value_length(1), 1);

  // A second reader over the same bytes, as read_bytes keeps its own to itself. The whole read
  // above serves as the reference for the row-by-row read.
  auto reader = ParquetReader::open(std::make_shared<MemoryByteSource>(bytes));
  ASSERT_TRUE(reader);
  // With one row per chunk, the first chunk must go on into the second page for the value 4 and
  // then stop before 5, which belongs to the next row.
  ParquetChunkReader chunks(std::make_shared<const ParquetReader>(std::move(*reader)), 1);
  for (std::int64_t row = 0; row < 2; ++row) {
    auto next = chunks.next();
    // Two layers are checked: the outer one holds an error, the inner one is empty at the end of
    // the data.
    ASSERT_TRUE(next && *next) << (next ? "no batch" : next.error().message());
    EXPECT_EQ(chunks.last_rows().first, row);
    auto expected = whole->slice(row, 1);
    ASSERT_TRUE(expected);
    EXPECT_TRUE(array_equals(*(*next)->column(0), *expected->column(0))) << "row " << row;
  }
  // Running out of rows is a success with an empty optional, so callers can tell the end from a
  // failure.
  auto end = chunks.next();
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

// ---------------------------------------------------------------------------------------------
// Decoders on their own.

TEST(ParquetReaderDecoders, DeltaBinaryPackedHeadersAreChecked) {
  // 5, 7, 6: block of 128 in 4 miniblocks, first value 5, minimum delta -1, deltas 3 and 0 at width 2.
  const Bytes good = {0x80, 0x01, 0x04, 0x03, 0x0A, 0x01, 2, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0};
  // In the good input 0x80 0x01 is the varint 128, and 0x0A and 0x01 are zigzag for 5 and -1.
  // Adding the minimum to each delta gives 5 + (3 - 1) = 7 and 7 + (0 - 1) = 6.
  std::vector<std::uint64_t> out;
  auto used = reader::decode_delta_binary(good, 3, false, out);
  ASSERT_TRUE(used) << used.error().message();
  // The decoder reports the bytes it used: 6 of header and minimum delta, 4 bit widths and 8 for
  // one miniblock of 32 two-bit values, 18 in all. Miniblocks of width 0 take up no bytes.
  EXPECT_EQ(*used, good.size());
  EXPECT_EQ(out, (std::vector<std::uint64_t>{5, 7, 6}));
  struct Case {
    const char* name;
    Bytes bytes;
    std::size_t count;
    const char* text;
  };
  Bytes wide = good;
  // Byte 6 is the bit width of the first miniblock.
  wide[6] = 65;
  Bytes short_block = good;
  // Keeps the 10 bytes up to the end of the bit widths and 2 of the 8 bytes that the first
  // miniblock needs.
  short_block.resize(12);
  const std::vector<Case> cases = {
      {"block not a multiple of 128", {0x64, 0x04, 0x03, 0x0A}, 3, "block of 100 values"},
      {"no miniblocks", {0x80, 0x01, 0x00, 0x03, 0x0A}, 3, "in 0 miniblocks"},
      {"value count differs", good, 4, "holds 3 values, expected 4"},
      {"bit width above 64", wide, 3, "bit width 65"},
      {"miniblock past the end", short_block, 3, "miniblock past the end"},
      {"truncated header", {0x80}, 3, "truncated varint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The vector is shared by all cases, so whatever an earlier call left in it is dropped first.
    out.clear();
    auto r = reader::decode_delta_binary(c.bytes, c.count, true, out);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.text), std::string::npos) << r.error().message();
  }
}

TEST(ParquetReaderDecoders, HybridRunsAndDecompressionAreBounded) {
  std::vector<std::uint32_t> out;
  // The second argument is the bit width and the third the number of values wanted. The header
  // 0x06 has its low bit clear, which marks a run, and 0x06 >> 1 = 3 is its length.
  ASSERT_TRUE(reader::decode_hybrid(Bytes{0x06, 0x05}, 3, 3, out));  // a run of three 5s
  EXPECT_EQ(out, (std::vector<std::uint32_t>{5, 5, 5}));
  // The output elements have 32 bits, so a width of 33 must be refused.
  EXPECT_FALSE(reader::decode_hybrid(Bytes{0x06, 0x05}, 33, 3, out));
  // Eight values at two bits take 2 bytes, and only one follows the header.
  EXPECT_FALSE(reader::decode_hybrid(Bytes{0x03, 0xFF}, 2, 8, out));        // bit-packed group cut short
  EXPECT_FALSE(reader::decode_hybrid(Bytes{0x06, 0x09}, 3, 3, out));        // value wider than 3 bits
  // Every byte has its continuation bit set, so the run header never ends and the varint reader
  // has to give up by itself.
  EXPECT_FALSE(reader::decode_hybrid(Bytes{0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, 1, 8, out));

  // The three forms of LZ4 pages: Hadoop frames, a frame of the LZ4 frame format, a bare block.
  Bytes raw(5000);
  // Runs of six equal bytes broken by a changing one, so that the data compresses well but still
  // contains varied bytes.
  for (std::size_t i = 0; i < raw.size(); ++i) raw[i] = static_cast<std::uint8_t>(i % 7 == 0 ? i : 3);
  Bytes block(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(raw.size()))));
  // The buffer starts at the worst-case size and is then cut to the length that LZ4 reports,
  // because a bare block does not record its own length.
  block.resize(static_cast<std::size_t>(LZ4_compress_default(reinterpret_cast<const char*>(raw.data()),
      reinterpret_cast<char*>(block.data()), static_cast<int>(raw.size()), static_cast<int>(block.size()))));
  Bytes hadoop;
  for (const std::uint32_t n : {static_cast<std::uint32_t>(raw.size()), static_cast<std::uint32_t>(block.size())}) {
    // Hadoop frames store the uncompressed and then the compressed size in big-endian order, the
    // reverse of the footer length in build(). The 5000 raw bytes appear as 00 00 13 88.
    for (int b = 3; b >= 0; --b) hadoop.push_back(static_cast<std::uint8_t>(n >> (8 * b)));
  }
  hadoop.insert(hadoop.end(), block.begin(), block.end());
  Bytes frame(LZ4F_compressFrameBound(raw.size(), nullptr));
  frame.resize(LZ4F_compressFrame(frame.data(), frame.size(), raw.data(), raw.size(), nullptr));
  // All three forms are passed under the same codec, so decompress has to tell them apart by their
  // bytes.
  for (const Bytes* form : {&hadoop, &frame, &block}) {
    Bytes got = {9, 9};  // a reused buffer: its old contents must not matter
    auto ok = decompress(CompressionCodec::Lz4, *form, raw.size(), got);
    ASSERT_TRUE(ok) << ok.error().message();
    EXPECT_EQ(got, raw);
    // The expected size is exact: one byte too few must be an error, not a shortened result.
    EXPECT_FALSE(decompress(CompressionCodec::Lz4, *form, raw.size() - 1, got));
  }

  struct Case {
    const char* name;
    CompressionCodec codec;
    Bytes bytes;
    std::size_t size;
  };
  // The LZ4 block 0x10 'a' decodes to one literal byte, so claims of 2 bytes or a gibibyte are
  // both wrong. The Hadoop frame announces 9 compressed bytes with only 2 left, and the Snappy
  // data starts with a length of 5 where the page says 1.
  const std::vector<Case> cases = {
      {"LZ4 block claiming a huge size", CompressionCodec::Lz4Raw, {0x10, 'a'}, std::size_t{1} << 30},
      {"LZ4 block of the wrong size", CompressionCodec::Lz4Raw, {0x10, 'a'}, 2},
      {"Hadoop LZ4 frame past its data", CompressionCodec::Lz4, {0, 0, 0, 1, 0, 0, 0, 9, 0x10, 'a'}, 1},
      {"ZSTD garbage", CompressionCodec::Zstd, {1, 2, 3, 4, 5, 6, 7, 8}, 8},
      {"Snappy claiming more than the page", CompressionCodec::Snappy, {0x05, 0x10, 'a'}, 1},
      {"uncompressed of another size", CompressionCodec::Uncompressed, {1, 2}, 3},
      {"Brotli", CompressionCodec::Brotli, {1}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes out;
    EXPECT_FALSE(decompress(c.codec, c.bytes, c.size, out));
  }
}

// ---------------------------------------------------------------------------------------------
// Damage to a real file written by the project's writer.

Bytes writer_file() {
  // The process id keeps test processes that run at the same time from overwriting each other's
  // file.
  const fs::path p = fs::temp_directory_path() / ("quorvel_parquet_reader_damage_" + std::to_string(::getpid()) + ".parquet");
  auto s = schema({field("read_id", utf8(), false), field("map", list(field("item", uint64(), true))),
                   field("signal", list(field("item", int16(), true)))});
  StringBuilder ids;
  ListBuilder<std::uint64_t> map;
  ListBuilder<std::int16_t> signal;
  // The rows cover the different list shapes: signal has i values in row i, so row 0 is an empty
  // list, and row 3 is null. The map column always holds three values. The EXPECT macros are used
  // because ASSERT would need a function returning void.
  for (int i = 0; i < 6; ++i) {
    EXPECT_TRUE(ids.append("read-" + std::to_string(i)));
    const std::vector<std::uint64_t> m = {0, static_cast<std::uint64_t>(i), 9};
    EXPECT_TRUE(map.append(std::span<const std::uint64_t>(m)));
    const std::vector<std::int16_t> sig(static_cast<std::size_t>(i), static_cast<std::int16_t>(i * 100));
    if (i == 3) signal.append_null();
    else EXPECT_TRUE(signal.append(std::span<const std::int16_t>(sig)));
  }
  // The arrays must come in the order of the schema's fields.
  auto batch = RecordBatch::make(s, {ids.finish(), map.finish(), signal.finish()});
  EXPECT_TRUE(batch);
  auto w = ParquetWriter::open(p, s);
  EXPECT_TRUE(w);
  EXPECT_TRUE(w->write_batch(*batch));
  // The footer stands at the end of a Parquet file, so the file has to be closed before it is read
  // back.
  EXPECT_TRUE(w->close());
  std::ifstream in(p, std::ios::binary);
  Bytes bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  fs::remove(p);
  return bytes;
}

// Damages only the outer frame: the two magics, the footer length and the file's length. Each case
// must be reported by name, not as some later decoding error.
TEST(ParquetReaderDamage, FramingErrorsAreNamed) {
  const Bytes good = writer_file();
  ASSERT_TRUE(read_bytes(good)) << read_bytes(good).error().message();
  auto footer_length = [&](std::uint32_t n) {
    Bytes b = good;
    // The last 8 bytes of the file are the footer length and the magic, so the length starts at
    // size - 8.
    std::memcpy(b.data() + b.size() - 8, &n, 4);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* text;
  };
  Bytes bad_head = good;
  bad_head[0] = 'X';
  Bytes bad_tail = good;
  bad_tail.back() = 'X';
  // A length equal to the whole file cannot fit, as the length field and the magics need room too.
  // A length of 10 does fit, but makes the parser start 10 bytes before the end of the footer, in
  // the middle of its data. The file cut in half has lost its closing magic.
  const std::vector<Case> cases = {
      {"empty", {}, "too short for Parquet"},
      {"magic only", {'P', 'A', 'R', '1'}, "too short for Parquet"},
      {"bad leading magic", bad_head, "missing the PAR1 magic"},
      {"bad trailing magic", bad_tail, "missing the PAR1 magic"},
      {"truncated", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 2)), "magic"},
      {"footer length past the file", footer_length(static_cast<std::uint32_t>(good.size())), "does not fit a file"},
      {"footer length zero", footer_length(0), "does not fit a file"},
      {"footer length short", footer_length(10), "Thrift"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = read_bytes(c.bytes);
    ASSERT_FALSE(b);
    EXPECT_NE(b.error().message().find(c.text), std::string::npos) << b.error().message();
  }
}

// Every single-byte change and every truncation ends in data or an error, never a crash (also
// run under the sanitizer build).
TEST(ParquetReaderDamage, ByteFlipsAndTruncationsNeverCrash) {
  // The order matters: the loop below treats the first two entries as the small files and gives
  // them twice as many changes.
  std::vector<Bytes> files = {writer_file(), dictionary_file().build()};
  const fs::path fixture = fs::path(__FILE__).parent_path() / "data" / "parquet" / "wasm_v2_lz4raw_delta.parquet";
  // The fixture is optional here; without it the test still runs on the two generated files.
  if (std::ifstream in(fixture, std::ios::binary); in) {
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::size_t errors = 0;
  std::size_t runs = 0;
  for (std::size_t f = 0; f < files.size(); ++f) {
    const Bytes& good = files[f];
    // Two changes per byte of the small files, one per byte of the larger fixture.
    const std::vector<std::uint8_t> changes = f < 2 ? std::vector<std::uint8_t>{0xFF, 0x01} : std::vector<std::uint8_t>{0xFF};
    for (std::size_t i = 0; i < good.size(); ++i) {
      for (const std::uint8_t change : changes) {
        Bytes b = good;
        // XOR with a value other than zero changes the byte whatever it held: 0xFF inverts all its
        // bits, 0x01 only the lowest.
        b[i] ^= change;
        // A successful read is accepted as well, since a change within the stored values can
        // simply decode to other data.
        errors += read_bytes(std::move(b)) ? 0 : 1;
        ++runs;
      }
    }
    // Starts with an empty file and goes on in steps of 7 bytes, which keeps the number of reads
    // low.
    for (std::size_t n = 0; n < good.size(); n += 7) {
      errors += read_bytes(Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(n))) ? 0 : 1;
      ++runs;
    }
  }
  // Guards against a reader that survives by ignoring damage: out of 1000 runs, more than 250 must
  // end in an error.
  EXPECT_GT(errors, runs / 4);  // the damage is noticed, not only survived
}

// Several random byte changes at once in every independent writer's fixture (a fixed seed;
// QUORVEL_PARQUET_MUTATIONS raises the count for a longer search).
TEST(ParquetReaderDamage, RandomMultiByteDamageNeverCrashes) {
  const fs::path dir = fs::path(__FILE__).parent_path() / "data" / "parquet";
  std::vector<Bytes> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".parquet") continue;
    std::ifstream in(entry.path(), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // An empty or wrongly placed directory would make the loops below do nothing and the test pass
  // without having read a file.
  ASSERT_FALSE(files.empty());
  std::size_t rounds = 150;
  if (const char* n = std::getenv("QUORVEL_PARQUET_MUTATIONS"); n != nullptr) rounds = std::stoul(n);
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  // An xorshift generator: it must start from a value other than zero, because zero would only
  // produce zeros. One state runs through all rounds and files, so adding a fixture changes which
  // bytes are hit from then on.
  auto next = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const Bytes& good : files) {
      Bytes b = good;
      // Between 1 and 8 writes; two may land on the same byte or repeat its old value, so fewer
      // bytes may really differ.
      const std::size_t changes = 1 + next() % 8;
      // The right side of an assignment is evaluated first, so the new value is drawn before the
      // position and the sequence is the same with every compiler.
      for (std::size_t k = 0; k < changes; ++k) b[next() % b.size()] = static_cast<std::uint8_t>(next());
      (void)read_bytes(std::move(b));
    }
  }
}

}  // namespace
