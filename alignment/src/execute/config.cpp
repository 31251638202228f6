/*
 * Turns parsed command-line options into one ConfigAlign value. The Reader fetches each option as
 * a typed value or an error, and from_argmatches checks files first, then output, threading and
 * logging, then the refinement settings. The first error ends the work and is returned, so a
 * caller gets either a complete configuration or one error. Options that belong to an algorithm
 * are in part read just when that algorithm is chosen.
 */
#include "alignment/execute/config.hpp"

#include <cmath>

#include "helper/cli_help.hpp"
#include "helper/display.hpp"
#include "helper/expected.hpp"
#include "helper/file_handling.hpp"

namespace alignment::execute {

// A value outside the enum gives "Unknown", so printing a configuration does not fail on it.
std::string debug_string(WhichToAlign value) {
  switch (value) {
    case WhichToAlign::Both:
      return "Both";
    case WhichToAlign::Query:
      return "Query";
    case WhichToAlign::Reference:
      return "Reference";
  }
  return "Unknown";
}

// The parentheses around each conditional are needed because + binds tighter than ?:, and without
// them the condition would be the whole string so far.
std::string OutputConfig::debug() const {
  return "OutputConfig { alignment_type: " + debug_string(alignment_type) +
         ", include_sequences: " + (include_sequences ? "true" : "false") +
         ", include_signal: " + (include_signal ? "true" : "false") + " }";
}

// Spreads steps values evenly from min to max, both ends included up to rounding. Five steps from
// 0 to 1 give a step of 0.25 and the values 0, 0.25, 0.5, 0.75 and 1.
std::vector<float> calc_quantiles(std::uint64_t steps, float min, float max) {
  // One step would divide by zero below, and zero steps would wrap the unsigned steps - 1, so both
  // return min alone. The result is therefore never empty.
  if (steps <= 1) return {min};
  const float step = (max - min) / static_cast<float>(steps - 1);
  std::vector<float> out(steps);
  for (std::uint64_t i = 0; i < steps; ++i) {
    // Multiplying by the index, rather than adding step repeatedly, keeps rounding errors from
    // building up along the list.
    const float product = static_cast<float>(i) * step;
    out[i] = product + min;
  }
  return out;
}

namespace {

using helper::errors::CliError;
using helper::errors::unreachable;

// Option reads that turn a missing value into InvalidArgument with the option's name.
class Reader {
 public:
  explicit Reader(const CLI::App& app) : m_(app) {}

  std::expected<std::filesystem::path, CliError> path(std::string_view name) const {
    return present(name, m_.get_path(name));
  }
  std::expected<std::vector<std::filesystem::path>, CliError> paths(std::string_view name) const {
    return present(name, m_.get_paths(name));
  }
  std::expected<std::uint64_t, CliError> u64(std::string_view name) const { return present(name, m_.get_u64(name)); }
  // An unsigned value that must not be 0.
  std::expected<std::uint64_t, CliError> nonzero(std::string_view name) const {
    auto v = u64(name);
    if (v && *v == 0) return std::unexpected(CliError::invalid_value(std::string(name), "0"));
    return v;
  }
  std::expected<float, CliError> f32(std::string_view name) const { return present(name, m_.get_f32(name)); }
  // A float that must not be below 0 (NaN and -0 pass).
  std::expected<float, CliError> not_negative(std::string_view name) const {
    auto v = f32(name);
    if (v && *v < 0.0F) {
      return std::unexpected(CliError::invalid_value(std::string(name), helper::display::display_f32(*v)));
    }
    return v;
  }
  std::expected<std::string, CliError> choice(std::string_view name) const {
    return present(name, m_.get_choice(name));
  }
  // A flag has no missing case, so it returns a plain bool and needs no error path.
  bool flag(std::string_view name) const { return m_.get_flag(name); }

