/*
 * Holds what the Arrow and JSON lines writers share: opening the output file, committing it, and
 * the wording of their errors. Failures at both ends pass through one translation into
 * OutputError.
 */
#include "alignment/execute/output/writer.hpp"

#include <fmt/format.h>

#include "helper/utf8.hpp"

namespace alignment {

std::string invalid_schema_text(const OutputData& record, const execute::OutputConfig& config) {
  return fmt::format("OutputData type Discriminant({}) does not match writer OutputSchema {}",
                     static_cast<unsigned>(record.discriminant()), config.debug());
}

namespace {

// Errors about an existing file, placement or protection name the path. Other kinds fall through
// to a creation error that carries only the system's text.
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
  return OutputError::file_creation(error.os_text);
}

}  // namespace

std::expected<helper::atomic_output::AtomicOutputFile, OutputError> create_output_file(
    const helper::path_resolution::OutputPath& path, bool force_overwrite) {
  auto file = helper::atomic_output::AtomicOutputFile::create(path, force_overwrite);
  if (!file) return std::unexpected(output_file_error(file.error(), path.shown()));
  return std::move(*file);
}

// Does not flush by itself: the writer's finalize has to succeed first, or records still held in
// memory would be missing from the committed file.
std::expected<void, OutputError> AlignmentWriter::commit() {
  if (auto committed = output_.commit(); !committed) {
    return std::unexpected(output_file_error(committed.error(), output_.path()));
  }
  return {};
}

}  // namespace alignment
