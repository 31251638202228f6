// Writes Parquet files covering every column shape the align and reformat commands produce,
// each with "<name>.expected.json" (fields, row-group sizes, codec and every row) for the
// independent readers of tests/interop/check_parquet.mjs.
//
//   quorvel_parquet_interop_writer <output folder>
//
// In the JSON, unsigned 64-bit values are decimal strings, nulls are null, lists are arrays.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "columnar/builder.hpp"
#include "columnar/parquet_writer.hpp"
#include "columnar/record_batch.hpp"

namespace {

using namespace columnar;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "parquet interop writer: %s\n", what.c_str());
  std::exit(1);
}

// Takes the result by value so that the content can be moved out. Callers need no error path,
// because a failure prints the label with the error message and ends the process.
template <class T>
T check(std::expected<T, ColumnarError> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
  return std::move(*r);
}

void check(std::expected<void, ColumnarError> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().message());
}

// Lists recurse through their item field, so a list of lists yields nested "item" objects. A type
// without a case ends the program, so a new column type needs a name here before a fixture can use
// it.
json describe(const Field& f) {
  json d;
  d["name"] = f.name;
  d["nullable"] = f.nullable;
  switch (f.type->id()) {
    case TypeId::Utf8: d["type"] = "utf8"; break;
    case TypeId::UInt64: d["type"] = "uint64"; break;
    case TypeId::Int16: d["type"] = "int16"; break;
    case TypeId::Float64: d["type"] = "float64"; break;
    case TypeId::Bool: d["type"] = "bool"; break;
    case TypeId::List:
      d["type"] = "list";
      d["item"] = describe(*f.type->value_field());
      break;
    default: die("unexpected type in fixture: " + f.type->to_string());
  }
  return d;
}

// One column: its field, a builder fed row by row, and the JSON value of each row.
struct Column {
  // The two functions of a column share one builder through a captured shared_ptr, so copying or
  // moving a Column keeps both attached to the same pending rows.
  FieldPtr field;
  std::function<void(std::int64_t row, json& out)> append;  // appends row `row`, sets its JSON
  // Called once per batch, after which more rows are appended through the same builder. It must
  // therefore return only the rows added since the previous call.
  std::function<ArrayDataPtr()> finish;
};

struct FileSpec {
  std::string name;
  std::vector<Column> columns;
  std::vector<std::int64_t> batches;  // rows per batch (0 writes nothing)
  parquet::WriterOptions options;
};

// Feeds the Parquet writer and the expected JSON from the same append calls, so the two describe
// the same rows. Each batch is appended row by row, finished into arrays, assembled and written;
// the JSON goes out after the writer has closed.
void write_file(const fs::path& dir, FileSpec spec) {
  std::vector<FieldPtr> fields;
  json expected;
  expected["fields"] = json::array();
  for (const auto& c : spec.columns) {
    fields.push_back(c.field);
    expected["fields"].push_back(describe(*c.field));
  }
  auto sch = schema(fields);
  auto writer = check(parquet::ParquetWriter::open(dir / (spec.name + ".parquet"), sch, spec.options), spec.name);
  expected["rows"] = json::array();
  expected["row_groups"] = json::array();
  // Counts across batches and is not reset. With batches of 4, 4 and 2 the second starts at row 4
  // and the file holds rows 0 to 9, so the generators do not repeat their values from batch to
  // batch.
  std::int64_t row = 0;
  for (std::int64_t n : spec.batches) {
    for (std::int64_t k = 0; k < n; ++k, ++row) {
      json r = json::array();
      for (auto& c : spec.columns) {
        json v;
        // One call both adds the value to the builder and fills in its JSON form. It has to run
        // exactly once per column and row, or the columns end up with different lengths.
        c.append(row, v);
        r.push_back(std::move(v));
      }
      expected["rows"].push_back(std::move(r));
    }
    std::vector<ArrayDataPtr> arrays;
    for (auto& c : spec.columns) arrays.push_back(c.finish());
    auto batch = check(RecordBatch::make(sch, arrays), spec.name + " batch");
    check(writer.write_batch(batch), spec.name + " write");
    // An empty batch still goes through finish, make and write_batch, but it must leave no row
    // group behind: batches of 7, 0 and 3 expect the groups 7 and 3.
    if (n > 0) expected["row_groups"].push_back(n);
  }
  check(writer.close(), spec.name + " close");
  // Any setting other than Snappy is labelled UNCOMPRESSED, so a fixture with another codec needs
  // its own name here.
  expected["codec"] = spec.options.compression == parquet::Compression::Snappy ? "SNAPPY" : "UNCOMPRESSED";
  std::ofstream(dir / (spec.name + ".expected.json")) << expected.dump();
}

