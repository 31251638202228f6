#pragma once
// Writing small BAM files for tests, through htslib. Auxiliary fields are given as raw
// bytes so that tests can also write malformed ones.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace alignment_testing {

// Builds the bytes of an auxiliary block field by field.
class AuxBuilder {
 public:
  AuxBuilder& character(std::string_view tag, char c);
  AuxBuilder& i8(std::string_view tag, std::int8_t v);
  AuxBuilder& u8(std::string_view tag, std::uint8_t v);
  AuxBuilder& i16(std::string_view tag, std::int16_t v);
  AuxBuilder& u16(std::string_view tag, std::uint16_t v);
  AuxBuilder& i32(std::string_view tag, std::int32_t v);
  AuxBuilder& u32(std::string_view tag, std::uint32_t v);
  AuxBuilder& f32(std::string_view tag, float v);
  AuxBuilder& str(std::string_view tag, std::string_view text);
  AuxBuilder& hex(std::string_view tag, std::string_view text);
  AuxBuilder& array_i8(std::string_view tag, const std::vector<std::int8_t>& values);
  AuxBuilder& array_u8(std::string_view tag, const std::vector<std::uint8_t>& values);
  AuxBuilder& array_i16(std::string_view tag, const std::vector<std::int16_t>& values);
  AuxBuilder& array_i32(std::string_view tag, const std::vector<std::int32_t>& values);
  AuxBuilder& array_u32(std::string_view tag, const std::vector<std::uint32_t>& values);
  AuxBuilder& array_f32(std::string_view tag, const std::vector<float>& values);
  AuxBuilder& raw(const std::vector<std::uint8_t>& bytes);

  // The usual tags of a basecalled read: mv (8-bit array), sm, sd.
  AuxBuilder& basecall(std::int8_t stride, const std::vector<std::int8_t>& moves, float sm, float sd);

  const std::vector<std::uint8_t>& bytes() const { return bytes_; }

 private:
  void head(std::string_view tag, char type);
  template <class T>
  void put(T v) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
    bytes_.insert(bytes_.end(), p, p + sizeof(T));
  }
  template <class T>
  AuxBuilder& array(std::string_view tag, char sub, const std::vector<T>& values) {
    head(tag, 'B');
    bytes_.push_back(static_cast<std::uint8_t>(sub));
    put(static_cast<std::uint32_t>(values.size()));
    for (T v : values) put(v);
    return *this;
  }
  std::vector<std::uint8_t> bytes_;
};

struct TestRecord {
  std::string name = "read";
  std::uint16_t flag = 4;  // unmapped
  std::int32_t tid = -1;
  std::int64_t pos = -1;
  std::string seq;    // letters; "" for none
  std::string cigar;  // e.g. "10M"; "" for none
  std::vector<std::uint32_t> raw_cigar;  // used instead of `cigar` when not empty (BAM encoding)
  std::vector<std::uint8_t> aux;
  // When not empty, these bytes (block size included) are written instead of the record.
  std::vector<std::uint8_t> raw_block;
};

struct TestReference {
  std::string name;
  std::uint32_t length = 0;
};

// Writes a BAM file (BGZF-compressed) with the given references and records in order. A
// CIGAR string need not match the sequence length. Throws std::runtime_error on failure.
void write_bam(const std::filesystem::path& path, const std::vector<TestReference>& references,
               const std::vector<TestRecord>& records);

struct BamContents {
  std::vector<TestReference> references;
  std::vector<TestRecord> records;  // CIGAR operations in raw_cigar; qualities are not kept
};

// Reads a BAM file that htslib accepts, so that a test can edit its records and write them
// back with write_bam. Throws std::runtime_error on failure.
BamContents read_bam(const std::filesystem::path& path);

// The compressed blocks of a BGZF file, each whole (header, data, trailer), in order; the
// last one of a complete file is the empty end-of-file block. Throws on other bytes.
std::vector<std::string> bgzf_blocks(const std::string& file_bytes);

// The data of a BGZF file (a BAM file: header and records as stored), and such data written
// as a BGZF file ending with the end-of-file block. Throw std::runtime_error on failure.
std::string bgzf_data(const std::filesystem::path& path);
void write_bgzf(const std::filesystem::path& path, const std::string& data);

// The same data as plain gzip: each block without its "BC" extra field, a gzip member of its
// own, so the file can no longer be read by position.
std::string as_plain_gzip(const std::string& bgzf_bytes);

// A fresh, empty folder below the system's temporary folder, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace alignment_testing
