/*
 * Checks the command line of the align command: its option table, its defaults, the argument forms
 * it takes or refuses, and its help texts. Each test builds a new command with init_align, and
 * most then parse a word list and read the outcome through ArgMatches or the raw option results.
 * Only parsing is judged here; a value that is well formed but out of range, such as zero threads,
 * passes. The local parse helper turns a parse exception into text, so an empty string means
 * success.
 */
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alignment/execute/init_cli.hpp"
#include "helper/cli_help.hpp"
#include "helper/errors.hpp"

using helper::cli_help::ArgMatches;
using helper::cli_help::ValueKind;

namespace {

// Parses an argument vector (without the command name); returns the parse error text or "".
std::string parse(CLI::App& cmd, const std::vector<std::string>& args) {
  try {
    // Only CLI::ParseError is turned into text; another exception leaves the helper and fails the
    // test.
    helper::cli_help::parse_command(cmd, args);
  } catch (const CLI::ParseError& e) {
    return std::string(e.get_name()) + ": " + e.what();
  }
  return {};
}

// The smallest list that parses. The pod5 list stands before -k, which ends it, and the last
// option takes a single value, so words added after this list are not swallowed as more POD5
// paths.
const std::vector<std::string> kRequired = {"-b", "r.bam", "-p", "a.pod5", "-k", "t.txt", "-o", "o.parquet"};

// The extra words come after the required ones, so naming a required option again counts as a
// repeat and is not an override.
std::vector<std::string> with_required(std::vector<std::string> extra) {
  std::vector<std::string> args = kRequired;
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// One expected option. The rows stand in the order in which the help must list them.
struct OptionRow {
  const char* name;
  // Zero means that the option has only a long name.
  char short_name;
  ValueKind kind;
  const char* default_value;  // nullptr: none
  const char* heading;
};

// Compares the definition of each option with a fixed table, then uses the rendered help to check
// the order. A change to a name, kind, default or heading has to be made in the table too.
TEST(AlignCli, OptionsInOrderWithKindsDefaultsAndHeadings) {
  using K = ValueKind;
  const char* io = "Required input/output arguments";
  const char* gen = "General settings";
  const char* out = "Output settings";
  const char* thr = "Threading settings";
  const char* log = "Logging settings";
  const char* dp = "Refinement settings (dynamic programming refinement)";
  const char* rs = "Refinement settings (Rescaling)";
  const char* rr = "Refinement settings (rough rescaling)";
  const std::vector<OptionRow> rows = {
      {"bam", 'b', K::Path, nullptr, io},
      {"pod5", 'p', K::Path, nullptr, io},
      {"kmer-table", 'k', K::Path, nullptr, io},
      {"out", 'o', K::Path, nullptr, io},
      {"rna", 'r', K::Flag, nullptr, gen},
      {"alignment-type", 'a', K::Choice, "query", gen},
      {"output-level", 'l', K::Choice, "2", out},
      {"force-overwrite", 'f', K::Flag, nullptr, out},
      {"output-batch-size", 0, K::U64, "4000", out},
      {"threads", 't', K::U64, "8", thr},
      {"queue-size", 0, K::U64, "10000", thr},
      {"log-level", 0, K::Choice, "off", log},
      {"log-path", 0, K::Path, "log.txt", log},
      {"refine-iters", 'i', K::U64, "2", dp},
      {"refine-algo", 0, K::Choice, "dwell-penalty", dp},
      {"dwell-penalty-target", 0, K::F32, "4.0", dp},
      {"dwell-penalty-limit", 0, K::F32, "3.0", dp},
      {"dwell-penalty-weight", 0, K::F32, "0.5", dp},
      {"half-bandwidth", 0, K::U64, "5", dp},
      {"min-band-size", 0, K::U64, "2", dp},
      {"normalize-levels", 0, K::Flag, nullptr, dp},
      {"rescale-algo", 0, K::Choice, "theil-sen", rs},
      {"rescale-dwell-filter-lower-quant", 0, K::F32, "0.1", rs},
      {"rescale-dwell-filter-upper-quant", 0, K::F32, "0.9", rs},
      {"rescale-min-abs-level", 0, K::F32, "0.2", rs},
      {"rescale-num-bases-truncate", 0, K::U64, "10", rs},
      {"rescale-min-num-filtered-levels", 0, K::U64, "10", rs},
      {"rescale-max-len", 0, K::U64, "1000", rs},
      {"rough-rescale-algo", 0, K::Choice, "theil-sen", rr},
      {"rough-rescale-quants-min", 0, K::F32, "0.05", rr},
      {"rough-rescale-quants-max", 0, K::F32, "0.95", rr},
      {"rough-rescale-quants-steps", 0, K::U64, "19", rr},
      {"rough-rescale-clip-bases", 0, K::U64, "10", rr},
      {"rough-rescale-use-all-signal", 0, K::Flag, nullptr, rr},
  };
  ASSERT_EQ(rows.size(), 34U);
  auto cmd = alignment::execute::init_cli::init_align();
  EXPECT_EQ(cmd->get_name(), "align");
  EXPECT_EQ(cmd->get_description(), "Perform signal-to-sequence alignment");
  // The help lists the options in definition order.
  const std::string help = helper::cli_help::render_help(*cmd, false);
  // Position of the previous option in the help text; each option must be found beyond it.
  std::size_t last = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* spec = helper::cli_help::find_spec(*cmd, row.name);
    // Fatal, because the lines below dereference the pointer.
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->short_name, row.short_name);
    EXPECT_EQ(spec->kind, row.kind);
    EXPECT_EQ(spec->default_value.has_value(), row.default_value != nullptr);
    if (row.default_value != nullptr) {
      EXPECT_EQ(*spec->default_value, row.default_value);
    }
    EXPECT_EQ(spec->heading, row.heading);
    // The required options are exactly those under the input/output heading. Going through
    // string_view compares the characters, where two const char pointers would compare addresses.
    EXPECT_EQ(spec->required, std::string_view(row.heading) == io);
    // The " <" that opens the value placeholder keeps "--out" from matching inside
    // "--output-level". Flags have no placeholder, so they are searched by name alone.
    const auto pos = help.find("--" + std::string(row.name) + (row.kind == K::Flag ? "" : " <"));
    ASSERT_NE(pos, std::string::npos);
    EXPECT_GT(pos, last);
    last = pos;
  }
}

