/*
 * Builds the command-line parser of the `reformat` command. A table of option specs is assembled
 * first, then each spec is registered on a CLI::App, the notes on coordinates and output shapes
 * become the footer, and a callback checks after parsing that exactly one filter option was given.
 * Option names are plain strings that link the table, the filter group and the list of options
 * taking several values, so renaming an option means changing it in each of these places.
 */
#include "reformat/execute/init_cli.hpp"

#include <string>
#include <string_view>
#include <vector>

#include "helper/cli_help.hpp"
#include "helper/common_options.hpp"

namespace reformat::execute::init_cli {
namespace {

using helper::cli_help::OptionSpec;
using helper::cli_help::ValueKind;

// Section titles that sort the options in the help. The filter title has to state the rule itself:
// each filter option is registered as not required, and the demand for one of them comes from
// check_filter_group.
constexpr const char* kIo = "Required input/output arguments";
constexpr const char* kPod5 = "Pod5 input";
constexpr const char* kFilter = "Data filter (one is required)";
constexpr const char* kStrategy = "Processing strategy";
constexpr const char* kStats = "Strategy 1: Read wise statisticis settings";
constexpr const char* kInterp = "Strategy 2: Interpolation settings";
constexpr const char* kThreading = "Threading settings";
constexpr const char* kInOut = "Input/Output settings";

// The text shown after the options in the help.
constexpr std::string_view kAfterHelp =
    "Notes about the coordinate systems for filtering reads:\n"
    "-------------------------------------------------------\n"
    "The filtering flag for reference regions follow the following\n"
    "coordinate systems:\n"
    "\n"
    "Example sequence chrA:  A C G T A T A C C T\n"
    "0-based index:          0 1 2 3 4 5 6 7 8 9\n"
    "1-based index:          1 2 3 4 5 6 7 8 9 10\n"
    "\n"
    "1. BED file (--bed-file):\n"
    "    Coordinates follow BED conventions\n"
    "    Coordinates are 0-based, start is inclusive, end is exclusive\n"
    "    chrA 1 9\n"
    "    Covers bases 2 through 9 of:\n"
    "        A C G T A T A C C T\n"
    "          C G T A T A C C\n"
    "\n"
    "2. Region string (--ref-regions):\n"
    "    Coordinates follow samtools-style conventions\n"
    "    Coordinates are 1-based, and both start and end are inclusive\n"
    "    chrA:2-9\n"
    "    Covers bases 2 through 9 of:\n"
    "        A C G T A T A C C T\n"
    "          C G T A T A C C\n"
    "\n"
    "3. Position with window (--positions-of-interest):\n"
    "    Coordinates follow samtools-style conventions\n"
    "    Site is 1-based; window expands symmetrically\n"
    "    chrA:5-3\n"
    "    Covers bases 2 through 8 of:\n"
    "        A C G T A T A C C T\n"
    "          C G T A T A C\n"
    "\n"
    "Notes about the output shape:\n"
    "------------------------------\n"
    "Example dataset: two reads, two reference regions of length 2 and two statistics (mean, std)\n"
    "\n"
    "1. Melted - long format:\n"
    "    read_id | ref_region | ref_name | base_position | mean | std\n"
    "    --------+------------+----------+---------------+------+-----\n"
    "    read_1  | chrA:2-3   | chrA     | 2             | 0.1  | 0.5\n"
    "    read_1  | chrA:2-3   | chrA     | 3             | 0.2  | 0.4\n"
    "    read_1  | chrA:6-7   | chrA     | 6             | 0.3  | 0.3\n"
    "    read_1  | chrA:6-7   | chrA     | 7             | 0.4  | 0.2\n"
    "    read_2  | chrA:2-3   | chrA     | 2             | 0.5  | 0.1\n"
    "    read_2  | chrA:2-3   | chrA     | 3             | 0.6  | 0.2\n"
    "\n"
    "2. Exploded - wide format:\n"
    "    read_id | ref_region | read_start | base_1 | base_2 | mean_1 | mean_2 | std_1 | std_2\n"
    "    --------+------------+------------+--------+--------+--------+--------+-------+------\n"
    "    read_1  | chrA:2-3   | 10         | C      | G      | 0.1    | 0.2    | 0.5   | 0.4\n"
    "    read_1  | chrA:6-7   | 14         | T      | A      | 0.3    | 0.4    | 0.3   | 0.2\n"
    "    read_2  | chrA:2-3   | 3          | C      | G      | 0.5    | 0.6    | 0.1   | 0.2\n"
    "    Note that all regions of interests must be the same length here!\n"
    "\n"
    "3. Nested - list format: \n"
    "    read_id | ref_region | read_start | bases | mean       | std\n"
    "    --------+------------+------------+-------+------------+-----------\n"
    "    read_1  | chrA:2-3   | 10         | CG    | [0.1, 0.2] | [0.5, 0.4]\n"
    "    read_1  | chrA:6-7   | 14         | TA    | [0.3, 0.4] | [0.3, 0.2]\n"
    "    read_2  | chrA:2-3   | 3          | CG    | [0.5, 0.6] | [0.1, 0.2]\n"
    "    Note that the nested format is only available for parquet output!";

// One string with three of the five values that `--stats` accepts, separated by spaces, because a
// spec's default is a single string.
constexpr std::string_view kDefaultStats = "mean std dwell";

// The members of the filter group, in order of definition.
const std::vector<std::string>& filter_members() {
  // Names carry no leading dashes; the lookup adds them. Their order is also the order in which
  // the error messages list them. A filter option added to the table but not here would escape the
  // check for exactly one.
  static const std::vector<std::string> members = {"ref-regions", "bed-file", "positions-of-interest", "motifs",
                                                   "motifs-file"};
  return members;
}

// Options that take every value following one occurrence.
bool takes_many(const std::string& name) {
  // With `--motifs ACGT GGA` both words belong to the one occurrence. The two file options of the
  // filter group, bed-file and motifs-file, are absent because each takes a single path. A name
  // that is missing here gets `multiple` set to false.
  return name == "pod5" || name == "ref-regions" || name == "positions-of-interest" || name == "motifs" ||
         name == "stats";
}

// Texts are taken as given, like paths: no value check.
constexpr ValueKind kText = ValueKind::Path;

// Returns the specs in the order in which init_reformat registers them. Options shared with other
// commands come ready-made from common_options and are pushed directly, at the place where their
// section belongs.
std::vector<OptionSpec> reformat_options() {
  std::vector<OptionSpec> o;
  // Fills one spec from positional arguments: long name, short letter (0 where there is none),
  // kind, default, allowed values, required, section, short help, long help. Several neighbours
  // have similar types, so a swapped pair, such as the two help texts, would still compile.
  auto add = [&o](std::string long_name, char short_name, ValueKind kind, std::optional<std::string> default_value,
                  std::vector<std::string> possible, bool required, const char* heading, std::string help,
                  std::string long_help) {
    OptionSpec spec;
    spec.long_name = std::move(long_name);
    spec.short_name = short_name;
    spec.kind = kind;
    spec.default_value = std::move(default_value);
    spec.possible_values = std::move(possible);
    spec.required = required;
    // Has to read the spec's copy of the name: the parameter was moved from above and no longer
    // holds a dependable value.
    spec.multiple = takes_many(spec.long_name);
    spec.heading = heading;
    spec.help = std::move(help);
    spec.long_help = std::move(long_help);
    o.push_back(std::move(spec));
  };
  using K = ValueKind;
  // Marks an option without a default, which keeps "not given" distinct from any value.
  const auto none = std::nullopt;

  // This option and `--out` are the only ones passed to `add` as required; the filter rule is
  // enforced separately.
  add("alignment", 'a', K::Path, none, {}, true, kIo, "Path to the alignment file",
      "Path to the .parquet/.jsonl file produced by 'quorvel align'");
  // The rule on the file extension is only described here: the spec lists no allowed values.
  add("out", 'o', K::Path, none, {}, true, kIo, "Path to the output file",
      "Path to the output file. File extension determines the output format.\n"
      "Must be '.parquet' for Parquet output or '.tsv' for text output.");
  // Cannot be marked as required, since the need for it depends on whether the alignment file
  // holds the signal, which is not known while the arguments are parsed.
  add("pod5", 'p', K::Path, none, {}, false, kPod5, "Path to the POD5 input",
      "Path to the POD5 input. Multiple paths can be provided space separated.\n"
      "A path can point to a POD5 file or a directory. If a directory is given \n"
      "all POD5 files in the directory are processed. File and directory paths \n"
      "can be combined.\n"
      "\n"
      "Only Required if the alignment file does not contain the raw signal.");
  add("rna", 0, K::Flag, none, {}, false, kPod5, "Set if direct RNA pod5 file(s) are provided",
      "Set if direct RNA pod5 file(s) are provided. Determines whether the signal gets\n"
      "reversed (stored in 3'-5' direction in dRNA data). \n"
      "\n"
      "Only required if the signal is provided via pod5 file(s).");
  // Taken as plain text, so a malformed region is not refused by this spec. Both ends count:
  // chrA:2-9 covers 9 - 2 + 1 = 8 bases.
  add("ref-regions", 'r', kText, none, {}, false, kFilter, "Filter input data for one or more reference region(s)",
      "Filter input data for one or more reference region(s). Each must be in the format\n"
      "'<REF-NAME>:<REF-START>-<REF-END>'. Coordinates follow samtools-style convention:\n"
      "REF-START and REF-END are 1-based and inclusive. Multiple reference regions \n"
      "can be provided space separated. For an explanation of the coordinate system check \n"
      "the end of '--help'.\n"
      "\n"
      "Only valid if the input data contains reference alignments.");
  // Upper case marks the file variant of a filter: -r and -R, -m and -M. The end is exclusive
  // here, so the BED line `chrA 1 9` covers 9 - 1 = 8 bases, the same ones as the region string
  // chrA:2-9.
  add("bed-file", 'R', K::Path, none, {}, false, kFilter, "Filter input data for reference regions from bed file",
      "Filter input data for reference regions from bed file. The bed file must contain the\n"
      "reference name, reference start and reference end tab-separated in order. For an \n"
      "explanation of the coordinate system check the end of '--help'.\n"
      "\n"
      "Only valid if the input data contains reference alignments.");
  // The number after the dash is a half size, not an end: chrA:5-3 runs from 5 - 3 = 2 to 5 + 3 =
  // 8, which is 2 * 3 + 1 = 7 bases. The letter -P is unrelated to -p, the POD5 input.
  add("positions-of-interest", 'P', kText, none, {}, false, kFilter,
      "Filter input data for one or more positions of interest",
      "Filter input data for one or more positions of interest using 1-based coordinates. \n"
      "Each must be in the format '<REF-NAME>:<REF-SITE>-<HALF-SIZE>', where <HALF-SIZE> \n"
      "determines the number of bases up- and downstream from the site that are of interest. \n"
      "Multiple reference regions can be provided space separated. For an explanation of the \n"
      "coordinate system check the end of '--help'.\n"
      "\n"
      "Only valid if the input data contains reference alignments.");
  // The permitted letters are stated in the help only; as a text value the motif passes through
  // this spec unchecked.
  add("motifs", 'm', kText, none, {}, false, kFilter, "Filter input data for one or more motif sequences",
      "Filter input data for one or more motif sequences. Each must be a string containing\n"
      "only 'A', 'C', 'G' and 'T'/'U'. Multiple motifs can be provided space separated.\n"
      "\n"
      "Valid for both reference and query sequences.");
  add("motifs-file", 'M', K::Path, none, {}, false, kFilter, "Filter input data for motifs from a FASTA file",
      "Filter input data for motifs from a FASTA file. Each motif must be a separate entry.\n"
      "Sequences must contain only 'A', 'C', 'G' and 'T'/'U'.\n"
      "\n"
      "Valid for both reference and query sequences.");
  // The default means that a run without this flag computes statistics, and `--target-size` then
  // has no effect.
  add("strategy", 's', K::Choice, "stats", {"stats", "interpolate"}, false, kStrategy, "Set the processing strategy.",
      "Set the processing strategy. There are two options:\n"
      "1. 'stats': Calculate one or more statistic from the signal chunk for each base. The statistics \n"
      "can be set via the --stats flag.\n"
      "2. 'interpolate': Interpolate the signal chunk into a uniform shape for each base. The number of \n"
      "measurements can be set via the --target-size flag.");
  // Has no default on purpose of its meaning: leaving it out must remain distinguishable from
  // choosing either value, because it is needed only when the input holds both kinds of alignment.
  add("alignment-type", 0, K::Choice, none, {"reference", "query"}, false, kStrategy,
      "Sets the alignment that gets parsed.",
      "Sets the alignment that gets parsed. Only required if the alignment input contains both\n"
      "reference and query alignments. Note that 'query' is incompatible with the --ref-regions, \n"
      "--bed-file and --positions-of-interest flags.");
  // A negative switch: without it the signal is normalized. The run's config holds the opposite
  // sense, `normalize_signal`, so the value has to be inverted on the way there. The same goes for
  // the dwell switch and `normalize_dwell`.
  add("skip-signal-norm", 0, K::Flag, none, {}, false, kStrategy, "Skip signal normalization",
      "Skip signal normalization. If set, the z-standardization of the signal measurements\n"
      "gets skipped during processing.");
  add("skip-dwell-norm", 0, K::Flag, none, {}, false, kStrategy, "Skip dwell-time normalization",
      "Skip dwell-time normalization. If set, the z-standardization of the dwell times\n"
      "gets skipped during processing.");
  // The explicit std::string is needed because a string_view does not convert implicitly to the
  // optional string parameter. Any name added to the default must also be in the list of allowed
  // values.
  add("stats", 0, K::Choice, std::string(kDefaultStats), {"mean", "median", "std", "dwell", "signal-to-noise"},
      false, kStats, "Determines which statistic(s) are calculated if position-wise-stats was selected",
      "Determines which statistic(s) are calculated if position-wise-stats was selected. These can \n"
      "be any combination of the mean/median current intensity ('mean'/'median'), the standard \n"
      "deviation of the current intensity ('std'), the dwell time (dwell), or the signal-to-noise \n"
      "ratio (mean/std; 'signal-to-noise').\n"
      "\n"
      "Only regarded if --strategy is set to 'stats'");
  // Defaults are given as text, even for numbers. With 30, a base with 12 measurements is
  // interpolated up to 30 values, and one with 75 is subset down to 30.
  add("target-size", 0, K::U64, "30", {}, false, kInterp, "Sets the target size of the signal chunks for each base",
      "Second processing option.\n"
      "Sets the target size of the signal chunks for each base. Each chunk gets interpolated (if \n"
      "the number of measurements in a given chunk is smaller than the target size) or subset (if \n"
      "the number of measurements is larger than the target size) to the set target-size\n"
      "\n"
      "Only regarded if --strategy is set to 'interpolate'");
  o.push_back(helper::common_options::threads_option());
  // The multi-threaded run applies this bound to its work, output and progress queues separately,
  // so 8000 allows up to that many items in each of the three. The single-threaded run has no
  // queues and does not read it.
  add("queue-size", 0, K::U64, "8000", {}, false, kThreading, "Multi-threading queue size",
      "Sets the queue size for transfering data to and from worker threads. Only regarded\n"
      "if number of threads is larger than 3. Decrease queue size for a reduced memory \n"
      "footprint.");
  // Unlike the queue size, this matters to both kinds of run: each passes the chunk size to its
  // row iterator.
  add("input-chunk-size", 0, K::U64, "4000", {}, false, kInOut, "Input chunk size",
      "Input chunk size. Determines the number of alignments that are read in each iteration\n"
      "                while reading the alignment file. Higher values reduce the I/O overhead, potentially \n"
      "                increasing speed, while requiring more memory.");
  add("force-overwrite", 'f', K::Flag, none, {}, false, kInOut,
      "Whether an existing output file should be overwritten.",
      "Whether existing output files should be overwritten. If the provided output path \n"
      "already exists and the flag is set the existing file is overwritten. Otherwise an \n"
      "error is raised.");
  // The default suits Parquet output only, going by the help, so a '.tsv' output calls for melted
  // or exploded to be given.
  add("output-shape", 0, K::Choice, "nested", {"melted", "exploded", "nested"}, false, kInOut, "Output data shape",
      "Output data shape. Determines how the reformated data is written to file.\n"
      "The options are melted, exploded or nested formats. An explanation of each \n"
      "is given at the end of the help message.\n"
      "\n"
      "Exploded format is only available if all regions of interest have the same\n"
      "length. Nested is only available when writing to parquet files.");
  // Larger batches keep more finished records in memory; those that do not fill a batch wait for
  // the writer's finalize.
  add("output-batch-size", 0, K::U64, "4000", {}, false, kInOut, "Output batch size",
      "Output batch size. Determines the number of alignments that are collected \n"
      "before dumping these to file. Higher values reduce the I/O overhead, \n"
      "potentially increasing speed, while requiring more memory.");
  o.push_back(helper::common_options::log_level_option());
  o.push_back(helper::common_options::log_path_option());
  return o;
}

// The names of an option as the parser's messages show them, e.g. "--motifs <MOTIFS>...".
std::string display_name(const CLI::App& app, const std::string& long_name) {
  // The lookup may find no spec for a name; the plain `--name` form then keeps the error message
  // readable.
  const OptionSpec* spec = helper::cli_help::find_spec(app, long_name);
  return spec != nullptr ? helper::cli_help::display_name(*spec) : "--" + long_name;
}

// The filter group: exactly one of its members must be given.
class FilterGroupError : public CLI::ParseError {
 public:
  // Carries the exit code of a missing required option in both cases, none given and more than one
  // given. As a CLI::ParseError it reaches the handler that deals with the parser's own errors.
  explicit FilterGroupError(std::string message)
      : CLI::ParseError("FilterGroupError", std::move(message), CLI::ExitCodes::RequiredError) {}
};

// Throws FilterGroupError unless exactly one member was given. It looks at which options are
// present, not at how many values they have: `--motifs ACGT GGA` is one member, whereas `--motifs
// ACGT --bed-file x.bed` is two.
void check_filter_group(const CLI::App& app) {
  std::vector<std::string> given;
  for (const std::string& name : filter_members()) {
    // Yields null for an unknown name instead of throwing, and such a member is then treated as
    // not given.
    const CLI::Option* option = app.get_option_no_throw("--" + name);
    if (option != nullptr && option->count() > 0) given.push_back(name);
  }
  if (given.size() == 1) return;
  if (given.empty()) {
    // Joins the names of all members with "|" for the message; the separator is added only once
    // the list has content, so none leads it.
    std::string list;
    for (const std::string& name : filter_members()) {
      if (!list.empty()) list += "|";
      list += display_name(app, name);
    }
    throw FilterGroupError("the following required arguments were not provided:\n  <" + list + ">");
  }
  // At least two entries exist here, so both indexes are valid. Only the first two are named, in
  // the group's order and not that of the command line: `--motifs ACGT --bed-file x.bed` reports
  // `--bed-file` first.
  throw FilterGroupError("the argument '" + display_name(app, given[0]) + "' cannot be used with '" +
                         display_name(app, given[1]) + "'");
}

}  // namespace

// The returned app is complete but has parsed nothing yet; the filter rule takes effect when the
// caller parses with it.
std::shared_ptr<CLI::App> init_reformat() {
  auto cmd = std::make_shared<CLI::App>("Process alignments to prepare for analyses", "reformat");
  helper::cli_help::install(*cmd);
  // The temporary vector lives until the loop ends, so its specs can be moved out one by one.
  for (auto& spec : reformat_options()) helper::cli_help::add_option(*cmd, std::move(spec));
  cmd->footer(std::string(kAfterHelp));
  // Runs once the command's own options and requirements are parsed, before anything else.
  CLI::App* raw = cmd.get();
  // Captures a raw pointer because the app stores this callback: a shared pointer would make the
  // app own itself and never be freed. The pointer stays valid for as long as the app, and with it
  // the callback, exists.
  cmd->callback([raw] { check_filter_group(*raw); });
  return cmd;
}

}  // namespace reformat::execute::init_cli
