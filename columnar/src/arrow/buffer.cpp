#include "columnar/buffer.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <limits>
#include <new>
#include <string>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace columnar {

namespace {

constexpr std::size_t kHugePageSize = std::size_t{2} << 20;
constexpr std::size_t kPageSize = 4096;

std::size_t round_up(std::size_t size) {
  if (size > std::numeric_limits<std::size_t>::max() - kBufferAlignment) throw std::bad_alloc();
  return (size + kBufferAlignment - 1) / kBufferAlignment * kBufferAlignment;
}

// The size an allocation of `size` bytes really has.
std::size_t allocation_size(std::size_t size) { return round_up(size == 0 ? 1 : size); }

// Large allocations are mappings of their own: freeing one gives its memory back to the system
// at once (the heap would keep it, and its holes, for later use), and one grows in place of
// itself without a copy.
bool is_mapping(std::size_t allocated) { return allocated >= kHugePageSize; }

std::size_t mapping_length(std::size_t allocated) { return (allocated + kPageSize - 1) / kPageSize * kPageSize; }

// AddressSanitizer watches the heap, not mappings of the program's own: in builds with it, the
// bytes of a mapping past those in use (`used` of `length`) are marked unaddressable, so that
// an access beyond a large buffer is reported as one beyond a heap block would be. A mapping is
// marked addressable again before its pages go back to the system or move, since the addresses
// may be handed out anew. Nothing happens in other builds.
void mark_in_use([[maybe_unused]] std::byte* p, [[maybe_unused]] std::size_t used,
                 [[maybe_unused]] std::size_t length) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, used);
  ASAN_POISON_MEMORY_REGION(p + used, length - used);
#endif
}

void mark_released([[maybe_unused]] std::byte* p, [[maybe_unused]] std::size_t length) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_UNPOISON_MEMORY_REGION(p, length);
#endif
}

// A mapping kept by a recycler is unaddressable as a whole while it waits, so that an access
// through a pointer into the buffer that let go of it is reported, as one into a freed heap
// block is. Taking it marks it as it was handed back: its bytes addressable, the rest of its
// pages not.
void mark_waiting([[maybe_unused]] const BufferRecycler::Allocation& kept) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  ASAN_POISON_MEMORY_REGION(kept.data, mapping_length(allocation_size(kept.size)));
#endif
}

void mark_taken([[maybe_unused]] const BufferRecycler::Allocation& taken) noexcept {
#if defined(__SANITIZE_ADDRESS__)
  const std::size_t allocated = allocation_size(taken.size);
  mark_in_use(taken.data, allocated, mapping_length(allocated));
#endif
}

// A large buffer is filled right after it is made: backed by huge pages, that costs one page
// fault per 2 MiB instead of one per 4 KiB. The advice is only a hint.
void advise_huge_pages(std::byte* p, std::size_t length) noexcept { (void)::madvise(p, length, MADV_HUGEPAGE); }

std::byte* map(std::size_t allocated) {
  const std::size_t length = mapping_length(allocated);
  // Mapped with room to start on a huge-page boundary; the excess is given back.
  void* raw = ::mmap(nullptr, length + kHugePageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  auto* base = static_cast<std::byte*>(raw);
  const auto address = reinterpret_cast<std::uintptr_t>(raw);
  const std::size_t head = (kHugePageSize - address % kHugePageSize) % kHugePageSize;
  if (head != 0) ::munmap(base, head);
  if (kHugePageSize - head != 0) ::munmap(base + head + length, kHugePageSize - head);
  advise_huge_pages(base + head, length);
  mark_in_use(base + head, allocated, length);
  return base + head;
}

struct AlignedDeleter {
  std::size_t allocated;
  std::weak_ptr<BufferRecycler> recycler;  // where a mapping goes back to, while it exists
  void operator()(const void* p) const noexcept {
    auto* data = static_cast<std::byte*>(const_cast<void*>(p));
    if (is_mapping(allocation_size(allocated))) {
      if (const auto keeper = recycler.lock()) {
        keeper->give_back({data, allocated});
        return;
      }
    }
    free_aligned(data, allocated);
  }
};

// Resizes a mapping made by allocate_aligned(from) to hold `to` bytes (both mappings): its
// pages move as they are, without a copy.
std::byte* remap(std::byte* p, std::size_t from, std::size_t to) {
  mark_released(p, mapping_length(from));
  void* moved = ::mremap(p, mapping_length(from), mapping_length(to), MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) {
    mark_in_use(p, from, mapping_length(from));
    throw std::bad_alloc();
  }
  auto* data = static_cast<std::byte*>(moved);
  if (to > from) advise_huge_pages(data, mapping_length(to));
  mark_in_use(data, to, mapping_length(to));
  return data;
}

}  // namespace

