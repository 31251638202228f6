/*
 * Builds, checks, slices and compares columnar arrays, and makes the typed views that read them.
 * An array is a type plus a window (offset, length) over its buffers and children, so sizes are
 * measured against offset + length and element access adds the offset. The array factories fill a
 * new ArrayData, count its nulls and pass it through validate(), which recurses through children
 * and dictionaries. The views run only check_layout(), the constant-time part, and then cache raw
 * pointers into buffers that the view keeps alive by holding the array. Content rules such as
 * ordered offsets and keys within the dictionary are enforced by validate(), not when a view is
 * made.
 */
#include "columnar/array.hpp"

#include <cstring>
#include <limits>
#include <string>

namespace columnar {

namespace {

// Nested types deeper than this are refused (protects the recursion from hostile input).
constexpr int kMaxDepth = 64;

// Must cope with a missing type, because error messages can be built before the type has been
// checked.
std::string name_of(const ArrayData& d) { return d.type ? d.type->to_string() : std::string("untyped"); }

ColumnarError invalid(const ArrayData& d, const std::string& what) {
  return ColumnarError::invalid(name_of(d) + " array: " + what);
}

// True when the result fits in 64 bits. On false, `out` holds a wrapped value that must not be
// used.
bool checked_add(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_add_overflow(a, b, &out); }
bool checked_mul(std::int64_t a, std::int64_t b, std::int64_t& out) { return !__builtin_mul_overflow(a, b, &out); }

// Number of buffers each type carries (validity included).
int expected_buffers(TypeId id) {
  // The default of two is validity plus one more buffer: values, dictionary keys, or the offsets
  // of lists and maps. Only the string and binary types have a third, for the bytes their offsets
  // point into.
  switch (id) {
    case TypeId::Null: return 0;
    case TypeId::Struct: return 1;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Binary:
    case TypeId::LargeBinary: return 3;
    default: return 2;
  }
}

bool is_offset32_binary(TypeId id) { return id == TypeId::Utf8 || id == TypeId::Binary; }
bool is_offset64_binary(TypeId id) { return id == TypeId::LargeUtf8 || id == TypeId::LargeBinary; }

std::expected<void, ColumnarError> require_bytes(const ArrayData& d, std::size_t slot, std::int64_t needed,
                                                 const char* what) {
  const Buffer& b = d.buffers[slot];
  // A need of 0 bytes is met by anything, a null buffer included, which lets empty arrays come
  // without storage. Testing for a positive need first also makes the cast to unsigned lossless.
  if (needed > 0 && (b.is_null() || static_cast<std::uint64_t>(needed) > b.size())) {
    return std::unexpected(invalid(d, std::string(what) + " buffer holds " + std::to_string(b.size()) +
                                          " bytes, needs " + std::to_string(needed)));
  }
  return {};
}

std::expected<void, ColumnarError> require_alignment(const ArrayData& d, std::size_t slot, std::size_t align,
                                                     const char* what) {
  const Buffer& b = d.buffers[slot];
  // A null buffer has address 0 and passes. For the others the check matters because the typed
  // readers access the memory as whole integers or floats.
  if (reinterpret_cast<std::uintptr_t>(b.data()) % align != 0) {
    return std::unexpected(invalid(d, std::string(what) + " buffer is not aligned to " + std::to_string(align) +
                                          " bytes"));
  }
  return {};
}

// The O(1) part of validation: counts, sizes and alignment of this array's own buffers.
std::expected<void, ColumnarError> check_layout(const ArrayData& d) {
  // Comes first, since everything below dereferences the type.
  if (!d.type) return std::unexpected(ColumnarError::invalid("array without a type"));
  const DataType& t = *d.type;
  if (d.length < 0 || d.offset < 0) {
    return std::unexpected(invalid(d, "negative length " + std::to_string(d.length) + " or offset " +
                                          std::to_string(d.offset)));
  }
  // `end` is one past the last slot used, counted from the start of the buffers. The size checks
  // below use it rather than the length: a slice with offset 6 and length 2 needs buffers covering
  // 8 slots. Once this addition is known to fit, validate_at() can repeat it unchecked.
  std::int64_t end = 0;
  if (!checked_add(d.offset, d.length, end)) return std::unexpected(invalid(d, "offset + length overflows"));
  if (d.null_count < 0 || d.null_count > d.length) {
    return std::unexpected(invalid(d, "null count " + std::to_string(d.null_count) + " outside [0, " +
                                          std::to_string(d.length) + "]"));
  }
  const TypeId id = t.id();
  const int nbuf = expected_buffers(id);
  if (id == TypeId::Null) {
    // Either no buffer at all or a single null placeholder in the validity position is accepted.
    if (d.buffers.size() > 1 || (d.buffers.size() == 1 && !d.buffers[0].is_null())) {
      return std::unexpected(invalid(d, "null arrays carry no buffers"));
    }
    if (d.null_count != d.length) return std::unexpected(invalid(d, "null count must equal the length"));
  } else if (d.buffers.size() != static_cast<std::size_t>(nbuf)) {
    // The count has to match exactly, because the code after this indexes buffers[0], [1] and [2]
    // without looking at the size again.
    return std::unexpected(invalid(d, "has " + std::to_string(d.buffers.size()) + " buffers, expected " +
                                          std::to_string(nbuf)));
  }
  // Validity.
  if (id != TypeId::Null) {
    // No bitmap means that every slot is valid, so a nonzero null count would contradict it.
    if (d.buffers[0].is_null()) {
      if (d.null_count != 0) return std::unexpected(invalid(d, "nulls counted but no validity bitmap"));
    } else if (auto ok = require_bytes(d, 0, bits::bytes_for(end), "validity"); !ok) {
      return ok;
    }
  }
  // Children and dictionary.
  std::size_t nchildren = 0;
  if (id == TypeId::List || id == TypeId::LargeList || id == TypeId::Map) nchildren = 1;
  // Structs have one child per field. Types not named here must have no children, as a
  // dictionary's values are held in `dictionary` instead.
  if (id == TypeId::Struct) nchildren = t.num_fields();
  if (d.children.size() != nchildren) {
    return std::unexpected(invalid(d, "has " + std::to_string(d.children.size()) + " children, expected " +
                                          std::to_string(nchildren)));
  }
  for (std::size_t i = 0; i < nchildren; ++i) {
    if (!d.children[i]) return std::unexpected(invalid(d, "child " + std::to_string(i) + " missing"));
  }
  // The two sides must agree: a dictionary type without values is refused, and so are values
  // attached to any other type.
  if ((id == TypeId::Dictionary) != static_cast<bool>(d.dictionary)) {
    return std::unexpected(invalid(d, id == TypeId::Dictionary ? "dictionary missing" : "unexpected dictionary"));
  }
  if (id == TypeId::Map || id == TypeId::List || id == TypeId::LargeList) {
    if (t.num_fields() != 1) return std::unexpected(invalid(d, "type has no item field"));
  }

  switch (id) {
    case TypeId::Null:
    case TypeId::Struct: break;
    case TypeId::Bool:
      if (auto ok = require_bytes(d, 1, bits::bytes_for(end), "values"); !ok) return ok;
      break;
    case TypeId::FixedSizeBinary: {
      std::int64_t need = 0;
      // A width of 0 is allowed and needs no bytes. The product is checked because both factors
      // can come from untrusted counts.
      if (t.byte_width() < 0 || !checked_mul(end, t.byte_width(), need)) {
        return std::unexpected(invalid(d, "value bytes overflow"));
      }
      if (auto ok = require_bytes(d, 1, need, "values"); !ok) return ok;
      break;
    }
    case TypeId::Dictionary: {
      if (!t.index_type() || !t.index_type()->is_integer()) {
        return std::unexpected(invalid(d, "dictionary index type is not an integer type"));
      }
      // The bytes per key, from the index type: int16 keys take 2, so an array with offset 1 and
      // length 4 needs (1 + 4) * 2 = 10 bytes.
      const std::int64_t width = t.index_type()->bit_width() / 8;
      std::int64_t need = 0;
      if (!checked_mul(end, width, need)) return std::unexpected(invalid(d, "index bytes overflow"));
      if (auto ok = require_bytes(d, 1, need, "indices"); !ok) return ok;
      if (auto ok = require_alignment(d, 1, static_cast<std::size_t>(width), "indices"); !ok) return ok;
      // Field metadata does not count in this comparison, but child field names do.
      if (!d.dictionary->type || !d.dictionary->type->equals(*t.value_type())) {
        return std::unexpected(invalid(d, "dictionary values are of type " + name_of(*d.dictionary)));
      }
      break;
    }
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::List:
    case TypeId::Map:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::LargeList: {
      // Maps use 32-bit offsets, like plain lists. Only the Large types use 64-bit ones.
      const std::int64_t width =
          (is_offset32_binary(id) || id == TypeId::List || id == TypeId::Map) ? 4 : 8;
      std::int64_t n = 0;
      std::int64_t need = 0;
      // There is one more offset than there are slots, as slot i runs from offset i to offset i +
      // 1. With offset 2 and length 3, end is 5, so 6 offsets are needed: 24 bytes at 4 bytes
      // each.
      if (!checked_add(end, 1, n) || !checked_mul(n, width, need)) {
        return std::unexpected(invalid(d, "offset bytes overflow"));
      }
      // An empty array may come without any offsets.
      if (d.length == 0 && d.buffers[1].size() < static_cast<std::uint64_t>(need)) break;
      if (auto ok = require_bytes(d, 1, need, "offsets"); !ok) return ok;
      if (auto ok = require_alignment(d, 1, static_cast<std::size_t>(width), "offsets"); !ok) return ok;
      break;
    }
    default: {
      // What is left must be a type of whole bytes per value, such as the integers, floats and
      // timestamps. A width of 0 marks a variable-size or nested type that has no case above,
      // reported as unsupported rather than invalid.
      const int bw = t.bit_width();
      if (bw == 0 || bw % 8 != 0) {
        return std::unexpected(ColumnarError::unsupported("arrays of type " + t.to_string()));
      }
      const std::int64_t width = bw / 8;
      std::int64_t need = 0;
      if (!checked_mul(end, width, need)) return std::unexpected(invalid(d, "value bytes overflow"));
      if (auto ok = require_bytes(d, 1, need, "values"); !ok) return ok;
      if (auto ok = require_alignment(d, 1, static_cast<std::size_t>(width), "values"); !ok) return ok;
      break;
    }
  }
  return {};
}

// Checks that the offsets start at 0 or above, never decrease and end within `limit`, which
// together put each of them in [0, limit]. Offsets 2, 5, 5, 9 describe values of 3, 0 and 4 units
// and pass with a limit of 9 but fail with 8. The first need not be 0. check_layout() must have
// passed, since the offsets are read without further bounds checks.
template <class Offset>
std::expected<void, ColumnarError> check_offsets(const ArrayData& d, std::int64_t limit, const char* what) {
  // Mirrors the exception check_layout() makes for empty arrays: with no offset stored at this
  // position, there is nothing to read.
  if (d.length == 0 && d.buffers[1].size() < static_cast<std::size_t>(d.offset + 1) * sizeof(Offset)) return {};
  const Offset* o = d.buffers[1].as_span<Offset>().data() + d.offset;
  if (o[0] < 0) return std::unexpected(invalid(d, "negative first offset " + std::to_string(o[0])));
  for (std::int64_t i = 0; i < d.length; ++i) {
    if (o[i + 1] < o[i]) {
      return std::unexpected(invalid(d, "offsets decrease at index " + std::to_string(i) + " (" +
                                            std::to_string(o[i]) + " then " + std::to_string(o[i + 1]) + ")"));
    }
  }
  // Testing the last offset is enough, because the loop has shown that no earlier one is larger.
  if (static_cast<std::int64_t>(o[d.length]) > limit) {
    return std::unexpected(invalid(d, "last offset " + std::to_string(o[d.length]) + " past the " + what + " (" +
                                          std::to_string(limit) + ")"));
  }
  return {};
}

// Checks that each key of a valid slot lies in [0, dict_length). A bad key is reported as out of
// range, unlike the invalid kind used for layout errors. The caller has validated the dictionary
// first, so dict_length is not negative.
template <class Index>
std::expected<void, ColumnarError> check_indices(const ArrayData& d, std::int64_t dict_length) {
  const Index* idx = d.buffers[1].as_span<Index>().data() + d.offset;
  const std::uint8_t* validity = d.buffers[0].is_null() ? nullptr : d.buffers[0].bytes();
  for (std::int64_t i = 0; i < d.length; ++i) {
    // The key stored under a null slot has no meaning and may be any value, so it must not cause a
    // failure.
    if (validity != nullptr && !bits::get(validity, d.offset + i)) continue;
    const Index k = idx[i];
    bool bad = false;
    if constexpr (std::is_signed_v<Index>) {
      bad = k < 0 || static_cast<std::int64_t>(k) >= dict_length;
    } else {
      // Compared as unsigned 64-bit. A uint64 key of 2^63 converted to int64 would turn negative
      // and slip under the dictionary length.
      bad = static_cast<std::uint64_t>(k) >= static_cast<std::uint64_t>(dict_length);
    }
    if (bad) {
      return std::unexpected(ColumnarError::out_of_range(
          "dictionary key " + std::to_string(k) + " at index " + std::to_string(i) +
          " outside a dictionary of " + std::to_string(dict_length) + " values"));
    }
  }
  return {};
}

// The full check of one array and all below it. The layout is checked first, so that the later
// steps can index buffers and children freely; then the null count, then the contents by type.
// `depth` is 0 for the outermost array, so levels 0 to 64 are accepted.
std::expected<void, ColumnarError> validate_at(const ArrayData& d, int depth) {
  if (depth > kMaxDepth) return std::unexpected(ColumnarError::unsupported("arrays nested deeper than 64 levels"));
  if (auto ok = check_layout(d); !ok) return ok;
  const DataType& t = *d.type;
  const std::int64_t end = d.offset + d.length;
  if (!d.buffers.empty() && !d.buffers[0].is_null() && t.id() != TypeId::Null) {
    // A set bit marks a valid slot, so the nulls are what remains of the length. The stored count
    // must match exactly because other code, slice() among it, relies on it without reading the
    // bitmap.
    const std::int64_t nulls = d.length - bits::count_set(d.buffers[0].bytes(), d.offset, d.length);
    if (nulls != d.null_count) {
      return std::unexpected(invalid(d, "null count " + std::to_string(d.null_count) + " but the bitmap holds " +
                                            std::to_string(nulls) + " nulls"));
    }
  }
  switch (t.id()) {
    case TypeId::Utf8:
    case TypeId::Binary:
      // The offsets are positions in the data buffer, so its size in bytes is the limit.
      return check_offsets<std::int32_t>(d, static_cast<std::int64_t>(d.buffers[2].size()), "data");
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      return check_offsets<std::int64_t>(d, static_cast<std::int64_t>(d.buffers[2].size()), "data");
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      const ArrayData& child = *d.children[0];
      const FieldPtr& item = t.fields()[0];
      if (!child.type || !child.type->equals(*item->type)) {
        return std::unexpected(invalid(d, "child is of type " + name_of(child) + ", expected " +
                                              item->type->to_string()));
      }
      // The child is validated before its length serves as the limit for the offsets and before
      // its null counts are trusted for the map rules below.
      if (auto ok = validate_at(child, depth + 1); !ok) return ok;
      if (t.id() == TypeId::Map) {
        if (child.type->id() != TypeId::Struct || child.children.size() != 2) {
          return std::unexpected(invalid(d, "map entries must be a struct of key and value"));
        }
        // The counts cover the whole entries and key arrays, so a null that lies outside the
        // ranges the offsets use is refused as well.
        if (child.null_count != 0) return std::unexpected(invalid(d, "map entries must not be null"));
        if (child.children[0]->null_count != 0) return std::unexpected(invalid(d, "map keys must not be null"));
      }
      if (t.id() == TypeId::LargeList) return check_offsets<std::int64_t>(d, child.length, "child length");
      return check_offsets<std::int32_t>(d, child.length, "child length");
    }
    case TypeId::Struct: {
      for (std::size_t i = 0; i < d.children.size(); ++i) {
        const ArrayData& child = *d.children[i];
        const FieldPtr& f = t.fields()[i];
        if (!child.type || !child.type->equals(*f->type)) {
          return std::unexpected(invalid(d, "field '" + f->name + "' is of type " + name_of(child) +
                                                ", expected " + f->type->to_string()));
        }
        // A struct's offset applies to its children too: slot i of the struct is slot offset + i
        // of each field. With offset 2 and length 3, a field needs at least 5 values; extra ones
        // are allowed.
        if (child.length < end) {
          return std::unexpected(invalid(d, "field '" + f->name + "' has " + std::to_string(child.length) +
                                                " values, needs " + std::to_string(end)));
        }
        if (auto ok = validate_at(child, depth + 1); !ok) return ok;
      }
      return {};
    }
    case TypeId::Dictionary: {
      // Goes before the keys, whose check relies on the dictionary's length. The dictionary may be
      // of any type, nested ones included, and counts as one level deeper.
      if (auto ok = validate_at(*d.dictionary, depth + 1); !ok) return ok;
      const std::int64_t n = d.dictionary->length;
      switch (t.index_type()->id()) {
        case TypeId::Int8: return check_indices<std::int8_t>(d, n);
        case TypeId::Int16: return check_indices<std::int16_t>(d, n);
        case TypeId::Int32: return check_indices<std::int32_t>(d, n);
        case TypeId::Int64: return check_indices<std::int64_t>(d, n);
        case TypeId::UInt8: return check_indices<std::uint8_t>(d, n);
        case TypeId::UInt16: return check_indices<std::uint16_t>(d, n);
        case TypeId::UInt32: return check_indices<std::uint32_t>(d, n);
        case TypeId::UInt64: return check_indices<std::uint64_t>(d, n);
        default: return std::unexpected(invalid(d, "dictionary index type is not an integer type"));
      }
    }
    default: return {};
  }
}

// ---- element-wise equality ----

bool slot_null(const ArrayData& d, std::int64_t i) {
  // Must be tested before the bitmap, because a null array may have no buffers at all.
  if (d.type->id() == TypeId::Null) return true;
  if (d.buffers[0].is_null()) return false;
  return !bits::get(d.buffers[0].bytes(), d.offset + i);
}

// The start and end of value i, with i counted from the array's offset. The results are positions
// in the data buffer or in the child's window.
template <class Offset>
std::pair<std::int64_t, std::int64_t> range_of(const ArrayData& d, std::int64_t i) {
  const Offset* o = d.buffers[1].as_span<Offset>().data() + d.offset;
  return {o[i], o[i + 1]};
}

// Only for types that have offsets. The default covers the 32-bit ones: utf8, binary, list and
// map.
std::pair<std::int64_t, std::int64_t> offsets_range(const ArrayData& d, std::int64_t i) {
  switch (d.type->id()) {
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
    case TypeId::LargeList: return range_of<std::int64_t>(d, i);
    default: return range_of<std::int32_t>(d, i);
  }
}

// Reads key i, counted from the array's offset, widened to int64. With int16 keys, offset 4 and i
// = 3, the key is at byte (4 + 3) * 2 = 14.
std::int64_t dict_index(const ArrayData& d, std::int64_t i) {
  const std::int64_t width = d.type->index_type()->bit_width() / 8;
  const std::byte* p = d.buffers[1].data() + (d.offset + i) * width;
  switch (d.type->index_type()->id()) {
    case TypeId::Int8: { std::int8_t v; std::memcpy(&v, p, 1); return v; }
    case TypeId::Int16: { std::int16_t v; std::memcpy(&v, p, 2); return v; }
    case TypeId::Int32: { std::int32_t v; std::memcpy(&v, p, 4); return v; }
    case TypeId::Int64: { std::int64_t v; std::memcpy(&v, p, 8); return v; }
    case TypeId::UInt8: { std::uint8_t v; std::memcpy(&v, p, 1); return v; }
    case TypeId::UInt16: { std::uint16_t v; std::memcpy(&v, p, 2); return v; }
    case TypeId::UInt32: { std::uint32_t v; std::memcpy(&v, p, 4); return v; }
    case TypeId::UInt64: {
      std::uint64_t v;
      std::memcpy(&v, p, 8);
      // A key past the int64 range comes back as -1 instead of wrapping to some other number. No
      // dictionary can have that many values, so validate() refuses such a key in a valid slot.
      return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? -1
                                                                                       : static_cast<std::int64_t>(v);
    }
    default: return -1;
  }
}

// Compares slot i of `a` with slot j of `b`, each counted from its own array's offset. Both must
// be of the same type and already validated: types are compared once, in array_equals(), and the
// reads here are not bounds-checked.
bool elem_equal(const ArrayData& a, std::int64_t i, const ArrayData& b, std::int64_t j) {
  const bool na = slot_null(a, i);
  const bool nb = slot_null(b, j);
  // Two nulls are equal whatever bytes lie beneath them, and a null never equals a value.
  if (na || nb) return na == nb;
  switch (a.type->id()) {
    case TypeId::Null: return true;
    case TypeId::Bool:
      return bits::get(a.buffers[1].bytes(), a.offset + i) == bits::get(b.buffers[1].bytes(), b.offset + j);
    case TypeId::Utf8:
    case TypeId::Binary:
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: {
      const auto [a0, a1] = offsets_range(a, i);
      const auto [b0, b1] = offsets_range(b, j);
      // Lengths are compared first, so the bytes are read only when they can match. Empty values
      // skip memcmp, whose pointers must be valid even for a size of 0, while an array of empty
      // strings may have a null data buffer.
      return a1 - a0 == b1 - b0 &&
             (a1 == a0 || std::memcmp(a.buffers[2].data() + a0, b.buffers[2].data() + b0,
                                      static_cast<std::size_t>(a1 - a0)) == 0);
    }
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::Map: {
      const auto [a0, a1] = offsets_range(a, i);
      const auto [b0, b1] = offsets_range(b, j);
      if (a1 - a0 != b1 - b0) return false;
      // Only the elements matter, not where they are stored: a list at [3, 5) equals one at [0, 2)
      // when the two elements match in order.
      for (std::int64_t k = 0; k < a1 - a0; ++k) {
        if (!elem_equal(*a.children[0], a0 + k, *b.children[0], b0 + k)) return false;
      }
      return true;
    }
    case TypeId::Struct:
      for (std::size_t c = 0; c < a.children.size(); ++c) {
        // The struct's offset is added here because slicing a struct leaves its children whole.
        // The child then adds its own offset in turn.
        if (!elem_equal(*a.children[c], a.offset + i, *b.children[c], b.offset + j)) return false;
      }
      return true;
    case TypeId::Dictionary:
      // Compares the values the keys refer to, not the keys. Key 0 of the dictionary [x, y] equals
      // key 1 of [y, x].
      return elem_equal(*a.dictionary, dict_index(a, i), *b.dictionary, dict_index(b, j));
    default: {
      // A comparison of bits, also for floating point: NaNs with the same bits are equal, while
      // 0.0 and -0.0 differ.
      const std::int64_t width = a.type->bit_width() / 8;
      return std::memcmp(a.buffers[1].data() + (a.offset + i) * width, b.buffers[1].data() + (b.offset + j) * width,
                         static_cast<std::size_t>(width)) == 0;
    }
  }
}

// `offset` is a position in the bitmap itself, so callers pass the array's absolute offset.
std::int64_t count_nulls(const Buffer& validity, std::int64_t offset, std::int64_t length) {
  if (validity.is_null()) return 0;
  return length - bits::count_set(validity.bytes(), offset, length);
}

// `View` only selects the return type, so that each make() can return the error directly.
template <class View>
std::expected<View, ColumnarError> type_mismatch(const ArrayData& d, const char* view) {
  return std::unexpected(ColumnarError::invalid(std::string(view) + " cannot view an array of type " + name_of(d)));
}

}  // namespace

