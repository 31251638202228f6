// libFuzzer target: BAM records as the tool reads them. The input is an uncompressed BAM
// stream (header, then records); it is packed into BGZF blocks with the end-of-file marker, as
// a BAM file is stored, and opened by path (a file in memory). Each indexed read is fetched by
// name and decoded (auxiliary fields, move table, tags, CIGAR, MD and the rebuilt reference);
// its auxiliary block is walked field by field and its tags looked up. A read named by a UUID
// then meets a synthetic POD5 record of matching length: aligned read, query and reference
// maps and, for a small read, one refinement pass.
//
// The BAM library reads the header and allocates what it declares before reading it (up to
// 2 GiB, or 16 GiB of reference entries, for a damaged length); the library's own behaviour on
// such input is not what this target tests, and the allocations would slow every run. Records
// are read by the project's own code, which grows its buffer only as bytes arrive, so damaged
// record lengths (a stream ending inside a record) are handed over. So:
//  - an input whose header lengths exceed the bytes it holds is not handed over (the library
//    would fail on it with a read error, a path that shorter inputs reach too);
//  - any allocation beyond 512 MiB is refused by the sanitizer's allocator (see
//    __asan_default_options): the library's malloc then returns null, which it reports as an
//    error, while an allocation of the project's C++ code beyond the cap still fails the run.
#include <htslib/sam.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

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
// Bytes per BGZF block (a stored deflate block holds at most 65535).
constexpr std::size_t kBlockData = 60000;
constexpr std::uint64_t kMaxSamples = 1 << 16;
// Refinement runs on reads up to this many bases and samples.
constexpr std::uint64_t kMaxRefinedBases = 300;
constexpr std::uint64_t kMaxRefinedSamples = 6000;

std::int64_t le_i32(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | bytes[at + static_cast<std::size_t>(i)];
  return static_cast<std::int32_t>(v);
}

// Whether every length the header declares (text, reference count and names) fits in the
// bytes that follow it.
bool header_lengths_fit(std::span<const std::uint8_t> bam) {
  std::size_t at = 4;  // magic
  auto take_length = [&](std::size_t unit) -> std::optional<std::size_t> {
    if (bam.size() < at + 4) return std::nullopt;
    const std::int64_t n = le_i32(bam, at);
    at += 4;
    if (n < 0 || static_cast<std::uint64_t>(n) > (bam.size() - at) / unit) return std::nullopt;
    return static_cast<std::size_t>(n);
  };
  const auto text = take_length(1);
  if (!text) return false;
  at += *text;
  // Each reference takes at least nine bytes: name length, one name byte, sequence length.
  const auto references = take_length(9);
  if (!references) return false;
  for (std::size_t i = 0; i < *references; ++i) {
    const auto name = take_length(1);
    if (!name) return false;
    at += *name + 4;
  }
  return true;
}

std::uint32_t crc32(std::span<const std::uint8_t> bytes) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320U ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFU;
  for (const std::uint8_t b : bytes) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFU;
}

void put_le(std::vector<std::uint8_t>& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

// The bytes as BGZF: gzip members of stored deflate blocks, each with its block size in the
// "BC" extra field, then the empty end-of-file block. Written here rather than through the
// library's compressor, whose buffers would cost more than the rest of a run.
std::vector<std::uint8_t> bgzf_of(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> out;
  auto block = [&](std::span<const std::uint8_t> chunk) {
    const std::size_t start = out.size();
    out.insert(out.end(), {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0, 0, 0});
    out.push_back(1);  // final stored block
    put_le(out, static_cast<std::uint32_t>(chunk.size()), 2);
    put_le(out, static_cast<std::uint32_t>(~chunk.size() & 0xFFFF), 2);
    out.insert(out.end(), chunk.begin(), chunk.end());
    put_le(out, crc32(chunk), 4);
    put_le(out, static_cast<std::uint32_t>(chunk.size()), 4);
    const auto total_minus_one = static_cast<std::uint32_t>(out.size() - start - 1);
    out[start + 16] = static_cast<std::uint8_t>(total_minus_one);
    out[start + 17] = static_cast<std::uint8_t>(total_minus_one >> 8);
  };
  for (std::size_t at = 0; at < data.size(); at += kBlockData) {
    block(data.subspan(at, std::min(kBlockData, data.size() - at)));
  }
  // The end-of-file marker: an empty block compressed (fixed Huffman codes).
  out.insert(out.end(), {0x1F, 0x8B, 8, 4, 0, 0, 0, 0, 0, 0xFF, 6, 0, 'B', 'C', 2, 0, 0x1B, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  return out;
}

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
  if (!header_lengths_fit(std::span<const std::uint8_t>(data, size))) return 0;
  auto bam = loader::BamFileLazy::open(file.write(bgzf_of(std::span<const std::uint8_t>(data, size))));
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
