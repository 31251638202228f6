/*
 * Reads typed values out of the auxiliary data of a BAM record and turns raw bytes into printable
 * text. The tag getters go through find_tag, which drives an AuxWalker from the first field until
 * the tag matches, so a malformed field fails a lookup only when it comes before the wanted tag.
 * The walker copies numbers out, but text and arrays are views into the record's bytes, which must
 * outlive the fields. The getters then insist on a matching stored type.
 */
#include "alignment/core/loader/helpers.hpp"

#include <cstring>

#include <fmt/format.h>

namespace alignment::core::loader::helpers {

namespace {

// Copies through memcpy because auxiliary values follow one another without padding, so `p` may be
// unaligned for T.
template <class T>
T load(const std::uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof(T));  // BAM is little-endian, as are the supported hosts
  return v;
}

// Bytes per element of a B array; 0 marks an unknown subtype, which AuxWalker::next turns into an
// error before it uses the size.
std::size_t element_size(char subtype) {
  switch (subtype) {
    case 'c':
    case 'C':
      return 1;
    case 's':
    case 'S':
      return 2;
    case 'i':
    case 'I':
    case 'f':
      return 4;
    default:
      return 0;
  }
}

}  // namespace

std::string_view aux_type_label(AuxType type) {
  switch (type) {
    case AuxType::Character: return "Character";
    case AuxType::Int8: return "Int8";
    case AuxType::UInt8: return "UInt8";
    case AuxType::Int16: return "Int16";
    case AuxType::UInt16: return "UInt16";
    case AuxType::Int32: return "Int32";
    case AuxType::UInt32: return "UInt32";
    case AuxType::Float: return "Float";
    case AuxType::String: return "String";
    case AuxType::Hex: return "Hex";
    case AuxType::Array: return "Array";
  }
  return "Unknown";
}

// Relies on `array_data` holding `array_count` elements, which AuxWalker::next has checked. Float
// arrays and indexes past the end give nothing. For subtype s, element 2 starts at byte 4.
std::optional<std::int64_t> AuxField::array_integer(std::uint32_t i) const {
  if (type != AuxType::Array || i >= array_count) return std::nullopt;
  const std::size_t size = element_size(array_subtype);
  const std::uint8_t* p = array_data.data() + static_cast<std::size_t>(i) * size;
  switch (array_subtype) {
    case 'c': return load<std::int8_t>(p);
    case 'C': return load<std::uint8_t>(p);
    case 's': return load<std::int16_t>(p);
    case 'S': return load<std::uint16_t>(p);
    case 'i': return load<std::int32_t>(p);
    case 'I': return load<std::uint32_t>(p);
    default: return std::nullopt;
  }
}

