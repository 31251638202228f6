/*
 * Builds the writer for the requested output format and translates output file failures into
 * OutputError values. create_writer first rejects settings whose size cannot be counted or
 * allocated, then builds the chosen writer under a guard that reports allocation failures as
 * errors. Opening a file through create_output_file and putting it in place through commit share
 * one translation, so the same failure reads the same at either step.
 */
#include "reformat/execute/output/writer.hpp"

#include <vector>

#include <fmt/format.h>

#include "helper/errors.hpp"
#include "helper/utf8.hpp"
#include "reformat/execute/output/arrow_buffer.hpp"
#include "reformat/execute/output/output_writer_arrow.hpp"
#include "reformat/execute/output/output_writer_tsv.hpp"

namespace reformat {
namespace {

// Three kinds keep an error of their own that carries the path. The rest become a plain I/O error
// with only the system's text, and an existing file has no system text to pass on.
OutputError output_file_error(const helper::atomic_output::OutputFileError& error, const std::filesystem::path& path) {
  if (error.kind == helper::atomic_output::OutputFileError::Kind::Exists) {
    return OutputError::file_exists(helper::utf8::path_display(path));
  }
  if (error.kind == helper::atomic_output::OutputFileError::Kind::NotPutInPlace) {
    return OutputError::not_put_in_place(helper::utf8::path_display(path), error.os_text);
  }
  if (error.kind == helper::atomic_output::OutputFileError::Kind::ProtectionNotKept) {
    return OutputError::protection_not_kept(helper::utf8::path_display(path), error.os_text);
  }
  return OutputError::io(error.os_text);
}

OutputError out_of_memory(std::string_view what) {
  return OutputError::io(fmt::format("{} for {}", helper::errors::out_of_memory_text(), what));
}

// Settings whose output cannot be held in memory: more columns than can be counted, or a
// target size whose points for one single base cannot be allocated.
std::expected<void, OutputError> check_output_size(const WriterSettings& settings) {
  // An exploded table of 2^63 bases, for example, needs 2^63 base columns and as many again for
  // one statistic, which is 2^64 and no longer fits.
  if (!output_column_count(settings.strategy, settings.output_shape, settings.all_equal_lengths,
                           settings.equal_length)) {
    return std::unexpected(out_of_memory("more output columns than 64 bits can count"));
  }
  if (const auto* interpolate = std::get_if<execute::config::ReformatStrategy::Interpolate>(&settings.strategy.value)) {
    // A trial allocation: the vector is released as soon as the lambda returns. A target size of
    // 1000 asks for 8000 bytes.
    return helper::errors::allocation_failures_as_errors(
        [&]() -> std::expected<void, OutputError> {
          std::vector<double> points;
          points.reserve(static_cast<std::size_t>(interpolate->target_size));
          return {};
        },
        [&](const std::string&) {
          return std::unexpected(out_of_memory(fmt::format("{} signal points per base", interpolate->target_size)));
        });
  }
  return {};
}

// The writer is created by value and then moved to the heap, so each Writer type needs a move
// constructor that takes along what create has already set up.
template <class Writer>
std::expected<std::unique_ptr<ReformatWriter>, OutputError> make(const WriterSettings& settings) {
  auto writer = Writer::create(settings);
  if (!writer) return std::unexpected(writer.error());
  return std::make_unique<Writer>(std::move(*writer));
}

}  // namespace

std::expected<helper::atomic_output::AtomicOutputFile, OutputError> create_output_file(
    const helper::path_resolution::OutputPath& path, bool force_overwrite) {
  auto file = helper::atomic_output::AtomicOutputFile::create(path, force_overwrite);
  if (!file) return std::unexpected(output_file_error(file.error(), path.shown()));
  return std::move(*file);
}

std::expected<void, OutputError> ReformatWriter::commit() {
  if (auto committed = output_.commit(); !committed) {
    return std::unexpected(output_file_error(committed.error(), output_.path()));
  }
  return {};
}

std::expected<std::unique_ptr<ReformatWriter>, OutputError> create_writer(helper::io::OutputFormat format,
                                                                          const WriterSettings& settings) {
  // Runs ahead of the size check and of any file creation, so a wrong format leaves nothing
  // behind.
  if (format != helper::io::OutputFormat::Parquet && format != helper::io::OutputFormat::Tsv) {
    helper::errors::unreachable("CLI restricts output formats to Parquet and TSV");
  }
  if (auto fits = check_output_size(settings); !fits) return std::unexpected(fits.error());
  // The schema, the header and the column buffers are sized from the settings: sizes that
  // pass the checks above may still be more than the memory holds.
  return helper::errors::allocation_failures_as_errors(
      [&] {
        // Both branches yield a pointer to the common base class, so the caller does not depend on
        // which writer was built.
        return format == helper::io::OutputFormat::Parquet ? make<OutputWriterArrow>(settings)
                                                           : make<OutputWriterTsv>(settings);
      },
      [](const std::string&) {
        // The full result type is spelled out to match what the first lambda returns.
        return std::expected<std::unique_ptr<ReformatWriter>, OutputError>(
            std::unexpected(out_of_memory("the output's columns")));
      });
}

}  // namespace reformat
