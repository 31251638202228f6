#define QLOG_MODULE "helper::file_handling"
#include "helper/file_handling.hpp"

#include <set>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "helper/display.hpp"
#include "helper/logger.hpp"
#include "helper/path_resolution.hpp"
#include "helper/utf8.hpp"

namespace fs = std::filesystem;

namespace helper::file_handling {
namespace {

using errors::PathError;
using utf8::path_display;

// Canonical directories already searched while one input path is searched.
using Visited = std::set<fs::path>;

void search_directory(const fs::path& dir, Visited& visited, std::vector<fs::path>& out);

void take_path(const fs::path& canonical, Visited& visited, std::vector<fs::path>& out) {
  std::error_code ec;
  if (fs::is_directory(canonical, ec)) {
    search_directory(canonical, visited, out);
  } else if (valid_file(canonical)) {
    out.push_back(canonical);
  }
}

void search_directory(const fs::path& dir, Visited& visited, std::vector<fs::path>& out) {
  // A link back to a directory being (or already) searched would never end otherwise.
  if (!visited.insert(dir).second) return;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) {
    QLOG_WARN("Failed to read directory: {}", display::debug_str(dir.native()));
    return;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path entry = it->path();
    std::error_code cec;
    const fs::path canonical = fs::canonical(entry, cec);
    if (cec) {
      QLOG_WARN("Failed to canonicalize path '{}': {}", path_display(entry), errors::os_error_text(cec));
      continue;
    }
    take_path(canonical, visited, out);
  }
}

}  // namespace

std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::expected<void, PathError> check_input_file(const fs::path& path, std::string_view expected_ext) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::exists(status)) return std::unexpected(PathError::does_not_exist(path_display(path)));
  if (!fs::is_regular_file(status)) return std::unexpected(PathError::not_a_file(path_display(path)));
  const auto ext = extension_of(path);
  if (!ext || *ext != expected_ext) return std::unexpected(PathError::no_extension(path_display(path)));
  return {};
}

std::expected<std::pair<path_resolution::OutputPath, io::OutputFormat>, PathError> check_output_file(
    const fs::path& path, bool force, std::vector<io::OutputFormat> allowed) {
  // A relative path is reached from the working folder the run started in, held from here on.
  auto output = path_resolution::OutputPath::hold(path);
  if (!output) return std::unexpected(PathError::io(output.error()));
  const fs::path& absolute = output->shown();
  const std::string shown = path_display(absolute);
  // The name the extension is taken from: the last component before a trailing separator or
  // "." ("/data/out.json/" and "/data/out.json/." are named out.json; the walk refuses both).
  fs::path named = absolute;
  while (named.has_relative_path() && (!named.has_filename() || named.filename() == ".")) named = named.parent_path();

  // One walk along the path, as the system would make it: a link, FIFO or file that another
  // user planted is refused first, before any work, whether or not something exists where it
  // leads.
  const auto walked = path_resolution::resolve(*output);
  if (!walked && path_resolution::refused(walked.error())) {
    return std::unexpected(path_resolution::link_walk_error(walked.error()));
  }
  const bool exists = walked && walked->exists;
  if ((!walked && walked.error().names_folder) || (exists && S_ISDIR(walked->object.st_mode))) {
    return std::unexpected(PathError::is_directory(shown));
  }
  if (!walked && walked.error().code == std::errc::no_such_file_or_directory && !walked.error().unusable_descriptor &&
      !walked.error().named_missing) {
    return std::unexpected(PathError::missing_base_directory(shown));
  }

  const auto ext = extension_of(named);
  if (!ext || !utf8::is_valid(*ext)) return std::unexpected(PathError::no_extension(shown));
  auto format = io::from_ext(*ext, std::move(allowed));
  if (!format) return std::unexpected(format.error());

  if (exists && !force) return std::unexpected(PathError::file_exists(shown));
  if (!walked) return std::unexpected(PathError::output_not_reachable(shown, walked.error().code));
  if (exists) {
    // What is to be overwritten, or written in place, must take the output, before any work
    // starts.
    // A descriptor is named by the path given: its link in the process file system says nothing
    // to the user.
    if (const int err = path_resolution::write_access_error(*walked); err != 0) {
      const std::string named_output = walked->system_link ? shown : path_display(walked->path());
      return std::unexpected(PathError::file_not_writable(named_output, std::error_code(err, std::generic_category())));
    }
    // Something other than a regular file (a device, a FIFO), or an open descriptor, is written
    // in place.
    if (walked->written_in_place()) return std::pair{std::move(*output), *format};
  }
  if (auto usable = path_resolution::check_output_folder(*walked, exists); !usable) {
    return std::unexpected(usable.error());
  }
  return std::pair{std::move(*output), *format};
}

std::expected<std::vector<fs::path>, errors::Pod5PathError> check_and_get_pod5_input(std::vector<fs::path> paths) {
  QLOG_INFO("Parsing {} paths given", paths.size());
  std::vector<fs::path> out;
  for (const fs::path& path : paths) {
    // Each path is searched on its own: a directory given twice, or given after one of its
    // parents, is listed again.
    Visited visited;
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) {
      QLOG_WARN("Failed to canonicalize path '{}': {}", path_display(path), errors::os_error_text(ec));
      continue;
    }
    take_path(canonical, visited, out);
  }
  if (out.empty()) return std::unexpected(errors::Pod5PathError::no_valid_files());
  QLOG_INFO("Found {} pod5 file(s)", out.size());
  return out;
}

std::vector<fs::path> parse_directory(const fs::path& dir) {
  std::vector<fs::path> out;
  Visited visited;
  search_directory(dir, visited, out);
  return out;
}

bool valid_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (!fs::is_regular_file(status)) {
    QLOG_WARN("Invalid file path: '{}' (Path is not a file path)", path_display(path));
    return false;
  }
  if (ec) {
    QLOG_WARN("Invalid file path: '{}' (File does not exist)", path_display(path));
    return false;
  }
  const auto ext = extension_of(path);
  if (ext && *ext == "pod5") return true;
  QLOG_WARN("Invalid file path: '{}' (Expected 'pod5' extension)", path_display(path));
  return false;
}

}  // namespace helper::file_handling
