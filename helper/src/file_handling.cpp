#define QLOG_MODULE "helper::file_handling"
#include "helper/file_handling.hpp"

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include "helper/display.hpp"
#include "helper/logger.hpp"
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

// Whether the process may remove and replace other users' files in a sticky folder
// (CAP_FOWNER among its effective capabilities).
bool may_replace_in_sticky_folders() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (!line.starts_with("CapEff:")) continue;
    const unsigned long long effective = std::strtoull(line.c_str() + 7, nullptr, 16);
    return ((effective >> CAP_FOWNER) & 1) != 0;
  }
  return ::geteuid() == 0;
}

// The output (a new file, or with `replacing` one that replaces the regular file there) is
// made in the folder of the file that `named` leads to through its links: a folder the user may
// not write, or a sticky one in which the user may not replace the file, is refused before any
// work, naming the folder.
std::expected<void, PathError> check_output_folder(const fs::path& named, bool replacing) {
  auto file = link_target(named);
  if (!file) return std::unexpected(PathError::io(file.error()));
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(file->parent_path(), ec);
  if (ec) folder = file->parent_path();
  const std::string file_name = path_display(file->filename());
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
    return std::unexpected(PathError::folder_not_writable(path_display(folder), file_name, replacing,
                                                          std::error_code(errno, std::generic_category())));
  }
  if (!replacing) return {};
  struct stat folder_info {};
  struct stat file_info {};
  if (::stat(folder.c_str(), &folder_info) != 0 || ::stat(file->c_str(), &file_info) != 0) return {};
  const uid_t user = ::geteuid();
  if ((folder_info.st_mode & S_ISVTX) != 0 && folder_info.st_uid != user && file_info.st_uid != user &&
      !may_replace_in_sticky_folders()) {
    return std::unexpected(PathError::sticky_folder(path_display(folder), file_name));
  }
  return {};
}

}  // namespace

std::optional<std::string> extension_of(const fs::path& path) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::expected<fs::path, std::error_code> link_target(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
    target.resize(static_cast<std::size_t>(n));
    const fs::path next(target);
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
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

std::expected<std::pair<fs::path, io::OutputFormat>, PathError> check_output_file(const fs::path& path, bool force,
                                                                                  std::vector<io::OutputFormat> allowed) {
  fs::path absolute;
  if (path.is_absolute()) {
    absolute = path;
  } else {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return std::unexpected(PathError::io(ec));
    absolute = cwd / path;
  }
  const std::string shown = path_display(absolute);

  std::error_code ec;
  if (fs::is_directory(absolute, ec)) return std::unexpected(PathError::is_directory(shown));

  // Path operations on the components: a trailing separator does not add an empty last
  // component ("/data/out/" has the parent "/data" and the last component "out").
  const fs::path named = absolute.has_filename() || !absolute.has_relative_path() ? absolute : absolute.parent_path();
  const fs::path parent = named.has_relative_path() ? named.parent_path() : fs::path();
  std::error_code pec;
  if (parent.empty() || !fs::exists(fs::status(parent, pec)) || pec) {
    return std::unexpected(PathError::missing_base_directory(shown));
  }

  const auto ext = extension_of(named);
  if (!ext || !utf8::is_valid(*ext)) return std::unexpected(PathError::no_extension(shown));
  auto format = io::from_ext(*ext, std::move(allowed));
  if (!format) return std::unexpected(format.error());

  std::error_code eec;
  const fs::file_status status = fs::status(absolute, eec);
  const bool exists = fs::exists(status);
  if (exists && !force) return std::unexpected(PathError::file_exists(shown));
  // A file to be overwritten must be one the user may write (checked with the effective
  // user and groups, as opening it would check), before any work starts.
  if (exists && ::faccessat(AT_FDCWD, absolute.c_str(), W_OK, AT_EACCESS) != 0) {
    return std::unexpected(PathError::io(std::error_code(errno, std::generic_category())));
  }
  // Something other than a regular file (a device, a FIFO) is written in place.
  if (exists && !fs::is_regular_file(status)) return std::pair{absolute, *format};
  if (auto usable = check_output_folder(named, exists); !usable) return std::unexpected(usable.error());
  return std::pair{absolute, *format};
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
