/*
 * Checks the Arrow IPC file reader from outside: files are opened through a byte source, batches
 * are read by index, and the results are compared as JSON values or as error messages. Inputs come
 * from three places: stored fixtures with recorded values, copies of fixtures with bytes damaged,
 * and files assembled from raw nodes and buffers so that one rule at a time can be broken.
 * value_json turns a cell into JSON for the value checks, while table-driven tests pair a change
 * with the text its error must contain. Many tests also pin down when a fault appears: at open, or
 * only when a batch is loaded.
 */
#include "columnar/ipc_reader.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <bit>
#include <functional>
#include <optional>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/record_batch.hpp"
#include "support/ipc_file_maker.hpp"

namespace {

using columnar::ArrayData;
using columnar::ArrayDataPtr;
using columnar::ColumnarError;
using columnar::IpcFileReader;
using columnar::TypeId;
using nlohmann::json;
namespace t = columnar::testing;

// Built from the path the compiler saw for this source, so the fixtures are read from the source
// tree and need no copy in the build directory. A relative __FILE__ is resolved against the
// working directory of the test run.
const std::filesystem::path kFixtures = std::filesystem::path(__FILE__).parent_path() / "data" / "ipc";

// Reads the whole stream byte by byte in binary mode, so no newline translation changes the data.
// A path that cannot be opened gives an empty vector and no error, which is why the damage test
// first asserts that it got some bytes.
std::vector<std::uint8_t> read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Takes the bytes by value and moves them into a shared memory source, so a caller can pass a
// damaged copy and keep its original for the next case.
std::expected<IpcFileReader, ColumnarError> open_bytes(std::vector<std::uint8_t> bytes) {
  return IpcFileReader::open(std::make_shared<columnar::MemoryByteSource>(std::move(bytes)));
}

// A failure to open the file itself is returned through the same error type as a failure to parse
// it, so callers have one result to check.
std::expected<IpcFileReader, ColumnarError> open_fixture(const std::string& name) {
  auto source = columnar::FileByteSource::open(kFixtures / name);
  if (!source) return std::unexpected(source.error());
  return IpcFileReader::open(*source);
}

// Writes two lowercase digits per byte, high half first, so the byte 0x0A becomes "0a" and the
// text is twice as long as the input. The binary columns in expected.json are compared as exact
// strings, so case and leading zeros matter.
std::string hex(std::span<const std::byte> bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[static_cast<unsigned>(b) >> 4];
    out += digits[static_cast<unsigned>(b) & 15];
  }
  return out;
}

template <class T>
json number(T v) {
  // Integers of 64 bits become decimal strings, because a JSON number handled as a double is exact
  // only up to 2^53. For example, 9007199254740993 would come back as 9007199254740992.
  if constexpr (sizeof(T) == 8 && std::is_integral_v<T>) {
    return std::to_string(v);
  } else if constexpr (std::is_floating_point_v<T>) {
    // JSON has no literal for infinity, so both infinities are compared as strings. The sign has
    // to be tested because isinf is true for either one.
    if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
    return static_cast<double>(v);
  } else {
    // Every integer type that reaches this branch has at most 32 bits, so int64 holds its whole
    // range, including 4294967295 from a uint32 column.
    return static_cast<std::int64_t>(v);
  }
}

