#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <numeric>
#include <vector>

#include "columnar/buffer.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cerrno>
#endif

namespace columnar {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Appends `n` bytes counting up from `from` (mod 251, so that moved or lost bytes show).
void append_counting(BufferBuilder& builder, std::size_t from, std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((from + i) % 251);
  builder.append(bytes.data(), n);
}

bool counts_up(const Buffer& buffer) {
  for (std::size_t i = 0; i < buffer.size(); ++i) {
    if (buffer.bytes()[i] != static_cast<std::uint8_t>(i % 251)) return false;
  }
  return true;
}

// Growing from heap memory into a mapping of its own, then within mappings (past a reservation
// and by doubling), keeps every byte; the finished buffer is 64-byte aligned with zero padding.
TEST(BufferBuilderTest, GrowingIntoAndWithinLargeAllocationsKeepsTheBytes) {
  for (const bool recycled : {false, true}) {
    SCOPED_TRACE(recycled ? "with a recycler" : "without a recycler");
    BufferBuilder builder(recycled ? std::make_shared<BufferRecycler>(4) : nullptr);
    append_counting(builder, 0, 1000);
    builder.reserve(3 * kMiB);
    append_counting(builder, 1000, 3 * kMiB - 1000);
    append_counting(builder, 3 * kMiB, 5 * kMiB + 3);  // past the reservation
    const Buffer done = builder.finish();
    ASSERT_EQ(done.size(), 8 * kMiB + 3);
    EXPECT_TRUE(done.is_aligned_for<std::uint64_t>());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(done.data()) % kBufferAlignment, 0u);
    EXPECT_TRUE(counts_up(done));
    for (std::size_t i = done.size(); i < 8 * kMiB + kBufferAlignment; ++i) EXPECT_EQ(done.bytes()[i], 0u);
  }
}

// Large buffers let go of go back to the recycler (up to its limit) and are taken by the next
// builders, resized to their needs; small ones never go there.
TEST(BufferRecyclerTest, KeepsLargeAllocationsForTheNextBuffers) {
  auto recycler = std::make_shared<BufferRecycler>(2);
  std::vector<Buffer> buffers;
  for (int i = 0; i < 3; ++i) {
    BufferBuilder builder(recycler);
    append_counting(builder, 0, 3 * kMiB);
    buffers.push_back(builder.finish());
  }
  {
    BufferBuilder small(recycler);
    append_counting(small, 0, 1000);
    buffers.push_back(small.finish());
  }
  EXPECT_EQ(recycler->kept(), 0u);
  buffers.clear();
  EXPECT_EQ(recycler->kept(), 2u);  // the third is freed

  // A smaller and a larger need: both served from what is kept, the bytes written anew.
  BufferBuilder smaller(recycler);
  smaller.reserve(2 * kMiB + 100);
  append_counting(smaller, 0, 2 * kMiB + 100);
  BufferBuilder larger(recycler);
  append_counting(larger, 0, 100);
  larger.reserve(7 * kMiB);
  append_counting(larger, 100, 7 * kMiB - 100);
  EXPECT_EQ(recycler->kept(), 0u);
  const Buffer a = smaller.finish();
  const Buffer b = larger.finish();
  EXPECT_TRUE(counts_up(a));
  EXPECT_TRUE(counts_up(b));
  EXPECT_EQ(b.size(), 7 * kMiB);

  // Buffers that outlive their recycler free their memory themselves.
  recycler.reset();
  EXPECT_TRUE(counts_up(a));
}

// An unfinished builder gives its allocation back too, and one moved from keeps nothing.
TEST(BufferRecyclerTest, UnfinishedAndMovedBuilders) {
  auto recycler = std::make_shared<BufferRecycler>(4);
  {
    BufferBuilder first(recycler);
    first.reserve(4 * kMiB);
    BufferBuilder second(std::move(first));
    EXPECT_EQ(first.capacity(), 0u);
    BufferBuilder third(recycler);
    third.reserve(3 * kMiB);
    third = std::move(second);  // third's own allocation goes back
    EXPECT_EQ(recycler->kept(), 1u);
  }
  EXPECT_EQ(recycler->kept(), 2u);
}


#if defined(__SANITIZE_ADDRESS__)
// Large buffers are mappings of their own, which AddressSanitizer does not watch by itself: the
// bytes past a buffer's data and padding (or past a builder's reservation) are marked, so that
// an access there is reported as one past a heap block would be. Each way a large buffer comes
// to be: made whole, grown into and within mappings, finished and shrunk, taken from a
// recycler at the same size or resized.
TEST(BufferSanitizerTest, TheBytesPastALargeBufferAreUnaddressable) {
  const auto first_unaddressable = [](const std::byte* data, std::size_t usable) {
    return !__asan_address_is_poisoned(data + usable - 1) && __asan_address_is_poisoned(data + usable);
  };
  const std::size_t odd = 3 * kMiB + 5;
  const std::size_t padded = 3 * kMiB + kBufferAlignment;

  EXPECT_TRUE(first_unaddressable(Buffer::zeroed(odd).data(), padded));
  {
    std::vector<std::byte> source(odd);
    EXPECT_TRUE(first_unaddressable(Buffer::copy_of(source.data(), source.size()).data(), padded));
  }

  // Reservations that end short of a page, so that the mapping holds bytes past them.
  BufferBuilder builder;
  append_counting(builder, 0, 1000);
  builder.reserve(3 * kMiB + 100);  // from the heap into a mapping
  append_counting(builder, 1000, 3 * kMiB - 1000);
  EXPECT_TRUE(first_unaddressable(builder.data(), builder.capacity()));
  builder.reserve(9 * kMiB + 100);  // moved to a larger mapping
  EXPECT_TRUE(first_unaddressable(builder.data(), builder.capacity()));
  append_counting(builder, 3 * kMiB, 5);
  const Buffer finished = builder.finish();  // shrunk to its data and padding
  EXPECT_TRUE(first_unaddressable(finished.data(), padded));

  auto recycler = std::make_shared<BufferRecycler>(2);
  {
    BufferBuilder large(recycler);
    large.reserve(8 * kMiB);
    append_counting(large, 0, 8 * kMiB);
    BufferBuilder other(recycler);
    append_counting(other, 0, odd);
    const Buffer kept = other.finish();
  }  // both mappings go back to the recycler
  ASSERT_EQ(recycler->kept(), 2u);
  BufferBuilder same_pages(recycler);
  same_pages.reserve(odd);  // the odd buffer's mapping as it is
  EXPECT_TRUE(first_unaddressable(same_pages.data(), same_pages.capacity()));
  BufferBuilder resized(recycler);
  resized.reserve(4 * kMiB + 100);  // the larger one, shrunk
  EXPECT_TRUE(first_unaddressable(resized.data(), resized.capacity()));
}

