#pragma once
// Checks of input and output paths and discovery of POD5 inputs. These create, open and
// change nothing on disk.

#include <expected>
#include <optional>
#include <string>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "helper/errors.hpp"
#include "helper/io.hpp"
#include "helper/path_resolution.hpp"

namespace helper::file_handling {

// The text after the last dot of the last component; none for names without a dot or whose
// only dot is the first character; empty for names ending in a dot.
std::optional<std::string> extension_of(const std::filesystem::path& path);

// An existing regular file (links followed) with exactly the expected extension.
std::expected<void, errors::PathError> check_input_file(const std::filesystem::path& path,
                                                        std::string_view expected_ext);

// A usable output path: returns it, with the working folder held when it is relative (shown
// joined to that folder's path, not normalised), and the format its extension selects. With `force`, an existing path must be writable by the process (Io with
// the system's error, Permission denied above all, otherwise). Unless the path leads to
// something other than a regular file (written in place), the output is made in the folder of
// the file it leads to: that folder must be one the process may write, and, when a file is
// replaced in a sticky folder, the folder or the file must be the user's (Io naming the
// folder otherwise). A link planted by another user in a sticky folder that users other than
// its owner may write is refused (helper/path_resolution.hpp).
std::expected<std::pair<path_resolution::OutputPath, io::OutputFormat>, errors::PathError> check_output_file(
    const std::filesystem::path& path, bool force, std::vector<io::OutputFormat> allowed);

// Canonical paths of the POD5 files among the given files and below the given directories.
std::expected<std::vector<std::filesystem::path>, errors::Pod5PathError> check_and_get_pod5_input(
    std::vector<std::filesystem::path> paths);

// POD5 files found in a canonical directory and below it, depth first in listing order.
std::vector<std::filesystem::path> parse_directory(const std::filesystem::path& dir);

// Whether the path is a regular file with the extension "pod5" (warns otherwise).
bool valid_file(const std::filesystem::path& path);

}  // namespace helper::file_handling