std::byte* allocate_aligned(std::size_t size) {
  const std::size_t allocated = allocation_size(size);
  if (is_mapping(allocated)) return map(allocated);
  void* p = std::aligned_alloc(kBufferAlignment, allocated);
  if (p == nullptr) throw std::bad_alloc();
  return static_cast<std::byte*>(p);
}

void free_aligned(std::byte* p, std::size_t size) noexcept {
  if (p == nullptr) return;
  const std::size_t allocated = allocation_size(size);
  if (is_mapping(allocated)) {
    mark_released(p, mapping_length(allocated));
    ::munmap(p, mapping_length(allocated));
  } else {
    std::free(p);
  }
}

Buffer Buffer::adopt(std::byte* aligned_data, std::size_t size) {
  std::shared_ptr<const void> owner(aligned_data, AlignedDeleter{size, {}});
  return Buffer(std::move(owner), aligned_data, size);
}

BufferRecycler::~BufferRecycler() {
  for (const Allocation& a : kept_) free_aligned(a.data, a.size);
}

BufferRecycler::Allocation BufferRecycler::take(std::size_t size) {
  const std::lock_guard lock(mutex_);
  if (kept_.empty()) return {};
  auto best = kept_.end();
  auto largest = kept_.begin();
  for (auto it = kept_.begin(); it != kept_.end(); ++it) {
    if (it->size >= size && (best == kept_.end() || it->size < best->size)) best = it;
    if (it->size > largest->size) largest = it;
  }
  const auto chosen = best != kept_.end() ? best : largest;
  const Allocation out = *chosen;
  kept_.erase(chosen);
  mark_taken(out);
  return out;
}

void BufferRecycler::give_back(Allocation allocation) noexcept {
  // Marked before it is listed: from then on another thread may take it. One that is not kept
  // is marked addressable again as it is freed.
  mark_waiting(allocation);
  {
    const std::lock_guard lock(mutex_);
    if (kept_.size() < max_kept_) {
      try {
        kept_.push_back(allocation);
        return;
      } catch (...) {  // no room to note it: freed below
      }
    }
  }
  free_aligned(allocation.data, allocation.size);
}