// ---------------------------------------------------------------------------------------------
// Column generators (deterministic in the row index)

std::uint64_t mix(std::uint64_t x) {
  // Unsigned arithmetic wraps, so any input is valid, and equal inputs give equal outputs on each
  // run. Without this addition zero would map to zero, since the shifts and multiplications below
  // leave it unchanged.
  x += 0x9E3779B97F4A7C15ULL;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ULL;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBULL;
  return x ^ (x >> 31);
}

Column utf8_column(const std::string& name, bool nullable,
                   std::function<std::optional<std::string>(std::int64_t)> value) {
  // Both lambdas capture the pointer by value, which keeps the builder alive after this function
  // returns. The other column factories work the same way.
  auto builder = std::make_shared<StringBuilder>();
  return Column{field(name, utf8(), nullable),
                [builder, value](std::int64_t row, json& out) {
                  auto v = value(row);
                  // Presence of the optional decides between text and null, so an empty string is
                  // stored as a real value and not as a null.
                  if (v) {
                    check(builder->append(*v), "append text");
                    out = *v;
                  } else {
                    builder->append_null();
                    out = nullptr;
                  }
                },
                [builder] { return builder->finish(); }};
}

Column u64_column(const std::string& name, std::function<std::uint64_t(std::int64_t)> value) {
  auto builder = std::make_shared<UInt64Builder>();
  return Column{field(name, uint64(), false),
                [builder, value](std::int64_t row, json& out) {
                  const auto v = value(row);
                  builder->append(v);
                  // A JSON reader that holds numbers as doubles is exact only up to 2^53, and the
                  // fixtures contain values of 2^63 and above.
                  out = std::to_string(v);
                },
                [builder] { return builder->finish(); }};
}

Column bool_column(const std::string& name, std::function<bool(std::int64_t)> value) {
  auto builder = std::make_shared<BooleanBuilder>();
  return Column{field(name, boolean(), false),
                [builder, value](std::int64_t row, json& out) {
                  const bool v = value(row);
                  builder->append(v);
                  out = v;
                },
                [builder] { return builder->finish(); }};
}

Column f64_column(const std::string& name, std::function<double(std::int64_t)> value) {
  auto builder = std::make_shared<Float64Builder>();
  return Column{field(name, float64(), false),
                [builder, value](std::int64_t row, json& out) {
                  const double v = value(row);
                  builder->append(v);
                  out = v;
                },
                [builder] { return builder->finish(); }};
}

// Handles flat lists of one item type. The generator can make a whole row null by returning
// nullopt, but it has no way to make a single item null, even when the item field is nullable.
template <class T>
Column list_column(const std::string& name, bool nullable, FieldPtr item,
                   std::function<std::optional<std::vector<T>>(std::int64_t)> value) {
  auto builder = std::make_shared<ListBuilder<T>>(item);
  return Column{field(name, list(item), nullable),
                [builder, value](std::int64_t row, json& out) {
                  auto v = value(row);
                  if (!v) {
                    builder->append_null();
                    out = nullptr;
                    return;
                  }
                  check(builder->append(std::span<const T>(*v)), "append list");
                  // Set before the loop so that a row without items becomes [] in the JSON. A
                  // default json value is null, which would make an empty list look like a null
                  // one.
                  out = json::array();
                  for (T x : *v) {
                    // The choice is made at compile time for each T: 64-bit unsigned items become
                    // strings, while int16 and double items stay JSON numbers.
                    if constexpr (std::is_same_v<T, std::uint64_t>) out.push_back(std::to_string(x));
                    else out.push_back(x);
                  }
                },
                [builder] { return builder->finish(); }};
}

