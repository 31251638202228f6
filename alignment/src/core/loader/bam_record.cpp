#include "core/loader/bam_record.hpp"

#include <htslib/bgzf.h>
#include <htslib/sam.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "alignment/core/loader/helpers.hpp"

namespace alignment::core::loader::bam_record {

static_assert(std::endian::native == std::endian::little, "BAM fields are read in the host's byte order");

namespace {

// A corrupt block size is not trusted with memory: the block grows by at most this much
// beyond the bytes actually read.
constexpr std::size_t kReadStep = std::size_t{1} << 20;

template <class T>
T load(std::span<const std::uint8_t> bytes, std::size_t at) {
  T value;
  std::memcpy(&value, bytes.data() + at, sizeof(T));
  return value;
}

// The fixed fields, in stream order.
struct FixedFields {
  std::int32_t tid;
  std::int32_t pos;
  std::uint8_t l_read_name;
  std::uint8_t mapq;
  std::uint16_t bin;
  std::uint16_t n_cigar;
  std::uint16_t flag;
  std::int32_t l_seq;
  std::int32_t next_tid;
  std::int32_t next_pos;
  std::int32_t tlen;
};

FixedFields fixed_fields(std::span<const std::uint8_t> block) {
  return {load<std::int32_t>(block, 0),   load<std::int32_t>(block, 4),   load<std::uint8_t>(block, 8),
          load<std::uint8_t>(block, 9),   load<std::uint16_t>(block, 10), load<std::uint16_t>(block, 12),
          load<std::uint16_t>(block, 14), load<std::int32_t>(block, 16),  load<std::int32_t>(block, 20),
          load<std::int32_t>(block, 24),  load<std::int32_t>(block, 28)};
}

// The real operations of a CIGAR string stored as <l_seq>S<span>N, and the bytes of the CG
// field that holds them inside `aux`; nothing for any other CIGAR string.
struct LongCigar {
  std::vector<std::uint32_t> ops;
  std::size_t field_start = 0;
  std::size_t field_end = 0;
};

std::optional<LongCigar> long_cigar(std::span<const std::uint32_t> cigar, std::int32_t l_seq,
                                    std::span<const std::uint8_t> aux) {
  if (cigar.size() != 2 || bam_cigar_op(cigar[0]) != BAM_CSOFT_CLIP ||
      bam_cigar_oplen(cigar[0]) != static_cast<std::uint32_t>(l_seq) || bam_cigar_op(cigar[1]) != BAM_CREF_SKIP) {
    return std::nullopt;
  }
  auto field = helpers::find_tag(aux, "CG");
  if (!field || field->type != helpers::AuxType::Array || (field->array_subtype != 'I' && field->array_subtype != 'i') ||
      field->array_count == 0) {
    return std::nullopt;
  }
  LongCigar out;
  out.ops.resize(field->array_count);
  std::memcpy(out.ops.data(), field->array_data.data(), field->array_data.size());
  // The field: tag, 'B', subtype, 32-bit count, then the elements.
  out.field_end = static_cast<std::size_t>(field->array_data.data() + field->array_data.size() - aux.data());
  out.field_start = static_cast<std::size_t>(field->array_data.data() - aux.data()) - 8;
  return out;
}

// The lengths in the fixed fields that place the variable fields of a record: the read name
// (with its terminating zero), the CIGAR operations, the sequence and its qualities; the
// auxiliary fields fill the rest of the block.
struct Lengths {
  std::size_t l_read_name = 0;
  std::size_t n_cigar = 0;
  std::size_t l_seq = 0;

