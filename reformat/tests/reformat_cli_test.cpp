/*
 * Checks the command line of reformat: the definition of its options, the help and the notes after
 * it, and which argument lists are accepted or refused. Commands come from init_reformat; the
 * parsing tests hand arguments to parse_command and then look at the error text, the raw results
 * or the typed values of ArgMatches. Each parsed argument list gets a command of its own, so
 * nothing carries over from an earlier parse. The files named in the arguments need not exist,
 * because parsing does not open them.
 */
#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "helper/cli_help.hpp"
#include "reformat/execute/init_cli.hpp"

using helper::cli_help::ArgMatches;
using helper::cli_help::ValueKind;

namespace {

// Parses an argument vector (without the command name); returns the parse error text or "".
std::string parse(CLI::App& cmd, const std::vector<std::string>& args) {
  // Only parse errors are turned into text. An exception of another type leaves the helper and
  // fails the test.
  try {
    helper::cli_help::parse_command(cmd, args);
  } catch (const CLI::ParseError& e) {
    return e.what();
  }
  return {};
}

// Puts the two mandatory paths in front of the extra arguments. A filter is mandatory too but is
// not added here, so a case that is meant to succeed must bring one of its own.
std::vector<std::string> with_required(std::vector<std::string> extra) {
  std::vector<std::string> args = {"-a", "in.parquet", "-o", "out.tsv"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// The raw values of an option as parsed.
std::vector<std::string> results(const CLI::App& cmd, const std::string& name) {
  // An unknown name gives a null option and therefore an empty list, which looks the same as an
  // option without values.
  const CLI::Option* option = cmd.get_option_no_throw("--" + name);
  return option != nullptr ? option->results() : std::vector<std::string>{};
}

TEST(ReformatCli, DefinitionOfEveryOption) {
  // A short_name of 0 stands for an option that has no short form.
  struct Row {
    const char* name;
    char short_name;
    ValueKind kind;
    const char* default_value;  // nullptr: none
    bool multiple;
    const char* heading;
  };
  // The order of the rows is part of the expectation, since the help is searched in the same order
  // further down. ValueKind::Path also covers plain text such as motifs and regions. The default
  // of stats is one string that holds three values separated by blanks.
  const std::vector<Row> rows = {
      {"alignment", 'a', ValueKind::Path, nullptr, false, "Required input/output arguments"},
      {"out", 'o', ValueKind::Path, nullptr, false, "Required input/output arguments"},
      {"pod5", 'p', ValueKind::Path, nullptr, true, "Pod5 input"},
      {"rna", 0, ValueKind::Flag, nullptr, false, "Pod5 input"},
      {"ref-regions", 'r', ValueKind::Path, nullptr, true, "Data filter (one is required)"},
      {"bed-file", 'R', ValueKind::Path, nullptr, false, "Data filter (one is required)"},
      {"positions-of-interest", 'P', ValueKind::Path, nullptr, true, "Data filter (one is required)"},
      {"motifs", 'm', ValueKind::Path, nullptr, true, "Data filter (one is required)"},
      {"motifs-file", 'M', ValueKind::Path, nullptr, false, "Data filter (one is required)"},
      {"strategy", 's', ValueKind::Choice, "stats", false, "Processing strategy"},
      {"alignment-type", 0, ValueKind::Choice, nullptr, false, "Processing strategy"},
      {"skip-signal-norm", 0, ValueKind::Flag, nullptr, false, "Processing strategy"},
      {"skip-dwell-norm", 0, ValueKind::Flag, nullptr, false, "Processing strategy"},
      {"stats", 0, ValueKind::Choice, "mean std dwell", true, "Strategy 1: Read wise statisticis settings"},
      {"target-size", 0, ValueKind::U64, "30", false, "Strategy 2: Interpolation settings"},
      {"threads", 't', ValueKind::U64, "8", false, "Threading settings"},
      {"queue-size", 0, ValueKind::U64, "8000", false, "Threading settings"},
      {"input-chunk-size", 0, ValueKind::U64, "4000", false, "Input/Output settings"},
      {"force-overwrite", 'f', ValueKind::Flag, nullptr, false, "Input/Output settings"},
      {"output-shape", 0, ValueKind::Choice, "nested", false, "Input/Output settings"},
      {"output-batch-size", 0, ValueKind::U64, "4000", false, "Input/Output settings"},
      {"log-level", 0, ValueKind::Choice, "off", false, "Logging settings"},
      {"log-path", 0, ValueKind::Path, "log.txt", false, "Logging settings"},
  };
  auto cmd = reformat::execute::init_cli::init_reformat();
  EXPECT_EQ(cmd->get_name(), "reformat");
  EXPECT_EQ(cmd->get_description(), "Process alignments to prepare for analyses");
  // Counts the options with exactly one long name, leaving out help. Comparing this with the table
  // makes the test fail when an option is added to the command but not to the rows.
  ASSERT_EQ(cmd->get_options([](const CLI::Option* o) {
                 return o->get_lnames().size() == 1 && o->get_lnames().front() != "help";
               }).size(),
            rows.size());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const auto* spec = helper::cli_help::find_spec(*cmd, row.name);
    // Stops the test on a missing option, because the lines below read through the pointer.
    ASSERT_NE(spec, nullptr);
    EXPECT_EQ(spec->short_name, row.short_name);
    EXPECT_EQ(spec->kind, row.kind);
    EXPECT_EQ(spec->multiple, row.multiple);
    EXPECT_EQ(spec->heading, row.heading);
    if (row.default_value != nullptr) {
      EXPECT_EQ(spec->default_value, std::optional<std::string>(row.default_value));
    } else {
      EXPECT_FALSE(spec->default_value.has_value());
    }
  }
  // Order of definition is the order in the help.
  const std::string help = helper::cli_help::render_help(*cmd, true);
  std::size_t last = 0;
  for (const Row& row : rows) {
    // The suffix keeps a name from matching a longer one: "--motifs <" is not found in
    // "--motifs-file <", and "--out <" is not found in "--output-shape <". A flag takes no value,
    // so its name ends the line.
    const auto at = help.find(std::string("--") + row.name + (row.kind == ValueKind::Flag ? "\n" : " <"));
    ASSERT_NE(at, std::string::npos) << row.name;
    // Each position must lie strictly after the one before, so swapping two definitions fails here
    // even when both are present.
    EXPECT_GT(at, last) << row.name;
    last = at;
  }
  // The long help keeps the sixteen blanks that begin its later lines (after the indent of 10).
  EXPECT_NE(help.find("Input chunk size. Determines the number of alignments that are read in each iteration\n" +
                      std::string(26, ' ') + "while reading the alignment file."),
            std::string::npos);
  // The listed spelling has hyphens; the form with underscores is refused in the parse error
  // cases.
  EXPECT_NE(help.find("[possible values: mean, median, std, dwell, signal-to-noise]"), std::string::npos);
  // The notes shown after the options.
  EXPECT_NE(cmd->get_footer().find("Notes about the coordinate systems for filtering reads:\n" +
                                   std::string(55, '-') + "\n"),
            std::string::npos);
  EXPECT_NE(cmd->get_footer().find("Notes about the output shape:\n" + std::string(30, '-') + "\n"),
            std::string::npos);
}

TEST(ReformatCli, TextAfterTheOptions) {
  auto cmd = reformat::execute::init_cli::init_reformat();
  const std::string& notes = cmd->get_footer();
  // Pins the notes to the byte, so even one added blank means that this number has to change too.
  EXPECT_EQ(notes.size(), 2753U);
  // Whole lines, in order.
  std::size_t at = 0;
  // The examples in the notes agree with each other: "chrA 1 9" has a 0-based start, so it begins
  // at base 2 and covers the same bases 2 through 9 as "chrA:2-9". The window "chrA:5-3" reaches
  // from 5 - 3 = 2 to 5 + 3 = 8.
  for (const char* line :
       {"Notes about the coordinate systems for filtering reads:\n",
        "The filtering flag for reference regions follow the following\ncoordinate systems:\n",
        "\nExample sequence chrA:  A C G T A T A C C T\n", "\n1. BED file (--bed-file):\n",
        "    Coordinates follow BED conventions\n", "    Coordinates are 0-based, start is inclusive, end is exclusive\n",
        "    chrA 1 9\n", "    Covers bases 2 through 9 of:\n", "\n2. Region string (--ref-regions):\n",
        "    Coordinates follow samtools-style conventions\n",
        "    Coordinates are 1-based, and both start and end are inclusive\n", "    chrA:2-9\n",
        "    Covers bases 2 through 9 of:\n", "\n3. Position with window (--positions-of-interest):\n",
        "    Coordinates follow samtools-style conventions\n", "    Site is 1-based; window expands symmetrically\n",
        "    chrA:5-3\n", "    Covers bases 2 through 8 of:\n", "\nNotes about the output shape:\n",
        "\n1. Melted - long format:\n", "\n2. Exploded - wide format:\n",
        "    Note that all regions of interests must be the same length here!\n", "\n3. Nested - list format: \n"}) {
    // Searching from the last position checks the order as well. A line that is listed twice, such
    // as the one on samtools-style conventions, must therefore occur twice in the notes.
    const std::size_t found = notes.find(line, at);
    ASSERT_NE(found, std::string::npos) << line;
    // Moves on by one character, not by the length of the line. The same occurrence cannot count
    // twice, yet an entry that begins with a newline may still share it with the end of the entry
    // before.
    at = found + 1;
  }
  // The notes end without a newline after their last sentence.
  EXPECT_TRUE(notes.ends_with("\n    Note that the nested format is only available for parquet output!"));
}

TEST(ReformatCli, ParseErrors) {
  struct Case {
    std::vector<std::string> args;
    // A part of the expected message; an empty string asks just for some error.
    const char* contains;
  };
  // The first two cases leave out one mandatory path each, and the third leaves out the filter.
  // Filters exclude each other, choices are case-sensitive, and an option that takes a list may
  // appear once, with all its values behind it. A single-value option takes one value, so "align"
  // after "-t 4" is left over and refused. "-5" is likewise refused as an argument instead of
  // joining the list of regions.
  const std::vector<Case> cases = {
      {{"-o", "o.tsv", "-m", "ACG"}, "--alignment"},
      {{"-a", "a.parquet", "-m", "ACG"}, "--out"},
      {with_required({}), "the following required arguments were not provided"},
      {with_required({"-r", "c:1-2", "-m", "ACG"}), "'--ref-regions <REF_REGIONS>...' cannot be used with '--motifs"},
      {with_required({"-R", "a.bed", "-M", "m.fa"}), "cannot be used with"},
      {with_required({"-m", "ACG", "--stats", "signal_to_noise"}), "signal_to_noise"},
      {with_required({"-m", "ACG", "--strategy", "Stats"}), "Stats"},
      {with_required({"-m", "ACG", "--output-shape", "tsv"}), "tsv"},
      {with_required({"-m", "ACG", "--threads", "-1"}), ""},
      {with_required({"-m", "ACG", "--target-size", "x"}), "x"},
      {with_required({"-m", "ACG", "-t", "4", "-t", "5"}), ""},
      {with_required({"-m", "ACG", "--stats", "mean", "--stats", "std"}), "cannot be used multiple times"},
      {with_required({"-m", "ACG", "--unknown"}), ""},
      {with_required({"-m", "ACG", "--log-level", "verbose"}), "verbose"},
      // A known option is never a value; the lists end at the next option.
      {with_required({"-m", "--output-shape", "melted"}), "a value is required for '--motifs <MOTIFS>...'"},
      {with_required({"-m", "ACG", "--log-path", "--rna"}), "a value is required for '--log-path <LOG_PATH>'"},
      {with_required({"-m", "ACG", "--stats", "mean", "-P", "c:5-2"}), "cannot be used with"},
      {with_required({"-r", "c:1-2", "-5"}), "unexpected argument '-5' found"},
      {with_required({"-P", "-R", "a.bed"}), "a value is required for '--positions-of-interest <POSITIONS_OF_INTEREST>...'"},
      {with_required({"-m", "ACG", "-t", "4", "align"}), "unexpected argument 'align' found"},
      {with_required({"-m", "ACG", "--stats", "mean", "median", "std_dev"}), "invalid value 'std_dev'"},
  };
  for (const Case& c : cases) {
    auto cmd = reformat::execute::init_cli::init_reformat();
    const std::string error = parse(*cmd, c.args);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    // Needed besides the search below, because an empty string is found in any text, including an
    // empty one.
    EXPECT_FALSE(error.empty()) << joined;
    EXPECT_NE(error.find(c.contains), std::string::npos) << joined << "-> " << error;
  }
}

TEST(ReformatCli, AcceptedValues) {
  {
    auto cmd = reformat::execute::init_cli::init_reformat();
    // Each list takes values until the next option, so both regions go to "-r" and the three names
    // to "--stats".
    ASSERT_EQ(parse(*cmd, with_required({"-r", "chr1:1-10", "chr2:5-6", "--stats", "dwell", "mean", "dwell", "--rna"})),
              "");
    EXPECT_EQ(results(*cmd, "ref-regions"), (std::vector<std::string>{"chr1:1-10", "chr2:5-6"}));
    EXPECT_TRUE(ArgMatches(*cmd).get_flag("rna"));
    // The parser keeps the order and the repeated "dwell". Refusing duplicates is left to the
    // configuration.
    EXPECT_EQ(results(*cmd, "stats"), (std::vector<std::string>{"dwell", "mean", "dwell"}));
  }
  {
    // Zero sizes and a plus sign pass the parser; the configuration judges the sizes.
    auto cmd = reformat::execute::init_cli::init_reformat();
    ASSERT_EQ(parse(*cmd, with_required({"-M", "m.fa", "-t", "0", "--target-size", "+0", "--queue-size", "0",
                                         "--rna", "-f", "-p", "a.pod5", "dir"})),
              "");
    const ArgMatches m(*cmd);
    EXPECT_EQ(m.get_u64("threads"), 0U);
    EXPECT_EQ(m.get_u64("target-size"), 0U);
    EXPECT_TRUE(m.get_flag("rna"));
    EXPECT_TRUE(m.get_flag("force-overwrite"));
    EXPECT_FALSE(m.get_flag("skip-dwell-norm"));
    // Both values are kept as plain paths; "dir" is not searched for files at this stage.
    EXPECT_EQ(m.get_paths("pod5")->size(), 2U);
    EXPECT_EQ(m.get_path("motifs-file"), std::filesystem::path("m.fa"));
  }
  {
    // Defaults go through the same value parsers.
    auto cmd = reformat::execute::init_cli::init_reformat();
    ASSERT_EQ(parse(*cmd, with_required({"-P", "chr1:5-3"})), "");
    const ArgMatches m(*cmd);
    EXPECT_EQ(m.get_choice("strategy"), "stats");
    EXPECT_EQ(m.get_choice("output-shape"), "nested");
    // There is no default here, so a missing choice stays visible and the configuration can decide
    // from the columns of the file.
    EXPECT_EQ(m.get_choice("alignment-type"), std::nullopt);
    EXPECT_EQ(m.get_u64("queue-size"), 8000U);
    EXPECT_EQ(m.get_u64("output-batch-size"), 4000U);
    EXPECT_EQ(m.get_path("log-path"), std::filesystem::path("log.txt"));
  }
}

// Neither the paths nor a filter are given, so help has to be handled before the check for
// required options. The two exception types tell the short help from the long one.
TEST(ReformatCli, HelpWithoutRequiredOptions) {
  auto short_help = reformat::execute::init_cli::init_reformat();
  EXPECT_THROW(helper::cli_help::parse_command(*short_help, {"-h"}), CLI::CallForHelp);
  auto long_help = reformat::execute::init_cli::init_reformat();
  EXPECT_THROW(helper::cli_help::parse_command(*long_help, {"--help"}), CLI::CallForAllHelp);
}

}  // namespace
