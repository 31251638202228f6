// libFuzzer target: BAM records as the tool reads them. The input is an uncompressed BAM
// stream (header, then records); it is packed into BGZF blocks with the end-of-file marker, as
// a BAM file is stored, and opened by path (a file in memory). Each indexed read is fetched by
// name and decoded (auxiliary fields, move table, tags, CIGAR, MD and the rebuilt reference);
// its auxiliary block is walked field by field and its tags looked up. A read named by a UUID
// then meets a synthetic POD5 record of matching length: aligned read, query and reference
// maps and, for a small read, one refinement pass.
//
// The BAM library allocates what a header or record declares before it reads it (up to 2 GiB
// for a damaged length). Such allocations are capped below (see __asan_default_options): the
// library's malloc then returns null, which it reports as an error, while an allocation of the
// project's own C++ code beyond the cap still fails the run.
#include <htslib/bgzf.h>
#include <htslib/sam.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "alignment/core/alignment/aligned_read.hpp"
#include "alignment/core/loader/bam.hpp"
#include "alignment/core/loader/helpers.hpp"
#include "alignment/core/refinement/kmer_table.hpp"
#include "alignment/core/refinement/sig_map_refiner.hpp"
#include "fuzz_input.hpp"
#include "pod5_reader_api/uuid.hpp"
#include "support/synthetic_read.hpp"

extern "C" const char* __asan_default_options() {
  return "allocator_may_return_null=1:max_allocation_size_mb=512";
}

namespace {

namespace loader = alignment::core::loader;
namespace helpers = alignment::core::loader::helpers;
using alignment::core::alignment::AlignedRead;
using alignment::core::refinement::KmerTable;
using alignment::core::refinement::SigMapRefiner;
using alignment::execute::RefineSettings;

constexpr std::size_t kMaxReads = 16;
constexpr std::uint64_t kMaxSamples = 1 << 16;
// Refinement runs on reads up to this many bases and samples.
constexpr std::uint64_t kMaxRefinedBases = 300;
constexpr std::uint64_t kMaxRefinedSamples = 6000;

void walk_aux(const bam1_t* record) {
  const int length = bam_get_l_aux(record);
  if (length <= 0) return;
  const std::span<const std::uint8_t> aux(bam_get_aux(record), static_cast<std::size_t>(length));
  helpers::AuxWalker walker(aux);
  for (std::size_t n = 0; n < 64; ++n) {
    auto field = walker.next();
    if (!field || !*field) break;
    const auto& f = **field;
    for (std::uint32_t i = 0; i < std::min<std::uint32_t>(f.array_count, 64); ++i) (void)f.array_integer(i);
  }
  for (std::string_view tag : {"mv", "sm", "pi", "MD", "XY"}) {
    (void)helpers::get_str_tag(aux, tag);
    (void)helpers::get_uint_tag(aux, tag);
    (void)helpers::get_float_tag(aux, tag);
  }
}

const KmerTable& kmer_table() {
  static const KmerTable table = alignment_testing::make_kmer_table(3, 1);
  return table;
}

// The read's samples: the window the BAM record describes, in a simple waveform.
void align_and_refine(const loader::BamRead& read) {
  auto id = pod5::uuid::parse(read.read_id);
  if (!id) return;
  std::uint64_t length = 0;
  if (read.ns) {
    length = read.sp + *read.ns;
    if (length < read.sp) return;
  } else {
    if (read.stride < 0 || read.moves.size() > kMaxSamples) return;
    length = read.sp + read.ts + read.moves.size() * static_cast<std::uint64_t>(read.stride);
  }
  if (length > kMaxSamples) return;
  pod5::Pod5Read pod5_read;
  pod5_read.read_id = *id;
  pod5_read.calibration_offset = 0.0F;
  pod5_read.calibration_scale = 1.0F;
  pod5_read.signal.emplace(length);
  for (std::uint64_t i = 0; i < length; ++i) (*pod5_read.signal)[i] = static_cast<std::int16_t>(80 + (i * 37) % 41);
  pod5_read.num_samples = length;

  for (const bool rna : {false, true}) {
    pod5::Pod5Read copy = pod5_read;
    auto aligned = AlignedRead::create(copy, read, rna);
    if (!aligned) return;
    if (!aligned->align_query_to_signal()) continue;
    const bool reference = read.mapped && aligned->align_reference_to_signal().has_value();
    if (read.query_length > kMaxRefinedBases || aligned->trimmed_signal_len() > kMaxRefinedSamples) continue;
    RefineSettings settings;
    settings.which_map_to_refine =
        reference ? alignment::execute::WhichToRefine::Both : alignment::execute::WhichToRefine::Query;
    settings.n_refinement_iters = 1;
    settings.rescale_algo.value = alignment::execute::RescaleAlgo::LeastSquares{};
    auto refiner = SigMapRefiner::create(kmer_table(), *aligned, settings);
    if (refiner) (void)refiner->start();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel_fuzz::MemoryFile file("bam");
  file.write(std::string_view{});
  BGZF* out = bgzf_open(file.path().c_str(), "w0");
  if (out == nullptr) std::abort();
  if (size > 0 && bgzf_write(out, data, size) != static_cast<ssize_t>(size)) std::abort();
  if (bgzf_close(out) != 0) std::abort();

  auto bam = loader::BamFileLazy::open(file.path());
  if (!bam) {
    (void)bam.error().message();
    return 0;
  }
  std::vector<std::string> names;
  for (const auto& [name, offset] : bam->read_index()) {
    if (names.size() == kMaxReads) break;
    names.push_back(name);
  }
  for (const auto& name : names) {
    auto read = bam->get(name);
    if (!read) {
      (void)read.error().message();
      continue;
    }
    if (read->read_id != name) std::abort();
    walk_aux(read->record.get());
    align_and_refine(*read);
  }
  (void)bam->get("not-a-read-of-this-file");
  return 0;
}