 private:
  // The optional is taken by value, so its content can be moved out and long path lists are not
  // copied.
  template <typename T>
  static std::expected<T, CliError> present(std::string_view name, std::optional<T> value) {
    if (!value) return std::unexpected(CliError::invalid_argument(std::string(name)));
    return std::move(*value);
  }
  helper::cli_help::ArgMatches m_;
};

// The accepted words must match the choices the command line allows; any other text counts as a
// programming error, not as bad user input.
WhichToAlign which_from_text(const std::string& text) {
  if (text == "both") return WhichToAlign::Both;
  if (text == "query") return WhichToAlign::Query;
  if (text == "reference") return WhichToAlign::Reference;
  unreachable();
}

}  // namespace

std::expected<ConfigAlign, CliError> ConfigAlign::from_argmatches(const CLI::App& matches) {
  const Reader r(matches);
  ConfigAlign config;

  // QTRY binds the value to the given name or returns the error at once, so the order of these
  // reads decides which problem a user sees first.
  QTRY(bam, r.path("bam"));
  if (auto ok = helper::file_handling::check_input_file(bam, "bam"); !ok) {
    return std::unexpected(CliError::path_error(ok.error()));
  }
  config.bam_path = std::move(bam);

  QTRY(pod5, r.paths("pod5"));
  auto pod5_files = helper::file_handling::check_and_get_pod5_input(std::move(pod5));
  if (!pod5_files) return std::unexpected(CliError::pod5_path_error(pod5_files.error()));
  config.pod5_paths = std::move(*pod5_files);

  QTRY(kmer_table, r.path("kmer-table"));
  if (auto ok = helper::file_handling::check_input_file(kmer_table, "txt"); !ok) {
    return std::unexpected(CliError::path_error(ok.error()));
  }
  config.kmer_table_path = std::move(kmer_table);

  // Read before the output path because check_output_file needs to know whether an existing file
  // may be replaced.
  config.force_overwrite = r.flag("force-overwrite");
  QTRY(out, r.path("out"));
  auto output = helper::file_handling::check_output_file(
      out, config.force_overwrite, {helper::io::OutputFormat::Parquet, helper::io::OutputFormat::Json});
  if (!output) return std::unexpected(CliError::path_error(output.error()));
  config.output_path = std::move(output->first);
  config.output_format = output->second;

  config.rna = r.flag("rna");
  QTRY(alignment_type, r.choice("alignment-type"));
  config.alignment_type = which_from_text(alignment_type);

  QTRY(output_level, r.choice("output-level"));
  // Checked first because the comparisons below would take an unknown level for one that includes
  // sequences. Level 1 adds nothing, level 2 adds sequences, and level 3 adds sequences and
  // signal.
  if (output_level != "1" && output_level != "2" && output_level != "3") unreachable();
  config.output_config.alignment_type = config.alignment_type;
  config.output_config.include_sequences = output_level != "1";
  config.output_config.include_signal = output_level == "3";

  QTRY(batch_size, r.nonzero("output-batch-size"));
  config.output_batch_size = batch_size;
  QTRY(threads, r.nonzero("threads"));
  // Below four threads the work runs with a single worker; from four on the number is used as
  // given, so 3 gives 1 and 4 gives 4.
  config.worker_count = threads >= 4 ? threads : 1;
  QTRY(queue_size, r.nonzero("queue-size"));
  config.queue_size = queue_size;

  QTRY(log_level, r.choice("log-level"));
  config.log_level = helper::logger::level_from_text(log_level);
  QTRY(log_path, r.path("log-path"));
  config.log_path = std::move(log_path);

  RefineSettings& settings = config.refine_settings;
  // Converts by number, not by name, so WhichToAlign and WhichToRefine must keep the same values
  // for matching entries. It also relies on alignment_type having been set above.
  settings.which_map_to_refine = static_cast<WhichToRefine>(static_cast<std::uint8_t>(config.alignment_type));
  QTRY(iters, r.u64("refine-iters"));
  settings.n_refinement_iters = iters;

  QTRY(refine_algo, r.choice("refine-algo"));
  // Viterbi takes no parameters, so the dwell-penalty options are neither read nor checked for it.
  if (refine_algo == "viterbi") {
    settings.refinement_algo.value = RefineAlgo::Viterbi{};
  } else if (refine_algo == "dwell-penalty") {
    QTRY(target, r.not_negative("dwell-penalty-target"));
    QTRY(limit, r.not_negative("dwell-penalty-limit"));
    QTRY(weight, r.not_negative("dwell-penalty-weight"));
    // The engine builds a penalty table of the effective limit's length; an infinite or huge
    // value would ask for an absurd allocation, so it is refused here with the option that
    // sets it.
    const float effective = effective_dwell_penalty_limit(target, limit);
    if (effective > kMaxDwellPenaltyLimit) {
      // Names the option to change: a limit above the target blames the target, otherwise the
      // limit is blamed, also when the two are equal. The value shown is that option's own, not
      // the effective limit.
      const bool from_target = limit > target;
      return std::unexpected(CliError::invalid_value(
          from_target ? "dwell-penalty-target" : "dwell-penalty-limit",
          helper::display::display_f32(from_target ? target : limit) + " (the dwell-penalty limit in use must be at most " +
              helper::display::display_f32(kMaxDwellPenaltyLimit) + ": its penalty table holds one entry per sample)"));
    }
    settings.refinement_algo.value = RefineAlgo::DwellPenalty{target, limit, weight};
  } else {
    unreachable();
  }

  QTRY(half_bandwidth, r.nonzero("half-bandwidth"));
  settings.half_bandwidth = half_bandwidth;
  QTRY(min_band_size, r.nonzero("min-band-size"));
  settings.adjust_band_min_size = min_band_size;
  settings.normalize_levels = r.flag("normalize-levels");

  QTRY(rough_algo, r.choice("rough-rescale-algo"));
  // With "none" the quantile and clipping options are skipped, so their values cannot cause an
  // error.
  if (rough_algo == "none") {
    settings.rough_rescale_algo.value = RoughRescaleAlgo::NoRoughRescaling{};
  } else if (rough_algo == "least-squares" || rough_algo == "theil-sen") {
    QTRY(quants_min, r.f32("rough-rescale-quants-min"));
    QTRY(quants_max, r.f32("rough-rescale-quants-max"));
    QTRY(quants_steps, r.u64("rough-rescale-quants-steps"));
    std::vector<float> quantiles = calc_quantiles(quants_steps, quants_min, quants_max);
    QTRY(clip_bases, r.u64("rough-rescale-clip-bases"));
    // The option is phrased the other way round from the setting: giving the flag turns base
    // centres off, and leaving it out keeps them on.
    const bool use_base_center = !r.flag("rough-rescale-use-all-signal");
    if (rough_algo == "least-squares") {
      settings.rough_rescale_algo.value = RoughRescaleAlgo::LeastSquares{std::move(quantiles), clip_bases, use_base_center};
    } else {
      settings.rough_rescale_algo.value = RoughRescaleAlgo::TheilSen{std::move(quantiles), clip_bases, use_base_center};
    }
  } else {
    unreachable();
  }

  // These options are shared by both rescaling algorithms, so they are read before the choice is
  // examined. Only theil-sen goes on to read a maximum length.
  QTRY(rescale_algo, r.choice("rescale-algo"));
  QTRY(lower, r.f32("rescale-dwell-filter-lower-quant"));
  QTRY(upper, r.f32("rescale-dwell-filter-upper-quant"));
  QTRY(min_abs_level, r.f32("rescale-min-abs-level"));
  QTRY(truncate, r.u64("rescale-num-bases-truncate"));
  QTRY(min_filtered, r.nonzero("rescale-min-num-filtered-levels"));
  if (rescale_algo == "theil-sen") {
    QTRY(max_len, r.u64("rescale-max-len"));
    settings.rescale_algo.value = RescaleAlgo::TheilSen{lower, upper, min_abs_level, truncate, min_filtered, max_len};
  } else if (rescale_algo == "least-squares") {
    settings.rescale_algo.value = RescaleAlgo::LeastSquares{lower, upper, min_abs_level, truncate, min_filtered};
  } else {
    unreachable();
  }
  return config;
}

}  // namespace alignment::execute