std::expected<void, ColumnarError> validate(const ArrayData& data) { return validate_at(data, 0); }

// Logical equality: offsets, buffer layout and field metadata play no part, so a slice can equal a
// freshly built array. An array without a type equals nothing, not even itself.
bool array_equals(const ArrayData& a, const ArrayData& b) {
  if (!a.type || !b.type || !a.type->equals(*b.type) || a.length != b.length) return false;
  for (std::int64_t i = 0; i < a.length; ++i) {
    if (!elem_equal(a, i, b, i)) return false;
  }
  return true;
}

// Takes no null count from the caller but derives it from the type or the bitmap, then validates
// the whole array. The cost therefore grows with the contents, children and dictionary included.
std::expected<ArrayDataPtr, ColumnarError> make_array(TypePtr type, std::int64_t length, std::vector<Buffer> buffers,
                                                      std::vector<ArrayDataPtr> children, ArrayDataPtr dictionary,
                                                      std::int64_t offset) {
  auto d = std::make_shared<ArrayData>();
  d->type = std::move(type);
  d->length = length;
  d->offset = offset;
  d->buffers = std::move(buffers);
  d->children = std::move(children);
  d->dictionary = std::move(dictionary);
  if (d->type && d->type->id() == TypeId::Null) {
    d->null_count = length;
  } else if (!d->buffers.empty() && !d->buffers[0].is_null() && length >= 0 && offset >= 0) {
    std::int64_t end = 0;
    // The bitmap is counted before validate() runs, so its size has to be checked here or the
    // count could read past its end. Negative lengths and offsets skip the count and are refused
    // by validate().
    if (!checked_add(offset, length, end) ||
        static_cast<std::uint64_t>(bits::bytes_for(end)) > d->buffers[0].size()) {
      return std::unexpected(invalid(*d, "validity bitmap too small"));
    }
    d->null_count = count_nulls(d->buffers[0], offset, length);
  }
  if (auto ok = validate(*d); !ok) return std::unexpected(ok.error());
  return ArrayDataPtr(std::move(d));
}

