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

}  // namespace

std::expected<std::optional<std::span<const std::uint8_t>>, std::string> read_block(BGZF* reader,
                                                                                   std::vector<std::uint8_t>& buffer) {
  const std::int64_t position = bgzf_tell(reader);
  const auto truncated = [&] {
    return fmt::format("the file ends inside the record at virtual position {}: it is truncated", position);
  };
  std::int32_t size = 0;
  const auto got = bgzf_read(reader, &size, sizeof size);
  if (got == 0) return std::nullopt;
  if (got < 0) return std::unexpected(fmt::format("cannot decompress the block at virtual position {}", position));
  if (got != sizeof size) return std::unexpected(truncated());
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
    if (static_cast<std::size_t>(n) != step) return std::unexpected(truncated());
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
  if (f.l_seq < 0) return std::unexpected(fmt::format("record '{}' has a negative sequence length {}", *name, f.l_seq));

  const std::uint64_t seq_bytes = (static_cast<std::uint64_t>(f.l_seq) + 1) / 2;
  const std::uint64_t needed = std::uint64_t{f.l_read_name} + 4ULL * f.n_cigar + seq_bytes + static_cast<std::uint64_t>(f.l_seq);
  const std::size_t available = block.size() - kFixedFieldsSize;
  if (needed > available) {
    return std::unexpected(
        fmt::format("the fields of record '{}' need {} bytes, but its block holds {}", *name, needed, available));
  }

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
    return std::unexpected(fmt::format("record '{}' is too large ({} bytes)", *name, total));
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
