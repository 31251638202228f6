// Writes the bundled example dataset for `quorvel align`:
//   quorvel_example_data OUT_DIR [--reads N] [--bases N] [--seed N]
#include <cstdio>
#include <exception>
#include <string>

#include <CLI/CLI.hpp>

#include "example_dataset.hpp"

// Turns the command line into ExampleOptions, leaves the work to write_example_dataset and reports
// the result on standard output.
int main(int argc, char** argv) {
  CLI::App app("Writes a small synthetic dataset (k-mer table, POD5, BAM) for quorvel align",
               "quorvel_example_data");
  std::string out_dir;
  quorvel_examples::ExampleOptions options;
  app.add_option("out_dir", out_dir, "Folder to write the dataset into")->required();
  app.add_option("--reads", options.n_reads, "Number of reads")->check(CLI::Range(1, 1000000));
  app.add_option("--bases", options.n_bases, "Bases per read")->check(CLI::Range(20, 1000000));
  app.add_option("--seed", options.seed, "Random seed");
  app.add_option("--reads-per-pod5", options.reads_per_pod5, "Reads per POD5 file (0: all in one)");
  // This macro returns from main on a parse error or a help request, so nothing is written unless
  // the options passed their checks.
  CLI11_PARSE(app, argc, argv);
  try {
    const auto data = quorvel_examples::write_example_dataset(out_dir, options);
    // Printed after the dataset is complete, so a failed run lists no paths; its message goes to
    // standard error with status 1.
    std::printf("k-mer table: %s\nBAM:         %s\n", data.kmer_table.c_str(), data.bam.c_str());
    for (const auto& p : data.pod5) std::printf("POD5:        %s\n", p.c_str());
    // The cast matches %llu, since the type behind std::uint64_t differs between platforms.
    std::printf("%zu reads, %llu samples\n", data.read_ids.size(),
                static_cast<unsigned long long>(data.total_samples));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed to write the example dataset: %s\n", e.what());
    return 1;
  }
  return 0;
}