// The struct starts at offset 0, so each child needs at least `length` values. A null `validity`
// buffer means no struct is null.
std::expected<ArrayDataPtr, ColumnarError> make_struct_array(std::vector<FieldPtr> fields,
                                                             std::vector<ArrayDataPtr> children, std::int64_t length,
                                                             Buffer validity) {
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity));
  return make_array(struct_(std::move(fields)), length, std::move(buffers), std::move(children));
}

std::expected<ArrayDataPtr, ColumnarError> make_dictionary_array(TypePtr dictionary_type, const ArrayDataPtr& indices,
                                                                 ArrayDataPtr dictionary) {
  if (!dictionary_type || dictionary_type->id() != TypeId::Dictionary) {
    return std::unexpected(ColumnarError::invalid("make_dictionary_array needs a dictionary type"));
  }
  if (!indices || !indices->type || !indices->type->equals(*dictionary_type->index_type())) {
    return std::unexpected(ColumnarError::invalid("dictionary indices must be of type " +
                                                  dictionary_type->index_type()->to_string()));
  }
  // The keys' buffers, bitmap and offset are taken over as they are, so sliced indices work
  // without being rebased. Nulls are those of the indices, and make_array() checks the keys
  // against the dictionary.
  return make_array(std::move(dictionary_type), indices->length, indices->buffers, {}, std::move(dictionary),
                    indices->offset);
}

