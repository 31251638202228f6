/*
 * Checks how parsed align arguments become a ConfigAlign: defaults, derived values, path checks,
 * and the text and order of errors. The fixture makes a temporary directory with small input
 * files, and its build helper joins the required options with those of a test, parses them and
 * calls from_argmatches. Argument forms are the parser's concern, so nearly all inputs here parse
 * well and are judged by the configuration. The last test calls calc_quantiles directly and needs
 * no files.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "alignment/execute/config.hpp"
#include "alignment/execute/init_cli.hpp"
#include "helper/cli_help.hpp"

namespace fs = std::filesystem;
using alignment::execute::ConfigAlign;
using alignment::execute::RefineAlgo;
using alignment::execute::RescaleAlgo;
using alignment::execute::RoughRescaleAlgo;
using alignment::execute::WhichToAlign;
using alignment::execute::WhichToRefine;
using helper::errors::CliError;

namespace {

// Gives each test its own directory tree and puts the working directory back afterwards, since
// tests may change it.
class AlignConfig : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X characters, so it needs a modifiable buffer
    // and not a literal.
    std::string pattern = (fs::temp_directory_path() / "quorvel-cfg-XXXXXX").string();
    // Fatal, because everything below is created under this directory.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Symbolic links are resolved, so root_ agrees with what current_path() reports after a change
    // into it. Without this, expected and actual paths could differ in spelling only.
    root_ = fs::canonical(pattern);
    // The one-byte content is enough, since these tests build a configuration and read no records.
    // The directory "in" holds two POD5 files so that a directory search has more than one result.
    for (const char* name : {"reads.bam", "table.txt", "in/a.pod5", "in/b.pod5", "existing.parquet"}) {
      fs::create_directories((root_ / name).parent_path());
      std::ofstream(root_ / name) << "x";
    }
    old_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Goes back first, because a test may still be inside root_, and removing the current
    // directory would leave the process without a valid one.
    fs::current_path(old_cwd_);
    // With an error code, remove_all reports a failure there instead of throwing from the
    // teardown.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Strictly pairs of a short option and one value; build walks the list in steps of two.
  std::vector<std::string> required() const {
    return {"-b", (root_ / "reads.bam").string(), "-p", (root_ / "in").string(), "-k", (root_ / "table.txt").string(),
            "-o", (root_ / "out.parquet").string()};
  }

  // Parses the required options followed by `extra` (later values of an option given in
  // `extra` replace the required ones) and builds the configuration.
  std::expected<ConfigAlign, CliError> build(std::vector<std::string> extra, bool with_required = true) {
    std::vector<std::string> args;
    if (with_required) {
      const auto req = required();
      // The parser refuses repeated options, so a required pair is left out when extra names the
      // same option. The match is on the exact word: extra must say "-o" followed by a separate
      // value, while "--out" or "-o=x" would leave the required pair in place and cause a repeat.
      for (std::size_t i = 0; i < req.size(); i += 2) {
        if (std::find(extra.begin(), extra.end(), req[i]) == extra.end()) {
          args.push_back(req[i]);
          args.push_back(req[i + 1]);
        }
      }
    }
    args.insert(args.end(), extra.begin(), extra.end());
    // Each call replaces the command, so a test can build several configurations without mixing
    // their arguments.
    cmd_ = alignment::execute::init_cli::init_align();
    // A parse error is thrown here and not returned, so it would end the test. Only errors of the
    // configuration reach the result.
    helper::cli_help::parse_command(*cmd_, args);
    return ConfigAlign::from_argmatches(*cmd_);
  }

  // Folds both outcomes into one string, so a test can compare an error text or an acceptance in
  // the same way.
  std::string error_of(std::vector<std::string> extra) {
    auto r = build(std::move(extra));
    if (r.has_value()) return "(accepted)";
    return r.error().message();
  }

  fs::path root_;
  fs::path old_cwd_;
  std::shared_ptr<CLI::App> cmd_;
};

// Gives only the required options, so everything else must come from the defaults, including the
// values derived from them.
TEST_F(AlignConfig, DefaultsGiveTheDocumentedSettings) {
  auto r = build({});
  // Fatal, since the result is dereferenced next; the message says which check refused the input.
  ASSERT_TRUE(r.has_value()) << r.error().message();
  const ConfigAlign& c = *r;
  EXPECT_EQ(c.bam_path, root_ / "reads.bam");
  // The one directory given with -p has been expanded to the two files in it.
  ASSERT_EQ(c.pod5_paths.size(), 2U);
  EXPECT_EQ(c.kmer_table_path, root_ / "table.txt");
  EXPECT_EQ(c.output_path.shown(), root_ / "out.parquet");
  EXPECT_EQ(c.output_format, helper::io::OutputFormat::Parquet);
  EXPECT_FALSE(c.force_overwrite);
  EXPECT_FALSE(c.rna);
  EXPECT_EQ(c.alignment_type, WhichToAlign::Query);
  // The default output level 2 turns into sequences without signal. Level 3 adds the signal, and
  // level 1 has neither.
  EXPECT_EQ(c.output_config.debug(),
            "OutputConfig { alignment_type: Query, include_sequences: true, include_signal: false }");
  EXPECT_EQ(c.output_batch_size, 4000U);
  EXPECT_EQ(c.worker_count, 8U);
  EXPECT_EQ(c.queue_size, 10000U);
  EXPECT_EQ(c.log_level, helper::logger::LevelFilter::Off);
  EXPECT_EQ(c.log_path, fs::path("log.txt"));
  const auto& s = c.refine_settings;
  // No option sets this directly; it follows the alignment type.
  EXPECT_EQ(s.which_map_to_refine, WhichToRefine::Query);
  EXPECT_EQ(alignment::execute::debug_string(s.refinement_algo), "DwellPenalty { target: 4.0, limit: 3.0, weight: 0.5 }");
  EXPECT_EQ(s.n_refinement_iters, 2U);
  EXPECT_EQ(s.half_bandwidth, 5U);
  EXPECT_EQ(s.adjust_band_min_size, 2U);
  EXPECT_FALSE(s.normalize_levels);
  const auto* ts = std::get_if<RescaleAlgo::TheilSen>(&s.rescale_algo.value);
  ASSERT_NE(ts, nullptr);
  EXPECT_EQ(*ts, (RescaleAlgo::TheilSen{0.1F, 0.9F, 0.2F, 10, 10, 1000}));
  const auto* rough = std::get_if<RoughRescaleAlgo::TheilSen>(&s.rough_rescale_algo.value);
  ASSERT_NE(rough, nullptr);
  // The same function with the same inputs gives the same bits, so the float vectors can be
  // compared exactly.
  EXPECT_EQ(rough->quantiles, alignment::execute::calc_quantiles(19, 0.05F, 0.95F));
  EXPECT_EQ(rough->clip_bases, 10U);
  // The opposite of --rough-rescale-use-all-signal, which is not given here.
  EXPECT_TRUE(rough->use_base_center);
}

TEST_F(AlignConfig, ChoicesAndDerivedValues) {
  // The output file already exists, so this list is accepted only because -f is in it. Zero
  // refinement iterations is a valid count, unlike the zero sizes refused further down.
  auto r = build({"-a", "both", "-l", "3", "-r", "-f", "--normalize-levels", "--refine-algo", "viterbi",
                  "--refine-iters", "0", "--rescale-algo", "least-squares", "--rough-rescale-algo", "least-squares",
                  "--rough-rescale-use-all-signal", "--log-level", "debug", "--log-path", "rel/log.txt", "-o",
                  (root_ / "existing.parquet").string()});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->alignment_type, WhichToAlign::Both);
  EXPECT_EQ(r->refine_settings.which_map_to_refine, WhichToRefine::Both);
  EXPECT_EQ(r->output_config, (alignment::execute::OutputConfig{WhichToAlign::Both, true, true}));
  EXPECT_TRUE(r->rna);
  EXPECT_TRUE(r->force_overwrite);
  EXPECT_TRUE(r->refine_settings.normalize_levels);
  EXPECT_TRUE(r->refine_settings.refinement_algo.is_viterbi());
  EXPECT_EQ(r->refine_settings.n_refinement_iters, 0U);
  EXPECT_TRUE(std::holds_alternative<RescaleAlgo::LeastSquares>(r->refine_settings.rescale_algo.value));
  const auto* rough = std::get_if<RoughRescaleAlgo::LeastSquares>(&r->refine_settings.rough_rescale_algo.value);
  ASSERT_NE(rough, nullptr);
  // Giving --rough-rescale-use-all-signal turns the base centre off.
  EXPECT_FALSE(rough->use_base_center);
  EXPECT_EQ(r->log_level, helper::logger::LevelFilter::Debug);
  EXPECT_EQ(r->log_path, fs::path("rel/log.txt"));

  auto level1 = build({"-l", "1", "-a", "reference"});
  ASSERT_TRUE(level1.has_value());
  EXPECT_EQ(level1->output_config.debug(),
            "OutputConfig { alignment_type: Reference, include_sequences: false, include_signal: false }");
}

// One to three threads all give a single worker. From four threads on, the worker count equals the
// thread count, with no upper limit at 64.
TEST_F(AlignConfig, ThreadCountsToWorkers) {
  const std::vector<std::pair<const char*, std::uint64_t>> cases = {{"1", 1}, {"2", 1}, {"3", 1}, {"4", 4}, {"64", 64}};
  for (const auto& [threads, workers] : cases) {
    auto r = build({"-t", threads});
    ASSERT_TRUE(r.has_value()) << threads;
    EXPECT_EQ(r->worker_count, workers) << threads;
  }
}

TEST_F(AlignConfig, RelativeOutputBecomesAbsolute) {
  // Relative paths are resolved against the working directory, so it must be a known one; TearDown
  // changes it back.
  fs::current_path(root_);
  auto r = build({"-o", "sub/../out.json"});
  // "sub" does not exist: the parent check does not normalise the path.
  ASSERT_FALSE(r.has_value());
  auto ok = build({"-o", "out.json"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->output_path.shown(), root_ / "out.json");
  EXPECT_EQ(ok->output_format, helper::io::OutputFormat::Json);
}

// Every output extension that the help of -o names is one that the configuration takes, for
// the format the help gives it.
TEST_F(AlignConfig, TheOutputExtensionsTheHelpNamesAreAccepted) {
  const auto cmd = alignment::execute::init_cli::init_align();
  // The help text is read from the option itself, so a format added to the help without support in
  // the configuration fails this test.
  const auto* out = helper::cli_help::find_spec(*cmd, "out");
  ASSERT_NE(out, nullptr);
  ASSERT_TRUE(out->long_help.has_value());
  // The first group takes the extension and the second the format name: "'.json' for Json output"
  // gives "json" and "Json".
  const std::regex named(R"('\.([a-z]+)' for (\w+) output)");
  std::vector<std::pair<std::string, std::string>> extensions;  // extension, format named
  // A default-constructed iterator marks the end. The matches point into the long help text, so
  // the command must stay alive through the loop.
  for (std::sregex_iterator it(out->long_help->begin(), out->long_help->end(), named), end; it != end; ++it) {
    extensions.emplace_back((*it)[1], (*it)[2]);
  }
  // If the help were reworded so that the pattern found nothing, the loop below would pass without
  // checking anything; the count prevents that.
  ASSERT_EQ(extensions.size(), 2u) << *out->long_help;
  for (const auto& [extension, format] : extensions) {
    SCOPED_TRACE(extension);
    auto r = build({"-o", (root_ / ("out." + extension)).string()});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    const auto expected = format == "Parquet" ? helper::io::OutputFormat::Parquet : helper::io::OutputFormat::Json;
    EXPECT_EQ(r->output_format, expected);
  }
}

// Compares whole messages, so both the wording and the way values are printed are fixed: 0 stays
// "0", and negative infinity prints as "-inf".
TEST_F(AlignConfig, ErrorsAndTheirTexts) {
  const std::string bam = (root_ / "reads.bam").string();
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  };
  // Each case breaks a single rule. An existing file with the wrong extension is refused just like
  // a missing one. "jsonl" and "tsv" fail with different texts. A zero queue size is refused even
  // with one thread, and "-inf" reaches the same check as a separate word or after "=".
  const std::vector<Case> cases = {
      {{"-b", (root_ / "missing.bam").string()}, "PathError: Provided path '" + root_.string() + "/missing.bam' does not exist"},
      {{"-b", (root_ / "table.txt").string()},
       "PathError: Extension could not be extracted from path '" + root_.string() + "/table.txt'"},
      {{"-p", (root_ / "nothing").string()}, "Pod5PathError: No valid pod5 files found"},
      {{"-k", bam}, "PathError: Extension could not be extracted from path '" + bam + "'"},
      {{"-o", (root_ / "existing.parquet").string()},
       "PathError: File '" + root_.string() + "/existing.parquet' already exists and force overwrite is disabled"},
      {{"-o", (root_ / "x.jsonl").string()}, "PathError: Provided path 'jsonl' has an invalid extension"},
      {{"-o", (root_ / "x.tsv").string()}, "PathError: Unexpected format tsv (must be one of [Parquet, Json]"},
      {{"--output-batch-size", "0"}, "Invalid value for argument output-batch-size: 0"},
      {{"-t", "0"}, "Invalid value for argument threads: 0"},
      {{"-t", "1", "--queue-size", "0"}, "Invalid value for argument queue-size: 0"},
      {{"--dwell-penalty-target", "-1"}, "Invalid value for argument dwell-penalty-target: -1"},
      {{"--dwell-penalty-limit", "-0.5"}, "Invalid value for argument dwell-penalty-limit: -0.5"},
      {{"--dwell-penalty-weight", "-inf"}, "Invalid value for argument dwell-penalty-weight: -inf"},
      {{"--dwell-penalty-weight=-inf"}, "Invalid value for argument dwell-penalty-weight: -inf"},
      {{"--half-bandwidth", "0"}, "Invalid value for argument half-bandwidth: 0"},
      {{"--min-band-size", "0"}, "Invalid value for argument min-band-size: 0"},
      {{"--rescale-min-num-filtered-levels", "0"}, "Invalid value for argument rescale-min-num-filtered-levels: 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(error_of(c.extra), c.message);
  }
}

// Each case breaks two rules at once and expects the message of the one that is checked first.
TEST_F(AlignConfig, FirstErrorInReadingOrderWins) {
  struct Case {
    std::vector<std::string> extra;
    std::string starts_with;
  };
  // The order is that of the configuration, not of the command line: the limit is given before the
  // target in one case, yet the target is reported. Read together, the cases chain the checks from
  // the BAM path to the minimum number of filtered levels.
  const std::vector<Case> cases = {
      // The BAM check fails before the POD5 inputs are searched.
      {{"-b", (root_ / "missing.bam").string(), "-p", (root_ / "nothing").string()}, "PathError: Provided path"},
      {{"-p", (root_ / "nothing").string(), "-k", (root_ / "missing.txt").string()}, "Pod5PathError"},
      {{"-o", (root_ / "existing.parquet").string(), "-t", "0"}, "PathError: File"},
      {{"--output-batch-size", "0", "-t", "0"}, "Invalid value for argument output-batch-size"},
      {{"-t", "0", "--queue-size", "0"}, "Invalid value for argument threads"},
      {{"--queue-size", "0", "--half-bandwidth", "0"}, "Invalid value for argument queue-size"},
      {{"--dwell-penalty-limit", "-1", "--dwell-penalty-target", "-1"}, "Invalid value for argument dwell-penalty-target"},
      {{"--dwell-penalty-weight", "-1", "--half-bandwidth", "0"}, "Invalid value for argument dwell-penalty-weight"},
      {{"--half-bandwidth", "0", "--min-band-size", "0"}, "Invalid value for argument half-bandwidth"},
      {{"--min-band-size", "0", "--rescale-min-num-filtered-levels", "0"}, "Invalid value for argument min-band-size"},
  };
  for (const auto& c : cases) {
    const std::string message = error_of(c.extra);
    EXPECT_TRUE(message.starts_with(c.starts_with)) << message << " / expected " << c.starts_with;
  }
}

// Values that would be errors elsewhere must pass when the chosen algorithm does not use them.
TEST_F(AlignConfig, ValuesThatAreNotReadAreNotChecked) {
  // Viterbi never reads the dwell-penalty options; "none" never reads the quantile options;
  // least squares never reads rescale-max-len.
  EXPECT_EQ(error_of({"--refine-algo", "viterbi", "--dwell-penalty-target", "-1", "--dwell-penalty-limit", "1e30"}),
            "(accepted)");
  // Zero steps has no effect here, because no quantiles are computed.
  auto none = build({"--rough-rescale-algo", "none", "--rough-rescale-quants-steps", "0"});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(std::holds_alternative<RoughRescaleAlgo::NoRoughRescaling>(none->refine_settings.rough_rescale_algo.value));
  // NaN and negative zero pass the not-below-zero check.
  auto nan = build({"--dwell-penalty-weight", "nan", "--dwell-penalty-target", "-0"});
  ASSERT_TRUE(nan.has_value());
  const auto* dp = nan->refine_settings.refinement_algo.dwell_penalty();
  ASSERT_NE(dp, nullptr);
  // A comparison with NaN is false, so "below zero" does not hold for it. Negative zero equals
  // zero, so its sign survives and only signbit can show it.
  EXPECT_TRUE(std::isnan(dp->weight));
  EXPECT_TRUE(std::signbit(dp->target));
  // With fewer than two steps there is no spacing to compute, and the result is just the minimum,
  // 0.3.
  for (const char* steps : {"0", "1"}) {
    auto r = build({"--rough-rescale-quants-steps", steps, "--rough-rescale-quants-min", "0.3"});
    ASSERT_TRUE(r.has_value());
    const auto* ts = std::get_if<RoughRescaleAlgo::TheilSen>(&r->refine_settings.rough_rescale_algo.value);
    ASSERT_NE(ts, nullptr);
    EXPECT_EQ(ts->quantiles, std::vector<float>{0.3F});
  }
}

TEST_F(AlignConfig, HugeDwellPenaltyLimitIsRefused) {
  // The penalty table of the engine is as long as the limit in use (the limit, or the target
  // when the limit exceeds it): values above the cap are configuration errors.
  const std::string why = " (the dwell-penalty limit in use must be at most 1048576: its penalty table holds one entry per sample)";
  // The limit 2000000 is below the target, so the limit is in use. It is above 1048576, and the
  // message names it.
  EXPECT_EQ(error_of({"--dwell-penalty-target", "1e9", "--dwell-penalty-limit", "2e6"}),
            "Invalid value for argument dwell-penalty-limit: 2000000" + why);
  // The infinite limit exceeds the target, so the target is in use. At 1048577 it is one above the
  // cap, and the message names the target instead.
  EXPECT_EQ(error_of({"--dwell-penalty-target", "1048577", "--dwell-penalty-limit", "inf"}),
            "Invalid value for argument dwell-penalty-target: 1048577" + why);
  // An infinite limit does not exceed an infinite target, so the limit counts as the one in use
  // and is named.
  EXPECT_EQ(error_of({"--dwell-penalty-target", "inf", "--dwell-penalty-limit", "inf"}),
            "Invalid value for argument dwell-penalty-limit: inf" + why);
  // A huge target with a small limit uses the small limit; a limit any real dwell could reach,
  // and the cap itself, are accepted.
  for (const char* limit : {"3", "1001", "50000", "1048576"}) {
    // The target of 1e30 is far above the cap but is not in use, so it is no reason to refuse.
    EXPECT_EQ(error_of({"--dwell-penalty-target", "1e30", "--dwell-penalty-limit", limit}), "(accepted)") << limit;
  }
}

// Fixes the exact 32-bit results, not just close ones, because the quantiles feed later float
// computations.
TEST(CalcQuantiles, StepsInThirtyTwoBitArithmetic) {
  const auto q = alignment::execute::calc_quantiles(19, 0.05F, 0.95F);
  ASSERT_EQ(q.size(), 19U);
  // Nineteen points have eighteen gaps, so the spacing is 0.9 / 18, about 0.05.
  const float step = (0.95F - 0.05F) / 18.0F;
  EXPECT_EQ(q.front(), 0.05F);
  for (std::size_t i = 0; i < q.size(); ++i) {
    // Each point is index times spacing plus the minimum, in that order. Adding the spacing again
    // and again would collect rounding errors and miss the exact comparison below.
    const float product = static_cast<float>(i) * step;
    EXPECT_EQ(q[i], product + 0.05F) << i;
    // A second check against the ideal values in double precision, so the test does not rest only
    // on repeating the same formula.
    EXPECT_NEAR(q[i], 0.05 + 0.05 * static_cast<double>(i), 1e-6);
  }
  // A minimum above the maximum gives a falling list: the spacing is -0.5, and all three values
  // are exact in binary.
  EXPECT_EQ(alignment::execute::calc_quantiles(3, 1.0F, 0.0F), (std::vector<float>{1.0F, 0.5F, 0.0F}));
  // Zero steps still gives one value, so the list is not empty.
  EXPECT_EQ(alignment::execute::calc_quantiles(0, 0.2F, 0.9F), std::vector<float>{0.2F});
}

}  // namespace