// A mapping taken from a recycler whose pages already fit is marked for its new size: the bytes
// up to it may be written, none past it. The kept mapping is larger than asked for, or smaller
// (the only one kept, so it is taken all the same).
TEST(BufferSanitizerTest, AMappingTakenAtTheSamePageCountIsMarkedForItsNewSize) {
  struct Case {
    const char* what;
    std::size_t kept;
    std::size_t asked;
  };
  const std::vector<Case> cases = {
      {"kept larger", 3 * kMiB + 1000, 3 * kMiB + 5},
      {"kept smaller", 3 * kMiB + 5, 3 * kMiB + 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto recycler = std::make_shared<BufferRecycler>(1);
    const std::byte* kept_at = nullptr;
    {
      BufferBuilder first(recycler);
      first.reserve(c.kept);
      kept_at = first.data();
    }
    BufferBuilder again(recycler);
    again.reserve(c.asked);
    ASSERT_EQ(again.data(), kept_at);  // the same pages, not moved
    EXPECT_FALSE(__asan_address_is_poisoned(again.data() + again.capacity() - 1));
    EXPECT_TRUE(__asan_address_is_poisoned(again.data() + again.capacity()));
    again.resize(again.capacity());  // a write of every byte reserved
  }
}

// A large buffer handed back to a recycler is unaddressable while it waits, as a freed heap
// block is: a read through a pointer kept from the buffer is reported. Taken again, it is
// addressable over its size.
TEST(BufferSanitizerTest, AMappingWaitingInARecyclerIsUnaddressable) {
  auto recycler = std::make_shared<BufferRecycler>(1);
  const std::size_t length = 3 * kMiB + kBufferAlignment;  // the buffer's data and padding
  const std::byte* stale = nullptr;
  {
    BufferBuilder builder(recycler);
    append_counting(builder, 0, 3 * kMiB + 5);
    const Buffer buffer = builder.finish();
    stale = buffer.data();
  }
  ASSERT_EQ(recycler->kept(), 1u);
  for (std::size_t at = 0; at < length; at += 4096) {
    ASSERT_TRUE(__asan_address_is_poisoned(stale + at)) << at;
  }
  EXPECT_DEATH(
      {
        const volatile std::byte read = *static_cast<const volatile std::byte*>(stale + kMiB);
        (void)read;
      },
      "use-after-poison");

  const BufferRecycler::Allocation taken = recycler->take(length);
  ASSERT_EQ(taken.data, stale);
  EXPECT_EQ(__asan_region_is_poisoned(taken.data, length), nullptr);
  EXPECT_TRUE(__asan_address_is_poisoned(taken.data + length));
  free_aligned(taken.data, taken.size);
}

// A mapping is marked addressable again before its pages go back to the system or move: the
// addresses may be handed out anew (to a mapping of anyone's), which must not find them marked.
TEST(BufferSanitizerTest, AMappingLeavesNoMarksWhereItWas) {
  const auto unmarked = [](const std::byte* p, std::size_t n) {
    return __asan_region_is_poisoned(const_cast<std::byte*>(p), n) == nullptr;
  };
  const std::size_t page = 4096;

  // Freed: the whole mapping, its unaddressable end included.
  std::byte* freed = allocate_aligned(3 * kMiB + 100);
  ASSERT_TRUE(__asan_address_is_poisoned(freed + 3 * kMiB + kBufferAlignment * 2));
  free_aligned(freed, 3 * kMiB + 100);
  EXPECT_TRUE(unmarked(freed, 3 * kMiB + page));

  // Moved: growing a mapping that cannot grow in place, past a page held after it.
  BufferBuilder moved;
  moved.reserve(3 * kMiB + 100);
  std::byte* const before = moved.data();
  void* blocker = ::mmap(before + 3 * kMiB + page, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE,
                         -1, 0);
  ASSERT_TRUE(blocker == before + 3 * kMiB + page || (blocker == MAP_FAILED && errno == EEXIST));
  moved.reserve(9 * kMiB + 100);
  EXPECT_NE(moved.data(), before);
  EXPECT_TRUE(unmarked(before, 3 * kMiB + page));
  if (blocker != MAP_FAILED) ::munmap(blocker, page);

  // Shrunk when finished: the pages given back past the data.
  BufferBuilder shrunk;
  shrunk.reserve(9 * kMiB + 100);
  append_counting(shrunk, 0, 3 * kMiB + 5);
  std::byte* const start = shrunk.data();
  const Buffer finished = shrunk.finish();
  ASSERT_EQ(finished.data(), start);
  EXPECT_TRUE(unmarked(start + 3 * kMiB + page, 6 * kMiB));
}
#endif

}  // namespace
}  // namespace columnar
