#pragma once
// Typed access to the auxiliary fields of a BAM record, and the reverse complement.
// The auxiliary block is walked with every length checked against the block's end.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "alignment/errors/loader_errors.hpp"

namespace alignment::core::loader::helpers {

using error::loader_errors::bam_errors::BamReadError;

enum class AuxType { Character, Int8, UInt8, Int16, UInt16, Int32, UInt32, Float, String, Hex, Array };

// "Character", "Int8", ..., "Array".
std::string_view aux_type_label(AuxType type);

// One decoded auxiliary field. Numbers are widened to 64 bits with their sign; strings and
// arrays point into the record's data.
struct AuxField {
  std::array<char, 2> tag{};
  AuxType type = AuxType::Character;
  std::int64_t integer = 0;  // Character and integer types
  float real = 0.0F;         // Float
  std::string_view text;     // String and Hex, without the terminating zero
  char array_subtype = 0;    // Array: one of c C s S i I f
  std::uint32_t array_count = 0;
  std::span<const std::uint8_t> array_data;  // exactly array_count elements

  bool has_tag(std::string_view t) const { return t.size() == 2 && tag[0] == t[0] && tag[1] == t[1]; }
  // Array element i (i < array_count) as a 64-bit signed integer; floats are not integers.
  std::optional<std::int64_t> array_integer(std::uint32_t i) const;
};

// Walks the auxiliary block field by field. After a field that cannot be decoded the walk
// stops (the error is reported once).
class AuxWalker {
 public:
  explicit AuxWalker(std::span<const std::uint8_t> data) : data_(data) {}
  // Nothing at the end of the block; else the next field or the reason it cannot be decoded.
  std::optional<std::expected<AuxField, std::string>> next();
  // Offset of the next field: the bytes of the fields read so far.
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;
  bool failed_ = false;
};

// The first field with the tag, TagExtraction for a field that cannot be decoded before
// it, TagNotFound when there is none.
std::expected<AuxField, BamReadError> find_tag(std::span<const std::uint8_t> aux, std::string_view tag);

std::expected<std::string, BamReadError> get_str_tag(std::span<const std::uint8_t> aux, std::string_view tag);
std::expected<std::uint64_t, BamReadError> get_uint_tag(std::span<const std::uint8_t> aux, std::string_view tag);
std::expected<float, BamReadError> get_float_tag(std::span<const std::uint8_t> aux, std::string_view tag);

// Upper-case reverse complement of A, C, G, T, N (either case); ReverseComplement otherwise.
std::expected<std::string, BamReadError> reverse_complement(std::string_view seq);

// Bytes as text, with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Bytes of a record shown in a message: printable ASCII as it is, any other byte as \xNN
// (two lower-case hexadecimal digits).
std::string escape_bytes(std::string_view bytes);

}  // namespace alignment::core::loader::helpers
