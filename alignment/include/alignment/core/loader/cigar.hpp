#pragma once
// CIGAR operations as the loader hands them on: a kind and a length.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace alignment::core::loader {

// The kinds in the BAM encoding order (codes 0 to 8).
enum class CigarKind : std::uint8_t { M = 0, I, D, N, S, H, P, Eq, X };

struct CigarOp {
  CigarKind kind = CigarKind::M;
  std::uint64_t len = 0;

  bool operator==(const CigarOp&) const = default;
};

// 'M', 'I', 'D', 'N', 'S', 'H', 'P', '=' or 'X'.
char cigar_char(CigarKind kind);

// True for M, = and X.
inline bool is_match(CigarKind kind) {
  return kind == CigarKind::M || kind == CigarKind::Eq || kind == CigarKind::X;
}

// Debug rendering in log lines, e.g. "10M".
std::string debug_repr(const CigarOp& op);

// Parses text such as "2S3M1I2M" (for tests and fixtures); nothing on malformed text.
bool parse_cigar(const std::string& text, std::vector<CigarOp>& out);

}  // namespace alignment::core::loader

template <>
struct fmt::formatter<alignment::core::loader::CigarOp> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  template <class Ctx>
  auto format(const alignment::core::loader::CigarOp& op, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}{}", op.len, alignment::core::loader::cigar_char(op.kind));
  }
};
