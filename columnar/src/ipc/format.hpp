// Constants and small checked helpers of the Arrow IPC file layout, shared by the reader
// and the writer.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace columnar::ipc {

// "ARROW1": at the start of the file (padded to 8 bytes) and just before the end.
inline constexpr std::array<std::uint8_t, 6> kFileMagic{0x41, 0x52, 0x52, 0x4F, 0x57, 0x31};
// Marker that starts an encapsulated message in the current framing; older writers start
// the message with its 32-bit metadata length directly.
inline constexpr std::uint32_t kContinuationMarker = 0xFFFFFFFFu;
// Bytes after the footer: its 32-bit length and the trailing magic.
inline constexpr std::uint64_t kFileTrailerSize = 4 + kFileMagic.size();
// Size of the leading magic with its padding.
inline constexpr std::uint64_t kFileHeaderSize = 8;
// Alignment guaranteed to every buffer handed out by the reader.
inline constexpr std::uint64_t kBufferAlignment = 64;

// a + b, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b);
// a * b, or nothing when it does not fit in 64 bits.
std::optional<std::uint64_t> checked_mul(std::uint64_t a, std::uint64_t b);
// Whether [offset, offset + length) lies inside [0, size), without overflow.
bool range_within(std::uint64_t offset, std::uint64_t length, std::uint64_t size);
// Little-endian integers read through memcpy from possibly misaligned bytes.
std::uint32_t load_le_u32(std::span<const std::uint8_t, 4> bytes);
std::int32_t load_le_i32(std::span<const std::uint8_t, 4> bytes);

}  // namespace columnar::ipc
