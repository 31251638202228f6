#pragma once
// The compressed signal chunks of a POD5 file as they are stored, for tests and benchmarks
// of the chunk decoder on real data.

#include <filesystem>
#include <vector>

#include "pod5_writer.hpp"

namespace pod5::testing {

// Every row of the file's signal table in order. Throws std::runtime_error on failure.
std::vector<SignalRow> read_signal_chunks(const std::filesystem::path& pod5);

// The chunks of every file with the extension "pod5" below `folder`, files in path order.
std::vector<SignalRow> read_signal_chunks_below(const std::filesystem::path& folder);

}  // namespace pod5::testing
