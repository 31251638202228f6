#pragma once
// A small synthetic dataset for `quorvel align`: a k-mer level table, POD5 reads with
// signal drawn from the table's levels, and a BAM file of the matching basecalled and mapped
// records (move tables, shift and scale tags, CIGAR and MD).
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace quorvel_examples {

struct ExampleOptions {
  std::uint64_t n_reads = 20;
  std::uint64_t n_bases = 300;  // bases per read
  std::uint32_t seed = 7;
  std::uint64_t reads_per_pod5 = 0;  // 0: all reads in one POD5 file
};

struct ExampleDataset {
  std::filesystem::path kmer_table;          // kmer_levels.txt
  std::filesystem::path bam;                 // reads.bam
  std::vector<std::filesystem::path> pod5;   // reads_<n>.pod5
  std::vector<std::string> read_ids;
  std::uint64_t total_samples = 0;
};

// Writes the dataset into `dir` (created when absent). Throws std::runtime_error on failure.
ExampleDataset write_example_dataset(const std::filesystem::path& dir, const ExampleOptions& options);

// A POD5 file holding one synthetic read per given read id (for runs whose BAM records are
// the point of the test). Throws std::runtime_error on failure.
void write_pod5_for_ids(const std::filesystem::path& path, const std::vector<std::string>& read_ids,
                        std::size_t samples_per_read);

// The names of the records of a BAM file, in file order. Throws std::runtime_error on failure.
std::vector<std::string> bam_record_names(const std::filesystem::path& bam);

}  // namespace quorvel_examples
