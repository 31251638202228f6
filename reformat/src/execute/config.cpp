// Turns parsed command-line options into one checked ConfigReformat, or into the first CliError
// met. Reader fetches option values, and from_argmatches runs the steps in a fixed order because
// later checks use earlier results: the columns found in the Parquet schema decide the signal
// source and the alignment type, which in turn limits the filter. Apart from reading the schema
// and checking paths, the work is pure decision-making on option values. Values that the
// command-line parser should already have refused end in unreachable rather than in an error.
#define QLOG_MODULE "reformat::execute::config"
#include "reformat/execute/config.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <utility>

#include "columnar/parquet_reader.hpp"
#include "helper/cli_help.hpp"
#include "helper/display.hpp"
#include "helper/expected.hpp"
#include "helper/file_handling.hpp"
#include "helper/logger.hpp"
#include "helper/utf8.hpp"

namespace reformat::execute::config {
namespace {

using helper::errors::CliError;
using helper::errors::unreachable;

// Option reads that turn a missing value into InvalidArgument with the option's name.
class Reader {
 public:
  // Only a pointer to the app is kept, so the app must outlive the Reader.
  explicit Reader(const CLI::App& app) : app_(&app), m_(app) {}

  // The optional_ readers pass a missing value on as nullopt, which lets the caller choose another
  // source; the plain readers below treat it as an error.
  std::optional<std::filesystem::path> optional_path(std::string_view name) const { return m_.get_path(name); }
  std::optional<std::vector<std::filesystem::path>> optional_paths(std::string_view name) const {
    return m_.get_paths(name);
  }
  // Free texts are defined like paths (taken as given); they are read as strings.
  std::optional<std::vector<std::string>> optional_texts(std::string_view name) const {
    auto paths = m_.get_paths(name);
    // An option that was not given stays distinct from an empty list, since the filter selection
    // tests for presence alone.
    if (!paths) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(paths->size());
    for (auto& p : *paths) out.push_back(p.string());
    return out;
  }
  std::expected<std::filesystem::path, CliError> path(std::string_view name) const {
    return present(name, m_.get_path(name));
  }
  std::expected<std::uint64_t, CliError> u64(std::string_view name) const { return present(name, m_.get_u64(name)); }
  // An unsigned value that must not be 0.
  std::expected<std::uint64_t, CliError> nonzero(std::string_view name) const {
    // A missing value is already an error in v and is returned unchanged; the comparison with 0
    // runs only when a value is there. Thus "threads" given as 0 yields an invalid-value error,
    // while no value at all yields an invalid-argument error.
    auto v = u64(name);
    if (v && *v == 0) return std::unexpected(CliError::invalid_value(std::string(name), "0"));
    return v;
  }
  std::optional<std::string> optional_choice(std::string_view name) const { return m_.get_choice(name); }
  std::expected<std::string, CliError> choice(std::string_view name) const {
    return present(name, m_.get_choice(name));
  }
  // Every value of a choice option that takes several values: the given ones in order, else
  // the default's blank-separated values.
  std::expected<std::vector<std::string>, CliError> choices(std::string_view name) const {
    (void)m_.get_choice(name);  // checks that the option is defined as a choice
    std::vector<std::string> out;
    // Names are passed around without dashes, so the prefix is added for the lookup. The no-throw
    // form gives a null pointer for an unknown option, which the next condition handles.
    const CLI::Option* option = app_->get_option_no_throw("--" + std::string(name));
    // Values given by the user replace the default list as a whole; the two are never merged.
    if (option != nullptr && option->count() > 0) {
      for (const std::string& v : option->results()) out.push_back(v);
    } else if (const auto* spec = helper::cli_help::find_spec(*app_, name); spec != nullptr && spec->default_value) {
      std::string current;
      for (const char c : *spec->default_value) {
        if (c == ' ') {
          // Empty pieces are skipped, so "a  b" with two blanks gives "a" and "b" and no empty
          // entry between them. The clear() afterwards matters because a moved-from string has an
          // unspecified content.
          if (!current.empty()) out.push_back(std::move(current));
          current.clear();
        } else {
          current += c;
        }
      }
      // The last value has no blank after it, so the loop leaves it in current and it must be
      // added here.
      if (!current.empty()) out.push_back(std::move(current));
    }
    // Callers can count on at least one value in a successful result; an option with neither given
    // values nor a default is an error.
    if (out.empty()) return std::unexpected(CliError::invalid_argument(std::string(name)));
    return out;
  }
  bool flag(std::string_view name) const { return m_.get_flag(name); }