// Returns the next field, an error, or nothing at the end. `pos_` moves only once a field has been
// read in full. After an error the start of the following field is unknown, so `failed_` makes
// each later call return nothing and a loop over next() ends.
std::optional<std::expected<AuxField, std::string>> AuxWalker::next() {
  if (failed_ || pos_ >= data_.size()) return std::nullopt;
  auto fail = [this](std::string why) -> std::optional<std::expected<AuxField, std::string>> {
    failed_ = true;
    return std::unexpected(std::move(why));
  };
  const std::size_t start = pos_;
  const std::size_t remaining = data_.size() - pos_;
  // Room for the two tag bytes and the type byte. This also keeps `p` at or below `end`, so `end -
  // p` in `need` cannot wrap.
  if (remaining < 3) {
    return fail(fmt::format("auxiliary field at byte {} is truncated", start));
  }
  AuxField f;
  f.tag = {static_cast<char>(data_[pos_]), static_cast<char>(data_[pos_ + 1])};
  const char type = static_cast<char>(data_[pos_ + 2]);
  // The tag as a message shows it; made only for a message, not for every field read.
  const auto tag = [&f] { return escape_bytes(std::string_view(f.tag.data(), 2)); };
  std::size_t p = pos_ + 3;
  const std::size_t end = data_.size();
  auto need = [&](std::size_t n) { return end - p >= n; };
  const std::uint8_t* d = data_.data();
  auto truncated = [&]() {
    return fail(fmt::format("auxiliary field '{}' at byte {} is truncated", tag(), start));
  };
  switch (type) {
    case 'A':
      if (!need(1)) return truncated();
      f.type = AuxType::Character;
      f.integer = d[p];
      p += 1;
      break;
    case 'c':
      if (!need(1)) return truncated();
      f.type = AuxType::Int8;
      f.integer = load<std::int8_t>(d + p);
      p += 1;
      break;
    case 'C':
      if (!need(1)) return truncated();
      f.type = AuxType::UInt8;
      f.integer = load<std::uint8_t>(d + p);
      p += 1;
      break;
    case 's':
      if (!need(2)) return truncated();
      f.type = AuxType::Int16;
      f.integer = load<std::int16_t>(d + p);
      p += 2;
      break;
    case 'S':
      if (!need(2)) return truncated();
      f.type = AuxType::UInt16;
      f.integer = load<std::uint16_t>(d + p);
      p += 2;
      break;
    case 'i':
      if (!need(4)) return truncated();
      f.type = AuxType::Int32;
      f.integer = load<std::int32_t>(d + p);
      p += 4;
      break;
    case 'I':
      if (!need(4)) return truncated();
      f.type = AuxType::UInt32;
      f.integer = load<std::uint32_t>(d + p);
      p += 4;
      break;
    case 'f':
      if (!need(4)) return truncated();
      f.type = AuxType::Float;
      f.real = load<float>(d + p);
      p += 4;
      break;
    case 'Z':
    case 'H': {
      // The zero must lie inside the data. `text` leaves it out and `p` steps past it, so an empty
      // string still takes one byte.
      const void* zero = std::memchr(d + p, 0, end - p);
      if (zero == nullptr) {
        return fail(fmt::format("auxiliary field '{}' at byte {} has no terminating zero", tag(), start));
      }
      const auto len = static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - (d + p));
      f.type = type == 'Z' ? AuxType::String : AuxType::Hex;
      f.text = std::string_view(reinterpret_cast<const char*>(d + p), len);
      p += len + 1;
      break;
    }
    case 'B': {
      // One subtype byte and a four-byte count come before the elements. With subtype s and count
      // 3 the elements take 6 bytes and the whole field 3 + 5 + 6 = 14.
      if (!need(5)) return truncated();
      const char sub = static_cast<char>(d[p]);
      const std::size_t size = element_size(sub);
      if (size == 0) {
        return fail(fmt::format("auxiliary array '{}' has an invalid element type (byte {})", tag(),
                                static_cast<unsigned>(static_cast<std::uint8_t>(sub))));
      }
      const auto count = load<std::uint32_t>(d + p + 1);
      p += 5;
      // count * size fits in 64 bits (count < 2^32, size <= 4)
      const std::uint64_t bytes = static_cast<std::uint64_t>(count) * size;
      // subspan needs its range to lie inside `data_`, so a count larger than the data is refused
      // here.
      if (bytes > end - p) return truncated();
      f.type = AuxType::Array;
      f.array_subtype = sub;
      f.array_count = count;
      f.array_data = data_.subspan(p, static_cast<std::size_t>(bytes));
      p += static_cast<std::size_t>(bytes);
      break;
    }
    default:
      return fail(fmt::format("auxiliary field '{}' has an unsupported type '{}' (byte {})", tag(),
                              escape_bytes(std::string_view(&type, 1)),
                              static_cast<unsigned>(static_cast<std::uint8_t>(type))));
  }
  pos_ = p;
  return f;
}

// Returns the first field with the tag; a duplicate further on is never reached. The error of a
// broken field is passed on together with the tag that was looked for.
std::expected<AuxField, BamReadError> find_tag(std::span<const std::uint8_t> aux, std::string_view tag) {
  AuxWalker walker(aux);
  while (auto field = walker.next()) {
    if (!*field) return std::unexpected(BamReadError::tag_extraction(std::string(tag), field->error()));
    if ((*field)->has_tag(tag)) return **field;
  }
  return std::unexpected(BamReadError::tag_not_found(std::string(tag)));
}