std::expected<ArrayDataPtr, ColumnarError> make_map_array(TypePtr map_type, std::span<const std::int32_t> offsets,
                                                          ArrayDataPtr keys, ArrayDataPtr items, Buffer validity) {
  if (!map_type || map_type->id() != TypeId::Map) {
    return std::unexpected(ColumnarError::invalid("make_map_array needs a map type"));
  }
  // N maps take N + 1 offsets: {0, 2, 5} gives two maps, of 2 and 3 entries. A single offset gives
  // an array of no maps.
  if (offsets.empty()) return std::unexpected(ColumnarError::invalid("map offsets need at least one value"));
  if (!keys || !items || keys->length != items->length) {
    return std::unexpected(ColumnarError::invalid("map keys and items must be equally long"));
  }
  const FieldPtr& entries_field = map_type->value_field();
  // Read now, because `keys` is moved away in the next statement.
  const std::int64_t entry_count = keys->length;
  // Using the map type's own entries struct makes the field names match and has keys or items of
  // the wrong type refused here. The null buffer says that no entry is null, as a map requires.
  auto entries = make_array(entries_field->type, entry_count, {Buffer()}, {std::move(keys), std::move(items)});
  if (!entries) return std::unexpected(entries.error());
  std::vector<Buffer> buffers;
  buffers.push_back(std::move(validity));
  buffers.push_back(Buffer::copy_of(offsets.data(), offsets.size_bytes()));
  return make_array(std::move(map_type), static_cast<std::int64_t>(offsets.size()) - 1, std::move(buffers),
                    {std::move(*entries)});
}

