// The Parquet reader on files written by independent writers (see
// tests/interop/gen_parquet_fixtures.mjs): every file must read back as the rows listed in
// expected.json, with the types it lists. The folder is columnar/tests/data/parquet, or the
// one named by QUORVEL_PARQUET_FIXTURES (the interop test regenerates the files there).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <string>

#include "columnar/parquet_reader.hpp"

namespace {

using namespace columnar;
using namespace columnar::parquet;
using nlohmann::json;
namespace fs = std::filesystem;

// Compares what ParquetReader returns for a folder of fixture files with a JSON manifest stored
// beside them. The first test opens the files the manifest names, checks names and types through
// describe(), turns cells into JSON through value_json() and joins the row groups before comparing
// whole columns. The second test scans the folder itself and reads footers alone, collecting the
// encodings, codecs and page types found there. Both tests take their folder from the same lookup,
// so an environment override moves them together.
fs::path fixtures() {
  if (const char* dir = std::getenv("QUORVEL_PARQUET_FIXTURES"); dir != nullptr && *dir != '\0') return dir;
  return fs::path(__FILE__).parent_path() / "data" / "parquet";
}

// Types in the form the generator writes them.
std::string describe(const DataType& t) {
  switch (t.id()) {
    // Recursion spells the item type inside the brackets, so a list of float32 becomes
    // "list(float32)". Types without a case here keep the spelling of to_string(), which the
    // manifest then has to match.
    case TypeId::List: return "list(" + describe(*t.value_field()->type) + ")";
    case TypeId::FixedSizeBinary: return "fixed_size_binary(" + std::to_string(t.byte_width()) + ")";
    case TypeId::Float32: return "float32";
    case TypeId::Float64: return "float64";
    default: return t.to_string();
  }
}

// Turns an error into an exception, which lets value_json use the result inside an expression;
// gtest reports the escaped exception as a failure of the running test.
template <class View>
View must(std::expected<View, ColumnarError> v) {
  if (!v) throw std::runtime_error(v.error().message());
  return std::move(*v);
}

std::string hex(std::span<const std::byte> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    // High half first: byte 0x3F gives "3f".
    out += digits[static_cast<unsigned>(b) >> 4];
    out += digits[static_cast<unsigned>(b) & 15];
  }
  return out;
}

// Value i of an array in the generator's conventions.
json value_json(const ArrayDataPtr& data, std::int64_t i) {
  // Nulls are settled before the type is looked at, so the cases below read valid slots.
  if (Array(data).is_null(i)) return nullptr;
  switch (data->type->id()) {
    case TypeId::Bool: return must(BooleanArray::make(data)).value(i);
    case TypeId::Int8: return must(Int8Array::make(data)).value(i);
    case TypeId::Int16: return must(Int16Array::make(data)).value(i);
    case TypeId::Int32: return must(Int32Array::make(data)).value(i);
    // 64-bit integers travel as decimal text, because a JSON number held as a double loses digits
    // past 2^53: 9007199254740993 would become 9007199254740992.
    case TypeId::Int64: return std::to_string(must(Int64Array::make(data)).value(i));
    case TypeId::UInt8: return must(UInt8Array::make(data)).value(i);
    case TypeId::UInt64: return std::to_string(must(UInt64Array::make(data)).value(i));
    // Widening is exact, so 0.1f compares as 0.10000000149011612 and not as 0.1.
    case TypeId::Float32: return static_cast<double>(must(Float32Array::make(data)).value(i));
    case TypeId::Float64: return must(Float64Array::make(data)).value(i);
    case TypeId::Utf8: return std::string(must(StringArray::make(data)).value(i));
    case TypeId::Binary: return hex(must(BinaryArray::make(data)).value_bytes(i));
    case TypeId::FixedSizeBinary: return hex(must(FixedSizeBinaryArray::make(data)).value(i));
    case TypeId::List: {
      auto l = must(ListArray::make(data));
      json out = json::array();
      // Rows share one child array: with offsets 0, 3, 4 row 1 is child slot 3. The recursive call
      // also handles null items and inner lists.
      for (std::int64_t j = 0; j < l.value_length(i); ++j) out.push_back(value_json(l.values(), l.value_offset(i) + j));
      return out;
    }
    default: return "unexpected type " + data->type->to_string();
  }
}