// The word list holds just the required options, so each value read here starts as default text
// and goes through the same typed access as a value given by the user.
TEST(AlignCli, DefaultsGoThroughTheValueParsers) {
  auto cmd = alignment::execute::init_cli::init_align();
  ASSERT_EQ(parse(*cmd, kRequired), "");
  const ArgMatches m(*cmd);
  EXPECT_EQ(*m.get_u64("threads"), 8U);
  EXPECT_EQ(*m.get_u64("queue-size"), 10000U);
  EXPECT_EQ(*m.get_f32("dwell-penalty-target"), 4.0F);
  // Exact comparison works because the text "0.05" and the literal 0.05F round to the same 32-bit
  // float.
  EXPECT_EQ(*m.get_f32("rough-rescale-quants-min"), 0.05F);
  EXPECT_EQ(*m.get_choice("refine-algo"), "dwell-penalty");
  EXPECT_EQ(m.get_path("log-path")->string(), "log.txt");
  EXPECT_FALSE(m.get_flag("rna"));
}

// The typed getters do not convert: a count read as a float, a path read as a flag and an unknown
// name all throw. These are programming errors, so they raise FatalError and not a parse error.
TEST(AlignCli, ReadingWithAnotherKindIsAFatalError) {
  auto cmd = alignment::execute::init_cli::init_align();
  ASSERT_EQ(parse(*cmd, kRequired), "");
  const ArgMatches m(*cmd);
  EXPECT_THROW((void)m.get_f32("threads"), helper::errors::FatalError);
  EXPECT_THROW((void)m.get_flag("bam"), helper::errors::FatalError);
  EXPECT_THROW((void)m.get_u64("no-such-option"), helper::errors::FatalError);
  // EXPECT_THROW checks only the type, so the message needs a try block of its own. ADD_FAILURE is
  // reached only when nothing was thrown.
  try {
    (void)m.get_u64("dwell-penalty-limit");
    ADD_FAILURE() << "no error";
  } catch (const helper::errors::FatalError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("Mismatch between definition and access of `dwell-penalty-limit`"));
  }
}

