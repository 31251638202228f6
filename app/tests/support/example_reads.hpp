#pragma once
// Reads that the example generator writes (examples/, the build's quorvel_example_data): a few
// DNA reads with their POD5 file, BAM records and k-mer table, for the tests of the tool's own
// behaviour (outputs, paths, signals) that need no real data, so that they run on every clone.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "quorvel_testing/run_command.hpp"

namespace example_reads {

// The reads, and the bases of each: as much output as a real run of a few reads makes (about a
// megabyte of JSON lines with signal), more than a pipe or the small file systems of the tests
// hold.
inline constexpr std::size_t kReads = 6;
inline constexpr const char* kBasesPerRead = "3000";
// The names of the dataset's files, which held-call rules may name.
inline constexpr const char* kBamName = "reads.bam";
inline constexpr const char* kPod5Name = "reads_0.pod5";
inline constexpr const char* kKmersName = "kmer_levels.txt";

// The inputs of `quorvel align` (no --rna: the reads are DNA).
struct ExampleReads {
  std::string bam;
  std::string pod5;
  std::string kmers;
};

// Writes the reads into `dir` (created), which every user may then read; the generator's
// standard error when it fails.
inline std::expected<ExampleReads, std::string> write_example_reads(const std::filesystem::path& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  const auto r = quorvel_testing::run_command(
      dir, QUORVEL_EXAMPLE_DATA, {dir.string(), "--reads", std::to_string(kReads), "--bases", kBasesPerRead});
  if (r.status != 0) return std::unexpected("the example generator failed: " + r.err);
  ExampleReads reads{(dir / kBamName).string(), (dir / kPod5Name).string(), (dir / kKmersName).string()};
  fs::permissions(dir, fs::perms(0755), ec);
  for (const auto& file : {reads.bam, reads.pod5, reads.kmers}) {
    if (!fs::is_regular_file(file, ec)) return std::unexpected("the example generator wrote no " + file);
    fs::permissions(file, fs::perms(0644), ec);
  }
  return reads;
}

}  // namespace example_reads