// A negative length is taken as 0. Every slot counts as null, which check_layout() demands of this
// type.
ArrayDataPtr make_null_array(std::int64_t length) {
  auto d = std::make_shared<ArrayData>();
  d->type = null();
  d->length = length < 0 ? 0 : length;
  d->null_count = d->length;
  return d;
}

// Makes a new window on the same data. The children are shared and left unsliced: list offsets
// still index the whole child, and a struct's offset is applied when its fields are read.
std::expected<ArrayDataPtr, ColumnarError> slice(const ArrayDataPtr& data, std::int64_t offset, std::int64_t length) {
  if (!data) return std::unexpected(ColumnarError::invalid("slice of a missing array"));
  // Written as a subtraction so that offset + length cannot overflow; the offset test before it
  // keeps the difference from going negative. For 10 values, offset 8 allows a length of up to 2,
  // and offset 10 with length 0 is a valid empty slice.
  if (offset < 0 || length < 0 || offset > data->length || length > data->length - offset) {
    return std::unexpected(ColumnarError::out_of_range("slice [" + std::to_string(offset) + ", +" +
                                                       std::to_string(length) + ") of an array of " +
                                                       std::to_string(data->length) + " values"));
  }
  if (offset == 0 && length == data->length) return data;
  auto d = std::make_shared<ArrayData>(*data);
  // Offsets add up, so a slice at 3 of a slice at 4 starts at slot 7 of the buffers.
  d->offset = data->offset + offset;
  d->length = length;
  if (data->type->id() == TypeId::Null) {
    d->null_count = length;
  } else if (data->null_count == 0) {
    // A part of an array without nulls has none either, which saves a pass over the bitmap.
    d->null_count = 0;
  } else if (!d->buffers.empty()) {
    d->null_count = count_nulls(d->buffers[0], d->offset, length);
  }
  return ArrayDataPtr(std::move(d));
}