// Value i of an array in the conventions of expected.json (written by
// tests/interop/gen_ipc_fixtures.mjs), going through the typed array views.
json value_json(const ArrayDataPtr& data, std::int64_t i) {
  columnar::Array any(data);
  // The null test comes before any typed view is used, so the value stored under a null slot never
  // gets into the comparison. The recursive calls for lists, structs, maps and dictionaries pass
  // through here too, which is how nested nulls are found.
  if (any.is_null(i)) return nullptr;
  // A view that cannot be made throws instead of returning a value. GoogleTest reports the
  // exception as a failure of the running test, so the cases below can use the view directly.
  const auto must = [](auto view) {
    if (!view) throw std::runtime_error(view.error().message());
    return std::move(*view);
  };
  switch (data->type->id()) {
    case TypeId::Null: return nullptr;
    case TypeId::Bool: return must(columnar::BooleanArray::make(data)).value(i);
    case TypeId::Int8: return number(must(columnar::Int8Array::make(data)).value(i));
    case TypeId::Int16: return number(must(columnar::Int16Array::make(data)).value(i));
    case TypeId::Int32: return number(must(columnar::Int32Array::make(data)).value(i));
    case TypeId::Int64:
    // Timestamps share the int64 view, so what is compared is the raw count in the column's own
    // unit, as a decimal string. Unit and time zone belong to the type and are checked in
    // SchemaDetailsSurviveReading.
    case TypeId::Timestamp: return number(must(columnar::Int64Array::make(data)).value(i));
    case TypeId::UInt8: return number(must(columnar::UInt8Array::make(data)).value(i));
    case TypeId::UInt16: return number(must(columnar::UInt16Array::make(data)).value(i));
    case TypeId::UInt32: return number(must(columnar::UInt32Array::make(data)).value(i));
    case TypeId::UInt64: return number(must(columnar::UInt64Array::make(data)).value(i));
    case TypeId::Float32: return number(must(columnar::Float32Array::make(data)).value(i));
    case TypeId::Float64: return number(must(columnar::Float64Array::make(data)).value(i));
    case TypeId::Utf8: return std::string(must(columnar::StringArray::make(data)).value(i));
    case TypeId::LargeUtf8: return std::string(must(columnar::LargeStringArray::make(data)).value(i));
    case TypeId::Binary: return hex(must(columnar::BinaryArray::make(data)).value_bytes(i));
    case TypeId::LargeBinary: return hex(must(columnar::LargeBinaryArray::make(data)).value_bytes(i));
    case TypeId::FixedSizeBinary: return hex(must(columnar::FixedSizeBinaryArray::make(data)).value(i));
    case TypeId::List:
    case TypeId::LargeList: {
      json out = json::array();
      std::int64_t start = 0;
      std::int64_t length = 0;
      ArrayDataPtr values;
      if (data->type->id() == TypeId::List) {
        auto list = must(columnar::ListArray::make(data));
        // The offset and length select a run in the child array, which holds the elements of all
        // rows one after another. With offsets 0, 2, 5, row 1 has start 2 and length 3, so the
        // loop below reads child elements 2, 3 and 4.
        start = list.value_offset(i), length = list.value_length(i), values = list.values();
      } else {
        auto list = must(columnar::LargeListArray::make(data));
        start = list.value_offset(i), length = list.value_length(i), values = list.values();
      }
      for (std::int64_t j = 0; j < length; ++j) out.push_back(value_json(values, start + j));
      return out;
    }
    case TypeId::Struct: {
      auto s = must(columnar::StructArray::make(data));
      json out = json::object();
      // Struct children run parallel to the parent, so each one is read at the same row i. A null
      // struct row has already returned above, whatever its children hold.
      for (std::size_t f = 0; f < s.num_fields(); ++f) out[data->type->fields()[f]->name] = value_json(s.field(f), i);
      return out;
    }
    case TypeId::Map: {
      auto m = must(columnar::MapArray::make(data));
      json out = json::array();
      for (std::int64_t j = 0; j < m.value_length(i); ++j) {
        // Entries are stored as an array of [key, value] pairs and not as a JSON object, so the
        // comparison also sees the order of entries and any repeated key, both of which an object
        // would lose.
        out.push_back({value_json(m.keys(), m.value_offset(i) + j), value_json(m.items(), m.value_offset(i) + j)});
      }
      return out;
    }
    case TypeId::Dictionary: {
      auto d = must(columnar::DictionaryArray::make(data));
      // The row's key is used as a position in the dictionary, and the entry there is converted
      // like any other value. A plain column and a dictionary column with the same content
      // therefore give the same JSON.
      return value_json(d.dictionary(), d.index(i));
    }
  }
  // A type with no case above yields this text, which shows up in the failed comparison in place
  // of the expected value.
  return "unhandled type";
}

json expected_fixtures() {
  std::ifstream in(kFixtures / "expected.json");
  // Parsing throws when the stream is empty or could not be opened, so an absent expectations file
  // fails the test instead of comparing nothing.
  return json::parse(in);
}

// Reads every batch of a fixture and compares each column, value by value and null by null,
// with what the independent writer recorded.
TEST(IpcReaderFixtures, ValuesAndNullsEqualWhatTheWriterRecorded) {
  const json all = expected_fixtures();
  int compared = 0;
  for (const auto& [name, want] : all.items()) {
    // Entries without recorded columns have no values to compare here and are passed over. They do
    // not count towards the minimum at the end of the test.
    if (!want.contains("columns")) continue;
    SCOPED_TRACE(name);
    auto reader = open_fixture(name);
    ASSERT_TRUE(reader) << reader.error().message();
    ASSERT_EQ(reader->num_record_batches(), want["num_batches"].get<std::size_t>());
    const auto& schema = *reader->schema();
    std::map<std::string, json> got;
    // Each column starts as an empty array, because a default json is null. A column without rows
    // then compares equal to a recorded [] and not to null.
    for (const auto& field : schema.fields()) got[field->name] = json::array();
    std::int64_t rows = 0;
    for (std::size_t b = 0; b < reader->num_record_batches(); ++b) {
      auto batch = reader->read_record_batch(b);
      ASSERT_TRUE(batch) << batch.error().message();
      // The row count is also asked for on its own, since it is answered from the message header
      // without loading the batch. The two answers have to agree.
      auto count = reader->record_batch_row_count(b);
      ASSERT_TRUE(count);
      EXPECT_EQ(*count, (*batch)->num_rows());
      rows += (*batch)->num_rows();
      for (std::size_t c = 0; c < schema.num_fields(); ++c) {
        auto& column = got[schema.field(c)->name];
        // Values of successive batches go into one array per column, so the expected values cover
        // the whole file and do not depend on where the batches were split.
        for (std::int64_t i = 0; i < (*batch)->num_rows(); ++i) column.push_back(value_json((*batch)->column(c), i));
      }
    }
    EXPECT_EQ(rows, want["num_rows"].get<std::int64_t>());
    // Comparing the counts catches a column that the reader reports but the writer did not record.
    // The loop below visits only the recorded names and would not notice it.
    EXPECT_EQ(schema.num_fields(), want["columns"].size());
    for (const auto& [column, spec] : want["columns"].items()) {
      SCOPED_TRACE(column);
      auto field = schema.field_by_name(column);
      ASSERT_TRUE(field);
      EXPECT_EQ(field->nullable, spec["nullable"].get<bool>());
      EXPECT_EQ(got[column], spec["values"]);
    }
    ++compared;
  }
  // Guards against a run that passes because it compared almost nothing, for example after entries
  // have lost their "columns" key.
  EXPECT_GE(compared, 6);
}

