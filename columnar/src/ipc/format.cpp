/*
 * Implements overflow-checked 64-bit arithmetic, a range test and little-endian loads, none of
 * which keep state.
 */
#include "ipc/format.hpp"

#include <bit>
#include <cstring>

namespace columnar::ipc {

std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

bool range_within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  // The first comparison keeps the subtraction from wrapping. Offset 8 and length 0 fit a size of
  // 8, while length 1 does not.
  return offset <= size && length <= size - offset;
}

std::uint32_t load_le_u32(std::span<const std::uint8_t, 4> bytes) {
  std::uint32_t value = 0;
  std::memcpy(&value, bytes.data(), sizeof value);
  // The copied bytes are in file order, so only a big-endian host has to swap them.
  if constexpr (std::endian::native == std::endian::big) value = std::byteswap(value);
  return value;
}

std::int32_t load_le_i32(std::span<const std::uint8_t, 4> bytes) {
  return static_cast<std::int32_t>(load_le_u32(bytes));
}

}  // namespace columnar::ipc