  std::size_t cigar_start() const { return kFixedFieldsSize + l_read_name; }
  std::size_t seq_start() const { return cigar_start() + 4 * n_cigar; }
  std::size_t qual_start() const { return seq_start() + (l_seq + 1) / 2; }
  std::size_t aux_start() const { return qual_start() + l_seq; }
};

bool is_tag(std::uint8_t first, std::uint8_t second) {
  const auto alpha = [](std::uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  return alpha(first) && (alpha(second) || (second >= '0' && second <= '9'));
}

bool is_tag(const helpers::AuxField& field) {
  return is_tag(static_cast<std::uint8_t>(field.tag[0]), static_cast<std::uint8_t>(field.tag[1]));
}

// Finds another value of one length of a damaged record with which its fields, placed by the
// lengths, read as a record: they fill the block, ending in auxiliary fields; the CIGAR
// operations are known ones and, for a record with a sequence, cover exactly its bases; the
// qualities are absent (all 0xFF) or Phred values up to 93. Each value is checked in constant
// time but for the walk over its auxiliary fields, whose bytes are counted against a budget of
// a few passes over the block, so that no block makes the search quadratic.
class FittingLength {
 public:
  explicit FittingLength(std::span<const std::uint8_t> block)
      : block_(block), phred_(block.size() + 1, 0), absent_(block.size() + 1, 0), budget_(16 * block.size() + 65536) {
    for (std::size_t i = 0; i < block.size(); ++i) {
      phred_[i + 1] = phred_[i] + (block[i] <= 93 ? 1 : 0);
      absent_[i + 1] = absent_[i] + (block[i] == 0xFF ? 1 : 0);
    }
  }

  std::optional<std::size_t> n_cigar(Lengths lengths) {
    const std::size_t stored = lengths.n_cigar;
    std::uint64_t covered = 0;
    for (lengths.n_cigar = 0; lengths.n_cigar <= UINT16_MAX && lengths.aux_start() < block_.size(); ++lengths.n_cigar) {
      if (lengths.n_cigar > 0) {
        const auto op = load<std::uint32_t>(block_, lengths.seq_start() - 4);
        if (bam_cigar_op(op) > BAM_CDIFF) break;
        if ((bam_cigar_type(bam_cigar_op(op)) & 1) != 0) covered += bam_cigar_oplen(op);
        if (lengths.l_seq > 0 && covered > lengths.l_seq) break;
      }
      const bool covers = lengths.n_cigar == 0 || lengths.l_seq == 0 || covered == lengths.l_seq;
      if (lengths.n_cigar != stored && covers && fits(lengths)) return lengths.n_cigar;
    }
    return std::nullopt;
  }

  // With CIGAR operations, only the number of bases they cover is tried.
  std::optional<std::size_t> l_seq(Lengths lengths) {
    const std::size_t stored = lengths.l_seq;
    if (lengths.n_cigar > 0) {
      // Operations that do not all lie inside the block cannot be counted.
      if (lengths.seq_start() > block_.size()) return std::nullopt;
      std::uint64_t covered = 0;
      for (std::size_t i = 0; i < lengths.n_cigar; ++i) {
        const auto op = load<std::uint32_t>(block_, lengths.cigar_start() + 4 * i);
        if (bam_cigar_op(op) > BAM_CDIFF) return std::nullopt;
        if ((bam_cigar_type(bam_cigar_op(op)) & 1) != 0) covered += bam_cigar_oplen(op);
      }
      if (covered == stored || covered > block_.size()) return std::nullopt;
      lengths.l_seq = static_cast<std::size_t>(covered);
      return lengths.aux_start() < block_.size() && fits(lengths) ? std::optional(lengths.l_seq) : std::nullopt;
    }
    for (lengths.l_seq = 0; lengths.aux_start() < block_.size(); ++lengths.l_seq) {
      if (lengths.l_seq != stored && fits(lengths)) return lengths.l_seq;
    }
    return std::nullopt;
  }

 private:
  // The fields after the CIGAR operations, which the callers have checked.
  bool fits(const Lengths& lengths) {
    const std::size_t q = lengths.qual_start();
    const std::size_t n = lengths.l_seq;
    if (phred_[q + n] - phred_[q] != n && absent_[q + n] - absent_[q] != n) return false;
    return aux_fields_fill(lengths.aux_start());
  }

  bool aux_fields_fill(std::size_t start) {
    if (start > block_.size() || block_.size() - start < 3 || !is_tag(block_[start], block_[start + 1]) ||
        budget_ == 0) {
      return false;
    }
    helpers::AuxWalker walker(block_.subspan(start));
    std::size_t fields = 0;
    std::size_t done = 0;  // bytes of the fields read
    while (auto field = walker.next()) {
      if (!*field) {
        // A string without its zero was searched to the end of the block.
        const std::size_t type_at = start + done + 2;
        const bool text = type_at < block_.size() && (block_[type_at] == 'Z' || block_[type_at] == 'H');
        spend(text ? block_.size() - start - done : 3);
        return false;
      }
      spend(walker.position() - done);
      done = walker.position();
      if (!is_tag(**field)) return false;
      ++fields;
    }
    return fields > 0 && budget_ > 0;
  }

  void spend(std::size_t bytes) { budget_ -= std::min(budget_, bytes); }

  std::span<const std::uint8_t> block_;
  // Bytes up to 93, and 0xFF bytes, before each position (a block holds less than 2^31 bytes).
  std::vector<std::uint32_t> phred_;
  std::vector<std::uint32_t> absent_;
  std::size_t budget_;
};

// Why the lengths of a record do not place its fields inside its block, naming the length
// that does not fit; nothing when its fields fill the block, and when its auxiliary data
// begins with a field where its lengths place it: then that data is damaged further on (an
// error reported when the fields are read), not the lengths.
std::optional<std::string> layout_error(std::span<const std::uint8_t> block, const Lengths& lengths,
                                        std::string_view name) {
  const bool inside = lengths.aux_start() <= block.size();
  if (inside) {
    helpers::AuxWalker walker(block.subspan(lengths.aux_start()));
    bool first = true;
    while (auto field = walker.next()) {
      if (!*field) break;
      if (first && is_tag(**field)) return std::nullopt;
      first = false;
    }
    if (walker.position() + lengths.aux_start() == block.size()) return std::nullopt;
  }
  const std::string record = helpers::escape_bytes(name);
  if (name.size() == lengths.l_read_name) {
    return fmt::format("record '{}' has an l_read_name of {} that ends inside its read name (no terminating zero)",
                       record, lengths.l_read_name);
  }
  if (name.size() + 1 != lengths.l_read_name) {
    return fmt::format("record '{}' has an l_read_name of {}, but its read name and terminating zero take {} bytes",
                       record, lengths.l_read_name, name.size() + 1);
  }
  const auto does_not_fit = [&](std::string_view field, std::size_t value, const std::string& detail) {
    return fmt::format("record '{}' has an {} of {} that does not fit its block_size of {}: {}", record, field, value,
                       block.size(), detail);
  };
  FittingLength fitting(block);
  if (auto n = fitting.n_cigar(lengths)) {
    return does_not_fit("n_cigar", lengths.n_cigar, fmt::format("its fields fit with an n_cigar of {}", *n));
  }
  if (auto l = fitting.l_seq(lengths)) {
    return does_not_fit("l_seq", lengths.l_seq, fmt::format("its fields fit with an l_seq of {}", *l));
  }
  if (inside) return std::nullopt;
  if (lengths.seq_start() > block.size()) {
    return does_not_fit("n_cigar", lengths.n_cigar,
                        fmt::format("{} bytes of CIGAR operations, {} bytes left after the read name",
                                    4 * lengths.n_cigar, block.size() - lengths.cigar_start()));
  }
  return does_not_fit("l_seq", lengths.l_seq,
                      fmt::format("{} bytes of sequence and qualities, {} bytes left after the read name and CIGAR "
                                  "operations",
                                  lengths.aux_start() - lengths.seq_start(), block.size() - lengths.seq_start()));
}

}  // namespace

std::expected<std::optional<std::span<const std::uint8_t>>, std::string> read_block(BGZF* reader,
                                                                                   std::vector<std::uint8_t>& buffer,
                                                                                   bool file_complete) {
  const std::int64_t position = bgzf_tell(reader);
  // A stream that ends inside a record: a cut file, unless the file ends with its end-of-file
  // marker; then a length before that point does not match the data.
  constexpr std::string_view kComplete = "the file is complete (it ends with its end-of-file marker)";
  const auto truncated = [&] {
    return fmt::format("the file ends inside the record at virtual position {}: it is truncated", position);
  };
  std::int32_t size = 0;
  const auto got = bgzf_read(reader, &size, sizeof size);
  if (got == 0) return std::nullopt;
  if (got < 0) return std::unexpected(fmt::format("cannot decompress the block at virtual position {}", position));
  if (got != sizeof size) {
    if (!file_complete) return std::unexpected(truncated());
    return std::unexpected(fmt::format(
        "the last {} bytes of the data, at virtual position {}, are too few for a record's block size, and {}: "
        "the length of the record or header before them does not match the data",
        got, position, kComplete));
  }
  if (size < static_cast<std::int32_t>(kFixedFieldsSize)) {
    return std::unexpected(fmt::format(
        "the record at virtual position {} has a block size of {} bytes, less than its {} bytes of fixed fields; the "
        "records after it cannot be located",
        position, size, kFixedFieldsSize));
  }
  const auto total = static_cast<std::size_t>(size);
  std::size_t done = 0;
  while (done < total) {
    const std::size_t step = std::min(total - done, kReadStep);
    if (buffer.size() < done + step) buffer.resize(done + step);
    const auto n = bgzf_read(reader, buffer.data() + done, step);
    if (n < 0) return std::unexpected(fmt::format("cannot decompress the record at virtual position {}", position));
    if (static_cast<std::size_t>(n) != step) {
      if (!file_complete) return std::unexpected(truncated());
      return std::unexpected(fmt::format(
          "the record at virtual position {} has a block size of {} bytes, but only {} bytes follow it, and {}: the "
          "block size does not match the data that follows",
          position, size, done + static_cast<std::size_t>(n), kComplete));
    }
    done += step;
  }
  return std::span<const std::uint8_t>(buffer.data(), total);
}

std::optional<std::string_view> block_name(std::span<const std::uint8_t> block) {
  if (block.size() < kFixedFieldsSize) return std::nullopt;
  const std::size_t length = block[8];
  if (length == 0 || kFixedFieldsSize + length > block.size()) return std::nullopt;
  const auto* name = reinterpret_cast<const char*>(block.data() + kFixedFieldsSize);
  return std::string_view(name, strnlen(name, length));
}

std::expected<void, std::string> decode_block(std::span<const std::uint8_t> block, bam1_t* record) {
  if (block.size() < kFixedFieldsSize) return std::unexpected(std::string("the record is shorter than its fixed fields"));
  const FixedFields f = fixed_fields(block);
  const auto name = block_name(block);
  if (!name) return std::unexpected(std::string("the read name field of the record is empty or overruns its block"));
  if (f.l_seq < 0) {
    return std::unexpected(
        fmt::format("record '{}' has a negative sequence length {}", helpers::escape_bytes(*name), f.l_seq));
  }
  // The lengths are checked before any field is read: fields read from the wrong place would
  // give errors about data that is not there.
  const Lengths lengths{f.l_read_name, f.n_cigar, static_cast<std::size_t>(f.l_seq)};
  if (auto why = layout_error(block, lengths, *name)) return std::unexpected(std::move(*why));
  const std::uint64_t seq_bytes = (static_cast<std::uint64_t>(f.l_seq) + 1) / 2;

  std::size_t at = kFixedFieldsSize + f.l_read_name;
  std::vector<std::uint32_t> cigar(f.n_cigar);
  if (!cigar.empty()) std::memcpy(cigar.data(), block.data() + at, cigar.size() * 4);
  at += cigar.size() * 4;
  const auto seq_and_qual = block.subspan(at, static_cast<std::size_t>(seq_bytes) + static_cast<std::size_t>(f.l_seq));
  auto aux = block.subspan(at + seq_and_qual.size());

  // Stored name: the name and one to four zero bytes, so that the CIGAR operations after it
  // are 4-byte aligned.
  const std::size_t name_field = (name->size() + 1 + 3) / 4 * 4;
  std::size_t aux_skip_start = aux.size();
  std::size_t aux_skip_end = aux.size();
  if (auto real = long_cigar(cigar, f.l_seq, aux)) {
    cigar = std::move(real->ops);
    aux_skip_start = real->field_start;
    aux_skip_end = real->field_end;
  }
  const std::size_t aux_size = aux.size() - (aux_skip_end - aux_skip_start);
  const std::size_t total = name_field + cigar.size() * 4 + seq_and_qual.size() + aux_size;
  if (total > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(fmt::format("record '{}' is too large ({} bytes)", helpers::escape_bytes(*name), total));
  }
  if (record->m_data < total) {
    void* grown = std::realloc(record->data, total);
    if (grown == nullptr) return std::unexpected(std::string("out of memory"));
    record->data = static_cast<std::uint8_t*>(grown);
    record->m_data = static_cast<std::uint32_t>(total);
  }

  std::uint8_t* out = record->data;
  std::memcpy(out, name->data(), name->size());
  std::memset(out + name->size(), 0, name_field - name->size());
  out += name_field;
  if (!cigar.empty()) std::memcpy(out, cigar.data(), cigar.size() * 4);
  out += cigar.size() * 4;
  if (!seq_and_qual.empty()) std::memcpy(out, seq_and_qual.data(), seq_and_qual.size());
  out += seq_and_qual.size();
  if (aux_skip_start > 0) std::memcpy(out, aux.data(), aux_skip_start);
  out += aux_skip_start;
  if (aux.size() > aux_skip_end) std::memcpy(out, aux.data() + aux_skip_end, aux.size() - aux_skip_end);

  bam1_core_t& core = record->core;
  core.tid = f.tid;
  core.pos = f.pos;
  core.bin = f.bin;
  core.qual = f.mapq;
  core.l_qname = static_cast<std::uint16_t>(name_field);
  core.l_extranul = static_cast<std::uint8_t>(name_field - name->size() - 1);
  core.flag = f.flag;
  core.n_cigar = static_cast<std::uint32_t>(cigar.size());
  core.l_qseq = f.l_seq;
  core.mtid = f.next_tid;
  core.mpos = f.next_pos;
  core.isize = f.tlen;
  record->l_data = static_cast<int>(total);
  return {};
}

}  // namespace alignment::core::loader::bam_record