TEST(IpcReaderFixtures, SchemaDetailsSurviveReading) {
  auto strings = open_fixture("strings.arrow");
  ASSERT_TRUE(strings) << strings.error().message();
  EXPECT_EQ(strings->schema()->metadata().get("origin"), std::optional<std::string_view>("quorvel fixture"));
  EXPECT_EQ(strings->schema()->field_by_name("uuid")->type->byte_width(), 4);
  EXPECT_FALSE(strings->schema()->field_by_name("id")->nullable);
  EXPECT_EQ(strings->metadata_version(), columnar::IpcMetadataVersion::V5);

  auto times = open_fixture("timestamps.arrow");
  ASSERT_TRUE(times) << times.error().message();
  const json want = expected_fixtures()["timestamps.arrow"];
  // The unit and the zone are recorded in two separate maps under the same column name, so the
  // name taken from the units also selects the expected zone.
  for (const auto& [column, unit] : want["units"].items()) {
    const auto type = times->schema()->field_by_name(column)->type;
    ASSERT_EQ(type->id(), TypeId::Timestamp);
    EXPECT_EQ(columnar::time_unit_name(type->unit()), unit.get<std::string>()) << column;
    EXPECT_EQ(type->timezone(), want["zones"][column].get<std::string>()) << column;
  }

  auto dict = open_fixture("dictionary.arrow");
  ASSERT_TRUE(dict) << dict.error().message();
  // The two dictionary columns differ in index type, int8 against uint32, so the key width must be
  // taken from the schema and cannot be assumed.
  EXPECT_EQ(dict->num_dictionaries(), 2u);
  const auto pore = dict->schema()->field_by_name("pore")->type;
  ASSERT_EQ(pore->id(), TypeId::Dictionary);
  EXPECT_EQ(pore->index_type()->id(), TypeId::Int8);
  EXPECT_EQ(pore->value_type()->id(), TypeId::Utf8);
  EXPECT_EQ(dict->schema()->field_by_name("level")->type->index_type()->id(), TypeId::UInt32);

  auto empty = open_fixture("empty.arrow");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_EQ(empty->num_record_batches(), 0u);
  EXPECT_EQ(empty->schema()->num_fields(), 1u);
  // A file without batches still opens and has a schema. Index 0 is then already one past the end,
  // and the reader answers with an OutOfRange error.
  EXPECT_EQ(empty->read_record_batch(0).error().kind, ColumnarError::Kind::OutOfRange);
}

// Batches share the dictionary, so all batches of a dictionary column point at one array.
TEST(IpcReaderFixtures, DictionaryIsReadOnceAndSharedByBatches) {
  auto reader = open_fixture("dictionary.arrow");
  ASSERT_TRUE(reader);
  auto first = reader->read_record_batch(0);
  auto last = reader->read_record_batch(2);
  ASSERT_TRUE(first && last);
  // The pointers are compared, not the contents. Two equal dictionaries decoded separately for
  // batches 0 and 2 would fail this check.
  EXPECT_EQ((*first)->column(0)->dictionary.get(), (*last)->column(0)->dictionary.get());
}

// Compression affects only the message bodies, so opening, the schema and the row count must all
// work. The refusal comes when the batch is read, and its message has to name the codec so that a
// user knows what to change in the writer.
TEST(IpcReaderFixtures, CompressedBodiesKeepMetadataReadableAndFailAtBatchRead) {
  for (const char* name : {"compressed_lz4.arrow", "compressed_zstd.arrow"}) {
    SCOPED_TRACE(name);
    auto reader = open_fixture(name);
    ASSERT_TRUE(reader) << reader.error().message();
    EXPECT_EQ(reader->schema()->num_fields(), 2u);
    ASSERT_EQ(reader->num_record_batches(), 1u);
    // The fallback of -1 can never be a real row count, so an error makes the comparison fail
    // instead of raising an exception from value().
    EXPECT_EQ(reader->record_batch_row_count(0).value_or(-1), 64);
    auto batch = reader->read_record_batch(0);
    ASSERT_FALSE(batch);
    EXPECT_EQ(batch.error().kind, ColumnarError::Kind::Unsupported);
    EXPECT_NE(batch.error().message().find("compressed"), std::string::npos) << batch.error().message();
    // The expected codec name is derived from the fixture name: "compressed_lz4.arrow" contains
    // "lz4" and requires "LZ4", and the other one requires "Zstandard".
    EXPECT_NE(batch.error().message().find(std::string(name).find("lz4") != std::string::npos ? "LZ4" : "Zstandard"),
              std::string::npos)
        << batch.error().message();
  }
}

// Keys are checked when a batch is loaded, so one bad batch must not prevent opening or reading
// its neighbours. Batch 0 is read both before and after the failure to show that the error leaves
// no lasting state in the reader.
TEST(IpcReaderFixtures, OutOfRangeDictionaryKeyRejectsOnlyThatBatch) {
  auto reader = open_fixture("dictionary_key_out_of_range.arrow");
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->num_record_batches(), 2u);
  EXPECT_TRUE(reader->read_record_batch(0)) << reader->read_record_batch(0).error().message();
  auto bad = reader->read_record_batch(1);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message().find("record batch 1"), std::string::npos) << bad.error().message();
  // The row count stays available for a batch that cannot be loaded.
  EXPECT_EQ(reader->record_batch_row_count(1).value_or(-1), 2);
  // The reader stays usable after a failed batch.
  EXPECT_TRUE(reader->read_record_batch(0));
}