// One long list that mixes short and long names, "=" and separate values, a path list in the
// middle and unusual number forms.
TEST(AlignCli, AcceptedArgumentVectors) {
  auto cmd = alignment::execute::init_cli::init_align();
  // "-1" is taken as the value of a single-value option although it starts with a dash. "+12"
  // reads as 12, "1e-1" as 0.1, and "NaN" is a valid float. The pod5 list takes three words and
  // stops at --kmer-table.
  ASSERT_EQ(parse(*cmd, {"--bam", "r.bam", "--pod5", "a.pod5", "dir", "b.pod5", "--kmer-table=t.txt", "-o", "o.jsonl",
                         "-t", "0", "--rescale-min-abs-level", "1e-1", "--dwell-penalty-target", "-1", "-a", "both",
                         "-l", "3", "-r", "--refine-iters", "+12", "--dwell-penalty-limit", "NaN"}),
            "");
  const ArgMatches m(*cmd);
  const auto pod5 = m.get_paths("pod5");
  ASSERT_TRUE(pod5.has_value());
  EXPECT_EQ(*pod5, (std::vector<std::filesystem::path>{"a.pod5", "dir", "b.pod5"}));
  EXPECT_EQ(m.get_path("out")->string(), "o.jsonl");  // the extension is judged later
  EXPECT_EQ(*m.get_u64("threads"), 0U);               // 0 is refused by the configuration
  EXPECT_EQ(*m.get_f32("rescale-min-abs-level"), 0.1F);
  EXPECT_EQ(*m.get_f32("dwell-penalty-target"), -1.0F);
  // NaN is unequal to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(*m.get_f32("dwell-penalty-limit")));
  EXPECT_EQ(*m.get_u64("refine-iters"), 12U);
  EXPECT_EQ(*m.get_choice("alignment-type"), "both");
  EXPECT_EQ(*m.get_choice("output-level"), "3");
  EXPECT_TRUE(m.get_flag("rna"));
  EXPECT_FALSE(m.get_flag("force-overwrite"));
}