 private:
  // Shared by the mandatory readers: the value is moved out of the optional, and an empty one
  // becomes an error carrying the option's name.
  template <typename T>
  static std::expected<T, CliError> present(std::string_view name, std::optional<T> value) {
    if (!value) return std::unexpected(CliError::invalid_argument(std::string(name)));
    return std::move(*value);
  }
  const CLI::App* app_;
  helper::cli_help::ArgMatches m_;
};

}  // namespace

Stats stats_from_string(std::string_view value) {
  // The lookup can fail, but a name that passed the command-line check is expected to be known, so
  // failure counts as a programming error and not as bad input.
  if (auto stat = stats_from_cli_value(value)) return *stat;
  unreachable("Invalid statistic name should be caught by CLI validation");
}

std::expected<AlignmentColumns, CliError> ConfigReformat::inspect_alignment_file(const std::filesystem::path& path) {
  // Opened once on its own first, so that a file that cannot be opened is told apart from one
  // whose contents are not a Parquet file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // errno must be read at once, before another call can overwrite it. A missing file or a denied
  // permission ends here as an IO error instead of as an invalid value for "alignment".
  if (fd < 0) return std::unexpected(CliError::io(std::error_code(errno, std::generic_category())));
  ::close(fd);

  auto reader = columnar::parquet::ParquetReader::open(path);
  if (!reader) {
    return std::unexpected(CliError::invalid_value(
        "alignment", "Could not read metadata from file '" +
                         helper::display::debug_str(helper::utf8::path_display(path)) + "' (" +
                         reader.error().message() + ")"));
  }
  // The flags start from the struct's defaults and are only ever set to true, so a column not
  // found keeps its default.
  AlignmentColumns columns;
  const auto& schema = reader->schema();
  // Only the names of the schema's own fields are compared, exactly and with case. Column types
  // are not looked at, so a true flag means that the name is present and nothing more.
  for (std::size_t i = 0; i < schema->num_fields(); ++i) {
    const std::string& name = schema->field(i)->name;
    if (name == "query_to_signal") columns.query_to_signal = true;
    if (name == "ref_to_signal") columns.ref_to_signal = true;
    if (name == "query_sequence") columns.query_sequence = true;
    if (name == "ref_sequence") columns.ref_sequence = true;
    if (name == "signal") columns.signal = true;
  }
  return columns;
}

// Combines what the file holds with what the user asked for. With both alignments present the user
// must choose; with one present it is taken, and a request for the other is an error; with none
// the input is refused. For example, a file with only query_to_signal succeeds with "query" or
// with no option, and fails with "reference".
std::expected<AlignmentType, CliError> ConfigReformat::determine_alignment_type(const CLI::App& matches,
                                                                                bool has_query_alignment,
                                                                                bool has_ref_alignment) {
  const Reader r(matches);
  const std::optional<std::string> given = r.optional_choice("alignment-type");
  // Checked before the branches so that below an unset pair of wants_ flags can only mean that the
  // option was not given.
  if (given && *given != "query" && *given != "reference") {
    unreachable("Invalid alignment type should be caught by CLI validation");
  }
  const bool wants_query = given && *given == "query";
  const bool wants_reference = given && *given == "reference";
  // Shortens the error returns; the unexpected value converts to the function's own result type at
  // each return.
  auto invalid = [](std::string name, std::string text) {
    return std::unexpected(CliError::invalid_value(std::move(name), std::move(text)));
  };

  if (has_query_alignment && has_ref_alignment) {
    if (wants_query) {
      QLOG_INFO(
          "Determine alignment type: Using query alignments (Both query and reference alignments found, user "
          "specified query");
      return AlignmentType::Query;
    }
    if (wants_reference) {
      QLOG_INFO(
          "Determine alignment type: Using reference alignments (Both query and reference alignments found, user "
          "specified reference");
      return AlignmentType::Reference;
    }
    // Neither alignment is picked by default, because the choice also decides which sequence or
    // reference columns are read later.
    return invalid("alignment-type",
                   "Input contains both query and reference alignments. Please specify which to use with "
                   "'--alignment-type'");
  }
  if (has_query_alignment) {
    if (wants_reference) {
      return invalid("alignment-type",
                     "Input contains only query alignments, but alignment-type 'reference' was specified");
    }
    if (wants_query) {
      QLOG_INFO(
          "Determine alignment type: Using query alignments (Only query alignments found (user specification is "
          "redundant)");
    } else {
      QLOG_INFO("Determine alignment type: Using query alignments (Only query alignments found)");
    }
    // Both remaining cases, a matching request and no request, lead here; they differ only in the
    // logged text.
    return AlignmentType::Query;
  }
  if (has_ref_alignment) {
    if (wants_query) {
      return invalid("alignment-type",
                     "Input contains only reference alignments, but alignment-type 'query' was specified");
    }
    if (wants_reference) {
      QLOG_INFO(
          "Determine alignment type: Using reference alignment (Only reference alignments found (user "
          "specification is redundant)");
    } else {
      QLOG_INFO("Determine alignment type: Using reference alignments (Only reference alignments found)");
    }
    return AlignmentType::Reference;
  }
  // The error names "alignment" and not "alignment-type", since no value of the latter could make
  // this file usable.
  return invalid("alignment", "No alignment data found in input file");
}

// Regions are positions on the reference, so they need the reference alignment. Motifs are
// searched in a sequence, so they need the sequence that belongs to the chosen alignment; the
// presence of the other sequence does not help. For example, a motif filter on a query alignment
// fails without query_sequence even if ref_sequence is there.
std::expected<void, CliError> ConfigReformat::validate_filter_compatibility(const FilterSource& filter_source,
                                                                            bool has_query_sequence,
                                                                            bool has_ref_sequence,
                                                                            AlignmentType alignment_type) {
  auto invalid = [](std::string text) {
    return std::unexpected(CliError::invalid_value("filter arguments", std::move(text)));
  };
  if (filter_source.is_region_source()) {
    if (alignment_type == AlignmentType::Query) {
      return invalid(
          "Cannot use reference-based filtering (ref-regions, bed-file, positions-of-interest) with query "
          "alignment. Use motif-based filtering instead");
    }
    // Region filters return before the sequence checks, as they need no sequence column.
    return {};
  }
  if (alignment_type == AlignmentType::Query && !has_query_sequence) {
    return invalid("Motif filtering with query alignments requires query sequences, but none were found");
  }
  if (alignment_type == AlignmentType::Reference && !has_ref_sequence) {
    return invalid("Motif filtering with reference alignments requires reference sequences, but none were found");
  }
  return {};
}

std::expected<ReformatStrategy, CliError> ConfigReformat::parse_reformat_strategy(const CLI::App& matches) {
  const Reader r(matches);
  // QTRY returns the error to the caller if the read fails and otherwise binds the value to the
  // given name.
  QTRY(strategy, r.choice("strategy"));
  if (strategy == "stats") {
    QTRY(values, r.choices("stats"));
    ReformatStrategy::Stats stats;
    // The order of the values is kept in stats.stats. Each new one is compared with those accepted
    // before it, so for "a b a" the third value is refused after the first two were stored.
    for (const std::string& value : values) {
      const Stats stat = stats_from_string(value);
      // A statistic named twice would give two columns of one name fed by one value list, and
      // every record of the run would be refused by the writers: refused here instead.
      for (const Stats seen : stats.stats) {
        if (seen == stat) {
          return std::unexpected(CliError::invalid_value("stats", value + " (each statistic can be given once)"));
        }
      }
      stats.stats.push_back(stat);
    }
    return ReformatStrategy{std::move(stats)};
  }
  if (strategy == "interpolate") {
    QTRY(target_size, r.u64("target-size"));
    return ReformatStrategy{ReformatStrategy::Interpolate{target_size}};
  }
  unreachable("Invalid strategy should be caught by CLI validation");
}

// Builds the list of columns to load, so that unused ones are not requested. A motif filter on a
// query alignment with the signal in the same file gives ReadId, QueryAlignment, QuerySequence,
// Signal; a region filter on a reference alignment with Pod5 signal gives ReadId, RefAlignment,
// RefName, RefStart.
std::vector<ColumnKind> ConfigReformat::determine_columns_of_interest(AlignmentType alignment_type,
                                                                      const FilterSource& filter_source,
                                                                      const SignalSource& signal_source) {
  std::vector<ColumnKind> columns{ColumnKind::ReadId};
  const bool query = alignment_type == AlignmentType::Query;
  columns.push_back(query ? ColumnKind::QueryAlignment : ColumnKind::RefAlignment);
  if (filter_source.is_motif_source()) {
    columns.push_back(query ? ColumnKind::QuerySequence : ColumnKind::RefSequence);
  } else {
    // Name and start place a read on the reference, which is what a region is compared with.
    columns.push_back(ColumnKind::RefName);
    columns.push_back(ColumnKind::RefStart);
  }
  // With a Pod5 source the signal comes from elsewhere, and the alignment file may have no such
  // column at all.
  if (std::holds_alternative<SignalSource::AlignmentFile>(signal_source.value)) columns.push_back(ColumnKind::Signal);
  return columns;
}

// Stops at the first problem, so the order of the steps decides which error the user sees when
// several options are wrong. The partly filled config is dropped in that case.
std::expected<ConfigReformat, CliError> ConfigReformat::from_argmatches(const CLI::App& matches) {
  const Reader r(matches);
  ConfigReformat config;

  // 1. The alignment file and the columns it holds.
  QTRY(alignment, r.path("alignment"));
  // Runs before the schema is read, so a path problem is reported as such and not as unreadable
  // metadata.
  if (auto ok = helper::file_handling::check_input_file(alignment, "parquet"); !ok) {
    return std::unexpected(CliError::path_error(ok.error()));
  }
  QTRY(columns, inspect_alignment_file(alignment));
  config.alignment_path = std::move(alignment);

  // 2. Output.
  config.force_overwrite = r.flag("force-overwrite");
  QTRY(out, r.path("out"));
  auto output = helper::file_handling::check_output_file(
      out, config.force_overwrite, {helper::io::OutputFormat::Parquet, helper::io::OutputFormat::Tsv});
  if (!output) return std::unexpected(CliError::path_error(output.error()));
  config.output_path = std::move(output->first);
  config.output_format = output->second;

  // 3. Signal source.
  if (auto pod5 = r.optional_paths("pod5")) {
    // The Pod5 paths are checked even if the signal column makes them unnecessary, so a bad path
    // ends the run in both cases.
    auto files = helper::file_handling::check_and_get_pod5_input(std::move(*pod5));
    if (!files) return std::unexpected(CliError::pod5_path_error(files.error()));
    // Signal in the alignment file takes precedence over Pod5 files; the user is warned because an
    // explicit option has no effect.
    if (columns.signal) {
      QLOG_WARN(
          "Parse signal source: Pod5 file(s) provided, and alignment input contains signal. Pod5 input will be "
          "ignored");
      config.signal_source = SignalSource{SignalSource::AlignmentFile{}};
    } else {
      QLOG_INFO("Parse signal source: Taking signal from provided Pod5 file(s)");
      config.signal_source = SignalSource{SignalSource::Pod5{std::move(*files)}};
    }
  } else {
    if (!columns.signal) {
      return std::unexpected(CliError::invalid_value(
          "pod5",
          "Alignment file does not contain the signal, and no pod5 file(s) were provided. Please provide some via "
          "the '--pod5' flag"));
    }
    QLOG_INFO("Parse signal source: Taking signal directly from alignment file");
    config.signal_source = SignalSource{SignalSource::AlignmentFile{}};
  }

  // 4. Filter source: the first filter option given.
  if (auto regions = r.optional_texts("ref-regions")) {
    // The order of this chain is the precedence: if reference regions and motifs were both given,
    // the regions would be used and the motifs would not be looked at.
    QLOG_INFO("Parse filter source: Using provided reference regions for filtering");
    config.filter_source = FilterSource{FilterSource::RefRegions{std::move(*regions)}};
  } else if (auto bed = r.optional_path("bed-file")) {
    QLOG_INFO("Parse filter source: Using provided reference regions in bed file for filtering");
    config.filter_source = FilterSource{FilterSource::BedFile{std::move(*bed)}};
  } else if (auto positions = r.optional_texts("positions-of-interest")) {
    QLOG_INFO("Parse filter source: Using reference regions from provided positions of interest for filtering");
    config.filter_source = FilterSource{FilterSource::PositionsOfInterest{std::move(*positions)}};
  } else if (auto motifs = r.optional_texts("motifs")) {
    QLOG_INFO("Parse filter source: Using provided motifs for filtering");
    config.filter_source = FilterSource{FilterSource::Motifs{std::move(*motifs)}};
  } else if (auto motifs_file = r.optional_path("motifs-file")) {
    QLOG_INFO("Parse filter source: Using provided motifs in Fasta file for filtering");
    config.filter_source = FilterSource{FilterSource::MotifsFile{std::move(*motifs_file)}};
  } else {
    return std::unexpected(CliError::invalid_argument("Data filter"));
  }

  // 5.-7. Alignment type, filter compatibility, strategy.
  QTRY(alignment_type, determine_alignment_type(matches, columns.query_to_signal, columns.ref_to_signal));
  // Has to follow both the filter choice and the alignment type, since it judges the pair.
  if (auto ok = validate_filter_compatibility(config.filter_source, columns.query_sequence, columns.ref_sequence,
                                              alignment_type);
      !ok) {
    return std::unexpected(ok.error());
  }
  QTRY(strategy, parse_reformat_strategy(matches));
  config.strategy = std::move(strategy);

  // 8. Flags.
  config.rna = r.flag("rna");
  // The options are worded as skips while the config stores what to do, hence the negation:
  // without the flags both normalizations are on.
  config.normalize_signal = !r.flag("skip-signal-norm");
  config.normalize_dwell = !r.flag("skip-dwell-norm");

  // 9. Columns to read.
  config.columns_of_interest =
      determine_columns_of_interest(alignment_type, config.filter_source, config.signal_source);

  // 10. Sizes and settings.
  QTRY(threads, r.nonzero("threads"));
  QTRY(queue_size, r.nonzero("queue-size"));
  config.queue_size = queue_size;
  QTRY(input_chunk_size, r.nonzero("input-chunk-size"));
  config.input_chunk_size = input_chunk_size;
  QTRY(shape, r.choice("output-shape"));
  const auto output_shape = output_shape_from_cli_value(shape);
  if (!output_shape) unreachable("Constrained by the CLI");
  // Uses the output format settled in step 2, so the shape cannot be checked before the output
  // path.
  if (*output_shape == OutputShape::Nested && config.output_format == helper::io::OutputFormat::Tsv) {
    return std::unexpected(CliError::nested_output_not_parquet());
  }
  config.output_shape = *output_shape;
  QTRY(batch_size, r.nonzero("output-batch-size"));
  config.output_batch_size = batch_size;
  QTRY(log_level, r.choice("log-level"));
  // The level is only stored here, as is the log path below; the logger is not set up in this
  // function.
  config.log_level = helper::logger::level_from_text(log_level);
  QTRY(log_path, r.path("log-path"));
  config.log_path = std::move(log_path);

  // 11. A run of fewer than four threads is single-threaded.
  config.threads = threads < 4 ? 1 : threads;
  return config;
}

}  // namespace reformat::execute::config