// Here inner is the field of the outer list's items and must itself have a list type. No level can
// hold a null, so the nested vectors convert straight to JSON arrays.
Column nested_column(const std::string& name, FieldPtr inner,
                     std::function<std::vector<std::vector<double>>(std::int64_t)> value) {
  auto builder = std::make_shared<ListOfListBuilder<double>>(inner);
  return Column{field(name, list(inner), false),
                [builder, value](std::int64_t row, json& out) {
                  auto v = value(row);
                  check(builder->append(v), "append list of lists");
                  out = v;
                },
                [builder] { return builder->finish(); }};
}

std::string read_id(std::int64_t row) {
  // Each row uses its own two inputs, 2 * row + 1 and 2 * row + 2, so row 0 takes 1 and 2 and row
  // 1 takes 3 and 4, with no input shared between rows.
  const std::uint64_t a = mix(static_cast<std::uint64_t>(row) * 2 + 1);
  const std::uint64_t b = mix(static_cast<std::uint64_t>(row) * 2 + 2);
  // Holds the 36 characters of a UUID, in groups of 8, 4, 4, 4 and 12 with four hyphens, plus the
  // terminating zero. The masks below keep each group at its fixed width; a wider value would push
  // the end of the text out of the buffer.
  char text[37];
  std::snprintf(text, sizeof text, "%08x-%04x-4%03x-8%03x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFF),
                static_cast<unsigned>((b >> 48) & 0xFFF), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFULL));
  return text;
}

std::string bases(std::int64_t row, std::size_t n) {
  std::string s;
  // The multiplier spaces the rows 131 inputs apart, so texts of up to 131 letters draw on
  // separate inputs. The remainder of 4 picks one of the four letters and never the literal's
  // terminating zero.
  for (std::size_t i = 0; i < n; ++i) s.push_back("ACGT"[mix(static_cast<std::uint64_t>(row) * 131 + i) % 4]);
  return s;
}

// A sequence-to-signal map: null, empty, ordinary, or near the top of the unsigned range.
std::function<std::optional<std::vector<std::uint64_t>>(std::int64_t)> map_values(std::size_t length, int salt) {
  return [length, salt](std::int64_t row) -> std::optional<std::vector<std::uint64_t>> {
    // The null test comes first and wins where both match: with salt 0, row 38 leaves 3 modulo 7
    // and 5 modulo 11 and is null. The salt moves the pattern, so salt 0 gives nulls at rows 3 and
    // 10 and salt 2 at rows 1 and 8.
    if ((row + salt) % 7 == 3) return std::nullopt;
    if ((row + salt) % 11 == 5) return std::vector<std::uint64_t>{};
    const std::size_t n = length + static_cast<std::size_t>(row % 13);
    // Starting 10 * n below the maximum leaves room for the climb, because n steps of at most 9
    // add no more than 9 * n. With 20 items the start is 200 below the top and the sum rises by at
    // most 180, so it cannot wrap.
    std::uint64_t base = (row % 17 == 0) ? std::numeric_limits<std::uint64_t>::max() - 10 * n : 0;
    std::vector<std::uint64_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
      // Steps run from 0 to 9, so a map never decreases but may repeat a value.
      base += mix(static_cast<std::uint64_t>(row) * 7919 + i) % 10;
      v[i] = base;
    }
    return v;
  };
}

