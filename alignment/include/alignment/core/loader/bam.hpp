#pragma once
// BAM records by read id: one pass records where each read name's first record starts,
// later fetches seek there and decode the record into a BamRead.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "alignment/core/loader/cigar.hpp"
#include "alignment/errors/loader_errors.hpp"

struct bam1_t;
struct BGZF;

namespace alignment::core::loader {

using error::loader_errors::bam_errors::BamFileError;
using error::loader_errors::bam_errors::BamReadError;

struct BamRecordDeleter {
  void operator()(bam1_t* record) const noexcept;
  void operator()(const bam1_t* record) const noexcept;
};
using BamRecordPtr = std::unique_ptr<bam1_t, BamRecordDeleter>;

// One basecalled read, every sequence in sequencing direction.
struct BamRead {
  std::string read_id;
  std::string query_sequence;  // upper-case letters
  std::uint64_t query_length = 0;
  std::int64_t stride = 0;
  std::vector<bool> moves;
  float sm = 0.0F;
  float sd = 0.0F;
  std::optional<std::string> pi;
  std::uint64_t sp = 0;
  std::uint64_t ts = 0;
  std::optional<std::uint64_t> ns;
  bool mapped = false;
  // Mapped reads only.
  std::optional<bool> is_reverse;
  std::optional<std::string> reference_name;
  std::optional<std::uint64_t> reference_start;  // 1-based
  std::optional<std::uint64_t> reference_len;
  std::optional<std::vector<CigarOp>> cigar;
  std::optional<std::string> reference_seq;  // lower case at mismatches (forward reads)
  // The decoded record as read (shared, read-only, so that a BamRead can be copied).
  std::shared_ptr<const bam1_t> record;

  // Decodes a record (ownership passes) with the file's reference-index-to-name map.
  static std::expected<BamRead, BamReadError> from_record(
      BamRecordPtr record, const std::unordered_map<std::uint64_t, std::string>& reference_names);

  // The mapped-only fields, or ReadNotMapped naming the field.
  std::expected<std::reference_wrapper<const std::string>, BamReadError> get_reference_seq() const;
  std::expected<std::uint64_t, BamReadError> get_reference_len() const;
  std::expected<std::reference_wrapper<const std::string>, BamReadError> get_reference_name() const;
  std::expected<std::uint64_t, BamReadError> get_reference_start() const;
};

// One open BAM file with its index of read names. Records are read by their block size, so
// that a record with unusable fields fails only its own read. Fetches move the shared reader,
// so one thread at a time.
class BamFileLazy {
 public:
  static std::expected<BamFileLazy, BamFileError> open(const std::filesystem::path& path);

  std::expected<BamRead, BamFileError> get(std::string_view read_id);

  const std::filesystem::path& path() const { return path_; }
  const std::unordered_map<std::string, std::uint64_t>& read_index() const { return read_index_; }
  const std::unordered_map<std::uint64_t, std::string>& reference_names() const {
    return reference_names_;
  }
  // True when the file does not end with the empty end-of-file block: it is probably truncated.
  bool eof_marker_missing() const { return eof_marker_missing_; }

 private:
  struct BgzfCloser {
    void operator()(BGZF* fp) const noexcept;
  };

  std::filesystem::path path_;
  std::unique_ptr<BGZF, BgzfCloser> reader_;
  std::unordered_map<std::string, std::uint64_t> read_index_;
  std::unordered_map<std::uint64_t, std::string> reference_names_;
  bool eof_marker_missing_ = false;
  bool eof_marker_present_ = false;  // false also where the end cannot be checked
  std::vector<std::uint8_t> buffer_;  // holds the record being read
};

// The warning shown for a BAM file without its end-of-file marker.
std::string missing_eof_marker_warning(const std::filesystem::path& path);

}  // namespace alignment::core::loader