// ---- views ----

Array::Array(ArrayDataPtr data) : data_(std::move(data)) {
  // A view without data is allowed and keeps its default members.
  if (!data_) return;
  if (data_->type && data_->type->id() == TypeId::Null) {
    all_null_ = true;
  } else if (!data_->buffers.empty() && !data_->buffers[0].is_null()) {
    // Points to the start of the bitmap, not to the first slot of the window. An offset need not
    // fall on a byte boundary, so it has to be added when a bit is read.
    validity_ = data_->buffers[0].bytes();
  }
}

// A view of the values as C++ `T`. stores_as() decides which types fit, so an int64 view also
// accepts timestamps.
template <class T>
std::expected<PrimitiveArray<T>, ColumnarError> PrimitiveArray<T>::make(ArrayDataPtr data) {
  if (!data || !data->type || !stores_as<T>(data->type->id())) {
    return type_mismatch<PrimitiveArray<T>>(data ? *data : ArrayData{}, "a primitive view");
  }
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  PrimitiveArray<T> out;
  static_cast<Array&>(out) = Array(data);
  // The window is cut here, so element 0 is the first value of the slice and the offset must not
  // be added again. check_layout() has shown that the buffer reaches offset + length.
  out.values_ = data->buffers[1].template as_span<T>().subspan(static_cast<std::size_t>(data->offset),
                                                               static_cast<std::size_t>(data->length));
  return out;
}