// Types are resolved while the file is opened, so an unsupported one fails there, before any batch
// is asked for. The message has to give both the type and the field name, since a schema can have
// many columns.
TEST(IpcReaderFixtures, UnsupportedTypesAreNamed) {
  auto reader = open_fixture("unsupported_types.arrow");
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind, ColumnarError::Kind::Unsupported);
  EXPECT_NE(reader.error().message().find("Float16"), std::string::npos) << reader.error().message();
  EXPECT_NE(reader.error().message().find("'half'"), std::string::npos) << reader.error().message();
}

// --- damaged files -------------------------------------------------------------------------

struct DamageCase {
  const char* name;
  // Edits a private copy of the file's bytes in place. It may also shorten the vector, which is
  // how the truncated cases are made.
  std::function<void(std::vector<std::uint8_t>&)> damage;
  // Must occur somewhere in the error text. Matching a part lets the rest of the wording change,
  // yet still shows that the intended check refused the file and not an earlier one.
  const char* message_part;
};

TEST(IpcReaderDamage, DamagedFilesFailToOpenWithClearErrors) {
  const auto original = read_file(kFixtures / "primitives.arrow");
  ASSERT_FALSE(original.empty());
  // An Arrow file ends with the footer, a 4-byte footer length and the 6-byte magic, so the length
  // starts 10 bytes before the end. In a file of 1000 bytes it takes up bytes 990 to 993. It is
  // copied with memcpy because that position need not be aligned for an int32.
  const auto footer_length = [](const std::vector<std::uint8_t>& b) {
    std::int32_t n = 0;
    std::memcpy(&n, b.data() + b.size() - 10, 4);
    return static_cast<std::size_t>(n);
  };
  // Most cases stop at a different step of opening. The letter 'P' is byte 80, which is why the
  // first message lists 80 in front. Cutting 3 bytes leaves a tail that is no longer the magic.
  // Twelve bytes are just enough for two magics of 6, with no room for a footer length, so that
  // size still counts as too short.
  const std::vector<DamageCase> cases = {
      {"bad leading magic", [](auto& b) { b[0] = 'P'; }, "Invalid Arrow magic bytes: [80, 82, 82, 79, 87, 49]"},
      {"truncated tail", [](auto& b) { b.resize(b.size() - 3); }, "trailing Arrow magic"},
      {"truncated to half", [](auto& b) { b.resize(b.size() / 2); }, "trailing Arrow magic"},
      {"shorter than a magic", [](auto& b) { b.resize(4); }, "too short"},
      {"only the magics", [](auto& b) { b.resize(12); }, "too short"},
      {"footer length past the start",
       [](auto& b) {
         // About 2 GB, far more than the fixture holds, so subtracting it from the end would land
         // before the start of the data. The magic stays intact, so only the length check can
         // refuse this file.
         const std::int32_t n = 0x7FFFFFF0;
         std::memcpy(b.data() + b.size() - 10, &n, 4);
       },
       "footer length"},
      {"negative footer length",
       [](auto& b) {
         // Has to be refused as a negative number. Converted to an unsigned size first, -8 would
         // turn into a huge length.
         const std::int32_t n = -8;
         std::memcpy(b.data() + b.size() - 10, &n, 4);
       },
       "footer length"},
      {"corrupted footer flatbuffer",
       [&](auto& b) {
         // The footer begins its own length before the 10 closing bytes. Only its first 8 bytes
         // are overwritten, among them the root offset, so the magic and length checks still pass
         // and the FlatBuffer verifier has to find the damage.
         const std::size_t start = b.size() - 10 - footer_length(b);
         for (std::size_t i = start; i < start + 8; ++i) b[i] = 0xEE;
       },
       "not a valid FlatBuffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bytes = original;
    c.damage(bytes);
    auto reader = open_bytes(bytes);
    ASSERT_FALSE(reader);
    EXPECT_NE(reader.error().message().find(c.message_part), std::string::npos) << reader.error().message();
  }
}

// Flipping any single byte of a real file never crashes the reader (and most flips are
// caught); the sanitizer build turns any out-of-bounds read into a failure here.
TEST(IpcReaderDamage, SingleByteCorruptionNeverCrashes) {
  for (const char* name : {"nested.arrow", "dictionary.arrow", "strings.arrow"}) {
    const auto original = read_file(kFixtures / name);
    for (std::size_t at = 0; at < original.size(); ++at) {
      auto bytes = original;
      // XOR with a nonzero constant changes the byte whatever its value, so no round tests the
      // undamaged file by chance.
      bytes[at] ^= 0x5A;
      auto reader = open_bytes(std::move(bytes));
      // A refused file is a good outcome here. When the damage is not noticed at open, every batch
      // is still read, because bad offsets and lengths are used only at that point. The results
      // are thrown away, since only a crash or a sanitizer report counts.
      if (!reader) continue;
      for (std::size_t b = 0; b < reader->num_record_batches(); ++b) {
        (void)reader->record_batch_row_count(b);
        (void)reader->read_record_batch(b);
      }
    }
  }
}

// --- hand-built files ----------------------------------------------------------------------

std::expected<std::shared_ptr<const columnar::RecordBatch>, ColumnarError> read_only_batch(const t::RawFile& file) {
  // Failures from opening and from reading the batch come back through the same result, so a
  // caller cannot tell them apart. Tests that care about the stage open the reader themselves.
  auto reader = open_bytes(t::make_ipc_file(file));
  if (!reader) return std::unexpected(reader.error());
  return reader->read_record_batch(0);
}

// Covers the four combinations of the message prefix, with or without the continuation marker, and
// the two accepted metadata versions. The content must be the same in each, nulls included.
TEST(IpcReaderFraming, BothFramingsAndBothMetadataVersionsRead) {
  for (bool marker : {true, false}) {
    for (int version : {3, 4}) {
      SCOPED_TRACE(std::to_string(marker) + "/" + std::to_string(version));
      auto file = t::simple_raw_file();
      file.options.continuation_marker = marker;
      file.options.metadata_version = version;
      auto reader = open_bytes(t::make_ipc_file(file));
      ASSERT_TRUE(reader) << reader.error().message();
      // The raw version numbers start at 0 for V1, so 3 in the file means V4 and 4 means V5.
      EXPECT_EQ(reader->metadata_version(),
                version == 3 ? columnar::IpcMetadataVersion::V4 : columnar::IpcMetadataVersion::V5);
      auto batch = reader->read_record_batch(0);
      ASSERT_TRUE(batch) << batch.error().message();
      const auto& b = **batch;
      EXPECT_EQ(value_json(b.column(0), 0), 1);
      EXPECT_EQ(value_json(b.column(0), 1), nullptr);
      EXPECT_EQ(value_json(b.column(0), 2), 3);
      EXPECT_EQ(value_json(b.column(1), 1), "bc");
      EXPECT_EQ(value_json(b.column(1), 2), nullptr);
    }
  }
}

// Both properties are refused at open, since they decide how everything after them would be read.
// The message has to name the version or the byte order.
TEST(IpcReaderFraming, OldMetadataVersionsAndBigEndianAreRejected) {
  auto old = t::simple_raw_file();
  old.options.metadata_version = 2;  // V3
  auto reader = open_bytes(t::make_ipc_file(old));
  ASSERT_FALSE(reader);
  EXPECT_EQ(reader.error().kind, ColumnarError::Kind::Unsupported);
  EXPECT_NE(reader.error().message().find("V3"), std::string::npos) << reader.error().message();

  auto big = t::simple_raw_file();
  big.options.big_endian = true;
  reader = open_bytes(t::make_ipc_file(big));
  ASSERT_FALSE(reader);
  EXPECT_NE(reader.error().message().find("big-endian"), std::string::npos) << reader.error().message();
}

// Works like DamageCase, but the change is made to the batch description before it is serialized.
// The resulting file is framed correctly and only the batch contents contradict each other.
struct BatchCase {
  const char* name;
  std::function<void(t::RawBatch&)> change;
  const char* message_part;
};

// Each case breaks one rule of a valid batch; each must be refused when the batch is read.
TEST(IpcReaderValidation, InconsistentBatchesAreRejected) {
  // The valid batch has 3 rows. Node 0 and buffers 0 and 1 (validity, values) belong to the int32
  // column; node 1 and buffers 2 to 4 (validity, offsets, data) belong to the utf8 column. A
  // values buffer of 8 bytes is too short because three int32 values need 12. The case with the
  // largest int64 length matters because adding an offset to it would overflow, so a bounds check
  // based on that sum could wrongly pass.
  const std::vector<BatchCase> cases = {
      {"node longer than the batch", [](auto& b) { b.nodes[0].length = 4; }, "rows"},
      {"node shorter than the batch", [](auto& b) { b.nodes[1].length = 2; }, "column 1 has 2 rows"},
      {"negative node length", [](auto& b) { b.nodes[0].length = -1; }, "field node"},
      {"null count above length", [](auto& b) { b.nodes[0].null_count = 5; }, "field node"},
      {"missing field node", [](auto& b) { b.nodes.pop_back(); }, "fewer field nodes"},
      {"missing buffer", [](auto& b) { b.buffers.pop_back(); }, "fewer buffers"},
      {"extra buffer", [](auto& b) { b.buffers.push_back({0, 0}); }, "buffers"},
      {"buffer past the body", [](auto& b) { b.buffers[1].offset = static_cast<std::int64_t>(b.body.size()); },
       "outside"},
      {"buffer length overflowing", [](auto& b) { b.buffers[1].length = std::numeric_limits<std::int64_t>::max(); },
       "outside"},
      {"negative buffer offset", [](auto& b) { b.buffers[1].offset = -8; }, "outside"},
      {"values buffer too short", [](auto& b) { b.buffers[1].length = 8; }, "values buffer"},
      {"nulls without a bitmap", [](auto& b) { b.buffers[0].length = 0; }, "validity"},
      {"decreasing offsets",
       [](auto& b) {
         // Offsets are 4 bytes each, so positions 8 and 12 are offsets 2 and 3. Setting them to 2
         // and 1 gives row 2 a negative length. That row is null in the valid batch, so the rule
         // on offsets also holds under null slots.
         const std::int32_t v = 2;
         t::store_le(b.body, static_cast<std::size_t>(b.buffers[3].offset) + 8, &v, 4);
         const std::int32_t w = 1;
         t::store_le(b.body, static_cast<std::size_t>(b.buffers[3].offset) + 12, &w, 4);
       },
       "offsets decrease"},
      {"offsets past the data",
       [](auto& b) {
         // Sets only the last offset, at byte 12, to 9. The offsets still increase, so the check
         // against the size of the data buffer has to catch it.
         const std::int32_t v = 9;
         t::store_le(b.body, static_cast<std::size_t>(b.buffers[3].offset) + 12, &v, 4);
       },
       "past the data"},
      {"negative batch length", [](auto& b) { b.length = -3; }, "negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = t::simple_raw_file();
    c.change(file.batches[0]);
    auto batch = read_only_batch(file);
    ASSERT_FALSE(batch) << "accepted";
    EXPECT_NE(batch.error().message().find(c.message_part), std::string::npos) << batch.error().message();
  }
}

TEST(IpcReaderValidation, MisalignedBufferIsCopiedAndReadCorrectly) {
  auto file = t::simple_raw_file();
  auto& batch = file.batches[0];
  // Move the utf8 data buffer 3 bytes into a fresh tail of the body.
  const std::size_t at = batch.body.size() + 3;
  // The body has to grow before its address is taken for the copy, because resizing a vector may
  // move its storage.
  batch.body.resize(at + 8, 0);
  std::memcpy(batch.body.data() + at, "abc", 3);
  // Only the buffer entry is redirected. The offsets of the utf8 column count from the start of
  // its data buffer, so they stay valid wherever that buffer lies.
  batch.buffers[4] = {static_cast<std::int64_t>(at), 3};
  // And the int32 values to an odd offset as well.
  const std::size_t values_at = batch.body.size() + 1;
  batch.body.resize(values_at + 16, 0);
  // The 0 in the middle is a filler under the null row. The values take 12 bytes, which is the
  // length entered for the buffer, while the body grows by a little more.
  const std::int32_t values[3] = {1, 0, 3};
  std::memcpy(batch.body.data() + values_at, values, sizeof values);
  batch.buffers[1] = {static_cast<std::int64_t>(values_at), 12};
  auto read = read_only_batch(file);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(value_json((*read)->column(0), 2), 3);
  EXPECT_EQ(value_json((*read)->column(1), 1), "bc");
  // Asks for 8-byte alignment although the column holds int32 values, so the loaded buffer has to
  // meet a stricter rule than its own type needs.
  EXPECT_TRUE((*read)->column(0)->buffers[1].is_aligned_for<std::int64_t>());
}

TEST(IpcReaderValidation, BlocksAndMessagesOutsideTheFileAreRejected) {
  struct Case {
    const char* name;
    std::function<void(std::vector<std::uint8_t>&, const t::RawLayout&)> damage;
    // Separates damage found while opening from damage found only when the batch is read. In the
    // latter case the open must succeed before the batch is refused.
    bool open_fails;
    const char* message_part;
    bool row_count_readable = false;  // the message header itself is intact
  };
  // Patches a field of the record batch's footer block in place: blocks are stored as raw
  // structs (offset int64, metadata length int32 + pad, body length int64).
  const auto patch_block = [](std::vector<std::uint8_t>& bytes, const t::RawLayout& layout, std::size_t field,
                              std::int64_t value) {
    const auto& block = layout.batch_blocks[0];
    std::int64_t offset = static_cast<std::int64_t>(block.offset);
    // Moves one byte at a time because the position of the block inside the footer is not known
    // here. The bound of 24 is the size of one block: 8 for the offset, 4 for the metadata length,
    // 4 of padding and 8 for the body length.
    for (std::size_t i = layout.footer_offset; i + 24 <= layout.footer_offset + layout.footer_length; ++i) {
      std::int64_t o = 0;
      std::int32_t m = 0;
      std::memcpy(&o, bytes.data() + i, 8);
      std::memcpy(&m, bytes.data() + i + 8, 4);
      // Both numbers must match before anything is written, which makes it unlikely that unrelated
      // footer bytes are taken for the block. Field 0 then replaces the offset and field 1 the
      // metadata length.
      if (o == offset && static_cast<std::uint32_t>(m) == block.metadata_length) {
        if (field == 0) std::memcpy(bytes.data() + i, &value, 8);
        if (field == 1) {
          const auto v = static_cast<std::int32_t>(value);
          std::memcpy(bytes.data() + i + 8, &v, 4);
        }
        return;
      }
    }
    FAIL() << "block not found";
  };
  // Only the negative offset is refused at open; the other blocks are judged when they are used.
  // Moving the offset to the start of the footer leaves no room for a message, and a metadata
  // length of 4 cannot even hold the 8-byte prefix. A metadata length equal to the footer's
  // position overruns the data, because the block itself starts after byte 0.
  const std::vector<Case> cases = {
      {"block offset past the data", [&](auto& b, const auto& l) { patch_block(b, l, 0, l.footer_offset); }, false,
       "outside"},
      {"block offset huge", [&](auto& b, const auto& l) { patch_block(b, l, 0, std::int64_t{1} << 62); }, false,
       "outside"},
      {"negative block offset", [&](auto& b, const auto& l) { patch_block(b, l, 0, -8); }, true, "negative"},
      {"metadata length too small", [&](auto& b, const auto& l) { patch_block(b, l, 1, 4); }, false, "too small"},
      {"metadata length running into the footer",
       [&](auto& b, const auto& l) { patch_block(b, l, 1, static_cast<std::int64_t>(l.footer_offset)); }, false,
       "outside"},
      {"message flatbuffer size past its block",
       [](auto& b, const auto& l) {
         // The first 4 bytes of the block are the continuation marker and the next 4 are the size
         // of the message, so this replaces the size with the largest int32. The block's own
         // length in the footer is unchanged, and the two no longer agree.
         const std::int32_t n = 0x7FFFFFFF;
         std::memcpy(b.data() + l.batch_blocks[0].offset + 4, &n, 4);
       },
       false, "does not fit"},
      {"corrupted message flatbuffer",
       [](auto& b, const auto& l) {
         // Skips the 8 prefix bytes and overwrites the root offset of the message. The prefix is
         // still valid, so the reader reaches the FlatBuffer verifier.
         for (std::size_t i = 0; i < 4; ++i) b[l.batch_blocks[0].offset + 8 + i] = 0xEE;
       },
       false, "not a valid FlatBuffer"},
      {"message body length past the data",
       [](auto& b, const auto& l) {
         // Enlarge the body length stored in the message: find the 8-byte value in the metadata.
         const auto& block = l.batch_blocks[0];
         // The first 8 bytes equal to the known body length are taken as the stored value,
         // searching after the prefix and within the metadata only. They become 2^40, far beyond
         // the data, while the body length in the footer block stays as it was.
         const auto body = static_cast<std::int64_t>(block.body_length);
         for (std::size_t i = block.offset + 8; i + 8 <= block.offset + block.metadata_length; ++i) {
           std::int64_t v = 0;
           std::memcpy(&v, b.data() + i, 8);
           if (v == body) {
             const std::int64_t big = std::int64_t{1} << 40;
             std::memcpy(b.data() + i, &big, 8);
             return;
           }
         }
       },
       false, "body of", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    t::RawLayout layout;
    auto bytes = t::make_ipc_file(t::simple_raw_file(), &layout);
    c.damage(bytes, layout);
    auto reader = open_bytes(bytes);
    if (c.open_fails) {
      ASSERT_FALSE(reader);
      EXPECT_NE(reader.error().message().find(c.message_part), std::string::npos) << reader.error().message();
      continue;
    }
    ASSERT_TRUE(reader) << reader.error().message();
    auto batch = reader->read_record_batch(0);
    ASSERT_FALSE(batch);
    EXPECT_NE(batch.error().message().find(c.message_part), std::string::npos) << batch.error().message();
    // The row count needs only the message header, not the body.
    auto rows = reader->record_batch_row_count(0);
    // Compared in both directions: the count must be available when only the body length is wrong,
    // and must fail when the message itself cannot be reached or verified.
    EXPECT_EQ(rows.has_value(), c.row_count_readable);
    if (rows) {
      EXPECT_EQ(*rows, 3);
    }
  }
}

// The FlatBuffers verifier checks the bounds of a vector of structs but not the alignment of
// its elements: a footer whose block list sits 4 bytes off an 8-byte boundary must still be
// read correctly (the sanitizer build reports any misaligned read).
TEST(IpcReaderValidation, FooterWithMisalignedBlockListReads) {
  t::RawLayout layout;
  const auto bytes = t::make_ipc_file(t::simple_raw_file(), &layout);
  // Insert 4 bytes after the root offset: every relative offset stays valid, every 8-byte
  // aligned element of the footer moves to 4 mod 8.
  std::vector<std::uint8_t> footer(bytes.begin() + static_cast<std::ptrdiff_t>(layout.footer_offset),
                                   bytes.begin() + static_cast<std::ptrdiff_t>(layout.footer_offset + layout.footer_length));
  // The first 4 bytes of a FlatBuffer say where the root table is. The table moves back by 4, so
  // the number grows by 4: a root at byte 16 is found at byte 20 afterwards. Other offsets are
  // distances between two places that move together.
  std::uint32_t root = 0;
  std::memcpy(&root, footer.data(), 4);
  root += 4;
  std::memcpy(footer.data(), &root, 4);
  footer.insert(footer.begin() + 4, 4, 0);
  // Keeps all bytes before the footer and drops the old footer together with its closing length
  // and magic. These are written again below, because the footer is now 4 bytes longer.
  std::vector<std::uint8_t> shifted(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(layout.footer_offset));
  shifted.insert(shifted.end(), footer.begin(), footer.end());
  const auto footer_length = static_cast<std::int32_t>(footer.size());
  shifted.insert(shifted.end(), reinterpret_cast<const std::uint8_t*>(&footer_length),
                 reinterpret_cast<const std::uint8_t*>(&footer_length) + 4);
  for (char c : std::string("ARROW1")) shifted.push_back(static_cast<std::uint8_t>(c));

  auto reader = open_bytes(shifted);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_EQ(reader->num_record_batches(), 1u);
  // Messages lie before the footer and have not moved, so the block must still give the original
  // offset. A wrong number here would mean that the shifted list was decoded from the wrong place.
  EXPECT_EQ(reader->record_batch_blocks()[0].offset, layout.batch_blocks[0].offset);
  auto batch = reader->read_record_batch(0);
  ASSERT_TRUE(batch) << batch.error().message();
  EXPECT_EQ(value_json((*batch)->column(1), 1), "bc");
}

// A file with one dictionary-encoded utf8 column (id 7) over ["x", "y"].
// `validity`: one bit per key, 0 for a null slot (all valid when absent).
t::RawFile dictionary_raw_file(std::vector<std::int8_t> keys, std::optional<std::uint8_t> validity = std::nullopt) {
  t::RawFile file;
  file.fields = {{"tag", t::RawFieldKind::Utf8DictionaryInt8, 7}};
  t::RawDictionary dict;
  dict.id = 7;
  {
    // The dictionary gets a body of its own in this inner scope, because buffer offsets count from
    // the start of each message body.
    t::RawBody body;
    dict.data.length = 2;
    dict.data.nodes = {{2, 0}};
    // Offsets 0, 1, 2 over the bytes "xy" give the entries "x" and "y". The buffers are in the
    // order of a utf8 column: validity, offsets, data. The body is copied on the next line, so
    // every buffer has to be added before that.
    dict.data.buffers = {body.empty(), body.add(std::vector<std::int32_t>{0, 1, 2}), body.add_bytes("xy", 2)};
    dict.data.body = body.bytes;
  }
  file.dictionaries.push_back(dict);
  t::RawBody body;
  t::RawBatch batch;
  batch.length = static_cast<std::int64_t>(keys.size());
  // Set bits mark valid keys, so the nulls are the keys minus the set bits. Three keys with 0b101
  // give 3 - 2 = 1. Bits beyond the last key must be 0, or the count comes out too small.
  const int nulls = validity ? static_cast<int>(keys.size()) - std::popcount(*validity) : 0;
  batch.nodes = {{batch.length, nulls}};
  // Elements of a braced list are evaluated from left to right, so the validity byte goes into the
  // body before the keys.
  batch.buffers = {validity ? body.add(std::vector<std::uint8_t>{*validity}) : body.empty(), body.add(keys)};
  batch.body = body.bytes;
  file.batches.push_back(batch);
  return file;
}

TEST(IpcReaderDictionaries, KeysAreCheckedAndNullSlotsIgnored) {
  auto ok = read_only_batch(dictionary_raw_file({1, 0, 1}));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(value_json((*ok)->column(0), 0), "y");
  EXPECT_EQ(value_json((*ok)->column(0), 1), "x");

  // The dictionary has two entries, so only keys 0 and 1 are valid. The bad ones are the first
  // position past the end, a negative key, and the largest int8.
  for (std::int8_t bad : {std::int8_t{2}, std::int8_t{-1}, std::int8_t{127}}) {
    auto batch = read_only_batch(dictionary_raw_file({0, bad}));
    ASSERT_FALSE(batch) << "key " << int(bad);
    EXPECT_EQ(batch.error().kind, ColumnarError::Kind::OutOfRange);
    EXPECT_NE(batch.error().message().find("dictionary key " + std::to_string(bad)), std::string::npos)
        << batch.error().message();
  }

  // The key under a null slot is unspecified and must not be checked.
  auto with_null = read_only_batch(dictionary_raw_file({0, 99, 1}, 0b101));
  ASSERT_TRUE(with_null) << with_null.error().message();
  EXPECT_EQ(value_json((*with_null)->column(0), 1), nullptr);
  EXPECT_EQ(value_json((*with_null)->column(0), 2), "y");
}

TEST(IpcReaderDictionaries, DeltaReplacementAndUnknownDictionariesAreRejected) {
  struct Case {
    const char* name;
    std::function<void(t::RawFile&)> change;
    const char* message_part;
  };
  // Each case keeps the record batch as it is and changes only the dictionaries. A second batch
  // for id 7 counts as a replacement, or as a delta when it is flagged so. With id 8 the
  // dictionary matches no field.
  const std::vector<Case> cases = {
      {"delta", [](auto& f) { f.dictionaries.push_back(f.dictionaries[0]), f.dictionaries[1].is_delta = true; },
       "delta"},
      {"replacement", [](auto& f) { f.dictionaries.push_back(f.dictionaries[0]); }, "replacement"},
      {"unknown id", [](auto& f) { f.dictionaries[0].id = 8; }, "not in the schema"},
      {"missing", [](auto& f) { f.dictionaries.clear(); }, "no dictionary batch with id 7"},
      {"compressed", [](auto& f) { f.dictionaries[0].data.codec = t::RawCodec::Lz4Frame; }, "compressed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dictionary_raw_file({0, 1});
    c.change(file);
    auto reader = open_bytes(t::make_ipc_file(file));
    // Opening must succeed in all cases, because dictionaries are examined only when a batch needs
    // them. The error therefore belongs to the batch read that follows.
    ASSERT_TRUE(reader) << reader.error().message();
    auto batch = reader->read_record_batch(0);
    ASSERT_FALSE(batch);
    EXPECT_NE(batch.error().message().find(c.message_part), std::string::npos) << batch.error().message();
    // The metadata stays readable.
    EXPECT_EQ(reader->record_batch_row_count(0).value_or(-1), 2);
  }
}

TEST(IpcReaderConcurrency, ThreadsShareOneReader) {
  auto reader = open_fixture("dictionary.arrow");
  ASSERT_TRUE(reader);
  std::vector<std::thread> threads;
  // Counted in an atomic and checked once after the join, so the worker threads make no test
  // assertions themselves.
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // The thread number is captured by value because the loop goes on changing it while threads
    // start. Inside this loop t is that number and hides the namespace alias of the same name.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        // Gives the threads staggered starting batches: thread 0 begins with batch 0, thread 1
        // with batch 1, thread 2 with batch 2 and thread 3 with batch 0 again. The reader is
        // fresh, so the first reads also compete to load the shared dictionary.
        auto batch = reader->read_record_batch(static_cast<std::size_t>((t + round) % 3));
        if (!batch || (*batch)->num_rows() != 3) ++failures;
      }
    });
  }
  // The threads use the reader and the counter by reference, so all of them must end before the
  // counter is read and both go out of scope.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
