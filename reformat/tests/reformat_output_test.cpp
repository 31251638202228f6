/*
 * Drives the Parquet and tab-separated writers, and the Arrow buffer used for Parquet, with small
 * hand-made records and checks the resulting files, error texts and record counts. A typical test
 * builds settings and records with the helpers, creates a writer in a temporary directory, then
 * calls write_record, finalize and commit in that order before reading the destination. Parquet
 * files are decoded again through the columnar reader, while text files are compared byte for
 * byte. Other tests feed in records that do not fit the strategy or shape, sizes that overflow,
 * existing files and a full device, and expect an error that leaves earlier output as it was.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "columnar/array.hpp"
#include "columnar/parquet_reader.hpp"
#include "reformat/execute/output/arrow_buffer.hpp"
#include "reformat/execute/output/output_writer_arrow.hpp"
#include "reformat/execute/output/output_writer_tsv.hpp"
#include "reformat/execute/output/writer.hpp"

namespace fs = std::filesystem;
using reformat::ArrowBuffer;
using reformat::OutputData;
using reformat::OutputError;
using reformat::WriterSettings;
using reformat::core::reformater::ReformatedBaseStat;
using reformat::core::reformater::ReformatedInterp;
using namespace reformat::execute::config;

namespace {

// The order inside the list matters, because value columns follow it. This one gives mean before
// std, and kStdMean below gives the reverse for the same two statistics.
const ReformatStrategy kMeanStd{ReformatStrategy::Stats{{Stats::Mean, Stats::StDev}}};
const ReformatStrategy kStdMean{ReformatStrategy::Stats{{Stats::StDev, Stats::Mean}}};
// Builds an interpolation strategy with t resampled points per base. Melted output then has t
// signal columns, so interp(2) gives signal_0 and signal_1, and interp(0) gives none.
ReformatStrategy interp(std::uint64_t t) { return ReformatStrategy{ReformatStrategy::Interpolate{t}}; }

// Fills all bytes of the id with b, so the expected text can be written by hand: id_of(1) prints
// as the repeated 01 pairs of kId1.
pod5::Uuid id_of(std::uint8_t b) {
  pod5::Uuid id{};
  id.fill(b);
  return id;
}
const std::string kId1 = "01010101-0101-0101-0101-010101010101";

// A statistics record: one vector per given statistic.
OutputData stat_record(std::uint8_t id, std::uint64_t start, std::string region, std::string bases,
                       std::vector<std::pair<Stats, std::vector<double>>> values) {
  // Nothing here compares the lengths with bases or the statistics with a strategy, so tests can
  // build records that do not fit on purpose.
  ReformatedBaseStat data;
  data.bases = std::move(bases);
  // A statistic that is not listed keeps its default state, which is how the cases with a missing
  // statistic are made. If one were listed twice, the later vector would replace the earlier one.
  for (auto& [stat, v] : values) *data.vector_of(stat) = std::move(v);
  return OutputData{id_of(id), start, std::move(region), std::move(data)};
}

// Builds an interpolation record. The outer vector of signals has one entry per base and the inner
// one holds that base's points, while dwells has one value per base. Bases "AC" with {{1, 2}, {3,
// 4}} and {5, 6} means A has points 1 and 2 and dwell 5. Mismatched sizes are passed on unchecked
// so that refusals can be tested.
OutputData interp_record(std::uint8_t id, std::uint64_t start, std::string region, std::string bases,
                         std::vector<std::vector<double>> signals, std::vector<double> dwells) {
  ReformatedInterp data;
  data.bases = std::move(bases);
  data.signals = std::move(signals);
  data.dwells = std::move(dwells);
  return OutputData{id_of(id), start, std::move(region), std::move(data)};
}

// Owns a fresh directory for the lifetime of the object and deletes it with its contents at scope
// end. Files must therefore be read before the object goes out of scope.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable string
    // and not a literal or a const path.
    std::string pattern = (fs::temp_directory_path() / "quorvel-rout-XXXXXX").string();
    // The returned pointer points into pattern, so path_ takes its own copy before that local
    // string is destroyed.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    // The error_code overload keeps remove_all from throwing on a file system error, since an
    // exception leaving a destructor would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

// Reads a file in binary mode so that line ends and other bytes arrive unchanged, which the exact
// comparisons rely on. A file that cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds settings with the defaults shared by these tests. batch counts records and not rows, and
// length is the common number of bases per region that the exploded shape needs to fix its
// columns. The other shapes are called with 0. force_overwrite is not touched here, so tests that
// replace a file set it themselves.
WriterSettings settings_for(fs::path path, ReformatStrategy strategy, OutputShape shape, std::uint64_t batch = 10,
                            std::uint64_t length = 0) {
  WriterSettings s;
  s.output_path = std::move(path);
  s.output_batch_size = batch;
  s.strategy = std::move(strategy);
  s.output_shape = shape;
  // The exploded shape requires this flag, because its column set depends on one length for all
  // regions. The refusal when it is false is tested on ArrowBuffer directly.
  s.all_equal_lengths = true;
  s.equal_length = length;
  return s;
}

// The whole file read back: its schema names and one batch per row group.
struct ReadBack {
  std::vector<std::string> names;
  // Kept in file order. A group that could not be read is left out, so a size check also catches a
  // failed read.
  std::vector<columnar::RecordBatch> groups;
  columnar::parquet::FileMetaData meta;
};

// Opens the file and decodes it completely. It returns a value, so it must use the EXPECT macros,
// as ASSERT needs a function returning void. On a failed open it records the failure and returns
// an empty result, which callers notice through their checks on groups or names.
ReadBack read_back(const fs::path& path) {
  ReadBack out;
  auto reader = columnar::parquet::ParquetReader::open(path);
  EXPECT_TRUE(reader.has_value()) << reader.error().message();
  if (!reader) return out;
  for (std::size_t i = 0; i < reader->schema()->num_fields(); ++i) {
    out.names.push_back(reader->schema()->field(i)->name);
    // The writer is expected to declare each top-level column as non-nullable, whatever the
    // strategy or shape.
    EXPECT_FALSE(reader->schema()->field(i)->nullable) << out.names.back();
  }
  for (std::size_t g = 0; g < reader->num_row_groups(); ++g) {
    auto batch = reader->read_row_group(g);
    EXPECT_TRUE(batch.has_value());
    if (batch) out.groups.push_back(std::move(*batch));
  }
  out.meta = reader->metadata();
  return out;
}

// Returns an owned copy of the text, because the typed array is a temporary that ends with this
// statement. The column must hold strings, as the result of make is used directly. The numeric
// helpers below expect a matching column type in the same way.
std::string str_at(const columnar::RecordBatch& b, std::size_t col, std::int64_t row) {
  return std::string(columnar::StringArray::make(b.column(col))->value(row));
}
std::uint64_t u64_at(const columnar::RecordBatch& b, std::size_t col, std::int64_t row) {
  return columnar::UInt64Array::make(b.column(col))->value(row);
}
double f64_at(const columnar::RecordBatch& b, std::size_t col, std::int64_t row) {
  return columnar::Float64Array::make(b.column(col))->value(row);
}
// Reads one row of a column of lists. The values of all rows lie end to end in one child array,
// and value_span picks out the part that belongs to this row. The vector is a copy, so it outlives
// the arrays made here.
std::vector<double> f64_list_at(const columnar::RecordBatch& b, std::size_t col, std::int64_t row) {
  auto list = columnar::ListArray::make(b.column(col));
  auto values = columnar::Float64Array::make(list->values());
  auto span = list->value_span(*values, row);
  return {span.begin(), span.end()};
}

// Puts the three identifying columns in front of the given ones. They come first in every strategy
// and shape, so indexes 0 to 2 are fixed and the shape's own columns start at index 3.
std::vector<std::string> common_and(std::vector<std::string> more) {
  std::vector<std::string> names = {"read_id", "start_index_on_read", "region_of_interest"};
  names.insert(names.end(), more.begin(), more.end());
  return names;
}

// Every strategy and shape: the file's columns, in order, with one record read back.
TEST(ReformatParquet, ColumnsOfEveryShape) {
  struct Case {
    const char* label;
    ReformatStrategy strategy;
    OutputShape shape;
    std::uint64_t length;
    std::vector<std::string> columns;
    // One record that fits the strategy and shape. The expected number of rows follows from it:
    // one per base when melted, one in total when exploded or nested.
    OutputData record;
    std::int64_t rows;
  };
  // The exploded statistics case lists Mean first in the record but StDev first in the strategy,
  // and expects std_0 before mean_0, so the strategy decides the order. Exploded interpolation
  // groups points by base: with 2 bases and 3 points, signal_base0_0 to signal_base0_2 come before
  // signal_base1_0. Nested shapes keep the same few columns whatever the number of bases.
  const std::vector<Case> cases = {
      {"stats melted", kMeanStd, OutputShape::Melted, 0,
       common_and({"base_index", "base", "mean", "std"}),
       stat_record(1, 4, "m", "ACG", {{Stats::Mean, {1, 2, 3}}, {Stats::StDev, {4, 5, 6}}}), 3},
      {"stats exploded", kStdMean, OutputShape::Exploded, 2,
       common_and({"base_0", "base_1", "std_0", "std_1", "mean_0", "mean_1"}),
       stat_record(1, 4, "m", "AC", {{Stats::Mean, {1, 2}}, {Stats::StDev, {4, 5}}}), 1},
      {"stats nested", ReformatStrategy{ReformatStrategy::Stats{{Stats::SignalToNoise, Stats::Median, Stats::Dwell}}},
       OutputShape::Nested, 0, common_and({"bases", "signal_to_noise", "median", "dwell"}),
       stat_record(1, 4, "m", "AC",
                   {{Stats::SignalToNoise, {1, 2}}, {Stats::Median, {3, 4}}, {Stats::Dwell, {5, 6}}}),
       1},
      {"interp melted", interp(2), OutputShape::Melted, 0,
       common_and({"base_index", "base", "signal_0", "signal_1", "dwell"}),
       interp_record(1, 4, "m", "AC", {{1, 2}, {3, 4}}, {5, 6}), 2},
      {"interp exploded", interp(3), OutputShape::Exploded, 2,
       common_and({"base_0", "base_1", "signal_base0_0", "signal_base0_1", "signal_base0_2", "signal_base1_0",
                   "signal_base1_1", "signal_base1_2", "dwell_0", "dwell_1"}),
       interp_record(1, 4, "m", "AC", {{1, 2, 3}, {4, 5, 6}}, {7, 8}), 1},
      {"interp nested", interp(2), OutputShape::Nested, 0, common_and({"bases", "signals", "dwells"}),
       interp_record(1, 4, "m", "ACG", {{1, 2}, {3, 4}, {5, 6}}, {7, 8, 9}), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The names are checked twice, here from the function that computes them and below from the
    // file's schema, so the two cannot drift apart.
    EXPECT_EQ(reformat::output_column_names(c.strategy, c.shape, true, c.length), c.columns);
    TempDir dir;
    // A batch size of 10 is larger than the single record, so its row group is only written by
    // finalize.
    auto writer = reformat::OutputWriterArrow::create(settings_for(dir / "o.parquet", c.strategy, c.shape, 10, c.length));
    ASSERT_TRUE(writer.has_value()) << writer.error().message();
    ASSERT_TRUE(writer->write_record(c.record).has_value());
    ASSERT_TRUE(writer->finalize().has_value());
    // The destination is read only after this call, since commit is what puts the finished file in
    // place.
    ASSERT_TRUE(writer->commit().has_value());
    const ReadBack back = read_back(dir / "o.parquet");
    EXPECT_EQ(back.names, c.columns);
    // Must be an ASSERT, because groups[0] and row_groups[0] are accessed below.
    ASSERT_EQ(back.groups.size(), 1U);
    EXPECT_EQ(back.groups[0].num_rows(), c.rows);
    // A melted record repeats its id, start and region on each base's row, so the same three
    // values are expected in all rows.
    for (std::int64_t r = 0; r < c.rows; ++r) {
      EXPECT_EQ(str_at(back.groups[0], 0, r), kId1);
      EXPECT_EQ(u64_at(back.groups[0], 1, r), 4U);
      EXPECT_EQ(str_at(back.groups[0], 2, r), "m");
    }
    // Parquet settings: the Arrow schema in the footer, Snappy and Plain on every column.
    const auto& kv = back.meta.key_value_metadata;
    EXPECT_TRUE(std::any_of(kv.begin(), kv.end(), [](const auto& e) { return e.key == "ARROW:schema"; }));
    for (const auto& chunk : back.meta.row_groups[0].columns) {
      EXPECT_EQ(chunk.meta_data->codec, columnar::parquet::CompressionCodec::Snappy);
      EXPECT_TRUE(chunk.meta_data->statistics.has_value());
    }
  }
}

// Checks cell values for one record type per shape, using column positions that follow from the
// column lists of the test above.
TEST(ReformatParquet, ValuesOfMeltedExplodedAndNestedRows) {
  TempDir dir;
  {
    auto w = reformat::OutputWriterArrow::create(settings_for(dir / "m.parquet", kMeanStd, OutputShape::Melted));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_record(stat_record(1, 7, "chr1:8-10", "ACG", {{Stats::Mean, {1.5, 2.5, 3.5}},
                                                                       {Stats::StDev, {0.1, 0.2, 0.3}}}))
                    .has_value());
    ASSERT_TRUE(w->finalize().has_value());
    ASSERT_TRUE(w->commit().has_value());
    const auto back = read_back(dir / "m.parquet");
    ASSERT_EQ(back.groups.size(), 1U);
    const auto& b = back.groups[0];
    // Melted columns are base_index at 3, base at 4, mean at 5 and std at 6. Row k carries mean
    // 1.5 + k. These numbers are exact in binary, so plain equality is enough.
    for (std::int64_t k = 0; k < 3; ++k) {
      EXPECT_EQ(u64_at(b, 3, k), static_cast<std::uint64_t>(k));
      EXPECT_EQ(str_at(b, 4, k), std::string(1, "ACG"[k]));
      EXPECT_EQ(f64_at(b, 5, k), 1.5 + static_cast<double>(k));
    }
    EXPECT_EQ(f64_at(b, 6, 2), 0.3);
  }
  {
    auto w = reformat::OutputWriterArrow::create(
        settings_for(dir / "e.parquet", interp(2), OutputShape::Exploded, 10, 2));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->write_record(interp_record(2, 0, "ACG", "GT", {{1, 2}, {3, 4}}, {-0.5, 0.5})).has_value());
    ASSERT_TRUE(w->finalize().has_value());
    ASSERT_TRUE(w->commit().has_value());
    // Copies the batch out of the temporary result before that is destroyed. at(0) throws if no
    // group was read, which the test framework reports as a failure.
    const auto b = read_back(dir / "e.parquet").groups.at(0);
    EXPECT_EQ(str_at(b, 3, 0), "G");
    EXPECT_EQ(str_at(b, 4, 0), "T");
    // With 2 bases and 2 points, indexes 3 and 4 hold the bases, 5 to 8 the signals and 9 and 10
    // the dwells. The signals were numbered 1 to 4, so column 5 must hold 1 and column 8 must hold
    // 4.
    for (std::size_t col = 5; col < 9; ++col) EXPECT_EQ(f64_at(b, col, 0), static_cast<double>(col - 4));
    EXPECT_EQ(f64_at(b, 9, 0), -0.5);
    EXPECT_EQ(f64_at(b, 10, 0), 0.5);
  }
  {
    auto w = reformat::OutputWriterArrow::create(settings_for(dir / "n.parquet", interp(3), OutputShape::Nested));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(
        w->write_record(interp_record(1, 2, "r", "AC", {{1, 2, 3}, {4, 5, 6}}, {3, 2})).has_value());
    // The second record has one base where the first has two, so wrong list offsets between rows
    // would show up.
    ASSERT_TRUE(w->write_record(interp_record(1, 9, "r", "G", {{7, 8, 9}}, {1})).has_value());
    ASSERT_TRUE(w->finalize().has_value());
    ASSERT_TRUE(w->commit().has_value());
    const auto b = read_back(dir / "n.parquet").groups.at(0);
    ASSERT_EQ(b.num_rows(), 2);
    EXPECT_EQ(str_at(b, 3, 0), "AC");
    // The signals column is a list of lists: the outer level has one entry per record, the next
    // one per base, and the innermost holds the points.
    auto outer = columnar::ListArray::make(b.column(4));
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(outer->value_length(0), 2);
    EXPECT_EQ(outer->value_length(1), 1);
    // All inner lists of both records lie in one array: entries 0 and 1 belong to A and C of the
    // first record, entry 2 to G of the second. Their points form one run of nine values.
    auto inner = columnar::ListArray::make(outer->values());
    auto points = columnar::Float64Array::make(inner->values());
    std::vector<double> all(points->values().begin(), points->values().end());
    EXPECT_EQ(all, (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    EXPECT_EQ(inner->value_length(2), 3);
    EXPECT_EQ(f64_list_at(b, 5, 0), (std::vector<double>{3, 2}));
    EXPECT_EQ(f64_list_at(b, 5, 1), (std::vector<double>{1}));
  }
}

// Shows that a batch is counted in records, and that finalize writes the incomplete last batch.
TEST(ReformatParquet, RowGroupsFollowTheBatchSize) {
  struct Case {
    std::uint64_t batch;
    int records;
    OutputShape shape;
    std::string bases;
    // Expected number of rows in each row group, in file order.
    std::vector<std::int64_t> group_rows;
  };
  // Seven records in batches of three give groups of 3, 3 and 1. In the melted case two records of
  // five bases fill one batch of two, so one group of 2 * 5 = 10 rows appears. No records, or
  // melted records without bases, give a file without row groups.
  const std::vector<Case> cases = {
      {3, 7, OutputShape::Nested, "AC", {3, 3, 1}},
      {1, 3, OutputShape::Nested, "AC", {1, 1, 1}},
      {4, 0, OutputShape::Nested, "AC", {}},
      {2, 2, OutputShape::Melted, "ACGTA", {10}},
      {2, 4, OutputShape::Melted, "", {}},  // records of no base add no row
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "batch " << c.batch << ", records " << c.records);
    TempDir dir;
    auto w = reformat::OutputWriterArrow::create(settings_for(dir / "o.parquet", kMeanStd, c.shape, c.batch));
    ASSERT_TRUE(w.has_value());
    // One value per base, so the vector is empty for the record without bases and its lengths
    // still agree.
    const std::vector<double> v(c.bases.size(), 1.0);
    for (int i = 0; i < c.records; ++i) {
      ASSERT_TRUE(w->write_record(stat_record(1, static_cast<std::uint64_t>(i), "r", c.bases,
                                              {{Stats::Mean, v}, {Stats::StDev, v}}))
                      .has_value());
    }
    ASSERT_TRUE(w->finalize().has_value());
    EXPECT_EQ(w->unwritten_records(), 0U);
    ASSERT_TRUE(w->commit().has_value());
    const auto back = read_back(dir / "o.parquet");
    std::vector<std::int64_t> rows;
    for (const auto& g : back.groups) rows.push_back(g.num_rows());
    EXPECT_EQ(rows, c.group_rows);
    // The schema is complete even in a file without row groups. Melted has 3 + base_index, base,
    // mean and std = 7 columns, and nested has 3 + bases, mean and std = 6.
    EXPECT_EQ(back.names.size(), c.shape == OutputShape::Melted ? 7U : 6U);
  }
}

// Follows one output path through a refused record, a full batch, calls after finalize and then
// replacement by a second writer.
TEST(ReformatParquet, FinalisedExistingAndRefusedRecords) {
  TempDir dir;
  auto w = reformat::OutputWriterArrow::create(settings_for(dir / "o.parquet", kMeanStd, OutputShape::Nested, 2));
  ASSERT_TRUE(w.has_value());
  // A refused record leaves the count as it was: the next two accepted records make the batch.
  auto bad = w->write_record(stat_record(1, 0, "r", "ACG", {{Stats::Mean, {1, 2}}, {Stats::StDev, {1, 2, 3}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "Arrow buffer error: Reformated row stat error: Invalid length for stat Mean: Expected 3 values, found 2");
  const auto ok = stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}, {Stats::StDev, {2}}});
  ASSERT_TRUE(w->write_record(ok).has_value());
  EXPECT_EQ(w->unwritten_records(), 1U);
  ASSERT_TRUE(w->write_record(ok).has_value());
  // The second accepted record reaches the batch size of 2, so the batch is written inside
  // write_record and the count returns to zero.
  EXPECT_EQ(w->unwritten_records(), 0U);
  ASSERT_TRUE(w->finalize().has_value());
  ASSERT_TRUE(w->commit().has_value());
  // Snapshot of the committed file, used below to prove that later refused calls and a second
  // writer do not change a single byte before commit.
  const std::string written = slurp(dir / "o.parquet");
  auto again = w->write_record(ok);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "Writer already finalized");
  EXPECT_EQ(w->finalize().error().message(), "Writer already finalized");
  EXPECT_EQ(w->flush().error().message(), "Writer already finalized");
  EXPECT_EQ(slurp(dir / "o.parquet"), written);
  // Both records went out as one full batch, so finalize had nothing left and added no empty
  // group.
  EXPECT_EQ(read_back(dir / "o.parquet").groups.size(), 1U);

  // An existing file: refused without the flag, replaced with it once the new file is complete.
  auto refused = reformat::OutputWriterArrow::create(settings_for(dir / "o.parquet", kMeanStd, OutputShape::Nested));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "File " + (dir / "o.parquet").string() + " already exists and overwrite is not specified.");
  EXPECT_EQ(slurp(dir / "o.parquet"), written);
  auto settings = settings_for(dir / "o.parquet", kMeanStd, OutputShape::Nested);
  settings.force_overwrite = true;
  auto forced = reformat::OutputWriterArrow::create(settings);
  ASSERT_TRUE(forced.has_value());
  ASSERT_TRUE(forced->finalize().has_value());
  // finalize completes the new file somewhere other than the destination, which still holds the
  // old bytes until commit.
  EXPECT_EQ(slurp(dir / "o.parquet"), written);
  ASSERT_TRUE(forced->commit().has_value());
  // The replacing writer received no records, so an empty list of groups shows that the new file
  // has taken the old one's place.
  EXPECT_TRUE(read_back(dir / "o.parquet").groups.empty());

  // A directory that does not exist: an IO error.
  auto missing = reformat::OutputWriterArrow::create(settings_for(dir / "no/such/o.parquet", kMeanStd,
                                                                  OutputShape::Nested));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), OutputError::Kind::Io);
}

// Pushes one unfit record into a new buffer and expects the exact error and no rows. A record must
// be taken whole or not at all, since columns of different lengths could not form a batch.
TEST(ReformatBuffer, RefusedRecordsLeaveTheBufferUnchanged) {
  struct Case {
    const char* label;
    ReformatStrategy strategy;
    OutputShape shape;
    std::uint64_t length;
    OutputData record;
    std::string error;
  };
  // Each record breaks one rule. "other statistic" has the right number of statistics, two, so it
  // passes the count that stops "fewer statistics" and fails on the missing key. "too many bases"
  // has three bases for two columns, so index 2 is the first outside. "too few points" uses one
  // base with length 1, so only its single point for two signal columns is at fault.
  const std::vector<Case> cases = {
      {"dwell count", interp(2), OutputShape::Nested, 0, interp_record(1, 0, "r", "AC", {{1, 2}, {3, 4}}, {1}),
       "Reformated row interpolation error: dwells: Length mismatch for 2 bases: 1"},
      {"signal count", interp(2), OutputShape::Melted, 0, interp_record(1, 0, "r", "AC", {{1, 2}}, {1, 2}),
       "Reformated row interpolation error: signal: Length mismatch for 2 bases: 1"},
      {"stats into interpolation", interp(2), OutputShape::Nested, 0,
       stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}}), "Found Interpolation buffer with stats data"},
      {"interpolation into stats", kMeanStd, OutputShape::Melted, 0,
       interp_record(1, 0, "r", "A", {{1, 2}}, {1}), "Found Stats buffer with interpolation data"},
      {"fewer statistics", kMeanStd, OutputShape::Nested, 0, stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}}),
       "Stats from reformated data and buffer do not match"},
      {"other statistic", kMeanStd, OutputShape::Melted, 0,
       stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}, {Stats::Median, {1}}}),
       "Key error: Median not found in stats buffer"},
      {"too many bases", kMeanStd, OutputShape::Exploded, 2,
       stat_record(1, 0, "r", "ACG", {{Stats::Mean, {1, 2, 3}}, {Stats::StDev, {1, 2, 3}}}),
       "Index 2 out of bounds with length 2"},
      {"too few bases", kMeanStd, OutputShape::Exploded, 2,
       stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}, {Stats::StDev, {1}}}),
       "Arrow error: a record of 1 bases cannot fill the 2 base columns of the exploded shape"},
      {"too many points", interp(2), OutputShape::Melted, 0, interp_record(1, 0, "r", "A", {{1, 2, 3}}, {1}),
       "Index 2 out of bounds with length 2"},
      {"too few points", interp(2), OutputShape::Exploded, 1, interp_record(1, 0, "r", "A", {{1}}, {1}),
       "Arrow error: a base of 1 resampled points cannot fill the 2 signal columns"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto buffer = ArrowBuffer::create(c.strategy, c.shape, 4, true, c.length);
    auto r = buffer.push_data(c.record);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    EXPECT_EQ(buffer.rows(), 0);
  }
}

TEST(ReformatBuffer, ExplodedWithUnequalLengthsIsAnInternalError) {
  // A try block is used instead of EXPECT_THROW because the message is checked as well as the
  // type. This misuse raises FatalError and is not returned as an error value.
  try {
    (void)ArrowBuffer::create(kMeanStd, OutputShape::Exploded, 1, false, 3);
    ADD_FAILURE() << "accepted";
  } catch (const helper::errors::FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: It's checked before that all regions of interest have "
                 "the same length when output shape is Exploded");
  }
}

// ---- Tab-separated text ----

using reformat::OutputWriterTsv;

// Writes the records through a complete writer life cycle and returns the file's text. It uses
// EXPECT because it returns a value, and gives an empty string if the writer cannot be created.
std::string tsv_of(ReformatStrategy strategy, OutputShape shape, std::uint64_t length,
                   const std::vector<OutputData>& records) {
  TempDir dir;
  {
    auto w = OutputWriterTsv::create(settings_for(dir / "o.tsv", std::move(strategy), shape, 1, length));
    EXPECT_TRUE(w.has_value());
    if (!w) return {};
    for (const auto& r : records) EXPECT_TRUE(w->write_record(r).has_value());
    EXPECT_TRUE(w->finalize().has_value());
    EXPECT_EQ(w->unwritten_records(), 0U);
    EXPECT_TRUE(w->commit().has_value());
  }
  return slurp(dir / "o.tsv");
}

// Fixes the text format byte for byte, header included, so a change in number format, column order
// or line ends fails here.
TEST(ReformatTsv, ExactTextOfEveryShape) {
  const std::string id = kId1;
  struct Case {
    const char* label;
    ReformatStrategy strategy;
    OutputShape shape;
    std::uint64_t length;
    std::vector<OutputData> records;
    std::string text;
  };
  // Numbers have eight decimals, so 12 is written as 12.00000000, while the special values are
  // NaN, inf and -inf. A record without bases gives no line when melted, but one line of the three
  // common fields when exploded with length 0. With T = 0 the signal columns disappear and dwell
  // follows base directly.
  const std::vector<Case> cases = {
      {"stats melted", kMeanStd, OutputShape::Melted, 0,
       {stat_record(1, 12, "chr1:13-14", "AC", {{Stats::Mean, {0.1, 1.5}}, {Stats::StDev, {12, -0.25}}})},
       "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tmean\tstd\n" + id +
           "\t12\tchr1:13-14\t0\tA\t0.10000000\t12.00000000\n" + id + "\t12\tchr1:13-14\t1\tC\t1.50000000\t-0.25000000\n"},
      {"stats exploded, user's order", kStdMean, OutputShape::Exploded, 3,
       {stat_record(1, 0, "ACG", "ACG", {{Stats::Mean, {1, 2, 3}}, {Stats::StDev, {4, 5, 6}}})},
       "read_id\tstart_index_on_read\tregion_of_interest\tbase_0\tbase_1\tbase_2\tstd_0\tstd_1\tstd_2\tmean_0\tmean_1"
       "\tmean_2\n" +
           id + "\t0\tACG\tA\tC\tG\t4.00000000\t5.00000000\t6.00000000\t1.00000000\t2.00000000\t3.00000000\n"},
      {"interp melted", interp(2), OutputShape::Melted, 0,
       {interp_record(1, 3, "r", "GT", {{1, 2}, {3, 4}}, {5, 6})},
       "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tsignal_0\tsignal_1\tdwell\n" + id +
           "\t3\tr\t0\tG\t1.00000000\t2.00000000\t5.00000000\n" + id + "\t3\tr\t1\tT\t3.00000000\t4.00000000\t6.00000000\n"},
      {"interp exploded", interp(2), OutputShape::Exploded, 2,
       {interp_record(1, 3, "r", "GT", {{1, 2}, {3, 4}}, {5, 6})},
       "read_id\tstart_index_on_read\tregion_of_interest\tbase_0\tbase_1\tsignal_base0_0\tsignal_base0_1"
       "\tsignal_base1_0\tsignal_base1_1\tdwell_0\tdwell_1\n" +
           id + "\t3\tr\tG\tT\t1.00000000\t2.00000000\t3.00000000\t4.00000000\t5.00000000\t6.00000000\n"},
      {"no base, melted", kMeanStd, OutputShape::Melted, 0,
       {stat_record(1, 0, "r", "", {{Stats::Mean, {}}, {Stats::StDev, {}}})},
       "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tmean\tstd\n"},
      {"no base, exploded with L = 0", kMeanStd, OutputShape::Exploded, 0,
       {stat_record(1, 5, "r", "", {{Stats::Mean, {}}, {Stats::StDev, {}}})},
       "read_id\tstart_index_on_read\tregion_of_interest\n" + id + "\t5\tr\n"},
      {"T = 0", interp(0), OutputShape::Melted, 0, {interp_record(1, 0, "r", "A", {{}}, {2})},
       "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tdwell\n" + id + "\t0\tr\t0\tA\t2.00000000\n"},
      {"special values", ReformatStrategy{ReformatStrategy::Stats{{Stats::SignalToNoise}}}, OutputShape::Melted, 0,
       {stat_record(1, 0, "r", "ACG",
                    {{Stats::SignalToNoise,
                      {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                       -std::numeric_limits<double>::infinity()}}})},
       "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tsignal_to_noise\n" + id +
           "\t0\tr\t0\tA\tNaN\n" + id + "\t0\tr\t1\tC\tinf\n" + id + "\t0\tr\t2\tG\t-inf\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(tsv_of(c.strategy, c.shape, c.length, c.records), c.text);
  }
}

TEST(ReformatTsv, RefusedRecordsWriteNothing) {
  struct Case {
    const char* label;
    ReformatStrategy strategy;
    OutputShape shape;
    std::uint64_t length;
    OutputData record;
  };
  // Several cases would allow a good first line: in "dwell count" base A has both its point and
  // its dwell and only C lacks one. They show that a record is checked completely before any of
  // its lines is written.
  const std::vector<Case> cases = {
      {"interpolation into stats", kMeanStd, OutputShape::Melted, 0, interp_record(1, 0, "r", "A", {{1}}, {1})},
      {"stats into interpolation", interp(1), OutputShape::Melted, 0, stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}})},
      {"dwell count", interp(1), OutputShape::Melted, 0, interp_record(1, 0, "r", "AC", {{1}, {2}}, {1})},
      {"signal count", interp(1), OutputShape::Melted, 0, interp_record(1, 0, "r", "AC", {{1}}, {1, 2})},
      {"points per base", interp(2), OutputShape::Melted, 0, interp_record(1, 0, "r", "A", {{1}}, {1})},
      {"stat length", kMeanStd, OutputShape::Melted, 0,
       stat_record(1, 0, "r", "AC", {{Stats::Mean, {1}}, {Stats::StDev, {1, 2}}})},
      {"missing statistic", kMeanStd, OutputShape::Melted, 0, stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}})},
      {"exploded length", kMeanStd, OutputShape::Exploded, 2,
       stat_record(1, 0, "r", "ACG", {{Stats::Mean, {1, 2, 3}}, {Stats::StDev, {1, 2, 3}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    {
      auto w = OutputWriterTsv::create(settings_for(dir / "o.tsv", c.strategy, c.shape, 1, c.length));
      ASSERT_TRUE(w.has_value());
      auto r = w->write_record(c.record);
      ASSERT_FALSE(r.has_value());
      // The text is the same for all of these causes, unlike the detailed messages of the Arrow
      // buffer, so the label in the trace is what tells the cases apart.
      EXPECT_EQ(r.error().message(), "TSV output error");
      EXPECT_EQ(w->unwritten_records(), 0U);
      ASSERT_TRUE(w->finalize().has_value());
      ASSERT_TRUE(w->commit().has_value());
    }
    const std::string text = slurp(dir / "o.tsv");
    // The single newline is that of the header, so neither a whole nor a partly finished line was
    // added. finalize and commit still succeed after a refused record.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
  }
}

TEST(ReformatTsv, ExistingFilesNestedShapeAndWritesAfterFinalize) {
  TempDir dir;
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete before the writer looks for it.
  std::ofstream(dir / "o.tsv") << "old contents that are longer than the header line of the new file\n";
  auto refused = OutputWriterTsv::create(settings_for(dir / "o.tsv", kMeanStd, OutputShape::Melted));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "File " + (dir / "o.tsv").string() + " already exists and overwrite is not specified.");

  // n.tsv does not exist yet, so this refusal comes from the shape: lists have no form in the text
  // output.
  auto nested = OutputWriterTsv::create(settings_for(dir / "n.tsv", kMeanStd, OutputShape::Nested));
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().message(), "TSV output error");

  auto settings = settings_for(dir / "o.tsv", ReformatStrategy{ReformatStrategy::Stats{{Stats::Dwell}}},
                               OutputShape::Melted);
  settings.force_overwrite = true;
  {
    auto w = OutputWriterTsv::create(settings);
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE(w->finalize().has_value());
    // The old file stays whole until the new one replaces it.
    EXPECT_EQ(slurp(dir / "o.tsv"), "old contents that are longer than the header line of the new file\n");
    ASSERT_TRUE(w->commit().has_value());
    EXPECT_EQ(slurp(dir / "o.tsv"), "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tdwell\n");
    // Still open after finalize: the line reaches the file when the writer is released.
    ASSERT_TRUE(w->write_record(stat_record(1, 0, "r", "A", {{Stats::Dwell, {3}}})).has_value());
  }
  EXPECT_EQ(slurp(dir / "o.tsv"), "read_id\tstart_index_on_read\tregion_of_interest\tbase_index\tbase\tdwell\n" +
                                      kId1 + "\t0\tr\t0\tA\t3.00000000\n");

  auto missing = OutputWriterTsv::create(settings_for(dir / "no/such/o.tsv", kMeanStd, OutputShape::Melted));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), OutputError::Kind::Io);
  EXPECT_EQ(missing.error().message(),
            "IO error: cannot create " + (dir / "no/such/o.tsv").string() + ": No such file or directory (os error 2)");
}

// Checks that impossible sizes are detected by arithmetic up front and returned as an out of
// memory error, without trying the allocation or leaving a file behind.
TEST(ReformatWriter, OutputsThatCannotBeHeldAreRefusedBeforeAnyFileIsCreated) {
  const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
  // Melted: 3 common + base_index + base + 4 signals + dwell = 10. Exploded interpolation with 3
  // bases: 3 + 3 bases + 3 * 2 signals + 3 dwells = 15. Exploded statistics: 3 + 3 bases + 2 * 3
  // values = 12. When the sum or product does not fit 64 bits the result is nullopt and not a
  // wrapped number.
  EXPECT_EQ(reformat::output_column_count(interp(4), OutputShape::Melted, true, 0), 10U);
  EXPECT_EQ(reformat::output_column_count(interp(2), OutputShape::Exploded, true, 3), 15U);
  EXPECT_EQ(reformat::output_column_count(kMeanStd, OutputShape::Exploded, true, 3), 12U);
  EXPECT_EQ(reformat::output_column_count(interp(huge), OutputShape::Melted, true, 0), std::nullopt);
  EXPECT_EQ(reformat::output_column_count(interp(2), OutputShape::Exploded, true, huge), std::nullopt);
  struct Case {
    const char* label;
    ReformatStrategy strategy;
    OutputShape shape;
    std::uint64_t length;
    std::string text;
  };
  // In the exploded case 2^20 points times 2^50 bases gives 2^70 signal columns, beyond 64 bits
  // although both factors fit. The nested case has only six columns, so its column count is fine
  // and the points per base must be refused separately.
  const std::vector<Case> cases = {
      {"melted, huge target", interp(huge), OutputShape::Melted, 0, "more output columns than 64 bits can count"},
      {"exploded, long regions", interp(1U << 20), OutputShape::Exploded, std::uint64_t{1} << 50,
       "more output columns than 64 bits can count"},
      {"nested, huge target", interp(huge), OutputShape::Nested, 0, std::to_string(huge) + " signal points per base"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto format : {helper::io::OutputFormat::Parquet, helper::io::OutputFormat::Tsv}) {
      // The text writer refuses the nested shape with an error of its own, so the message expected
      // below would not apply.
      if (format == helper::io::OutputFormat::Tsv && c.shape == OutputShape::Nested) continue;
      TempDir dir;
      auto writer = reformat::create_writer(format, settings_for(dir / "o", c.strategy, c.shape, 1, c.length));
      ASSERT_FALSE(writer.has_value());
      EXPECT_EQ(writer.error().message(), "IO error: Cannot allocate memory (os error 12) for " + c.text);
      // An empty directory shows that not even a temporary file was created. Joining with an empty
      // name gives the directory itself.
      EXPECT_TRUE(fs::is_empty(dir / ""));
    }
  }
}

TEST(ReformatWriter, ChosenByFormat) {
  TempDir dir;
  auto tsv = reformat::create_writer(helper::io::OutputFormat::Tsv,
                                     settings_for(dir / "o.tsv", kMeanStd, OutputShape::Melted));
  ASSERT_TRUE(tsv.has_value());
  // The result holds an owning pointer to the common base class, so the cast on the raw pointer
  // reveals which writer was made.
  EXPECT_NE(dynamic_cast<OutputWriterTsv*>(tsv->get()), nullptr);
  auto parquet = reformat::create_writer(helper::io::OutputFormat::Parquet,
                                         settings_for(dir / "o.parquet", kMeanStd, OutputShape::Nested));
  ASSERT_TRUE(parquet.has_value());
  EXPECT_NE(dynamic_cast<reformat::OutputWriterArrow*>(parquet->get()), nullptr);
  // Json has no writer here. Asking for it raises FatalError instead of returning an error value
  // as the refusals above do.
  EXPECT_THROW((void)reformat::create_writer(helper::io::OutputFormat::Json,
                                             settings_for(dir / "o.json", kMeanStd, OutputShape::Nested)),
               helper::errors::FatalError);
}

}  // namespace

namespace {

// A device that refuses every write: failures must be reported, never end as success.
TEST(ReformatWriter, FailedWritesAreReported) {
  // The device exists on Linux, where a write to it fails with "No space left on device".
  // Elsewhere the test is skipped, not failed.
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is absent";
  {
    auto settings = settings_for("/dev/full", kMeanStd, OutputShape::Melted);
    // The path already exists, so without this flag create would refuse it before any write is
    // tried.
    settings.force_overwrite = true;
    auto w = OutputWriterTsv::create(settings);
    ASSERT_TRUE(w.has_value());
    // Succeeds because the short line is still held in memory. The device is first written to in
    // finalize, which is why that result must be checked by callers.
    ASSERT_TRUE(w->write_record(stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}, {Stats::StDev, {2}}})).has_value());
    auto flushed = w->finalize();
    ASSERT_FALSE(flushed.has_value());
    // The same error as a record's write into the file gives: it names the output.
    EXPECT_EQ(flushed.error().kind(), OutputError::Kind::TsvOutput);
    EXPECT_EQ(flushed.error().message(),
              "TSV output error: cannot write /dev/full: No space left on device (os error 28)");
  }
  {
    auto settings = settings_for("/dev/full", kMeanStd, OutputShape::Nested, 1);
    settings.force_overwrite = true;
    auto w = reformat::OutputWriterArrow::create(settings);
    // Creation may already fail if the opening bytes of the file are written at once. That is
    // accepted as long as it is reported as an Arrow error, and the test then ends here.
    if (!w) {
      EXPECT_EQ(w.error().kind(), OutputError::Kind::Arrow) << w.error().message();
      return;
    }
    const auto record = stat_record(1, 0, "r", "A", {{Stats::Mean, {1}}, {Stats::StDev, {2}}});
    // The first row group (batch size 1) or at the latest the footer fails; once a row group
    // is lost every later call reports it, finalize included.
    auto first = w->write_record(record);
    if (!first) {
      // A lost row group cannot be made good by later records, so the writer must repeat the first
      // error, equal in full, instead of accepting more data.
      auto later = w->write_record(record);
      ASSERT_FALSE(later.has_value());
      EXPECT_EQ(later.error(), first.error());
    }
    // Holds on both paths: either a row group was lost before, or the remaining bytes of the file
    // fail now.
    EXPECT_FALSE(w->finalize().has_value());
  }
}

}  // namespace