// Takes only Z fields; H fields are refused although both hold text. Invalid UTF-8 is replaced, so
// the result can differ from the stored bytes.
std::expected<std::string, BamReadError> get_str_tag(std::span<const std::uint8_t> aux, std::string_view tag) {
  auto f = find_tag(aux, tag);
  if (!f) return std::unexpected(f.error());
  if (f->type != AuxType::String) {
    return std::unexpected(
        BamReadError::tag_type(std::string(tag), "String", std::string(aux_type_label(f->type))));
  }
  return utf8_lossy(f->text);
}

std::expected<std::uint64_t, BamReadError> get_uint_tag(std::span<const std::uint8_t> aux,
                                                        std::string_view tag) {
  auto f = find_tag(aux, tag);
  if (!f) return std::unexpected(f.error());
  switch (f->type) {
    case AuxType::Int8:
    case AuxType::UInt8:
    case AuxType::Int16:
    case AuxType::UInt16:
    case AuxType::Int32:
    case AuxType::UInt32:
      // Signed values keep their sign bits: -1 becomes the largest value.
      return static_cast<std::uint64_t>(f->integer);
    default:
      return std::unexpected(
          BamReadError::tag_type(std::string(tag), "UInt", std::string(aux_type_label(f->type))));
  }
}

// Only single f values pass; an integer tag is not converted.
std::expected<float, BamReadError> get_float_tag(std::span<const std::uint8_t> aux, std::string_view tag) {
  auto f = find_tag(aux, tag);
  if (!f) return std::unexpected(f.error());
  if (f->type != AuxType::Float) {
    return std::unexpected(
        BamReadError::tag_type(std::string(tag), "float", std::string(aux_type_label(f->type))));
  }
  return f->real;
}

// The result is upper case whatever the case of the input: AACg becomes CGTT. The walk starts at
// the end, so the error names the last invalid character of `seq`.
std::expected<std::string, BamReadError> reverse_complement(std::string_view seq) {
  std::string out(seq.size(), 'N');
  std::size_t j = 0;
  for (auto it = seq.rbegin(); it != seq.rend(); ++it, ++j) {
    switch (*it) {
      case 'A': case 'a': out[j] = 'T'; break;
      case 'C': case 'c': out[j] = 'G'; break;
      case 'G': case 'g': out[j] = 'C'; break;
      case 'T': case 't': out[j] = 'A'; break;
      case 'N': case 'n': out[j] = 'N'; break;
      default:
        return std::unexpected(BamReadError::reverse_complement(static_cast<std::uint8_t>(*it)));
    }
  }
  return out;
}

std::string utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    std::size_t width = 0;
    // Range allowed for the second byte. It is narrowed for four lead bytes: E0 and F0 would
    // otherwise admit overlong forms, ED surrogates, and F4 code points above U+10FFFF.
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      width = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      width = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      width = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      // Stray continuation bytes, C0, C1 and F5 to FF cannot start a sequence and are replaced one
      // by one.
      out.append(kReplacement);
      ++i;
      continue;
    }
    std::size_t k = 1;
    bool ok = true;
    for (; k < width; ++k) {
      if (i + k >= n) {
        ok = false;
        break;
      }
      const unsigned char b = s[i + k];
      const unsigned char l = k == 1 ? lo : 0x80;
      const unsigned char h = k == 1 ? hi : 0xBF;
      if (b < l || b > h) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(bytes.substr(i, width));
      i += width;
    } else {
      // `k` is at least 1 here, so the loop advances. E2 82 41 gives one U+FFFD for the first two
      // bytes, and 41 is then read as A.
      out.append(kReplacement);
      i += k;  // the maximal valid prefix is replaced as one
    }
  }
  return out;
}

// Keeps printable ASCII and writes other bytes as two hex digits, so a tag made of N and a zero
// byte shows as N\x00.
std::string escape_bytes(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out.push_back(c);
    } else {
      out += fmt::format("\\x{:02x}", byte);
    }
  }
  return out;
}

}  // namespace alignment::core::loader::helpers