TEST(ParquetReaderFixtures, IndependentWritersReadBackExactly) {
  const fs::path dir = fixtures();
  std::ifstream in(dir / "expected.json");
  ASSERT_TRUE(in) << "missing " << (dir / "expected.json");
  const json expected = json::parse(in);
  // Keeps a shortened manifest from passing with few files compared.
  ASSERT_GE(expected["files"].size(), 9u);
  for (const auto& [name, file] : expected["files"].items()) {
    SCOPED_TRACE(name);
    auto reader = ParquetReader::open(dir / name);
    ASSERT_TRUE(reader) << reader.error().message();
    const auto& wanted = file["columns"];
    ASSERT_EQ(reader->schema()->num_fields(), wanted.size());
    EXPECT_EQ(reader->num_rows(), expected["rows"].get<std::int64_t>());
    std::map<std::string, json> got;
    for (std::size_t c = 0; c < wanted.size(); ++c) {
      const auto& f = reader->schema()->field(c);
      EXPECT_EQ(f->name, wanted[c].get<std::string>());
      EXPECT_EQ(describe(*f->type), expected["columns"][f->name]["type"].get<std::string>()) << f->name;
      // An empty entry is made up front, so a file without row groups is compared as an empty
      // column and not skipped.
      got[f->name] = json::array();
    }
    for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
      auto batch = reader->read_row_group(g);
      ASSERT_TRUE(batch) << "row group " << g << ": " << batch.error().message();
      ASSERT_TRUE(batch->validate());
      for (std::size_t c = 0; c < batch->num_columns(); ++c) {
        auto& values = got[batch->schema()->field(c)->name];
        // Groups are read in order and appended, so a column split over several groups compares as
        // one sequence.
        for (std::int64_t r = 0; r < batch->num_rows(); ++r) values.push_back(value_json(batch->column(c), r));
      }
    }
    for (const auto& [column, values] : got) EXPECT_EQ(values, expected["columns"][column]["values"]) << column;
  }
}

TEST(ParquetReaderFixtures, WritersUsedTheConfigurationsUnderTest) {
  // Guards the fixtures themselves: the encodings and codecs the reader is meant to meet.
  const fs::path dir = fixtures();
  std::set<Encoding> encodings;
  std::set<CompressionCodec> codecs;
  std::set<PageType> pages;
  std::size_t multi_group = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".parquet") continue;
    auto reader = ParquetReader::open(entry.path());
    ASSERT_TRUE(reader) << entry.path() << ": " << reader.error().message();
    if (reader->num_row_groups() > 1) ++multi_group;
    for (const auto& g : reader->metadata().row_groups) {
      for (const auto& c : g.columns) {
        // These values come from the footer; no page is decoded here.
        codecs.insert(c.meta_data->codec);
        for (auto e : c.meta_data->encodings) encodings.insert(e);
        for (const auto& s : c.meta_data->encoding_stats) pages.insert(s.page_type);
      }
    }
  }
  // Tests for presence, so further encodings in the folder do no harm.
  for (auto e : {Encoding::Plain, Encoding::RleDictionary, Encoding::DeltaBinaryPacked, Encoding::DeltaByteArray,
                 Encoding::DeltaLengthByteArray, Encoding::ByteStreamSplit}) {
    EXPECT_TRUE(encodings.contains(e)) << static_cast<int>(e);
  }
  for (auto c : {CompressionCodec::Uncompressed, CompressionCodec::Snappy, CompressionCodec::Zstd,
                 CompressionCodec::Lz4, CompressionCodec::Lz4Raw}) {
    EXPECT_TRUE(codecs.contains(c)) << static_cast<int>(c);
  }
  for (auto p : {PageType::DataPage, PageType::DataPageV2, PageType::DictionaryPage}) {
    EXPECT_TRUE(pages.contains(p)) << static_cast<int>(p);
  }
  EXPECT_GE(multi_group, 1u);
}

}  // namespace
