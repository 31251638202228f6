// Gives access to single BAM reads by name without keeping the records in memory. open walks the
// whole file once and stores each usable name with its virtual position; get seeks there, decodes
// that one record and hands it to BamRead::from_record, which checks and converts it using the
// reference names from the header. All fetches share one reader and one buffer, so calls to get on
// the same file must not overlap.
#define QLOG_MODULE "alignment::core::loader::bam"
#include "alignment/core/loader/bam.hpp"

#include <htslib/bgzf.h>
#include <htslib/hts.h>
#include <htslib/hts_log.h>
#include <htslib/sam.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include "alignment/core/loader/helpers.hpp"
#include "alignment/core/loader/ref_seq_reconstruction.hpp"
#include "core/loader/bam_record.hpp"
#include "helper/display.hpp"
#include "helper/logger.hpp"

namespace alignment::core::loader {

namespace {

constexpr std::string_view kRecordAtEof = "Block size 0, index corresponds to EOF.";

// The level is global to htslib, so this mutes its messages for the whole process, not just for
// this file.
void silence_htslib() { hts_set_log_level(HTS_LOG_OFF); }

// An errno of 0 gives the bare text, so a caller has to clear errno before the operation it
// reports on.
std::string errno_text(const char* what) {
  const int e = errno;
  if (e != 0) return fmt::format("{}: {}", what, std::strerror(e));
  return what;
}

// A stored name, or nothing for the placeholder "*" of a record without a name.
std::optional<std::string_view> unless_placeholder(std::string_view name) {
  if (name == "*") return std::nullopt;
  return name;
}

// The record's name, or nothing for a read named "*".
std::optional<std::string_view> record_name(const bam1_t* b) {
  if (b->core.l_qname == 0) return std::nullopt;
  const char* name = bam_get_qname(b);
  // l_qname counts the terminating zero and any padding after it; strnlen stops at the first zero
  // and cannot run past the field.
  return unless_placeholder(std::string_view(name, strnlen(name, b->core.l_qname)));
}

// The span points into the record and is valid only while that record lives.
std::span<const std::uint8_t> aux_data(const bam1_t* b) {
  const int len = bam_get_l_aux(b);
  if (len <= 0) return {};
  return {bam_get_aux(b), static_cast<std::size_t>(len)};
}

// Element 0 of the move table is the stride, the rest are the moves.
std::expected<void, BamReadError> read_move_table(std::span<const std::uint8_t> aux, BamRead& read) {
  // A table of 5, 1, 0, 1 gives stride 5 and moves true, false, true. Only signed element types
  // are accepted.
  auto field = helpers::find_tag(aux, "mv");
  if (!field) return std::unexpected(field.error());
  const bool accepted = field->type == helpers::AuxType::Array &&
                        (field->array_subtype == 'c' || field->array_subtype == 's' ||
                         field->array_subtype == 'i');
  if (!accepted) {
    return std::unexpected(
        BamReadError::tag_type("mv", "UInt", std::string(helpers::aux_type_label(field->type))));
  }
  // Without this check the reserve below would compute 0 - 1 in unsigned arithmetic.
  if (field->array_count == 0) {
    return std::unexpected(BamReadError::tag_extraction("mv", "the move table is empty"));
  }
  read.moves.clear();
  read.moves.reserve(field->array_count - 1);
  for (std::uint32_t i = 0; i < field->array_count; ++i) {
    auto value = field->array_integer(i);
    if (!value) return std::unexpected(BamReadError::io(fmt::format("could not read move table element {}", i)));
    // The elements may be stored as 32-bit values; narrowing a larger one silently would change
    // the stride or turn a move into a zero.
    if (*value < std::numeric_limits<std::int16_t>::min() || *value > std::numeric_limits<std::int16_t>::max()) {
      return std::unexpected(BamReadError::io(fmt::format("i32 value {} cannot fit in i16", *value)));
    }
    const auto v16 = static_cast<std::int16_t>(*value);
    if (i == 0) {
      read.stride = v16;
    } else {
      // Any non-zero value counts as a move, not just 1.
      read.moves.push_back(v16 != 0);
    }
  }
  return {};
}

}  // namespace

void BamRecordDeleter::operator()(bam1_t* record) const noexcept {
  if (record != nullptr) bam_destroy1(record);
}

// Needed because a finished BamRead holds its record as const; the cast only undoes that for the
// release.
void BamRecordDeleter::operator()(const bam1_t* record) const noexcept {
  (*this)(const_cast<bam1_t*>(record));
}

void BamFileLazy::BgzfCloser::operator()(BGZF* fp) const noexcept {
  if (fp != nullptr) bgzf_close(fp);
}

// Takes ownership of the record, so every error return frees it. The first failing field decides
// the error. For an unmapped read the reference fields and the CIGAR stay unset, and the getters
// below report that as an error.
std::expected<BamRead, BamReadError> BamRead::from_record(
    BamRecordPtr record, const std::unordered_map<std::uint64_t, std::string>& reference_names) {
  if (!record) return std::unexpected(BamReadError::io("no record"));
  const bam1_t* b = record.get();
  BamRead read;

  // 1. flags and name
  const std::uint16_t flags = b->core.flag;
  auto name = record_name(b);
  if (!name) return std::unexpected(BamReadError::read_id_missing());
  read.read_id = helpers::utf8_lossy(*name);
  QLOG_INFO("Initializing BamRead '{}'", read.read_id);

  // 3. sequence
  if (b->core.l_qseq < 0) return std::unexpected(BamReadError::io("negative sequence length"));
  const auto qlen = static_cast<std::size_t>(b->core.l_qseq);
  read.query_sequence.resize(qlen);
  const std::uint8_t* seq = bam_get_seq(b);
  for (std::size_t i = 0; i < qlen; ++i) {
    // Bases are packed two to a byte as 4-bit codes; the table turns each code into its letter.
    read.query_sequence[i] = seq_nt16_str[bam_seqi(seq, i)];
  }
  read.query_length = qlen;

  const auto aux = aux_data(b);

  // 4. move table
  if (auto ok = read_move_table(aux, read); !ok) return std::unexpected(ok.error());

  // 5. shift and scale
  auto sm = helpers::get_float_tag(aux, "sm");
  // sm and sd are mandatory, unlike the tags read through optional_tag.
  if (!sm) return std::unexpected(sm.error());
  auto sd = helpers::get_float_tag(aux, "sd");
  if (!sd) return std::unexpected(sd.error());
  read.sm = *sm;
  read.sd = *sd;

  // 6. mapping flag
  read.mapped = (flags & BAM_FUNMAP) == 0;

  // 7., 8. optional tags
  auto optional_tag = [](auto result) -> std::expected<std::optional<typename decltype(result)::value_type>, BamReadError> {
    // Only absence is forgiven: a tag that exists but cannot be read as the wanted type still
    // fails the read.
    if (result) return *result;
    if (result.error().kind == BamReadError::Kind::TagNotFound) return std::nullopt;
    return std::unexpected(result.error());
  };
  auto pi = optional_tag(helpers::get_str_tag(aux, "pi"));
  if (!pi) return std::unexpected(pi.error());
  read.pi = *pi;
  auto sp = optional_tag(helpers::get_uint_tag(aux, "sp"));
  if (!sp) return std::unexpected(sp.error());
  // An absent sp or ts means an offset of 0, whereas ns stays optional because trim_window treats
  // its absence as "up to the end of the signal".
  read.sp = sp->value_or(0);
  auto ts = optional_tag(helpers::get_uint_tag(aux, "ts"));
  if (!ts) return std::unexpected(ts.error());
  read.ts = ts->value_or(0);
  auto ns = optional_tag(helpers::get_uint_tag(aux, "ns"));
  if (!ns) return std::unexpected(ns.error());
  read.ns = *ns;

  if (read.mapped) {
    // 10. reference name
    if (b->core.tid == -1) return std::unexpected(BamReadError::reference_name_missing());
    // -1 is BAM's mark for an unset index and has its own error; anything lower is malformed and
    // must not reach the unsigned cast below.
    if (b->core.tid < -1) {
      return std::unexpected(BamReadError::io(fmt::format("invalid reference index {}", b->core.tid)));
    }
    const auto tid = static_cast<std::uint64_t>(b->core.tid);
    auto it = reference_names.find(tid);
    if (it == reference_names.end()) return std::unexpected(BamReadError::reference_id_unknown(tid));
    read.reference_name = it->second;

    // 11. alignment start
    if (b->core.pos == -1) return std::unexpected(BamReadError::reference_start_missing());
    if (b->core.pos < -1) {
      return std::unexpected(BamReadError::io(fmt::format("invalid alignment start {}", b->core.pos)));
    }
    // BAM counts positions from 0, this field from 1: a stored 99 becomes 100.
    read.reference_start = static_cast<std::uint64_t>(b->core.pos) + 1;

    // 12. CIGAR
    std::vector<CigarOp> cigar;
    cigar.reserve(b->core.n_cigar);
    const std::uint32_t* raw = bam_get_cigar(b);
    for (std::uint32_t i = 0; i < b->core.n_cigar; ++i) {
      const std::uint32_t op = bam_cigar_op(raw[i]);
      // The code takes four bits, so values up to 15 can occur. The cast below relies on CigarKind
      // numbering its members as BAM does, 0 to 8.
      if (op > 8) {
        return std::unexpected(BamReadError::cigar(fmt::format("invalid operation code {} at position {}", op, i)));
      }
      cigar.push_back({static_cast<CigarKind>(op), bam_cigar_oplen(raw[i])});
    }

    // 13., 14. MD and the rebuilt reference
    auto md = helpers::get_str_tag(aux, "MD");
    if (!md) return std::unexpected(md.error());
    // Must run before the reversal below: MD and CIGAR describe the sequence in its stored
    // orientation. The read has no reference of its own, so a mapped read without MD is refused
    // above.
    auto ref = ref_seq_reconstruction::build_reference_sequence(read.query_sequence, cigar, *md);
    if (!ref) return std::unexpected(BamReadError::ref_seq_reconstruct(ref.error()));
    read.reference_len = ref->size();

    // 15. sequencing direction
    if ((flags & BAM_FREVERSE) != 0) {
      // BAM stores reverse-strand reads as the reverse complement. Query, reference and CIGAR are
      // all turned back together, since they index each other and the signal runs in sequencing
      // direction; 5S10M becomes 10M5S.
      auto q = helpers::reverse_complement(read.query_sequence);
      if (!q) return std::unexpected(q.error());
      read.query_sequence = std::move(*q);
      auto r = helpers::reverse_complement(*ref);
      if (!r) return std::unexpected(r.error());
      *ref = std::move(*r);
      std::reverse(cigar.begin(), cigar.end());
      read.is_reverse = true;
    } else {
      read.is_reverse = false;
    }
    read.reference_seq = std::move(*ref);
    read.cigar = std::move(cigar);
  }

  QLOG_DEBUG("BamRead::new info: read id = {}; is mapped = {}; query length = {}, reference length = {}",
             read.read_id, read.mapped, read.query_length, helper::display::debug_option(read.reference_len));
  // The unique owner gives the record up to a shared one, so copies of the BamRead can refer to
  // the same record.
  read.record = std::shared_ptr<const bam1_t>(record.release(), BamRecordDeleter{});
  return read;
}

// The reference points into this BamRead and must not outlive it.
std::expected<std::reference_wrapper<const std::string>, BamReadError> BamRead::get_reference_seq() const {
  if (!reference_seq) return std::unexpected(BamReadError::read_not_mapped("reference_seq"));
  return std::cref(*reference_seq);
}

std::expected<std::uint64_t, BamReadError> BamRead::get_reference_len() const {
  if (!reference_len) return std::unexpected(BamReadError::read_not_mapped("reference_len"));
  return *reference_len;
}

std::expected<std::reference_wrapper<const std::string>, BamReadError> BamRead::get_reference_name() const {
  if (!reference_name) return std::unexpected(BamReadError::read_not_mapped("reference_name"));
  return std::cref(*reference_name);
}

std::expected<std::uint64_t, BamReadError> BamRead::get_reference_start() const {
  if (!reference_start) return std::unexpected(BamReadError::read_not_mapped("reference_start"));
  return *reference_start;
}

// Reads every record once to build the index, so the cost grows with the file size. Damage that
// hides where the next record starts fails the whole open, while a bad field inside a record only
// matters when that record is fetched.
std::expected<BamFileLazy, BamFileError> BamFileLazy::open(const std::filesystem::path& path) {
  silence_htslib();
  QLOG_INFO("Initializing BamFileLazy from file '{}'", path.string());
  BamFileLazy file;
  file.path_ = path;
  // Cleared so that a value left by an earlier call is not reported as the cause.
  errno = 0;
  file.reader_.reset(bgzf_open(path.c_str(), "r"));
  if (!file.reader_) {
    return std::unexpected(BamFileError::io(errno_text(fmt::format("cannot open '{}'", path.string()).c_str())));
  }
  // Records are fetched by their position in the BGZF blocks: a stream compressed otherwise
  // (plain gzip) or not at all cannot be read that way.
  if (bgzf_compression(file.reader_.get()) != bgzf) {
    return std::unexpected(BamFileError::io(fmt::format("'{}' is not a BGZF-compressed BAM file", path.string())));
  }
  // A file cut at a block boundary reads like a complete one: only the empty block that ends
  // every complete file tells.
  switch (bgzf_check_EOF(file.reader_.get())) {
    // Only a warning: the index loop below still runs and fails by itself if the data stops inside
    // a record.
    case 0:
      file.eof_marker_missing_ = true;
      QLOG_WARN("{}", missing_eof_marker_warning(path));
      break;
    case -1:
      return std::unexpected(BamFileError::io(errno_text(fmt::format("cannot read the end of '{}'", path.string()).c_str())));
    case 1:
      // Handed to read_block, which then blames a record that runs past the end on a wrong length
      // rather than on a cut file.
      file.eof_marker_present_ = true;
      break;
    default:  // a stream that cannot be searched for it
      break;
  }
  // Also moves the reader to the first record, where the index loop has to start.
  sam_hdr_t* header = bam_hdr_read(file.reader_.get());
  if (header == nullptr) {
    return std::unexpected(BamFileError::io(fmt::format("cannot read a BAM header from '{}'", path.string())));
  }
  const int n_targets = sam_hdr_nref(header);
  for (int i = 0; i < n_targets; ++i) {
    const char* name = sam_hdr_tid2name(header, i);
    // The key is the header index, the same number a record carries as tid, and from_record looks
    // it up that way.
    file.reference_names_.emplace(static_cast<std::uint64_t>(i),
                                  helpers::utf8_lossy(name != nullptr ? name : ""));
  }
  sam_hdr_destroy(header);

  // Only the names are decoded here; a record whose other fields are unusable is indexed all
  // the same and fails when it is fetched.
  for (;;) {
    // Taken before the read, because get must seek to the start of the record and the reader
    // stands behind it afterwards.
    const std::int64_t pos = bgzf_tell(file.reader_.get());
    auto block = bam_record::read_block(file.reader_.get(), file.buffer_, file.eof_marker_present_);
    if (!block) return std::unexpected(BamFileError::io(std::move(block.error())));
    if (!*block) break;
    auto raw_name = bam_record::block_name(**block);
    if (!raw_name) {
      QLOG_WARN("Skipping the BAM record at virtual position {}: its read name cannot be decoded", pos);
      // The block has already been consumed, so the next pass starts at the following record.
      continue;
    }
    if (auto name = unless_placeholder(*raw_name)) {
      // The first record with a name wins; later ones with the same name, such as secondary
      // alignments, are not reachable through get.
      file.read_index_.try_emplace(helpers::utf8_lossy(*name), static_cast<std::uint64_t>(pos));
    }
  }
  QLOG_DEBUG("BamFileLazy::new info: path = {}, #reads = {}", path.string(), file.read_index_.size());
  return file;
}

// Returns a BamRead that owns its record, independent of later calls. Every call moves the shared
// reader and overwrites buffer_.
std::expected<BamRead, BamFileError> BamFileLazy::get(std::string_view read_id) {
  QLOG_INFO("Loading BamRead '{}'", read_id);
  auto it = read_index_.find(std::string(read_id));
  if (it == read_index_.end()) return std::unexpected(BamFileError::id_not_found(std::string(read_id)));
  if (!reader_) return std::unexpected(BamFileError::io("file is not open"));
  if (bgzf_seek(reader_.get(), static_cast<std::int64_t>(it->second), SEEK_SET) < 0) {
    return std::unexpected(BamFileError::io(fmt::format("cannot seek to virtual position {}", it->second)));
  }
  // The block is a view into buffer_ and lasts only until the next read.
  auto block = bam_record::read_block(reader_.get(), buffer_, eof_marker_present_);
  if (!block) return std::unexpected(BamFileError::io(std::move(block.error())));
  if (!*block) return std::unexpected(BamFileError::record_access(std::string(kRecordAtEof)));
  BamRecordPtr record(bam_init1());
  if (!record) return std::unexpected(BamFileError::io("out of memory"));
  // Copies the fields out of buffer_ into the new record.
  if (auto decoded = bam_record::decode_block(**block, record.get()); !decoded) {
    return std::unexpected(BamFileError::io(std::move(decoded.error())));
  }
  auto name = record_name(record.get());
  if (!name) return std::unexpected(BamFileError::read_id_missing());
  std::string text = helpers::utf8_lossy(*name);
  // Confirms that the stored position still leads to the requested read, for instance if the file
  // was changed after open.
  if (text != read_id) return std::unexpected(BamFileError::id_mismatch(std::move(text), std::string(read_id)));
  auto read = BamRead::from_record(std::move(record), reference_names_);
  if (!read) return std::unexpected(BamFileError::from_bam_read(read.error()));
  return std::move(*read);
}

std::string missing_eof_marker_warning(const std::filesystem::path& path) {
  return fmt::format("BAM file '{}' has no end-of-file marker: it is probably truncated", path.string());
}

}  // namespace alignment::core::loader
