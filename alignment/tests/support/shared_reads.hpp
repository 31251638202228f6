#pragma once
// The reads of a POD5 file together with their BAM records, for tests on real data.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "alignment/core/loader/bam.hpp"
#include "pod5_reader_api/read.hpp"

namespace alignment_testing {

// Calls `visit` with each read of `pod5_path` (its signal decoded), in the file's order, and
// its record in `bam_path`; reads without a record are passed over. Returns the number of
// reads visited, or the text of the first file or read error.
std::expected<std::size_t, std::string> for_each_read_with_record(
    const std::filesystem::path& pod5_path, const std::filesystem::path& bam_path,
    const std::function<void(pod5::Pod5Read& read, const alignment::core::loader::BamRead& record)>& visit);

}  // namespace alignment_testing
