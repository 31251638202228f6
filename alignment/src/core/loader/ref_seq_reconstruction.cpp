// Rebuilds the reference bases under an alignment from the read, its CIGAR and its MD tag. The
// CIGAR first lays out a draft: aligned read bases are copied and each deleted base becomes '-'.
// The MD tag is then walked over that draft, writing mismatches in lower case and deleted bases in
// upper case. For read ACGT, CIGAR 2M1D2M and MD 2^G1A, the draft AC-GT becomes ACGGa. Reference
// skipped by N is absent from the result.
#define QLOG_MODULE "alignment::core::loader::ref_seq_reconstruction"
#include "alignment/core/loader/ref_seq_reconstruction.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "helper/logger.hpp"

namespace alignment::core::loader::ref_seq_reconstruction {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Upper case only, which the lower-casing by `c - 'A' + 'a'` further down depends on.
bool is_md_base(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'N' || c == 'T'; }

}  // namespace

std::expected<std::string, RefSeqReconstructError> build_reference_sequence(
    std::string_view query_sequence, std::span<const CigarOp> cigar, std::string_view md_tag) {
  QLOG_DEBUG("build_reference_sequence input: query_sequence = {}, cigar = {}, md_tag = {}",
             helper::logger::get_log_vector_sample(as_bytes(query_sequence), 10),
             helper::logger::get_log_vector_sample(cigar, 10),
             helper::logger::get_log_vector_sample(as_bytes(md_tag), 10));

  if (query_sequence.empty()) return std::unexpected(RefSeqReconstructError::empty_query());
  const std::uint64_t qlen = query_sequence.size();

  // Size the result first, with checked sums, so an absurd CIGAR cannot ask for a giant buffer.
  std::uint64_t ref_len = 0;
  for (const CigarOp& op : cigar) {
    if (is_match(op.kind) || op.kind == CigarKind::D) {
      // `ref_len` never passes the limit, so the subtraction cannot wrap. The sum shown in the
      // error saturates for the same reason.
      if (op.len > kMaxReferenceLength - ref_len) {
        const std::uint64_t sum = op.len > std::numeric_limits<std::uint64_t>::max() - ref_len
                                      ? std::numeric_limits<std::uint64_t>::max()
                                      : ref_len + op.len;
        return std::unexpected(RefSeqReconstructError::too_long(sum));
      }
      ref_len += op.len;
    }
  }

  std::string result;
  result.reserve(static_cast<std::size_t>(ref_len));
  std::uint64_t q = 0;
  for (const CigarOp& op : cigar) {
    switch (op.kind) {
      case CigarKind::M:
      case CigarKind::Eq:
      case CigarKind::X:
        // `op.len > qlen` is tested first so that `qlen - op.len` cannot wrap.
        if (op.len > qlen || q > qlen - op.len) {
          return std::unexpected(RefSeqReconstructError::query_index(std::max(q, qlen), qlen));
        }
        result.append(query_sequence.substr(static_cast<std::size_t>(q), static_cast<std::size_t>(op.len)));
        q += op.len;
        break;
      case CigarKind::I:
      case CigarKind::S:
        if (op.len > qlen || q > qlen - op.len) {
          return std::unexpected(RefSeqReconstructError::query_index(std::max(q, qlen), qlen));
        }
        q += op.len;
        break;
      case CigarKind::D:
        result.append(static_cast<std::size_t>(op.len), '-');
        break;
      case CigarKind::N:
      case CigarKind::H:
      case CigarKind::P:
        break;
    }
  }

  const std::uint64_t len = result.size();
  std::uint64_t p = 0;
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < md_tag.size()) {
    const char c = md_tag[i];
    if (c >= '0' && c <= '9') {
      const auto d = static_cast<std::uint64_t>(c - '0');
      // Saturates: any number beyond the reference is clamped below anyway.
      v = v > (std::numeric_limits<std::uint64_t>::max() - d) / 10 ? std::numeric_limits<std::uint64_t>::max()
                                                                     : v * 10 + d;
      ++i;
      continue;
    }
    if (!is_md_base(c) && c != '^') {
      return std::unexpected(RefSeqReconstructError::invalid_char(static_cast<std::uint8_t>(c)));
    }
    // `p` stays at or below `len`, so `len - p` cannot wrap. A number past the end stops at `len`,
    // and the next base then fails with reference_index. A number at the end of the tag is never
    // applied, as the draft already holds those bases.
    if (v != 0) p = v >= len - p ? len : p + v;
    ++i;
    if (c == '^') {
      // Takes every base up to the next other character, so a mismatch right after a deletion
      // needs a 0 between them: ^AC0T deletes AC and then mismatches T, while ^ACT deletes three
      // bases.
      while (i < md_tag.size() && is_md_base(md_tag[i])) {
        if (p >= len) return std::unexpected(RefSeqReconstructError::reference_index(p, len));
        result[static_cast<std::size_t>(p)] = md_tag[i];
        ++p;
        ++i;
      }
    } else {
      if (p >= len) return std::unexpected(RefSeqReconstructError::reference_index(p, len));
      result[static_cast<std::size_t>(p)] = static_cast<char>(c - 'A' + 'a');
      ++p;
    }
    v = 0;
  }

  QLOG_DEBUG("rescale output: reference_sequence = {}",
             helper::logger::get_log_vector_sample(as_bytes(result), 10));
  return result;
}

}  // namespace alignment::core::loader::ref_seq_reconstruction