// Makes one chosen row very long and leaves the others at 1 to 100 samples. Passing -1 turns this
// off, as rows count from 0. The null and empty tests run first, so the chosen row must avoid both
// patterns; row 1 does.
std::function<std::optional<std::vector<std::int16_t>>(std::int64_t)> signal_values(std::int64_t big_row) {
  return [big_row](std::int64_t row) -> std::optional<std::vector<std::int16_t>> {
    if (row % 9 == 4) return std::nullopt;
    if (row % 10 == 7) return std::vector<std::int16_t>{};
    const std::size_t n = row == big_row ? 1'000'000 : static_cast<std::size_t>(1 + row % 100);
    std::vector<std::int16_t> v(n);
    // The shift binds tighter than the OR, so the row sits above bit 20 and the index below it.
    // The longest list has 1,000,000 items, less than 2^20 = 1,048,576, so the two parts do not
    // overlap.
    for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::int16_t>(mix(static_cast<std::uint64_t>(row) << 20 | i));
    // Puts both ends of the signed 16-bit range into the data. The guard keeps index 1 from being
    // written in a list of one sample.
    if (n > 2) {
      v[0] = std::numeric_limits<std::int16_t>::min();
      v[1] = std::numeric_limits<std::int16_t>::max();
    }
    return v;
  };
}

FieldPtr u64_item() { return field("item", uint64(), true); }

// The align columns by name, in file order.
std::vector<Column> align_columns(const std::vector<std::string>& names, std::size_t map_length,
                                  std::int64_t big_signal_row) {
  // Builders are created anew on each call, so files that use the same column names share no
  // pending rows. A name that matches no branch ends the program instead of silently leaving out a
  // column.
  std::vector<Column> cols;
  for (const auto& n : names) {
    if (n == "read_id") cols.push_back(utf8_column(n, false, [](std::int64_t r) { return read_id(r); }));
    else if (n == "query_to_signal") cols.push_back(list_column<std::uint64_t>(n, true, u64_item(), map_values(map_length, 0)));
    else if (n == "ref_to_signal") cols.push_back(list_column<std::uint64_t>(n, true, u64_item(), map_values(map_length, 2)));
    else if (n == "ref_name") cols.push_back(utf8_column(n, false, [](std::int64_t r) { return "chr" + std::to_string(r % 3 + 1); }));
    else if (n == "ref_start")
      cols.push_back(u64_column(n, [](std::int64_t r) {
        // Every fifth row, starting with row 0, has the top bit set, which a reader that takes the
        // column as signed would show as negative. Row 5 gives 2^63 + 5, while row 3 gives 3001.
        return r % 5 == 0 ? (std::uint64_t{1} << 63) + static_cast<std::uint64_t>(r) : static_cast<std::uint64_t>(r * 1000 + 1);
      }));
    else if (n == "query_sequence")
      cols.push_back(utf8_column(n, true, [](std::int64_t r) -> std::optional<std::string> {
        if (r % 6 == 1) return std::nullopt;
        // Row 0 gets a length of 0 and is not null, while row 1 is null, so one small batch
        // already holds both an empty text and a null.
        return bases(r, static_cast<std::size_t>(r % 51));
      }));
    else if (n == "ref_sequence")
      cols.push_back(utf8_column(n, true, [](std::int64_t r) -> std::optional<std::string> {
        if (r % 4 == 2) return std::nullopt;
        // The offset of 1000 makes this text draw on other inputs than the query sequence of the
        // same row, so swapped columns can be told apart.
        return bases(r + 1000, static_cast<std::size_t>(r % 37));
      }));
    else if (n == "signal")
      cols.push_back(list_column<std::int16_t>(n, true, field("item", int16(), true), signal_values(big_signal_row)));
    else if (n == "is_reverse") cols.push_back(bool_column(n, [](std::int64_t r) { return mix(static_cast<std::uint64_t>(r)) % 3 == 0; }));
    else die("unknown align column " + n);
  }
  return cols;
}

double measurement(std::int64_t row, std::int64_t k) {
  // The remainder is taken while the value is unsigned, giving 0 to 20000, and the subtraction
  // then centres it on zero. Dividing by 64 yields multiples of 1/64 between -156.25 and 156.25,
  // which a double holds exactly. Values of k from 0 to 1008 keep the inputs of different rows
  // apart.
  return static_cast<double>(static_cast<std::int64_t>(mix(static_cast<std::uint64_t>(row * 1009 + k)) % 20001) - 10000) / 64.0;
}

