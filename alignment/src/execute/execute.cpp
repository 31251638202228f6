/*
 * Carries the align command from parsed arguments to process exit. `execute` builds the config,
 * hands it to the single- or multi-threaded run according to the worker count, and ends the
 * process with status 0 or 1 unless a signal decides the status. Both runs call back into
 * `make_output_writer`, which picks the Parquet or JSONL writer and returns it behind the common
 * interface.
 */
#include "alignment/execute/execute.hpp"

#include <cstdio>

#include "alignment/execute/output/output_writer_arrow.hpp"
#include "alignment/execute/output/output_writer_jsonl.hpp"
#include "helper/atomic_output.hpp"
#include "helper/errors.hpp"
#include "helper/interrupt.hpp"
#include "helper/io.hpp"
#include "helper/style.hpp"

namespace alignment::execute {

namespace {

using helper::atomic_output::end_process;

// The run; memory that cannot be allocated ends it as an error of the system, like any other.
std::expected<void, AlignmentError> run(ConfigAlign config) {
  return helper::errors::allocation_failures_as_errors(
      [&]() -> std::expected<void, AlignmentError> {
        // Counts of 0 and 1 both take the single-threaded path; 2 is the first count that starts
        // worker threads.
        return config.worker_count >= 2 ? run_alignment_multi_threaded(std::move(config))
                                        : run_alignment_single_threaded(std::move(config));
      },
      [](std::string text) { return std::unexpected(AlignmentError::io(std::move(text))); });
}

}  // namespace

std::expected<std::unique_ptr<AlignmentWriter>, OutputError> make_output_writer(const ConfigAlign& config) {
  switch (config.output_format) {
    case helper::io::OutputFormat::Parquet: {
      auto writer = OutputWriterArrow::create(config.output_path, config.force_overwrite, config.output_batch_size,
                                              config.output_config);
      if (!writer) return std::unexpected(writer.error());
      return std::make_unique<OutputWriterArrow>(std::move(*writer));
    }
    case helper::io::OutputFormat::Json: {
      auto writer = OutputWriterJsonl::create(config.output_path, config.force_overwrite, config.output_batch_size,
                                              config.output_config);
      if (!writer) return std::unexpected(writer.error());
      return std::make_unique<OutputWriterJsonl>(std::move(*writer));
    }
    default:
      break;
  }
  // A format added to the enum and accepted on the command line needs its own case above, or the
  // run ends up here.
  helper::errors::unreachable("CLI restricts output formats to Parquet and JSONL");
}

void execute(const CLI::App& matches) {
  auto config = ConfigAlign::from_argmatches(matches);
  if (!config) {
    std::fprintf(stderr, "Failed to parse input data: %s\n", helper::style::red(config.error().message()).c_str());
    end_process(1);
  }
  // `end_process` does not return, so a config is present here. It is moved out and must not be
  // read afterwards.
  const auto result = run(std::move(*config));
  // An interrupted run has stopped its threads: the signal decides the status.
  helper::interrupt::end_process_if_interrupted();
  if (!result) {
    std::fprintf(stderr, "Failed to perform alignment: %s\n", helper::style::red(result.error().message()).c_str());
    end_process(1);
  }
  end_process(0);
}

}  // namespace alignment::execute
