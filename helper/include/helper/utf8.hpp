#pragma once
// Lossy UTF-8: every invalid byte sequence becomes U+FFFD.

#include <filesystem>
#include <string>
#include <string_view>

namespace helper::utf8 {

// The text with each maximal invalid subsequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);
// Whether the bytes are valid UTF-8.
bool is_valid(std::string_view bytes);
// The display form of a path: its bytes converted lossily.
inline std::string path_display(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

}  // namespace helper::utf8
