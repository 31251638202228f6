#include "alignment/execute/output/writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "helper/errors.hpp"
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

std::expected<int, OutputError> open_output_file(const std::filesystem::path& path, bool force_overwrite) {
  if (auto exists = check_overwrite(path, force_overwrite); !exists) return std::unexpected(exists.error());
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (force_overwrite ? O_TRUNC : O_EXCL);
  const int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) {
    const int err = errno;
    if (err == EEXIST && !force_overwrite) {
      return std::unexpected(OutputError::file_exists(helper::utf8::path_display(path)));
    }
    return std::unexpected(
        OutputError::file_creation(helper::errors::os_error_text(std::error_code(err, std::generic_category()))));
  }
  return fd;
}

}  // namespace alignment
