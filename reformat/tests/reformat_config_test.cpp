/*
 * Checks how a parsed command line becomes a ConfigReformat and which error is reported when
 * several things are wrong. The fixture fills a temporary directory with Parquet files that differ
 * in their columns, since the configuration reads those to find the alignment type and the source
 * of the signal. Most tests call build or error_of, which run the whole way from arguments to
 * from_argmatches. Others call single steps such as determine_alignment_type directly, to cover
 * combinations without the remaining checks.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "columnar/parquet_writer.hpp"
#include "helper/cli_help.hpp"
#include "helper/errors.hpp"
#include "reformat/execute/config.hpp"
#include "reformat/execute/init_cli.hpp"

namespace fs = std::filesystem;
using helper::errors::CliError;
using namespace reformat::execute::config;

namespace {

// Writes an empty align output file holding the named columns.
void write_alignment_file(const fs::path& path, const std::vector<std::string>& names) {
  using namespace columnar;
  // The type of a column follows from its name, and a name without a rule below becomes text. A
  // new numeric or list column needs its own line here.
  std::vector<FieldPtr> fields;
  for (const std::string& name : names) {
    TypePtr type = utf8();
    if (name == "query_to_signal" || name == "ref_to_signal") type = list(uint64());
    if (name == "ref_start") type = uint64();
    if (name == "signal") type = list(int16());
    fields.push_back(field(name, type, true));
  }
  auto file = parquet::OutputFile::create(path);
  // ASSERT macros return from the function they stand in, which is why this helper returns void. A
  // failure ends the helper but not the SetUp that called it.
  ASSERT_TRUE(file.has_value());
  auto writer = parquet::ParquetWriter::create(std::move(*file), schema(std::move(fields)));
  ASSERT_TRUE(writer.has_value());
  // No rows are written before closing. The schema is enough, because the configuration is tested
  // on which columns exist and not on their values.
  ASSERT_TRUE(writer->close().has_value());
}

// Gives each test a directory of its own with the same set of files, so a test may write there
// without affecting others.
class ReformatConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so the pattern has to be a writable string.
    std::string pattern = (fs::temp_directory_path() / "quorvel-rcfg-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Resolves symbolic links in the temporary path, so that expected paths built from root_ can
    // also be compared with resolved ones.
    root_ = fs::canonical(pattern);
    const std::vector<std::string> q = {"read_id", "query_to_signal", "query_sequence"};
    // This is the one file with an alignment but no signal, so the tests that use it depend on
    // Pod5 input.
    write_alignment_file(root_ / "query.parquet", q);
    write_alignment_file(root_ / "query_sig.parquet", {"read_id", "query_to_signal", "query_sequence", "signal"});
    // There is no ref_sequence column here, which the error cases for motif filters on reference
    // alignments rely on.
    write_alignment_file(root_ / "ref_sig.parquet", {"read_id", "ref_to_signal", "ref_name", "ref_start", "signal"});
    write_alignment_file(root_ / "both_sig.parquet", {"read_id", "query_to_signal", "ref_to_signal", "ref_name",
                                                      "ref_start", "query_sequence", "ref_sequence", "signal"});
    // Has a signal but neither alignment column, for the error about missing alignment data.
    write_alignment_file(root_ / "none.parquet", {"read_id", "signal"});
    // Plain text under a Parquet name, so the path check passes and reading the metadata fails.
    std::ofstream(root_ / "broken.parquet") << "not a parquet file";
    fs::create_directories(root_ / "pods");
    // The content is no real Pod5 data. The configuration is expected to accept the file when it
    // collects paths, without reading it.
    std::ofstream(root_ / "pods" / "a.pod5") << "x";
    // An output file that is already there, for the case that must fail without
    // "--force-overwrite".
    std::ofstream(root_ / "exists.tsv") << "x";
  }
  void TearDown() override {
    // With an error_code, a failed removal does not throw out of the teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Runs the real parser and then the configuration. The alignment and output names are taken
  // relative to root_, while the extra arguments are passed on unchanged. A parse error is thrown
  // as an exception and does not become a CliError, so the arguments given here must be valid for
  // the parser.
  std::expected<ConfigReformat, CliError> build(const std::string& alignment, std::vector<std::string> extra,
                                                const std::string& out = "out.parquet") {
    std::vector<std::string> args = {"-a", (root_ / alignment).string(), "-o", (root_ / out).string()};
    args.insert(args.end(), extra.begin(), extra.end());
    // Held in the fixture, so the command is still alive while a test looks at the returned
    // configuration. The next call of build replaces it.
    cmd_ = reformat::execute::init_cli::init_reformat();
    helper::cli_help::parse_command(*cmd_, args);
    return ConfigReformat::from_argmatches(*cmd_);
  }

  std::string error_of(const std::string& alignment, std::vector<std::string> extra,
                       const std::string& out = "out.parquet") {
    auto r = build(alignment, std::move(extra), out);
    // The marker stands in for a message, so a case that is accepted by mistake fails with a
    // readable difference and error() is not called on a value.
    if (r.has_value()) return "(accepted)";
    return r.error().message();
  }

  fs::path root_;
  std::shared_ptr<CLI::App> cmd_;
};

TEST_F(ReformatConfig, DefaultsAndColumnsForAReferenceFileWithSignal) {
  // Names no alignment type, which works because this file has reference columns only.
  auto r = build("ref_sig.parquet", {"-r", "chr1:1-10", "chr1:20-30"});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->filter_source, (FilterSource{FilterSource::RefRegions{{"chr1:1-10", "chr1:20-30"}}}));
  // The order counts: id, alignment, the columns the filter needs, then the signal. A region
  // filter needs the name and start of the reference but no sequence.
  EXPECT_EQ(r->columns_of_interest, (std::vector<ColumnKind>{ColumnKind::ReadId, ColumnKind::RefAlignment,
                                                             ColumnKind::RefName, ColumnKind::RefStart,
                                                             ColumnKind::Signal}));
  EXPECT_EQ(r->signal_source, SignalSource{SignalSource::AlignmentFile{}});
  // The default text "mean std dwell" is split into three statistics in that order.
  EXPECT_EQ(r->strategy,
            (ReformatStrategy{ReformatStrategy::Stats{{Stats::Mean, Stats::StDev, Stats::Dwell}}}));
  EXPECT_EQ(r->output_shape, OutputShape::Nested);
  EXPECT_EQ(r->output_format, helper::io::OutputFormat::Parquet);
  EXPECT_EQ(r->output_path.shown(), root_ / "out.parquet");
  EXPECT_EQ(r->alignment_path, root_ / "ref_sig.parquet");
  EXPECT_EQ(r->threads, 8U);
  EXPECT_EQ(r->queue_size, 8000U);
  EXPECT_EQ(r->input_chunk_size, 4000U);
  EXPECT_EQ(r->output_batch_size, 4000U);
  EXPECT_EQ(r->log_level, helper::logger::LevelFilter::Off);
  EXPECT_EQ(r->log_path, fs::path("log.txt"));
  // The options are negative and the fields positive, so leaving out "--skip-signal-norm" and
  // "--skip-dwell-norm" gives true for both.
  EXPECT_TRUE(r->normalize_signal);
  EXPECT_TRUE(r->normalize_dwell);
  EXPECT_FALSE(r->rna);
  EXPECT_FALSE(r->force_overwrite);
}

TEST_F(ReformatConfig, QueryMotifsWithPod5SignalTsv) {
  auto r = build("query.parquet",
                 {"-m", "ACG", "-p", (root_ / "pods").string(), "--rna", "--skip-signal-norm", "--skip-dwell-norm",
                  "--strategy", "interpolate", "--target-size", "0", "--log-level", "debug", "--output-shape",
                  "melted"},
                 "out.tsv");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // A motif filter needs the sequence instead of name and start. The signal comes from Pod5 files,
  // so its column is not requested.
  EXPECT_EQ(r->columns_of_interest,
            (std::vector<ColumnKind>{ColumnKind::ReadId, ColumnKind::QueryAlignment, ColumnKind::QuerySequence}));
  // The directory given with "-p" is replaced by the Pod5 files found in it.
  EXPECT_EQ(r->signal_source, (SignalSource{SignalSource::Pod5{{root_ / "pods" / "a.pod5"}}}));
  // A target size of 0 is accepted here, unlike a 0 for threads, queue, chunk or batch size.
  EXPECT_EQ(r->strategy, (ReformatStrategy{ReformatStrategy::Interpolate{0}}));
  // The format follows the extension of the output path. The melted shape is given because the
  // default, nested, is refused for TSV.
  EXPECT_EQ(r->output_format, helper::io::OutputFormat::Tsv);
  EXPECT_EQ(r->output_shape, OutputShape::Melted);
  EXPECT_EQ(r->log_level, helper::logger::LevelFilter::Debug);
  EXPECT_TRUE(r->rna);
  EXPECT_FALSE(r->normalize_signal);
  EXPECT_FALSE(r->normalize_dwell);
}

TEST_F(ReformatConfig, AlignmentTypeTable) {
  struct Case {
    const char* file;
    std::vector<std::string> extra;
    std::optional<AlignmentType> type;  // nullopt: error
    const char* error;
  };
  // A requested type must exist in the file. Without a request the type is taken from the file,
  // which works only when it holds exactly one of the two. A file with neither fails on the
  // argument "alignment", even when a type was requested.
  const std::vector<Case> cases = {
      {"both_sig.parquet", {}, std::nullopt,
       "Invalid value for argument alignment-type: Input contains both query and reference alignments. Please "
       "specify which to use with '--alignment-type'"},
      {"both_sig.parquet", {"--alignment-type", "query"}, AlignmentType::Query, ""},
      {"both_sig.parquet", {"--alignment-type", "reference"}, AlignmentType::Reference, ""},
      {"query_sig.parquet", {}, AlignmentType::Query, ""},
      {"query_sig.parquet", {"--alignment-type", "query"}, AlignmentType::Query, ""},
      {"query_sig.parquet", {"--alignment-type", "reference"}, std::nullopt,
       "Invalid value for argument alignment-type: Input contains only query alignments, but alignment-type "
       "'reference' was specified"},
      {"ref_sig.parquet", {}, AlignmentType::Reference, ""},
      {"ref_sig.parquet", {"--alignment-type", "reference"}, AlignmentType::Reference, ""},
      {"ref_sig.parquet", {"--alignment-type", "query"}, std::nullopt,
       "Invalid value for argument alignment-type: Input contains only reference alignments, but alignment-type "
       "'query' was specified"},
      {"none.parquet", {"--alignment-type", "query"}, std::nullopt,
       "Invalid value for argument alignment: No alignment data found in input file"},
  };
  for (const Case& c : cases) {
    // A non-empty extra holds the flag and its value, so index 1 is the requested type.
    SCOPED_TRACE(std::string(c.file) + (c.extra.empty() ? "" : " " + c.extra[1]));
    // The command is built here and not through build, so the checks on paths, output and signal
    // do not run. "a.parquet" need not exist, because the file that is inspected comes from the
    // table.
    auto cmd = reformat::execute::init_cli::init_reformat();
    std::vector<std::string> args = {"-a", "a.parquet", "-o", "o.tsv", "-m", "A"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    helper::cli_help::parse_command(*cmd, args);
    // Dereferences the result without a check, so the table may only name files with readable
    // metadata.
    const AlignmentColumns cols = *ConfigReformat::inspect_alignment_file(root_ / c.file);
    auto r = ConfigReformat::determine_alignment_type(*cmd, cols.query_to_signal, cols.ref_to_signal);
    if (c.type) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, *c.type);
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Through the whole configuration: the reference choice on a file with both.
  auto r = build("both_sig.parquet", {"-R", (root_ / "x.bed").string(), "--alignment-type", "reference"});
  // The fixture does not create "x.bed", so the configuration has to accept the path of a BED file
  // without opening it.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Index 1 is the alignment column, right after the read id.
  EXPECT_EQ(r->columns_of_interest[1], ColumnKind::RefAlignment);
}

// Most cases carry a second mistake that belongs to a later step, often "-t 0", and expect the
// message of the earlier one. Moving a check in from_argmatches therefore changes the result here,
// even if all checks are still made.
TEST_F(ReformatConfig, ErrorsInOrder) {
  const std::string pods = (root_ / "pods").string();
  const std::string missing = (root_ / "missing").string();
  struct Case {
    std::string file;
    std::vector<std::string> extra;
    std::string out;
    std::string error;
  };
  // In the TSV case the nested shape is refused although the batch size is 0 as well, so the shape
  // is checked between the chunk size and the batch size. The motif cases on the reference file
  // fail because it has no ref_sequence column, whether the motifs come from the command line or
  // from a file.
  const std::vector<Case> cases = {
      // 1. alignment file
      {"missing.parquet", {"-m", "A", "-t", "0"}, "out.parquet",
       "PathError: Provided path '" + (root_ / "missing.parquet").string() + "' doe"},
      {"broken.parquet", {"-m", "A", "-t", "0"}, "out.parquet",
       "Invalid value for argument alignment: Could not read metadata from file '\"" +
           (root_ / "broken.parquet").string() + "\"' ("},
      // 2. output before the signal source
      {"query.parquet", {"-m", "A"}, "exists.tsv", "PathError:"},
      {"query.parquet", {"-m", "A"}, "out.json", "PathError:"},
      // 3. signal source
      {"query.parquet", {"-m", "A", "-t", "0"}, "out.parquet",
       "Invalid value for argument pod5: Alignment file does not contain the signal, and no pod5 file(s) were "
       "provided. Please provide some via the '--pod5' flag"},
      {"query_sig.parquet", {"-m", "A", "-p", missing, "-t", "0"}, "out.parquet", "Pod5PathError: No valid pod5 files found"},
      // 5./6. alignment type, then filter compatibility
      {"both_sig.parquet", {"-R", "x.bed", "-t", "0"}, "out.parquet",
       "Invalid value for argument alignment-type: Input contains both"},
      {"query_sig.parquet", {"-R", "x.bed", "-t", "0"}, "out.parquet",
       "Invalid value for argument filter arguments: Cannot use reference-based filtering (ref-regions, bed-file, "
       "positions-of-interest) with query alignment. Use motif-based filtering instead"},
      {"ref_sig.parquet", {"-m", "A", "-t", "0"}, "out.parquet",
       "Invalid value for argument filter arguments: Motif filtering with reference alignments requires reference "
       "sequences, but none were found"},
      {"ref_sig.parquet", {"--alignment-type", "reference", "-M", "m.fa", "-t", "0"}, "out.parquet",
       "Invalid value for argument filter arguments: Motif filtering with reference alignments requires"},
      // 7. strategy: a statistic named twice
      {"query_sig.parquet", {"-m", "A", "--stats", "mean", "dwell", "mean", "-t", "0"}, "out.parquet",
       "Invalid value for argument stats: mean (each statistic can be given once)"},
      // 10. sizes in order
      {"query_sig.parquet", {"-m", "A", "-t", "0", "--queue-size", "0"}, "out.parquet",
       "Invalid value for argument threads: 0"},
      {"query_sig.parquet", {"-m", "A", "--queue-size", "0", "--input-chunk-size", "0"}, "out.parquet",
       "Invalid value for argument queue-size: 0"},
      {"query_sig.parquet", {"-m", "A", "--input-chunk-size", "0", "--output-batch-size", "0"}, "out.parquet",
       "Invalid value for argument input-chunk-size: 0"},
      {"query_sig.parquet", {"-m", "A", "--output-batch-size", "0"}, "out.tsv",
       "Nested output is only available for parquet output."},
      {"query_sig.parquet", {"-m", "A", "--output-batch-size", "0"}, "out.parquet",
       "Invalid value for argument output-batch-size: 0"},
  };
  for (const Case& c : cases) {
    std::string trace = c.file + " ->";
    for (const auto& a : c.extra) trace += " " + a;
    SCOPED_TRACE(trace);
    const std::string error = error_of(c.file, c.extra, c.out);
    // Compares the beginning of the message only, so an entry may stop before text that depends on
    // the system or on a library. A message shorter than the entry still fails.
    EXPECT_EQ(error.substr(0, c.error.size()), c.error);
  }
}

TEST_F(ReformatConfig, ThreadsAndShapes) {
  struct Case {
    std::vector<std::string> extra;
    std::string out;
    std::uint64_t threads;
    OutputShape shape;
  };
  // The thread count is not always taken as given: 3 is lowered to 1, while 4 stays 4. Without
  // "-t" the default of 8 is used. Melted and exploded work with TSV, and exploded also with
  // Parquet.
  const std::vector<Case> cases = {
      {{"-t", "1"}, "o.parquet", 1, OutputShape::Nested},
      {{"-t", "3"}, "o.parquet", 1, OutputShape::Nested},
      {{"-t", "4"}, "o.parquet", 4, OutputShape::Nested},
      {{"--output-shape", "melted"}, "o.tsv", 8, OutputShape::Melted},
      {{"--output-shape", "exploded"}, "o.tsv", 8, OutputShape::Exploded},
      {{"--output-shape", "exploded"}, "o.parquet", 8, OutputShape::Exploded},
  };
  for (const Case& c : cases) {
    // The arguments shared by all cases come first; each case then adds its own options behind the
    // list of statistics, which ends at the next flag.
    std::vector<std::string> extra = {"-m", "A", "--stats", "dwell", "mean"};
    extra.insert(extra.end(), c.extra.begin(), c.extra.end());
    auto r = build("query_sig.parquet", extra, c.out);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->threads, c.threads);
    EXPECT_EQ(r->output_shape, c.shape);
    // The order of the command line is kept, so "dwell mean" is not sorted back to the order of
    // the defaults.
    EXPECT_EQ(r->strategy, (ReformatStrategy{ReformatStrategy::Stats{{Stats::Dwell, Stats::Mean}}}));
  }
}

// When both sources are available, the signal in the alignment file wins. The Pod5 paths do not
// appear in the result, and the Signal column is still requested.
TEST_F(ReformatConfig, Pod5GivenWhileTheFileHoldsTheSignal) {
  auto r = build("query_sig.parquet", {"-m", "A", "-p", (root_ / "pods").string()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->signal_source, SignalSource{SignalSource::AlignmentFile{}});
  EXPECT_EQ(r->columns_of_interest.back(), ColumnKind::Signal);
}

TEST_F(ReformatConfig, FilterSourcesAndColumns) {
  // Each filter option leads to its own kind of source, and the strings are passed on as typed.
  // "TTU" still has its U, because letters are normalised only when the filter is built from the
  // source. The BED and motif files do not exist and are not opened.
  const std::vector<std::pair<std::vector<std::string>, FilterSource>> cases = {
      {{"-P", "c:5-3", "c:9-1"}, FilterSource{FilterSource::PositionsOfInterest{{"c:5-3", "c:9-1"}}}},
      {{"-R", "r.bed"}, FilterSource{FilterSource::BedFile{"r.bed"}}},
      {{"-M", "m.fa"}, FilterSource{FilterSource::MotifsFile{"m.fa"}}},
      {{"-m", "ACG", "TTU"}, FilterSource{FilterSource::Motifs{{"ACG", "TTU"}}}},
  };
  for (const auto& [extra, source] : cases) {
    std::vector<std::string> args = extra;
    // The file holds both alignments, so a type has to be named. Placed last, the flag also ends
    // the value lists of "-P" and "-m".
    args.insert(args.end(), {"--alignment-type", "reference"});
    auto r = build("both_sig.parquet", args);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->filter_source, source);
  }
  // Calls the step directly, since no file of the fixture has reference sequences without a
  // signal. The alignment type decides which sequence column a motif filter reads, and Pod5 input
  // leaves out the Signal column.
  EXPECT_EQ(ConfigReformat::determine_columns_of_interest(AlignmentType::Reference,
                                                          FilterSource{FilterSource::Motifs{{"A"}}},
                                                          SignalSource{SignalSource::Pod5{}}),
            (std::vector<ColumnKind>{ColumnKind::ReadId, ColumnKind::RefAlignment, ColumnKind::RefSequence}));
  // With the signal in the alignment file, the Signal column is added at the end.
  EXPECT_EQ(ConfigReformat::determine_columns_of_interest(AlignmentType::Query,
                                                          FilterSource{FilterSource::Motifs{{"A"}}},
                                                          SignalSource{SignalSource::AlignmentFile{}}),
            (std::vector<ColumnKind>{ColumnKind::ReadId, ColumnKind::QueryAlignment, ColumnKind::QuerySequence,
                                     ColumnKind::Signal}));
}

// The names must match the values the command line allows, including the hyphens in
// "signal-to-noise".
TEST(ReformatStats, FromString) {
  EXPECT_EQ(stats_from_string("mean"), Stats::Mean);
  EXPECT_EQ(stats_from_string("median"), Stats::Median);
  EXPECT_EQ(stats_from_string("std"), Stats::StDev);
  EXPECT_EQ(stats_from_string("dwell"), Stats::Dwell);
  EXPECT_EQ(stats_from_string("signal-to-noise"), Stats::SignalToNoise);
  // An unknown name counts as a programming error, because the parser has already refused it. It
  // is therefore thrown as a FatalError and not returned as a CliError.
  try {
    stats_from_string("signal_to_noise");
    // Reached only when nothing was thrown; without it the test would pass in that case.
    ADD_FAILURE() << "accepted";
  } catch (const helper::errors::FatalError& e) {
    EXPECT_STREQ(e.what(),
                 "internal error: entered unreachable code: Invalid statistic name should be caught by CLI validation");
  }
}

}  // namespace