TEST(AlignCli, ValueForms) {
  // The words to add after the required ones, the long name of the option to look at, and the raw
  // texts it must hold.
  struct Case {
    std::vector<std::string> words;
    const char* option;
    std::vector<std::string> values;
  };
  // Short flags can be bundled, and the last letter may take a value. In "-rfa both", r and f are
  // flags and a takes the next word; in "-rfl3" the rest of the word, "3", is the value of l. A
  // lone "-" is an ordinary value, and only the first "=" splits a word, so "--log-path=--rna"
  // yields "--rna".
  const std::vector<Case> cases = {
      {{"-a=both"}, "alignment-type", {"both"}},
      {{"-areference"}, "alignment-type", {"reference"}},
      {{"--alignment-type=both"}, "alignment-type", {"both"}},
      {{"-rfa", "both"}, "alignment-type", {"both"}},
      {{"-rfl3"}, "output-level", {"3"}},
      {{"--log-path=--rna"}, "log-path", {"--rna"}},  // a value after "=" is taken as written
      {{"--log-path", "-"}, "log-path", {"-"}},
      {{"--dwell-penalty-weight", "-0.5"}, "dwell-penalty-weight", {"-0.5"}},  // judged by the configuration
      {{"--log-path", "a=b"}, "log-path", {"a=b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.words.front());
    // A new command for each case, so results of an earlier parse cannot show up in this one.
    auto cmd = alignment::execute::init_cli::init_align();
    ASSERT_EQ(parse(*cmd, with_required(c.words)), "");
    // results() holds the words before any conversion, so "-0.5" is compared as text.
    EXPECT_EQ(cmd->get_option(std::string("--") + c.option)->results(), c.values);
  }
  // A list takes every following word that does not look like an option, and a value
  // attached to its name starts it.
  auto cmd = alignment::execute::init_cli::init_align();
  // "-p=a.pod5" opens the list, then "align" and "-" join it, although the first is also the
  // command's name. "-r" looks like an option, so it closes the list and is read as the flag.
  ASSERT_EQ(parse(*cmd, {"-b", "r.bam", "-k", "t.txt", "-o", "o.parquet", "-p=a.pod5", "align", "-", "-r"}), "");
  EXPECT_EQ(cmd->get_option("--pod5")->results(), (std::vector<std::string>{"a.pod5", "align", "-"}));
  EXPECT_TRUE(ArgMatches(*cmd).get_flag("rna"));
}

// Each list must fail with a message that contains the given text. The cases cover missing
// options, malformed values, repeats, options standing where a value is due, list ends, empty
// values and stray words.
TEST(AlignCli, RejectedArgumentVectors) {
  struct Case {
    std::vector<std::string> args;
    const char* error_contains;
  };
  // 18446744073709551616 is 2 to the 64th, one more than a 64-bit count can hold. Choices are
  // case-sensitive, so "Query" is refused. A second -p is a repeat even though the option takes a
  // list. After "--threads=" the following "4" is not used as the value. In "-rx" the r is
  // accepted as a flag, so the message names only "-x".
  const std::vector<Case> cases = {
      {{"-p", "a.pod5", "-k", "t.txt", "-o", "o.parquet"}, "--bam is required"},
      {{"-b", "r.bam", "-k", "t.txt", "-o", "o.parquet"}, "--pod5 is required"},
      {{"-b", "r.bam", "-p", "a.pod5", "-o", "o.parquet"}, "--kmer-table is required"},
      {{"-b", "r.bam", "-p", "a.pod5", "-k", "t.txt"}, "--out is required"},
      {with_required({"--threads", "-1"}), "invalid digit found in string"},
      {with_required({"--threads", "eight"}), "invalid digit found in string"},
      {with_required({"--threads", ""}), "cannot parse integer from empty string"},
      {with_required({"--queue-size", "18446744073709551616"}), "number too large to fit in target type"},
      {with_required({"--dwell-penalty-weight", "0x1p1"}), "invalid float literal"},
      {with_required({"--output-level", "4"}), "[possible values: 1, 2, 3]"},
      {with_required({"--alignment-type", "Query"}), "possible values: query, reference, both"},
      {with_required({"--log-level", "verbose"}), "invalid value 'verbose'"},
      {with_required({"--threads", "2", "--threads", "3"}),
       "the argument '--threads <THREADS>' cannot be used multiple times"},
      {with_required({"-p", "b.pod5"}), "the argument '--pod5 <POD5>...' cannot be used multiple times"},
      {with_required({"--rna", "--rna"}), "the argument '--rna' cannot be used multiple times"},
      {with_required({"--unknown"}), "unexpected argument '--unknown' found"},
      {with_required({"--half-bandwidth"}), "a value is required for '--half-bandwidth <HALF_BANDWIDTH>'"},
      // A known option is never taken as a value, in any of its forms.
      {{"-b", "r.bam", "-p", "-k", "t.txt", "-o", "o.parquet"}, "a value is required for '--pod5 <POD5>...'"},
      {with_required({"--log-path", "--rna"}), "a value is required for '--log-path <LOG_PATH>'"},
      {with_required({"--log-path", "-r"}), "a value is required for '--log-path <LOG_PATH>'"},
      {with_required({"--log-path", "-tf"}), "a value is required for '--log-path <LOG_PATH>'"},
      {with_required({"--log-path", "--threads=4"}), "a value is required for '--log-path <LOG_PATH>'"},
      {with_required({"--log-path", "-h"}), "a value is required for '--log-path <LOG_PATH>'"},
      {with_required({"--log-path", "--"}), "a value is required for '--log-path <LOG_PATH>'"},
      {with_required({"--log-path", "--other"}), "a value is required for '--log-path <LOG_PATH>'"},
      // Lists end at the next word that looks like an option.
      {{"-b", "r.bam", "-p", "a.pod5", "-5", "-k", "t.txt", "-o", "o.parquet"}, "unexpected argument '-5' found"},
      {{"-b", "r.bam", "-p", "a.pod5", "--", "b.pod5", "-k", "t.txt", "-o", "o.parquet"},
       "unexpected argument 'b.pod5' found"},
      {{"-b", "r.bam", "-p", "-5", "-k", "t.txt", "-o", "o.parquet"}, "a value is required for '--pod5 <POD5>...'"},
      // An empty value after "=" is no value; a path cannot be empty.
      {with_required({"--threads=", "4"}), "a value is required for '--threads <THREADS>'"},
      {{"-b", "r.bam", "-p", "a.pod5", "-k", "t.txt", "--out=", "o.parquet"}, "a value is required for '--out <OUT>'"},
      {{"-b", "r.bam", "-p", "a.pod5", "-k", "t.txt", "-o", ""}, "a value is required for '--out <OUT>'"},
      {{"-b", "r.bam", "-p", "a.pod5", "", "-k", "t.txt", "-o", "o.parquet"}, "a value is required for '--pod5 <POD5>...'"},
      {with_required({"-a="}), "a value is required for '--alignment-type <ALIGNMENT_TYPE>'"},
      // Flags take no value; stray words are unexpected.
      {with_required({"--rna=true"}), "unexpected value in '--rna=true': the flag takes no value"},
      {with_required({"-r=1"}), "unexpected value in '-r=1': the flag takes no value"},
      {with_required({"-rx"}), "unexpected argument '-x' found"},
      {with_required({"reformat"}), "unexpected argument 'reformat' found"},
      {with_required({"-a", "both", "stray"}), "unexpected argument 'stray' found"},
  };
  for (const auto& c : cases) {
    std::string joined;
    // The whole list becomes the trace text, because many cases share the same first words.
    for (const auto& a : c.args) joined += a + " ";
    SCOPED_TRACE(joined);
    auto cmd = alignment::execute::init_cli::init_align();
    const std::string error = parse(*cmd, c.args);
    // A list that was wrongly accepted gives an empty error, which contains none of the expected
    // texts, so it fails here as well.
    EXPECT_NE(error.find(c.error_contains), std::string::npos) << error;
  }
}

// Renders both help forms from one command and looks for chosen pieces instead of comparing whole
// pages, so other wording can change freely.
TEST(AlignCli, ShortAndLongHelpTexts) {
  auto cmd = alignment::execute::init_cli::init_align();
  const std::string short_help = helper::cli_help::render_help(*cmd, false);
  const std::string long_help = helper::cli_help::render_help(*cmd, true);
  // The line break matters: the long text goes on with a full stop and more sentences, so this
  // match shows that the short form ends here.
  EXPECT_NE(short_help.find("Path to the POD5 input\n"), std::string::npos);
  EXPECT_EQ(short_help.find("Multiple paths can be provided"), std::string::npos);
  EXPECT_NE(short_help.find("Wether to use the entire signal for quantile calculation during rough rescaling"),
            std::string::npos);
  // The default and the possible values are added after the description, on the same line in the
  // short form.
  EXPECT_NE(short_help.find("Output level [default: 2] [possible values: 1, 2, 3]"), std::string::npos);
  // Long help: blanks before line breaks are kept; kmer-table has only its short help.
  EXPECT_NE(long_help.find("If set, reverses the raw sigal (3'->5') to be \n          in 5'->3' orientation"),
            std::string::npos);
  EXPECT_NE(long_help.find("Path to the POD5 input. Multiple paths can be provided space separated.\n"
                           "          A path can point to a POD5 file or a directory. If a directory is given \n"),
            std::string::npos);
  // The value placeholder is the option name in upper case with underscores, and the long form
  // puts the description on an indented line of its own.
  EXPECT_NE(long_help.find("--kmer-table <KMER_TABLE>\n          Path to a kmer table file\n"), std::string::npos);
  EXPECT_NE(long_help.find("Whether to normalize the expected levels given in the kmer-table.\n"), std::string::npos);
  EXPECT_NE(long_help.find("[possible values: viterbi, dwell-penalty]"), std::string::npos);
  for (const char* heading :
       {"Required input/output arguments:", "General settings:", "Output settings:", "Threading settings:",
        "Logging settings:", "Refinement settings (dynamic programming refinement):",
        "Refinement settings (Rescaling):", "Refinement settings (rough rescaling):"}) {
    // Every heading used in the option table must appear, followed by a colon, which the table
    // itself leaves out.
    EXPECT_NE(short_help.find(heading), std::string::npos) << heading;
  }
}

}  // namespace