std::size_t BufferRecycler::kept() const {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

Buffer Buffer::copy_of(const void* data, std::size_t size) {
  std::byte* p = allocate_aligned(size);
  // Zero the padding so that written files never carry stale memory.
  const std::size_t rounded = round_up(size == 0 ? 1 : size);
  if (size != 0) std::memcpy(p, data, size);
  std::memset(p + size, 0, rounded - size);
  return adopt(p, size);
}

Buffer Buffer::copy_of(std::span<const std::byte> bytes) { return copy_of(bytes.data(), bytes.size()); }

Buffer Buffer::zeroed(std::size_t size) {
  std::byte* p = allocate_aligned(size);
  std::memset(p, 0, round_up(size == 0 ? 1 : size));
  return adopt(p, size);
}

std::expected<Buffer, ColumnarError> Buffer::slice(std::size_t offset, std::size_t length) const {
  if (offset > size_ || length > size_ - offset) {
    return std::unexpected(ColumnarError::out_of_range("buffer slice [" + std::to_string(offset) + ", +" +
                                                       std::to_string(length) + ") outside a buffer of " +
                                                       std::to_string(size_) + " bytes"));
  }
  return Buffer(owner_, data_ == nullptr ? nullptr : data_ + offset, length);
}

bool Buffer::equals(const Buffer& other) const noexcept {
  if (size_ != other.size_) return false;
  if (size_ == 0 || data_ == other.data_) return true;
  return std::memcmp(data_, other.data_, size_) == 0;
}

BufferBuilder::BufferBuilder(BufferBuilder&& other) noexcept
    : data_(other.data_), size_(other.size_), capacity_(other.capacity_), recycler_(std::move(other.recycler_)) {
  other.data_ = nullptr;
  other.size_ = other.capacity_ = 0;
}

BufferBuilder& BufferBuilder::operator=(BufferBuilder&& other) noexcept {
  if (this != &other) {
    release();
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    recycler_ = std::move(other.recycler_);
    other.data_ = nullptr;
    other.size_ = other.capacity_ = 0;
  }
  return *this;
}

BufferBuilder::~BufferBuilder() { release(); }

void BufferBuilder::release() noexcept {
  if (data_ != nullptr && recycler_ && is_mapping(capacity_)) {
    recycler_->give_back({data_, capacity_});
  } else {
    free_aligned(data_, capacity_);
  }
  data_ = nullptr;
  size_ = capacity_ = 0;
}

void BufferBuilder::grow(std::size_t min_capacity) {
  std::size_t target = capacity_ < 64 ? 64 : capacity_;
  while (target < min_capacity) {
    if (target > std::numeric_limits<std::size_t>::max() / 2) {
      target = min_capacity;
      break;
    }
    target *= 2;
  }
  reserve(target);
}

void BufferBuilder::reserve(std::size_t capacity) {
  if (capacity <= capacity_) return;
  const std::size_t rounded = round_up(capacity);
  if (data_ != nullptr && is_mapping(capacity_)) {
    // The pages move to the larger mapping as they are: no copy, and at no time twice the memory.
    data_ = remap(data_, capacity_, rounded);
    capacity_ = rounded;
    return;
  }
  std::byte* p = nullptr;
  if (recycler_ && is_mapping(rounded)) {
    // A mapping used before, resized to what is asked for: its pages past that go back.
    if (const BufferRecycler::Allocation reused = recycler_->take(rounded); reused.data != nullptr) {
      try {
        if (mapping_length(reused.size) == mapping_length(rounded)) {
          p = reused.data;
          mark_in_use(p, rounded, mapping_length(rounded));
        } else {
          p = remap(reused.data, reused.size, rounded);
        }
      } catch (...) {
        free_aligned(reused.data, reused.size);
        throw;
      }
    }
  }
  if (p == nullptr) p = allocate_aligned(rounded);
  // The bytes past the size are zeroed when they join it (resize) or the buffer is handed
  // over (finish), so a large reservation costs no pass over memory it may never use.
  if (size_ != 0) std::memcpy(p, data_, size_);
  const std::size_t used = size_;
  release();
  data_ = p;
  size_ = used;
  capacity_ = rounded;
}

void BufferBuilder::resize(std::size_t size) {
  if (size > capacity_) grow(size);
  if (size > size_) std::memset(data_ + size_, 0, size - size_);
  size_ = size;
}

void BufferBuilder::append_zeros(std::size_t n) {
  if (n > std::numeric_limits<std::size_t>::max() - size_) throw std::bad_alloc();
  resize(size_ + n);
}

Buffer BufferBuilder::finish() {
  if (data_ == nullptr) return Buffer::zeroed(0);
  // Zero the padding after the data (it may hold bytes of truncated entries). The rest of a
  // larger reservation is never read: a Buffer ends at its size, rounded to the alignment.
  const std::size_t padded = std::min(capacity_, round_up(size_ == 0 ? 1 : size_));
  std::memset(data_ + size_, 0, padded - size_);
  if (is_mapping(capacity_) && is_mapping(padded) && mapping_length(padded) < mapping_length(capacity_)) {
    // The unused end of a mapping is given back (shrinking never moves a mapping).
    mark_released(data_ + mapping_length(padded), mapping_length(capacity_) - mapping_length(padded));
    if (::mremap(data_, mapping_length(capacity_), mapping_length(padded), 0) != MAP_FAILED) capacity_ = padded;
  }
  // Nothing past the padding is read: a large buffer's reservation beyond it is marked so.
  if (is_mapping(capacity_)) mark_in_use(data_, padded, mapping_length(capacity_));
  // The builder lets go first: should the owner fail to be made, the deleter has freed the bytes.
  std::byte* data = std::exchange(data_, nullptr);
  const std::size_t size = std::exchange(size_, 0);
  const std::size_t allocated = std::exchange(capacity_, 0);
  std::shared_ptr<const void> owner(data, AlignedDeleter{allocated, recycler_});
  return Buffer(std::move(owner), data, size);
}

namespace bits {
std::int64_t count_set(const std::uint8_t* bitmap, std::int64_t offset, std::int64_t length) noexcept {
  std::int64_t count = 0;
  std::int64_t i = offset;
  const std::int64_t end = offset + length;
  while (i < end && (i & 7) != 0) count += get(bitmap, i++);
  while (end - i >= 64) {
    std::uint64_t word;
    std::memcpy(&word, bitmap + (i >> 3), 8);
    count += std::popcount(word);
    i += 64;
  }
  while (end - i >= 8) {
    count += std::popcount(static_cast<unsigned>(bitmap[i >> 3]));
    i += 8;
  }
  while (i < end) count += get(bitmap, i++);
  return count;
}
}  // namespace bits

}  // namespace columnar
