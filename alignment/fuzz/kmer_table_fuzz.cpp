// libFuzzer target: the k-mer level table loader. The input is the table file (read from a
// file in memory, as the tool reads it); a table that loads gives one level per base of a
// sequence made of its own k-mers (the level of each window at the window's dominant base),
// and standardises without crashing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "alignment/core/refinement/kmer_table.hpp"
#include "fuzz_input.hpp"

namespace {

using alignment::core::refinement::KmerTable;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel_fuzz::MemoryFile file("kmer_table");
  auto table = KmerTable::create(file.write(std::span<const std::uint8_t>(data, size)));
  if (!table) return 0;
  const std::uint64_t k = table->k();
  if (k % 2 != 1 || table->dominant_base() >= k || table->kmers().size() != table->levels().size()) std::abort();

  // A few k-mers of the table one after the other: each is a window of the sequence.
  std::string sequence;
  const std::size_t n = std::min<std::size_t>(table->kmers().size(), 4);
  for (std::size_t i = 0; i < n; ++i) sequence += table->kmers()[i].to_string();
  auto levels = table->extract_levels(sequence);
  if (!levels || levels->size() != sequence.size()) std::abort();
  for (std::size_t i = 0; i < n; ++i) {
    if ((*levels)[i * k + table->dominant_base()] != table->levels()[i]) std::abort();
  }
  (void)table->extract_levels(sequence.substr(1) + "N");
  (void)table->fix_gauge();
  return 0;
}