// The template's make() is defined in this source file, so other files can link only against the
// types instantiated here. A new value type needs a line of its own.
template class PrimitiveArray<std::int8_t>;
template class PrimitiveArray<std::int16_t>;
template class PrimitiveArray<std::int32_t>;
template class PrimitiveArray<std::int64_t>;
template class PrimitiveArray<std::uint8_t>;
template class PrimitiveArray<std::uint16_t>;
template class PrimitiveArray<std::uint32_t>;
template class PrimitiveArray<std::uint64_t>;
template class PrimitiveArray<float>;
template class PrimitiveArray<double>;

std::expected<BooleanArray, ColumnarError> BooleanArray::make(ArrayDataPtr data) {
  if (!data || !data->type || data->type->id() != TypeId::Bool) {
    return type_mismatch<BooleanArray>(data ? *data : ArrayData{}, "a boolean view");
  }
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  BooleanArray out;
  static_cast<Array&>(out) = Array(data);
  // Kept at the start of the buffer: like validity, the values are single bits, and the offset may
  // fall inside a byte.
  out.bits_ = data->buffers[1].bytes();
  return out;
}

template <class Offset>
std::expected<BaseBinaryArray<Offset>, ColumnarError> BaseBinaryArray<Offset>::make(ArrayDataPtr data) {
  const bool ok_type = data && data->type &&
                       (sizeof(Offset) == 4 ? is_offset32_binary(data->type->id())
                                            : is_offset64_binary(data->type->id()));
  if (!ok_type) return type_mismatch<BaseBinaryArray<Offset>>(data ? *data : ArrayData{}, "a binary view");
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  BaseBinaryArray<Offset> out;
  static_cast<Array&>(out) = Array(data);
  // Advanced to the window, so value i runs from offsets_[i] to offsets_[i + 1]. An empty array
  // may have no offsets buffer, so the pointer is then left at its default.
  if (data->length > 0) out.offsets_ = data->buffers[1].template as_span<Offset>().data() + data->offset;
  out.data_bytes_ = data->buffers[2].bytes();
  return out;
}

template class BaseBinaryArray<std::int32_t>;
template class BaseBinaryArray<std::int64_t>;

std::expected<FixedSizeBinaryArray, ColumnarError> FixedSizeBinaryArray::make(ArrayDataPtr data) {
  if (!data || !data->type || data->type->id() != TypeId::FixedSizeBinary) {
    return type_mismatch<FixedSizeBinaryArray>(data ? *data : ArrayData{}, "a fixed-size binary view");
  }
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  FixedSizeBinaryArray out;
  static_cast<Array&>(out) = Array(data);
  // The start of the whole buffer, unlike the values of a primitive view: the window's first value
  // lies offset * width bytes further on.
  out.bytes_ = data->buffers[1].bytes();
  out.width_ = data->type->byte_width();
  return out;
}

