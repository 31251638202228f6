#include "support/bam_writer.hpp"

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
AuxBuilder& AuxBuilder::str(std::string_view tag, std::string_view text) {
  head(tag, 'Z');
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
  return *this;
}
AuxBuilder& AuxBuilder::hex(std::string_view tag, std::string_view text) {
  head(tag, 'H');
  bytes_.insert(bytes_.end(), text.begin(), text.end());
  bytes_.push_back(0);
  return *this;
}
AuxBuilder& AuxBuilder::array_i8(std::string_view tag, const std::vector<std::int8_t>& v) { return array(tag, 'c', v); }
AuxBuilder& AuxBuilder::array_u8(std::string_view tag, const std::vector<std::uint8_t>& v) { return array(tag, 'C', v); }
AuxBuilder& AuxBuilder::array_i16(std::string_view tag, const std::vector<std::int16_t>& v) { return array(tag, 's', v); }
AuxBuilder& AuxBuilder::array_i32(std::string_view tag, const std::vector<std::int32_t>& v) { return array(tag, 'i', v); }
AuxBuilder& AuxBuilder::array_f32(std::string_view tag, const std::vector<float>& v) { return array(tag, 'f', v); }
AuxBuilder& AuxBuilder::raw(const std::vector<std::uint8_t>& bytes) {
  bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
  return *this;
}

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
  if (sam_hdr_add_line(header.get(), "HD", "VN", "1.6", "SO", "unsorted", nullptr) < 0) {
    throw std::runtime_error("header");
  }
  for (const auto& ref : references) {
    const std::string len = std::to_string(ref.length);
    if (sam_hdr_add_line(header.get(), "SQ", "SN", ref.name.c_str(), "LN", len.c_str(), nullptr) < 0) {
      throw std::runtime_error("header SQ");
    }
  }
  if (sam_hdr_write(out.get(), header.get()) < 0) throw std::runtime_error("cannot write header");
  std::unique_ptr<bam1_t, decltype(&bam_destroy1)> b(bam_init1(), &bam_destroy1);
  for (const auto& rec : records) {
    std::vector<alignment::core::loader::CigarOp> ops;
    if (!alignment::core::loader::parse_cigar(rec.cigar, ops)) throw std::runtime_error("bad cigar " + rec.cigar);
    std::vector<std::uint32_t> cigar = rec.raw_cigar;
    if (cigar.empty()) for (const auto& op : ops) {
      cigar.push_back(bam_cigar_gen(static_cast<std::uint32_t>(op.len), static_cast<std::uint32_t>(op.kind)));
    }
    const int rc = bam_set1(b.get(), rec.name.size(), rec.name.c_str(), rec.flag, rec.tid, rec.pos, 60,
                            cigar.size(), cigar.empty() ? nullptr : cigar.data(), -1, -1, 0, rec.seq.size(),
                            rec.seq.empty() ? nullptr : rec.seq.c_str(), nullptr, rec.aux.size());
    if (rc < 0) throw std::runtime_error("bam_set1 failed for " + rec.name);
    if (!rec.aux.empty()) {
      std::memcpy(b->data + b->l_data, rec.aux.data(), rec.aux.size());
      b->l_data += static_cast<int>(rec.aux.size());
    }
    if (sam_write1(out.get(), header.get(), b.get()) < 0) throw std::runtime_error("cannot write " + rec.name);
  }
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = std::filesystem::temp_directory_path() /
                     ("quorvel_alignment_test_" + std::to_string(::getpid()) + "_" +
                      std::to_string(counter++) + "_" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(candidate, ec)) {
      path_ = candidate;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace alignment_testing
