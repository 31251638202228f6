/*
 * Defines the `align` subcommand and its command line. `align_options` builds a table of option
 * specs, each with its names, value kind, default, allowed values, heading and help text, and
 * `init_align` registers them one by one on a new CLI11 app. Nothing is parsed or run here: the
 * app is returned to the caller, and once it has parsed a command line, `execute` reads the config
 * from it.
 */
#include "alignment/execute/init_cli.hpp"

#include "helper/cli_help.hpp"
#include "helper/common_options.hpp"

namespace alignment::execute::init_cli {
namespace {

using helper::cli_help::OptionSpec;
using helper::cli_help::ValueKind;

// Options are grouped under a heading by passing the same constant, so each heading text is
// spelled only once.
constexpr const char* kIo = "Required input/output arguments";
constexpr const char* kGeneral = "General settings";
constexpr const char* kOutput = "Output settings";
constexpr const char* kThreading = "Threading settings";
constexpr const char* kRefine = "Refinement settings (dynamic programming refinement)";
constexpr const char* kRescale = "Refinement settings (Rescaling)";
constexpr const char* kRough = "Refinement settings (rough rescaling)";

// The specs are registered in the order in which they are pushed here, with the shared thread and
// logging options placed between the local ones.
std::vector<OptionSpec> align_options() {
  std::vector<OptionSpec> o;
  // Fills one spec and appends it to `o`. A short name of 0 stands for an option that has only a
  // long name. Defaults are passed as text whatever the kind, so a number is written "4000" and a
  // choice must be spelled exactly like one of its possible values. The parameters are positional,
  // and `required` sits between the possible values and the heading.
  auto add = [&o](std::string long_name, char short_name, ValueKind kind, std::optional<std::string> default_value,
                  std::vector<std::string> possible, bool required, const char* heading, std::string help,
                  std::optional<std::string> long_help) {
    OptionSpec spec;
    spec.long_name = std::move(long_name);
    spec.short_name = short_name;
    spec.kind = kind;
    spec.default_value = std::move(default_value);
    spec.possible_values = std::move(possible);
    spec.required = required;
    // Tied to the literal long name: `pod5` is the only option here that takes several values, and
    // renaming it below without changing this line would reduce it to a single one.
    spec.multiple = spec.long_name == "pod5";
    spec.heading = heading;
    spec.help = std::move(help);
    spec.long_help = std::move(long_help);
    o.push_back(std::move(spec));
  };
  using K = ValueKind;
  const auto none = std::nullopt;

  // The four input and output paths are required and therefore carry no default.
  add("bam", 'b', K::Path, none, {}, true, kIo, "Path to the BAM input",
      "Path to a BAM input file. Only a single file must be provided.");
  // Files and directories can be mixed in one list, for example `-p run1.pod5 more_runs/`. The
  // list reaches `Pod5Dataset::open` as a whole, so all inputs form one dataset.
  add("pod5", 'p', K::Path, none, {}, true, kIo, "Path to the POD5 input",
      "Path to the POD5 input. Multiple paths can be provided space separated.\n"
      "A path can point to a POD5 file or a directory. If a directory is given \n"
      "all POD5 files in the directory are processed. File and directory paths \n"
      "can be combined.");
  add("kmer-table", 'k', K::Path, none, {}, true, kIo, "Path to a kmer table file", none);
  // The extension selects the format, and `make_output_writer` has a case for Parquet and JSONL
  // only. Another extension needs a writer and a case there as well as a change to this text.
  add("out", 'o', K::Path, none, {}, true, kIo, "Path to the output file",
      "Path to the output file. File extension determines the output format.\n"
      "Must be '.parquet' for Parquet output or '.json' for JSONL output.");
  // A flag has neither a default nor possible values; leaving it out means false.
  add("rna", 'r', K::Flag, none, {}, false, kGeneral, "Whether direct RNA data is provided",
      "Whether direct RNA data is provided. If set, reverses the raw sigal (3'->5') to be \n"
      "in 5'->3' orientation to match the base-called/mapped data.");
  // The default "query" has to stay in the list of choices beside it; the same holds for every
  // other `Choice` option below.
  add("alignment-type", 'a', K::Choice, "query", {"query", "reference", "both"}, false, kGeneral,
      "Type of alignment to perform",
      "Determines the type of alignment that is performed. If set to 'query' the signal \n"
      "is aligned to the base-called query sequence. If set to 'reference' and a given read \n"
      "is mapped to a reference, the signal is aligned to that reference sequence.");
  // The levels are cumulative: 2 adds the sequences to what 1 writes, and 3 adds the signal to
  // that. They are choices given as text, not a `U64`, which limits the input to these three
  // values.
  add("output-level", 'l', K::Choice, "2", {"1", "2", "3"}, false, kOutput, "Output level",
      "Output level. Determines which data gets written to the output file.\n"
      "With level 1, only the read id and the alignment(s) get written to file.\n"
      "With level 2, the read id, alignment(s) and sequence(s) get written to file.\n"
      "With level 3, the read id, alignment(s), sequence(s) and the signal get written to file.\n"
      "Note that especially when exporting the signal, the file size can get a lot larger. It is\n"
      "recommended to extract the signal separately in subsequent steps and not store it in the\n"
      "output.");
  add("force-overwrite", 'f', K::Flag, none, {}, false, kOutput,
      "Whether an existing output file should be overwritten.",
      "Whether existing output files should be overwritten. If the provided output path \n"
      "already exists and the flag is set the existing file is overwritten. Otherwise an \n"
      "error is raised.");
  // Handed to the writer when it is created. A larger batch also means that more records are still
  // in memory when `finalize` is called, and that more are at stake if writing one batch fails.
  add("output-batch-size", 0, K::U64, "4000", {}, false, kOutput, "Output batch size",
      "Output batch size. Determines the number of alignments that are collected \n"
      "before dumping these to file. Higher values reduce the I/O overhead, \n"
      "potentially increasing speed, while requiring more memory.");
  o.push_back(helper::common_options::threads_option());
  // The multi-threaded run applies this capacity to each of its three queues (work, output and
  // progress) separately, not to their sum. Queued work items hold a whole POD5 read with its BAM
  // record, so with the default up to 10000 of them can be waiting in memory.
  add("queue-size", 0, K::U64, "10000", {}, false, kThreading, "Multi-threading queue size",
      "Sets the queue size for transfering data to and from worker threads. Only regarded\n"
      "if number of threads is larger than 3. Decrease queue size for a reduced memory \n"
      "footprint.");
  o.push_back(helper::common_options::log_level_option());
  o.push_back(helper::common_options::log_path_option());
  // One iteration is a boundary adjustment followed by a new estimate of the scaling, so the
  // default of 2 does both steps twice.
  add("refine-iters", 'i', K::U64, "2", {}, false, kRefine, "Number of refinement iterations",
      "Sets the number of refinement iterations. In each iteration the alignment boundaries \n"
      "are shifed to minimize the difference between the expected and observed signal, followed \n"
      "by a calculation of rescaling parameters based on the shifed alignment. If set to 0 the \n"
      "refinement is skipped.");
  add("refine-algo", 0, K::Choice, "dwell-penalty", {"viterbi", "dwell-penalty"}, false, kRefine,
      "Which refinement algorithm to use",
      "Refinement algorithm. Viterbi and dwell penalty approaches are available. \n"
      "The dwell penalty approach also performs the viterbi approach internally,\n"
      "while additionally penalizing adjustments in the mapping that result in short\n"
      "dwell times at a given base.");
  // This option and the next two tune the dwell penalty only; with `viterbi` they can be given but
  // have no effect, according to their help.
  add("dwell-penalty-target", 0, K::F32, "4.0", {}, false, kRefine, "Preferred dwell time",
      "Preferred dwell time used in dwell penalty refinement. Only considered if refine-algo \n"
      "is 'dwell-penalty'.");
  add("dwell-penalty-limit", 0, K::F32, "3.0", {}, false, kRefine, "Maximum penalized dwell time",
      "Maximum dwell time that is penalized in dwell penalty algorithm. Only considered if \n"
      "refine-algo is 'dwell-penalty'.");
  add("dwell-penalty-weight", 0, K::F32, "0.5", {}, false, kRefine, "Short dwell time penalty weight",
      "Strength of the penalty applied to short dwell times in dwell penalty algorithm. Only \n"
      "considered if refine-algo is 'dwell-penalty'.");
  // Counted to each side of the current base: the default of 5 allows 5 bases upstream, the base
  // itself and 5 downstream, 11 in all.
  add("half-bandwidth", 0, K::U64, "5", {}, false, kRefine, "Dynamic programming half bandwidth",
      "Half-width of the signal band, meaning that for each signal measurement \n"
      "bases half-bandwidth up- and downstream from the currently assigned one \n"
      "can be considered.");
  add("min-band-size", 0, K::U64, "2", {}, false, kRefine, "Minimum sequence band size",
      "The minimum sequence band size that is forced when adjusting the sequence band. \n"
      "This means that a given signal measurement can potentially be assigned to min-band-size \n"
      "number of bases.");
  // When set, both kinds of run call `fix_gauge` on the kmer table once after loading it, and a
  // failure there ends the run.
  add("normalize-levels", 0, K::Flag, none, {}, false, kRefine, "Normalize levels in kmer table",
      "Whether to normalize the expected levels given in the kmer-table.");
  // In the formula of the help text, a shift of 90 and a scale of 15 turn a measurement of 120
  // into (120 - 90) / 15 = 2.
  add("rescale-algo", 0, K::Choice, "theil-sen", {"least-squares", "theil-sen"}, false, kRescale,
      "Which rescaling algorithm to use",
      "Which rescaling algorithm to use to calculate shift and scale parameters \n"
      "to normalize the signal measurement (norm_signal = (signal - shift) / scale). \n"
      "Other than the rough rescaling, here the entire signal is used for the estimation.\n"
      "Available algorithms are least-squares and theil-sen.");
  // The lower and upper quantile work as a pair: with 0.1 and 0.9, roughly the middle 80% of the
  // bases by dwell time are kept.
  add("rescale-dwell-filter-lower-quant", 0, K::F32, "0.1", {}, false, kRescale,
      "Lower dwell quantile filter threshold",
      "Lower filtering threshold for dwell times. Signal data for bases with dwell times below this quantile \n"
      "value are filtered out before rescaling.");
  add("rescale-dwell-filter-upper-quant", 0, K::F32, "0.9", {}, false, kRescale,
      "Upper dwell quantile filter threshold",
      "Upper filtering threshold for dwell times. Signal data for bases with dwell times above this quantile \n"
      "value are filtered out before rescaling.");
  add("rescale-min-abs-level", 0, K::F32, "0.2", {}, false, kRescale,
      "Minimum absolute (normalized) signal intensity filter threshold",
      "Minimum absolute (normalized) signal intensity filter threshold. Signal data from bases where the \n"
      "mean signal itensity deviates less than the given value from the expected intensity, is filtered out before \n"
      "rescaling.");
  // The number applies to each end, so the default of 10 removes 20 bases in total.
  add("rescale-num-bases-truncate", 0, K::U64, "10", {}, false, kRescale, "Number of bases to truncate for rescaling",
      "Number of bases to truncate before rescaling. Signal data from the first and last given number of bases are\n"
      "filtered out before rescaling.");
  // Has to be seen together with the truncation above: with both defaults, a sequence of 25 bases
  // keeps 5 after the ends are cut, which is below the minimum of 10. At least 30 bases are needed
  // before the other filters remove any.
  add("rescale-min-num-filtered-levels", 0, K::U64, "10", {}, false, kRescale,
      "Minimum number of bases needed for rescaling",
      "The minimum number of bases that must remain after filtering to be considered valid for rescaling.");
  // Theil-Sen in its basic form takes the median of the slopes between all pairs of points, so its
  // cost grows with the square of their number: 1000 points give 499500 pairs, 10000 points almost
  // 50 million. A value of 0 lifts the limit.
  add("rescale-max-len", 0, K::U64, "1000", {}, false, kRescale, "Maximum number of bases to use for rescaling",
      "Maximum number of bases to use for rescaling. If the sequence contains more bases than \n"
      "the given number, the data is randomly subset to contain the given number of data points. \n"
      "Only regarded when rescale-algo is theil-sen. If set to 0 no subsetting is performed.");
  // Unlike `rescale-algo`, this one offers "none", so the rough step can be turned off by itself.
  add("rough-rescale-algo", 0, K::Choice, "theil-sen", {"none", "least-squares", "theil-sen"}, false, kRough,
      "Which rough rescaling algorithm to use",
      "Which rough rescaling algorithm to use. Calculates shift and scale parameters to normalize\n"
      "the signal measurement (norm_signal = (signal - shift) / scale). Rough rescaling, because \n"
      "only given percentile values are used instead of all measurements. Available algorithms are \n"
      "least-squares and theil-sen. Theil-sen is considered to be more robust against outliers.");
  add("rough-rescale-quants-min", 0, K::F32, "0.05", {}, false, kRough, "Lowest percentile used for rough rescaling",
      "Lowest percentile to calculate from the signal data during rough rescaling.");
  add("rough-rescale-quants-max", 0, K::F32, "0.95", {}, false, kRough, "Highest percentile used for rough rescaling",
      "Highest percentile to calculate from the signal data during rough rescaling.");
  // Both ends are included, so 19 values span 18 gaps: (0.95 - 0.05) / 18 = 0.05. The list of
  // quantiles in the help text follows from the three defaults and has to change with them.
  add("rough-rescale-quants-steps", 0, K::U64, "19", {}, false, kRough,
      "Number of steps between lowest and highest quantile for rough rescaling",
      "Number of percentile values to consider during rough rescaling. rough-rescale-quants-steps number of \n"
      "quantiles are considered, increasing evenly from the lowest to the highest quantile. The lowest and \n"
      "highest values are included. Default quantiles are 0.05, 0.10, 0.15, ..., 0.90, 0.95.");
  add("rough-rescale-clip-bases", 0, K::U64, "10", {}, false, kRough, "Number of bases to truncate for rough rescaling",
      "Number of bases to truncate before rough rescaling. Signal data from the first and last given number of bases are\n"
      "filtered out before rough rescaling.");
  // Without the flag, a base contributes one measurement however long its dwell time is; with it,
  // bases with long dwell times weigh more in the quantiles.
  add("rough-rescale-use-all-signal", 0, K::Flag, none, {}, false, kRough,
      "Wether to use the entire signal for quantile calculation during rough rescaling",
      "Whether to use the entire signal for quantile calculation during rough rescaling. \n"
      "If set, the quantile values are calculated from all measurements. Otherwise the \n"
      "signal is subset to contain only a single measurement for each base, reducing the \n"
      "computational load. This measurement is taken from the center of the signal assigned \n"
      "to a given base.");
  return o;
}

}  // namespace

// CLI11 takes the description first and the name second; "align" is the word the user types. The
// shared pointer is the form in which CLI11 accepts a ready-made app as a subcommand.
std::shared_ptr<CLI::App> init_align() {
  auto cmd = std::make_shared<CLI::App>("Perform signal-to-sequence alignment", "align");
  helper::cli_help::install(*cmd);
  // The temporary vector lives until the loop ends, so its specs can be moved out one at a time.
  for (auto& spec : align_options()) helper::cli_help::add_option(*cmd, std::move(spec));
  return cmd;
}

}  // namespace alignment::execute::init_cli
