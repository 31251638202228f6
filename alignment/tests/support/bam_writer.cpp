/*
 * Writes and reads small BAM files for the tests through htslib, and takes BGZF files apart at the
 * byte level. AuxBuilder appends encoded tags to one byte buffer; write_bam copies such bytes
 * behind a record as they are, and read_bam hands records back with the CIGAR and the tags still
 * in binary form. Below the level of records, bgzf_blocks splits compressed bytes into blocks, and
 * as_plain_gzip relies on that split. Errors found by the free functions are thrown as
 * std::runtime_error. write_bam and read_bam also switch htslib's logging off for the whole
 * process and don't restore it.
 */
#include "support/bam_writer.hpp"

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/sam.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <random>
#include <stdexcept>
#include <unistd.h>

#include "alignment/core/loader/cigar.hpp"

namespace alignment_testing {

// Writes the three bytes that start a tag: two name characters and the type letter. The tag needs
// at least two characters, and further ones are ignored.
void AuxBuilder::head(std::string_view tag, char type) {
  bytes_.push_back(static_cast<std::uint8_t>(tag[0]));
  bytes_.push_back(static_cast<std::uint8_t>(tag[1]));
  bytes_.push_back(static_cast<std::uint8_t>(type));
}

AuxBuilder& AuxBuilder::character(std::string_view tag, char c) {
  head(tag, 'A');
  bytes_.push_back(static_cast<std::uint8_t>(c));
  return *this;
}
AuxBuilder& AuxBuilder::i8(std::string_view tag, std::int8_t v) { head(tag, 'c'); put(v); return *this; }
AuxBuilder& AuxBuilder::u8(std::string_view tag, std::uint8_t v) { head(tag, 'C'); put(v); return *this; }
AuxBuilder& AuxBuilder::i16(std::string_view tag, std::int16_t v) { head(tag, 's'); put(v); return *this; }
AuxBuilder& AuxBuilder::u16(std::string_view tag, std::uint16_t v) { head(tag, 'S'); put(v); return *this; }
AuxBuilder& AuxBuilder::i32(std::string_view tag, std::int32_t v) { head(tag, 'i'); put(v); return *this; }
AuxBuilder& AuxBuilder::u32(std::string_view tag, std::uint32_t v) { head(tag, 'I'); put(v); return *this; }
AuxBuilder& AuxBuilder::f32(std::string_view tag, float v) { head(tag, 'f'); put(v); return *this; }
// The closing zero byte marks the end of the value, so a zero inside `text` would end it early for
// a reader.
AuxBuilder& AuxBuilder::str(std::string_view tag, std::string_view text) {
  head(tag, 'Z');
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
  return *this;
}
// Copies the digits as given; neither their number nor their characters are checked.
AuxBuilder& AuxBuilder::hex(std::string_view tag, std::string_view text) {
  head(tag, 'H');
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
  return *this;
}
// For arrays the letter names the element type, and it has to match the vector's element size.
AuxBuilder& AuxBuilder::array_i8(std::string_view tag, const std::vector<std::int8_t>& v) { return array(tag, 'c', v); }
AuxBuilder& AuxBuilder::array_u8(std::string_view tag, const std::vector<std::uint8_t>& v) { return array(tag, 'C', v); }
AuxBuilder& AuxBuilder::array_i16(std::string_view tag, const std::vector<std::int16_t>& v) { return array(tag, 's', v); }
AuxBuilder& AuxBuilder::array_i32(std::string_view tag, const std::vector<std::int32_t>& v) { return array(tag, 'i', v); }
AuxBuilder& AuxBuilder::array_u32(std::string_view tag, const std::vector<std::uint32_t>& v) { return array(tag, 'I', v); }
AuxBuilder& AuxBuilder::array_f32(std::string_view tag, const std::vector<float>& v) { return array(tag, 'f', v); }
// Adds bytes without a tag head or any check, which lets a test place encodings that the typed
// setters can't produce.
AuxBuilder& AuxBuilder::raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

// The stride is stored as the first element of the move array: stride 5 with moves 1, 0, 1 gives
// mv = 5, 1, 0, 1.
AuxBuilder& AuxBuilder::basecall(std::int8_t stride, const std::vector<std::int8_t>& moves, float sm, float sd) {
  std::vector<std::int8_t> mv{stride};
  mv.insert(mv.end(), moves.begin(), moves.end());
  array_i8("mv", mv);
  f32("sm", sm);
  f32("sd", sd);
  return *this;
}

void write_bam(const std::filesystem::path& path, const std::vector<TestReference>& references,
               const std::vector<TestRecord>& records) {
  hts_set_log_level(HTS_LOG_OFF);
  struct Closer {
    void operator()(samFile* f) const { hts_close(f); }
  };
  std::unique_ptr<samFile, Closer> out(hts_open(path.c_str(), "wb"));
  if (!out) throw std::runtime_error("cannot create " + path.string());
  std::unique_ptr<sam_hdr_t, decltype(&sam_hdr_destroy)> header(sam_hdr_init(), &sam_hdr_destroy);
  // The arguments are key and value pairs, and the nullptr tells the variadic function where they
  // end.
  if (sam_hdr_add_line(header.get(), "HD", "VN", "1.6", "SO", "unsorted", nullptr) < 0) {
    throw std::runtime_error("header");
  }
  // The order of these lines fixes the reference ids: the first becomes tid 0, and each record's
  // tid counts in this order.
  for (const auto& ref : references) {
    const std::string len = std::to_string(ref.length);
    if (sam_hdr_add_line(header.get(), "SQ", "SN", ref.name.c_str(), "LN", len.c_str(), nullptr) < 0) {
      throw std::runtime_error("header SQ");
    }
  }
  if (sam_hdr_write(out.get(), header.get()) < 0) throw std::runtime_error("cannot write header");
  std::unique_ptr<bam1_t, decltype(&bam_destroy1)> b(bam_init1(), &bam_destroy1);
  for (const auto& rec : records) {
    // A raw block goes straight into the compressed stream and the record's other fields are
    // ignored. Nothing adds the length prefix that sam_write1 would write, so the bytes have to
    // bring their own.
    if (!rec.raw_block.empty()) {
      if (bgzf_write(out->fp.bgzf, rec.raw_block.data(), rec.raw_block.size()) < 0) {
        throw std::runtime_error("cannot write a raw block");
      }
      continue;
    }
    // The text CIGAR is parsed even when raw_cigar is set, so it has to be parsable in both cases.
    // raw_cigar then takes precedence.
    std::vector<alignment::core::loader::CigarOp> ops;
    if (!alignment::core::loader::parse_cigar(rec.cigar, ops)) throw std::runtime_error("bad cigar " + rec.cigar);
    std::vector<std::uint32_t> cigar = rec.raw_cigar;
    if (cigar.empty()) for (const auto& op : ops) {
      // Packs the length into the upper 28 bits and the operation code into the lower 4: length 10
      // with code 0 becomes 160.
      cigar.push_back(bam_cigar_gen(static_cast<std::uint32_t>(op.len), static_cast<std::uint32_t>(op.kind)));
    }
    // htslib refuses a CIGAR string whose query length differs from the sequence's: build the
    // record with a placeholder of as many operations (the whole sequence as M, then empty
    // deletions) and put the real operations in its place.
    std::vector<std::uint32_t> placeholder(cigar.size(), bam_cigar_gen(0, BAM_CDEL));
    // For 5S10M2I and 17 bases the placeholder is 17M, 0D, 0D: three operations that consume 17
    // bases.
    if (!placeholder.empty()) placeholder[0] = bam_cigar_gen(static_cast<std::uint32_t>(rec.seq.size()), BAM_CMATCH);
    // Mapping quality 60, no mate and no base qualities. The last argument only reserves room for
    // the tags.
    const int rc = bam_set1(b.get(), rec.name.size(), rec.name.c_str(), rec.flag, rec.tid, rec.pos, 60,
                            placeholder.size(), placeholder.empty() ? nullptr : placeholder.data(), -1, -1, 0,
                            rec.seq.size(), rec.seq.empty() ? nullptr : rec.seq.c_str(), nullptr, rec.aux.size());
    if (rc < 0) throw std::runtime_error("bam_set1 failed for " + rec.name);
    // The real operations take up exactly as many bytes as the placeholder, so nothing behind them
    // in the record moves.
    if (!cigar.empty()) std::memcpy(bam_get_cigar(b.get()), cigar.data(), cigar.size() * sizeof(std::uint32_t));
    if (!rec.aux.empty()) {
      // bam_set1 reserved this space without counting it in l_data. The tags go to the current
      // end, and l_data then has to grow, or sam_write1 would leave them out.
      std::memcpy(b->data + b->l_data, rec.aux.data(), rec.aux.size());
      b->l_data += static_cast<int>(rec.aux.size());
    }
    if (sam_write1(out.get(), header.get(), b.get()) < 0) throw std::runtime_error("cannot write " + rec.name);
  }
}

BamContents read_bam(const std::filesystem::path& path) {
  hts_set_log_level(HTS_LOG_OFF);
  struct Closer {
    void operator()(samFile* f) const { hts_close(f); }
  };
  std::unique_ptr<samFile, Closer> in(hts_open(path.c_str(), "r"));
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::unique_ptr<sam_hdr_t, decltype(&sam_hdr_destroy)> header(sam_hdr_read(in.get()), &sam_hdr_destroy);
  if (!header) throw std::runtime_error("cannot read the header of " + path.string());
  BamContents contents;
  for (int i = 0; i < sam_hdr_nref(header.get()); ++i) {
    // Keeps the header's order, so a record's tid can index this list.
    contents.references.push_back({sam_hdr_tid2name(header.get(), i),
                                   static_cast<std::uint32_t>(sam_hdr_tid2len(header.get(), i))});
  }
  std::unique_ptr<bam1_t, decltype(&bam_destroy1)> b(bam_init1(), &bam_destroy1);
  int rc = 0;
  // The same bam1_t is reused for each record, so everything kept has to be copied into `rec`
  // before the next read.
  while ((rc = sam_read1(in.get(), header.get(), b.get())) >= 0) {
    TestRecord rec;
    rec.name = bam_get_qname(b.get());
    rec.flag = b->core.flag;
    rec.tid = b->core.tid;
    rec.pos = b->core.pos;
    // Bases are stored as 4-bit codes, two to a byte; the table turns each code back into its
    // letter.
    for (int i = 0; i < b->core.l_qseq; ++i) rec.seq.push_back(seq_nt16_str[bam_seqi(bam_get_seq(b.get()), i)]);
    rec.raw_cigar.assign(bam_get_cigar(b.get()), bam_get_cigar(b.get()) + b->core.n_cigar);
    rec.aux.assign(bam_get_aux(b.get()), bam_get_aux(b.get()) + bam_get_l_aux(b.get()));
    contents.records.push_back(std::move(rec));
  }
  // sam_read1 returns -1 at the normal end of the file and lower values on an error.
  if (rc < -1) throw std::runtime_error("cannot read a record of " + path.string());
  return contents;
}

// Returns each block whole, header and trailer included, so joining the results gives the input
// again. Empty input gives an empty list.
std::vector<std::string> bgzf_blocks(const std::string& file_bytes) {
  // Each block: a gzip member whose extra field "BC" holds the block size minus one.
  std::vector<std::string> blocks;
  std::size_t at = 0;
  while (at < file_bytes.size()) {
    // Offsets count from the start of the current block. The cast keeps bytes from 0x80 up from
    // turning negative where char is signed.
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(file_bytes.at(at + i)); };
    // The length test comes first so that the header bytes after it are read only when they exist.
    if (at + 18 > file_bytes.size() || byte(0) != 0x1f || byte(1) != 0x8b || byte(3) != 4 || byte(12) != 'B' ||
        byte(13) != 'C') {
      throw std::runtime_error("not a BGZF block at byte " + std::to_string(at));
    }
    // Little-endian size minus one: bytes 0x1b 0x00 give 27 + 1 = 28, the length of the empty
    // block that ends a BGZF file. The result is at least 1, so the loop always advances.
    const std::size_t size = (byte(16) | (byte(17) << 8)) + 1U;
    if (at + size > file_bytes.size()) throw std::runtime_error("BGZF block cut short");
    blocks.push_back(file_bytes.substr(at, size));
    at += size;
  }
  return blocks;
}

