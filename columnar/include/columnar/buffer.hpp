#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "columnar/error.hpp"

namespace columnar {

// Every allocation the layer makes is aligned (and its capacity rounded) to this many bytes.
inline constexpr std::size_t kBufferAlignment = 64;

// Reference-counted immutable bytes. A buffer either owns a 64-byte aligned allocation or is a
// view into another buffer, which it keeps alive. Copying a Buffer and slicing it share the
// bytes; nothing is ever copied except by copy_of().
class Buffer {
 public:
  Buffer() = default;

  // A new aligned buffer holding a copy of `bytes` (the way bytes read from a file enter the
  // layer: they are then safe to read through typed spans).
  static Buffer copy_of(std::span<const std::byte> bytes);
  static Buffer copy_of(const void* data, std::size_t size);
  // A new aligned buffer of `size` zero bytes.
  static Buffer zeroed(std::size_t size);
  // Wraps an allocation made by allocate_aligned(size); takes ownership.
  static Buffer adopt(std::byte* aligned_data, std::size_t size);

  [[nodiscard]] const std::byte* data() const noexcept { return data_; }
  [[nodiscard]] const std::uint8_t* bytes() const noexcept {
    return reinterpret_cast<const std::uint8_t*>(data_);
  }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  // True when this buffer holds no storage at all (e.g. an absent validity bitmap).
  [[nodiscard]] bool is_null() const noexcept { return data_ == nullptr; }
  [[nodiscard]] std::span<const std::byte> span() const noexcept { return {data_, size_}; }

  // A view of [offset, offset + length) sharing this buffer's storage; fails when the range
  // is not inside the buffer.
  [[nodiscard]] std::expected<Buffer, ColumnarError> slice(std::size_t offset, std::size_t length) const;

  // True when the data pointer is suitably aligned for T.
  template <class T>
  [[nodiscard]] bool is_aligned_for() const noexcept {
    return reinterpret_cast<std::uintptr_t>(data_) % alignof(T) == 0;
  }
  // The bytes as T values (size() / sizeof(T) of them). Callers check is_aligned_for<T>()
  // first (array views do so when they are made).
  template <class T>
  [[nodiscard]] std::span<const T> as_span() const noexcept {
    static_assert(std::is_trivially_copyable_v<T>);
    if (data_ == nullptr) return {};
    return {reinterpret_cast<const T*>(data_), size_ / sizeof(T)};
  }

  // Byte-wise equality of the contents.
  [[nodiscard]] bool equals(const Buffer& other) const noexcept;

 private:
  friend class BufferBuilder;

  Buffer(std::shared_ptr<const void> owner, const std::byte* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  std::shared_ptr<const void> owner_;
  const std::byte* data_ = nullptr;
  std::size_t size_ = 0;
};

// Aligned allocation helpers (sizes are rounded up to kBufferAlignment). Throw std::bad_alloc.
// Large allocations are mappings of their own, whose memory goes back to the system when they
// are freed; free_aligned takes the size the allocation was made with.
std::byte* allocate_aligned(std::size_t size);
void free_aligned(std::byte* p, std::size_t size) noexcept;

// Keeps the large allocations (mappings) that the buffers of one reader let go of, for the
// buffers it builds next: fresh memory costs a page fault on first use of each page, memory
// used before does not. Keeps up to `max_kept` of them; the others, and those it keeps when
// it goes, are given back to the system. Buffers may be let go of on any thread. In builds with
// AddressSanitizer a kept mapping is unaddressable while it waits, so that a stale pointer into
// it is reported; `take` hands it out addressable over its size again.
class BufferRecycler {
 public:
  explicit BufferRecycler(std::size_t max_kept) : max_kept_(max_kept) {}
  BufferRecycler(const BufferRecycler&) = delete;
  BufferRecycler& operator=(const BufferRecycler&) = delete;
  ~BufferRecycler();

  struct Allocation {
    std::byte* data = nullptr;
    std::size_t size = 0;  // as allocate_aligned(size) made it
  };
  // The smallest mapping kept that holds `size` bytes, else the largest kept; none when empty.
  [[nodiscard]] Allocation take(std::size_t size);
  // Keeps a mapping made by allocate_aligned(size) when there is room, else frees it.
  void give_back(Allocation allocation) noexcept;
  [[nodiscard]] std::size_t kept() const;

 private:
  mutable std::mutex mutex_;
  std::vector<Allocation> kept_;
  std::size_t max_kept_;
};

// A growable, 64-byte aligned byte buffer that turns into a Buffer without copying.
class BufferBuilder {
 public:
  BufferBuilder() = default;
  // Large allocations come from `recycler` where it has one, and go back to it (also from the
  // Buffer made by finish()) while it exists.
  explicit BufferBuilder(std::shared_ptr<BufferRecycler> recycler) noexcept : recycler_(std::move(recycler)) {}
  BufferBuilder(const BufferBuilder&) = delete;
  BufferBuilder& operator=(const BufferBuilder&) = delete;
  BufferBuilder(BufferBuilder&& other) noexcept;
  BufferBuilder& operator=(BufferBuilder&& other) noexcept;
  ~BufferBuilder();

  // A large buffer grows in place of itself, its bytes not copied.
  void reserve(std::size_t capacity);
  // Sets the size; new bytes are zero.
  void resize(std::size_t size);
  void append(const void* data, std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    if (n != 0) std::memcpy(data_ + size_, data, n);
    size_ += n;
  }
  template <class T>
  void append_value(const T& v) {
    static_assert(std::is_trivially_copyable_v<T>);
    append(&v, sizeof(T));
  }
  // Appends n zero bytes.
  void append_zeros(std::size_t n);

  [[nodiscard]] std::byte* data() noexcept { return data_; }
  [[nodiscard]] const std::byte* data() const noexcept { return data_; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

  // Hands the bytes over as a Buffer (padding stays zero) and leaves the builder empty.
  Buffer finish();
  // Empties the builder, keeping its allocation.
  void clear() noexcept { size_ = 0; }

 private:
  void grow(std::size_t min_capacity);
  void release() noexcept;

  std::byte* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
  std::shared_ptr<BufferRecycler> recycler_;
};

namespace bits {
[[nodiscard]] inline bool get(const std::uint8_t* bitmap, std::int64_t i) noexcept {
  return (bitmap[i >> 3] >> (i & 7)) & 1;
}
inline void set(std::uint8_t* bitmap, std::int64_t i) noexcept {
  bitmap[i >> 3] = static_cast<std::uint8_t>(bitmap[i >> 3] | (1u << (i & 7)));
}
inline void clear(std::uint8_t* bitmap, std::int64_t i) noexcept {
  bitmap[i >> 3] = static_cast<std::uint8_t>(bitmap[i >> 3] & ~(1u << (i & 7)));
}
[[nodiscard]] constexpr std::int64_t bytes_for(std::int64_t nbits) noexcept { return (nbits + 7) / 8; }
// Number of set bits in [offset, offset + length).
[[nodiscard]] std::int64_t count_set(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length) noexcept;
}  // namespace bits

}  // namespace columnar