template <class Offset>
std::expected<BaseListArray<Offset>, ColumnarError> BaseListArray<Offset>::make(ArrayDataPtr data) {
  const TypeId want = sizeof(Offset) == 4 ? TypeId::List : TypeId::LargeList;
  if (!data || !data->type || data->type->id() != want) {
    return type_mismatch<BaseListArray<Offset>>(data ? *data : ArrayData{}, "a list view");
  }
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  BaseListArray<Offset> out;
  static_cast<Array&>(out) = Array(data);
  if (data->length > 0) out.offsets_ = data->buffers[1].template as_span<Offset>().data() + data->offset;
  return out;
}

template <class Offset>
ArrayDataPtr BaseListArray<Offset>::value_slice(std::int64_t i) const {
  // slice() checks the range against the child, so offsets that do not fit give nullptr rather
  // than a window outside it.
  auto s = columnar::slice(data_->children[0], value_offset(i), value_length(i));
  return s ? *s : nullptr;
}

template class BaseListArray<std::int32_t>;
template class BaseListArray<std::int64_t>;

std::expected<StructArray, ColumnarError> StructArray::make(ArrayDataPtr data) {
  if (!data || !data->type || data->type->id() != TypeId::Struct) {
    return type_mismatch<StructArray>(data ? *data : ArrayData{}, "a struct view");
  }
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  for (const auto& c : data->children) {
    // check_layout() looks only at the number of children, not their lengths, so this is tested
    // here for field() to be able to cut each child to the struct's window.
    if (c->length < data->offset + data->length) {
      return std::unexpected(invalid(*data, "a field is shorter than the struct"));
    }
  }
  StructArray out;
  static_cast<Array&>(out) = Array(std::move(data));
  return out;
}

// The child cut to the struct's window, so row i of the result belongs to struct i. Nulls of the
// struct itself are not merged in: the field can show a value where the struct is null. An index
// past the last field gives nullptr.
ArrayDataPtr StructArray::field(std::size_t i) const {
  if (i >= data_->children.size()) return nullptr;
  auto s = columnar::slice(data_->children[i], data_->offset, data_->length);
  return s ? *s : nullptr;
}

ArrayDataPtr StructArray::field_by_name(std::string_view name) const {
  const auto& fields = data_->type->fields();
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // With repeated names the first field wins.
    if (fields[i]->name == name) return field(i);
  }
  return nullptr;
}

std::expected<MapArray, ColumnarError> MapArray::make(ArrayDataPtr data) {
  if (!data || !data->type || data->type->id() != TypeId::Map) {
    return type_mismatch<MapArray>(data ? *data : ArrayData{}, "a map view");
  }
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  const ArrayDataPtr& entries = data->children[0];
  // check_layout() does not look inside the entries, and the two children are indexed just below.
  if (!entries->type || entries->type->id() != TypeId::Struct || entries->children.size() != 2) {
    return std::unexpected(invalid(*data, "map entries must be a struct of key and value"));
  }
  MapArray out;
  for (int c = 0; c < 2; ++c) {
    // Cutting keys and items to the entries' window lets the map's offsets index them directly.
    // With entries at offset 2, map offset 3 is slot 3 of `keys_` and slot 5 of the key child.
    auto s = columnar::slice(entries->children[c], entries->offset, entries->length);
    if (!s) return std::unexpected(invalid(*data, "map keys or values shorter than the entries"));
    (c == 0 ? out.keys_ : out.items_) = std::move(*s);
  }
  if (data->length > 0) out.offsets_ = data->buffers[1].as_span<std::int32_t>().data() + data->offset;
  // The move comes last because the statements above still read `data`. The pointer taken into its
  // buffer stays good, as the view now holds the same array.
  static_cast<Array&>(out) = Array(std::move(data));
  return out;
}

std::expected<DictionaryArray, ColumnarError> DictionaryArray::make(ArrayDataPtr data) {
  if (!data || !data->type || data->type->id() != TypeId::Dictionary) {
    return type_mismatch<DictionaryArray>(data ? *data : ArrayData{}, "a dictionary view");
  }
  if (auto ok = check_layout(*data); !ok) return std::unexpected(ok.error());
  DictionaryArray out;
  // Presents the keys as an ordinary integer array with the same window and nulls. The null count
  // can be copied, since nulls of a dictionary array are marked in the bitmap of its keys.
  auto idx = std::make_shared<ArrayData>();
  idx->type = data->type->index_type();
  idx->length = data->length;
  idx->offset = data->offset;
  idx->null_count = data->null_count;
  idx->buffers = data->buffers;
  out.indices_ = std::move(idx);
  // The start of the buffer without the offset applied, so a reader has to add offset *
  // index_width_ bytes.
  out.index_bytes_ = data->buffers[1].data();
  out.index_width_ = data->type->index_type()->bit_width() / 8;
  out.index_signed_ = data->type->index_type()->is_signed_integer();
  static_cast<Array&>(out) = Array(std::move(data));
  return out;
}

// Does not look at validity: for a null slot the result is whatever key is stored there and may
// lie outside the dictionary.
std::int64_t DictionaryArray::index(std::int64_t i) const noexcept { return dict_index(*data_, i); }

}  // namespace columnar