std::string bgzf_data(const std::filesystem::path& path) {
  std::unique_ptr<BGZF, int (*)(BGZF*)> in(bgzf_open(path.c_str(), "r"), bgzf_close);
  if (!in) throw std::runtime_error("cannot open " + path.string());
  std::string data;
  char buffer[65536];
  ssize_t n = 0;
  while ((n = bgzf_read(in.get(), buffer, sizeof buffer)) > 0) data.append(buffer, static_cast<std::size_t>(n));
  // A count of 0 is the end of the data; a negative one is an error, and the partial data is
  // dropped.
  if (n < 0) throw std::runtime_error("cannot decompress " + path.string());
  return data;
}

void write_bgzf(const std::filesystem::path& path, const std::string& data) {
  BGZF* out = bgzf_open(path.c_str(), "w");
  if (out == nullptr) throw std::runtime_error("cannot create " + path.string());
  const bool written = bgzf_write(out, data.data(), data.size()) == static_cast<ssize_t>(data.size());
  // bgzf_close stands first in the condition so that it runs even after a failed write. It also
  // flushes the last block, so its result decides whether the file is complete.
  if (bgzf_close(out) != 0 || !written) throw std::runtime_error("cannot write " + path.string());
}

// Turns BGZF into ordinary multi-member gzip. The compressed data and the checksum trailer of each
// block are kept, so the content still decompresses to the same bytes.
std::string as_plain_gzip(const std::string& bgzf_bytes) {
  std::string plain;
  for (const auto& block : bgzf_blocks(bgzf_bytes)) {
    // Header bytes 10-17 are the extra field's length and the field; flag 4 announces it.
    std::string member = block.substr(0, 10) + block.substr(18);
    // With the flag left set, a reader would take the start of the compressed data for an extra
    // field.
    member[3] = 0;
    plain += member;
  }
  return plain;
}

TempDir::TempDir() {
  // Shared by all instances in the process, so two folders made at the same time get different
  // names.
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("quorvel_alignment_test_" + std::to_string(::getpid()) + "_" +
                      std::to_string(counter++) + "_" + std::to_string(rd()));
    std::error_code ec;
    // Returns false without an error when the folder already exists, so only a newly created one
    // is adopted, never one that belongs to another run.
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps the destructor from throwing when something can't be removed.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace alignment_testing
