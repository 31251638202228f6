#pragma once
// The `align` command's runs.
#include <expected>
#include <memory>

#include <CLI/CLI.hpp>

#include "alignment/errors/execute_errors.hpp"
#include "alignment/errors/output_errors.hpp"
#include "alignment/execute/config.hpp"
#include "alignment/execute/output/writer.hpp"

namespace alignment::execute {

// Builds the configuration from the parsed `align` arguments, runs the single-threaded
// (worker count 1) or multi-threaded run and ends the process: status 0 on success, 1
// after printing "Failed to parse input data: " or "Failed to perform alignment: " and the
// error on standard error.
[[noreturn]] void execute(const CLI::App& matches);

std::expected<void, AlignmentError> run_alignment_single_threaded(ConfigAlign config);
std::expected<void, AlignmentError> run_alignment_multi_threaded(ConfigAlign config);

// The output writer for the configuration's format (Parquet or JSON lines).
std::expected<std::unique_ptr<AlignmentWriter>, OutputError> make_output_writer(const ConfigAlign& config);

}  // namespace alignment::execute
