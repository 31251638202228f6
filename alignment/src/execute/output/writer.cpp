#include "alignment/execute/output/writer.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "helper/utf8.hpp"

namespace alignment {

std::string invalid_schema_text(const OutputData& record, const execute::OutputConfig& config) {
  return fmt::format("OutputData type Discriminant({}) does not match writer OutputSchema {}",
                     static_cast<unsigned>(record.discriminant()), config.debug());
}

std::expected<void, OutputError> check_overwrite(const std::filesystem::path& path, bool force_overwrite) {
  struct stat info {};
  if (!force_overwrite && ::stat(path.c_str(), &info) == 0) {
    return std::unexpected(OutputError::file_exists(helper::utf8::path_display(path)));
  }
  return {};
}

}  // namespace alignment
