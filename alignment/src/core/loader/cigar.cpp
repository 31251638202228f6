/*
 * Converts CIGAR strings to lists of operations, and operation kinds back to their letters; a kind
 * outside the letter table prints as '?'.
 */
#include "alignment/core/loader/cigar.hpp"

#include <cctype>
#include <limits>

namespace alignment::core::loader {

char cigar_char(CigarKind kind) {
  // Indexed by the numeric value of CigarKind, so the order here has to follow the enum.
  static constexpr char kChars[] = {'M', 'I', 'D', 'N', 'S', 'H', 'P', '=', 'X'};
  const auto i = static_cast<std::size_t>(kind);
  return i < sizeof kChars ? kChars[i] : '?';
}

std::string debug_repr(const CigarOp& op) { return fmt::format("{}", op); }

// Empty text succeeds with no operations, while `*` fails. On failure `out` keeps the operations
// read up to then.
bool parse_cigar(const std::string& text, std::vector<CigarOp>& out) {
  out.clear();
  std::uint64_t len = 0;
  bool have_digits = false;
  for (char c : text) {
    if (std::isdigit(static_cast<unsigned char>(c))) {
      const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
      // Tests before multiplying, so `len` cannot wrap.
      if (len > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return false;
      len = len * 10 + d;
      have_digits = true;
      continue;
    }
    if (!have_digits) return false;
    CigarKind kind{};
    switch (c) {
      case 'M': kind = CigarKind::M; break;
      case 'I': kind = CigarKind::I; break;
      case 'D': kind = CigarKind::D; break;
      case 'N': kind = CigarKind::N; break;
      case 'S': kind = CigarKind::S; break;
      case 'H': kind = CigarKind::H; break;
      case 'P': kind = CigarKind::P; break;
      case '=': kind = CigarKind::Eq; break;
      case 'X': kind = CigarKind::X; break;
      default: return false;
    }
    out.push_back({kind, len});
    len = 0;
    have_digits = false;
  }
  // Digits with no letter after them, as in 5M3, are rejected.
  return !have_digits;
}

}  // namespace alignment::core::loader