std::vector<Column> reformat_head() {
  std::vector<Column> cols;
  // Three rows in a row share an id: rows 0 to 2 use the first and rows 3 to 5 the second. The
  // column therefore contains repeated values.
  cols.push_back(utf8_column("read_id", false, [](std::int64_t r) { return read_id(r / 3); }));
  cols.push_back(u64_column("start_index_on_read", [](std::int64_t r) { return static_cast<std::uint64_t>(r * 17 % 500); }));
  cols.push_back(utf8_column("region_of_interest", false, [](std::int64_t r) { return "chr1:" + std::to_string(100 + r) + "-" + std::to_string(104 + r); }));
  return cols;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: quorvel_parquet_interop_writer <output folder>");
  const fs::path dir = argv[1];
  std::error_code ec;
  // A folder that already exists is not an error here, and the error code form reports failure
  // without throwing. Existing files of the same names are then written again.
  fs::create_directories(dir, ec);
  if (ec) die("cannot create " + dir.string() + ": " + ec.message());

  const std::vector<std::string> all = {"read_id",        "query_to_signal", "ref_to_signal", "ref_name", "ref_start",
                                        "query_sequence", "ref_sequence",    "signal",        "is_reverse"};
  parquet::WriterOptions defaults;

  write_file(dir, {"align_query_basic", align_columns({"read_id", "query_to_signal"}, 20, -1), {4, 4, 2}, defaults});
  // The batch without rows sits between two filled ones, so the row count must carry on from 7 and
  // the writer must accept more data after it.
  write_file(dir, {"align_ref_with_seq",
                   align_columns({"read_id", "ref_to_signal", "ref_name", "ref_start", "ref_sequence", "is_reverse"}, 30, -1),
                   {7, 0, 3}, defaults});
  // Row 1 falls into the first batch of three and carries the signal of a million samples, next to
  // maps of 1000 to 1009 items.
  write_file(dir, {"align_both_full", align_columns(all, 1000, 1), {3, 5, 2}, defaults});
  // With no batches the row loop never runs, so the writer is opened and closed without data. The
  // expected file still lists the fields, with empty arrays for rows and row groups.
  write_file(dir, {"align_both_full_no_rows", align_columns(all, 10, -1), {}, defaults});
  parquet::WriterOptions small_pages;
  small_pages.page_size = 512;
  write_file(dir, {"align_query_small_pages",
                   align_columns({"read_id", "query_to_signal", "query_sequence", "signal"}, 40, -1), {60, 15},
                   small_pages});
  // Many pages of bit-packed strands, none ending on a byte boundary.
  write_file(dir, {"align_ref_small_pages",
                   align_columns({"read_id", "ref_to_signal", "ref_name", "ref_start", "is_reverse"}, 1, -1),
                   {5003, 77}, small_pages});
  parquet::WriterOptions plain;
  plain.compression = parquet::Compression::Uncompressed;
  write_file(dir, {"align_query_uncompressed", align_columns({"read_id", "query_to_signal"}, 5, -1), {6}, plain});

  {
    constexpr int L = 10;
    auto cols = reformat_head();
    for (int i = 0; i < L; ++i) {
      // Multiplying by 10 leaves a free digit for i, so each row and position has its own input:
      // row 2, position 3 uses 23. This holds as long as i stays below 10.
      cols.push_back(utf8_column("base_" + std::to_string(i), false,
                                 [i](std::int64_t r) { return bases(r * 10 + i, 1); }));
    }
    // Numbers the 50 columns across both loops and is not reset between statistics, so std_3 gets
    // 13. The lambda must capture it by value, because it goes on changing after the column is
    // made.
    int k = 0;
    for (const char* stat : {"mean", "std", "median", "dwell", "signal_to_noise"}) {
      for (int i = 0; i < L; ++i, ++k) {
        cols.push_back(f64_column(std::string(stat) + "_" + std::to_string(i),
                                  [k](std::int64_t r) { return measurement(r, k); }));
      }
    }
    write_file(dir, {"reformat_stats_exploded", std::move(cols), {6, 6}, defaults});
  }
  {
    constexpr int L = 4;
    constexpr int T = 10;
    auto cols = reformat_head();
    for (int i = 0; i < L; ++i) {
      cols.push_back(utf8_column("base_" + std::to_string(i), false,
                                 [i](std::int64_t r) { return bases(r * 10 + i, 1); }));
    }
    for (int i = 0; i < L; ++i) {
      for (int j = 0; j < T; ++j) {
        // Flattens the two indices into one number per column, 0 to 39: base 2, sample 3 gives 23.
        cols.push_back(f64_column("signal_base" + std::to_string(i) + "_" + std::to_string(j),
                                  [i, j](std::int64_t r) { return measurement(r, i * T + j); }));
      }
    }
    for (int i = 0; i < L; ++i) {
      cols.push_back(f64_column("dwell_" + std::to_string(i), [i](std::int64_t r) { return static_cast<double>(r + i); }));
    }
    write_file(dir, {"reformat_interp_exploded", std::move(cols), {5, 1}, defaults});
  }
  {
    constexpr int T = 10;
    auto cols = reformat_head();
    // The index cycles every 5 rows while the read id changes every 3, so the two columns do not
    // move in step.
    cols.push_back(u64_column("base_index", [](std::int64_t r) { return static_cast<std::uint64_t>(r % 5); }));
    cols.push_back(utf8_column("base", false, [](std::int64_t r) { return bases(r, 1); }));
    for (int j = 0; j < T; ++j) {
      cols.push_back(f64_column("signal_" + std::to_string(j), [j](std::int64_t r) { return measurement(r, j); }));
    }
    cols.push_back(f64_column("dwell", [](std::int64_t r) { return static_cast<double>(r % 9 + 1); }));
    write_file(dir, {"reformat_interp_melted", std::move(cols), {40}, defaults});
  }
  {
    constexpr std::size_t T = 4;
    auto cols = reformat_head();
    // The length 1 + r % 6 is repeated in the signals and dwells columns below and has to stay the
    // same in all three. Row 4 then has 5 letters, 5 inner lists and 5 dwells.
    cols.push_back(utf8_column("bases", false, [](std::int64_t r) { return bases(r, static_cast<std::size_t>(1 + r % 6)); }));
    auto inner = field("signal_for_base", list(field("interpolated_measurement", float64(), false)), false);
    cols.push_back(nested_column("signals", inner, [](std::int64_t r) {
      std::vector<std::vector<double>> v(static_cast<std::size_t>(1 + r % 6));
      for (std::size_t b = 0; b < v.size(); ++b) {
        // Each base takes the next T numbers, so base 2, sample 1 measures with k = 9 and no two
        // samples of a row share an input.
        for (std::size_t j = 0; j < T; ++j) v[b].push_back(measurement(r, static_cast<std::int64_t>(b * T + j)));
      }
      return v;
    }));
    cols.push_back(list_column<double>("dwells", false, field("dwell", float64(), false),
                                       [](std::int64_t r) -> std::optional<std::vector<double>> {
                                         std::vector<double> v(static_cast<std::size_t>(1 + r % 6));
                                         for (std::size_t b = 0; b < v.size(); ++b) v[b] = static_cast<double>(b + 1);
                                         return v;
                                       }));
    write_file(dir, {"reformat_interp_nested", std::move(cols), {3, 2}, defaults});
  }
  {
    auto cols = reformat_head();
    cols.push_back(utf8_column("bases", false, [](std::int64_t r) { return bases(r, static_cast<std::size_t>(1 + r % 4)); }));
    // Gives each statistic a block of 100 inputs. Lists have at most 4 items, so mean uses 0 to 3
    // and std uses 100 to 103. The text in bases follows the same length rule, 1 + r % 4.
    int k = 0;
    for (const char* stat : {"mean", "std"}) {
      cols.push_back(list_column<double>(stat, false, field("item", float64(), false),
                                         [k](std::int64_t r) -> std::optional<std::vector<double>> {
                                           std::vector<double> v(static_cast<std::size_t>(1 + r % 4));
                                           for (std::size_t b = 0; b < v.size(); ++b)
                                             v[b] = measurement(r, k * 100 + static_cast<std::int64_t>(b));
                                           return v;
                                         }));
      ++k;
    }
    write_file(dir, {"reformat_stats_nested", std::move(cols), {4}, defaults});
  }
  return 0;
}
