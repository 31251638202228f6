/*
 * Exercises the builders: entries are appended, optionally cut back with truncate(), and turned
 * into an array by finish(), which is then validated and read back through a typed view. finish()
 * leaves the builder empty and ready for another array. Appends of variable-length values and
 * lists return a result, because 32-bit offsets can run out; a refused append must leave the
 * builder as it was. The tests for that limit pass huge spans over untouched address space, which
 * works only while the size check comes before any read of the values.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/builder.hpp"

namespace columnar {
namespace {

// The largest 32-bit offset, and so the most data bytes or child elements an array with such
// offsets can hold. Kept as size_t so that adding 1 does not overflow.
constexpr std::size_t kInt32Max = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());

// Zero pages of address space (never touched) so that the size checks can be shown with values
// past 2^31 - 1 without using that much memory: a refused append reads nothing.
class HugeZeroRegion {
 public:
  // The pages are read-only and no swap is reserved for them, so a region of gigabytes costs next
  // to nothing. The constructor does not report failure; callers check ok() first.
  explicit HugeZeroRegion(std::size_t bytes) : size_(bytes) {
    p_ = mmap(nullptr, bytes, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  }
  ~HugeZeroRegion() {
    if (p_ != MAP_FAILED) munmap(p_, size_);
  }
  [[nodiscard]] bool ok() const { return p_ != MAP_FAILED; }
  // The count is in elements, not bytes, and is not checked: n * sizeof(T) must stay within the
  // mapped size. The span is valid as long as the region lives.
  template <class T>
  [[nodiscard]] std::span<const T> as(std::size_t n) const {
    return {static_cast<const T*>(p_), n};
  }

 private:
  // A failed mapping is marked by MAP_FAILED, which is not a null pointer.
  void* p_;
  std::size_t size_;
};

// Prints the validation message on failure. The error is read only when there is one, and the test
// goes on afterwards.
void expect_valid(const ArrayDataPtr& a) {
  auto r = validate(*a);
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
}

// The entries are 7, null, 9, 10, 11. The null arrives after a valid entry, so the bitmap has to
// mark the entry before it and the ones appended in bulk after it as valid.
TEST(PrimitiveBuilderTest, ValuesNullsAndLazyBitmap) {
  UInt64Builder b;
  b.append(7);
  b.append_optional(std::nullopt);
  b.append_optional(9);
  b.append_values(std::vector<std::uint64_t>{10, 11});
  EXPECT_EQ(b.length(), 5);
  EXPECT_EQ(b.null_count(), 1);
  auto a = b.finish();
  expect_valid(a);
  auto v = UInt64Array::make(a);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value(0), 7u);
  EXPECT_TRUE(v->is_null(1));
  EXPECT_EQ(v->value(2), 9u);
  EXPECT_EQ(v->value(4), 11u);
  EXPECT_EQ(v->null_count(), 1);

  // Empty again after finish; a batch without nulls carries no bitmap.
  EXPECT_EQ(b.length(), 0);
  // Reusing the builder must not touch the array finished before, so the old view is read again
  // after the second finish.
  b.append(1);
  auto a2 = b.finish();
  expect_valid(a2);
  EXPECT_TRUE(a2->buffers[0].is_null());
  EXPECT_EQ(a2->null_count, 0);
  // The first array kept its own memory.
  EXPECT_EQ(v->value(4), 11u);

  auto empty = b.finish();
  expect_valid(empty);
  EXPECT_EQ(empty->length, 0);
}

TEST(PrimitiveBuilderTest, EveryNumericTypeAndTimestamp) {
  Int8Builder i8;
  i8.append(-3);
  Int16Builder i16;
  i16.append(-300);
  Float32Builder f32;
  f32.append(1.5f);
  Float64Builder f64;
  f64.append(-2.25);
  Int64Builder ts(timestamp(TimeUnit::Millisecond, "UTC"));
  ts.append(1700000000000);
  for (const auto& a : {i8.finish(), i16.finish(), f32.finish(), f64.finish(), ts.finish()}) expect_valid(a);
  // The type passed in must match the builder's storage: an int64 builder takes a timestamp, while
  // an unsigned or a 32-bit one throws.
  EXPECT_THROW(UInt64Builder{int64()}, std::invalid_argument);
  EXPECT_THROW(Int32Builder{timestamp(TimeUnit::Second)}, std::invalid_argument);
}

TEST(PrimitiveBuilderTest, TruncateUndoesTrailingEntries) {
  Int32Builder b;
  // Multiples of 3 become nulls, 7 of them among 20 entries. Cutting to 10 must also recount them,
  // leaving 4.
  for (int i = 0; i < 20; ++i) {
    if (i % 3 == 0) b.append_null();
    else b.append(i);
  }
  b.truncate(10);  // keeps 0..9, nulls at 0, 3, 6, 9
  EXPECT_EQ(b.length(), 10);
  EXPECT_EQ(b.null_count(), 4);
  // Lands in slot 10, whose validity bit shares a byte with the null in slot 9; setting one must
  // leave the other alone.
  b.append(100);
  auto a = b.finish();
  expect_valid(a);
  auto v = Int32Array::make(a);
  EXPECT_TRUE(v->is_null(9));
  EXPECT_EQ(v->value(10), 100);
  EXPECT_TRUE(v->is_valid(10));
}

TEST(PrimitiveBuilderTest, BulkAppendAfterANullKeepsEveryBit) {
  // Runs that start and end inside a byte and span whole bytes.
  for (const std::size_t run : {1u, 7u, 8u, 9u, 30u}) {
    // Moves the leading null through bits 0 to 8, so the bulk run starts at every position in a
    // byte. With lead 3 and run 9 the null is at 3, the run fills 4 to 12, and the last null is at
    // 13, for a length of 14.
    for (int lead = 0; lead < 9; ++lead) {
      Int16Builder b;
      for (int i = 0; i < lead; ++i) b.append(1);
      b.append_null();
      b.append_values(std::vector<std::int16_t>(run, 5));
      b.append_null();
      auto a = b.finish();
      expect_valid(a);
      auto v = Int16Array::make(a);
      ASSERT_EQ(v->length(), static_cast<std::int64_t>(lead + run + 2));
      EXPECT_EQ(v->null_count(), 2);
      EXPECT_TRUE(v->is_null(lead));
      EXPECT_TRUE(v->is_null(v->length() - 1));
      for (std::int64_t i = lead + 1; i < v->length() - 1; ++i) EXPECT_TRUE(v->is_valid(i)) << run << " " << lead;
    }
  }
}

TEST(BooleanBuilderTest, BitsAndNulls) {
  BooleanBuilder b;
  const std::vector<std::optional<bool>> in = {true, false, std::nullopt, true, true, false, false, true, false, true};
  for (const auto& x : in) b.append_optional(x);
  // Drops the last of ten entries, leaving nine, so that the cut falls inside the second byte of
  // bits.
  b.truncate(9);
  auto a = b.finish();
  expect_valid(a);
  auto v = BooleanArray::make(a);
  ASSERT_TRUE(v);
  ASSERT_EQ(v->length(), 9);
  for (std::int64_t i = 0; i < 9; ++i) {
    // The value is compared only where the entry is valid; for the null the test asks nothing
    // about the bit stored under it.
    if (in[i]) EXPECT_EQ(v->value(i), *in[i]) << i;
    else EXPECT_TRUE(v->is_null(i));
  }
}

TEST(StringBuilderTest, ValuesNullsAndEmptyStrings) {
  StringBuilder b;
  ASSERT_TRUE(b.append("read-1"));
  ASSERT_TRUE(b.append_optional(std::nullopt));
  ASSERT_TRUE(b.append(""));
  ASSERT_TRUE(b.append_optional("ACGT"));
  auto a = b.finish();
  expect_valid(a);
  auto v = StringArray::make(a);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value(0), "read-1");
  EXPECT_TRUE(v->is_null(1));
  // A null and an empty string both read as "" and have the same offsets, so validity alone tells
  // them apart.
  EXPECT_EQ(v->value(1), "");
  EXPECT_TRUE(v->is_valid(2));
  EXPECT_EQ(v->value(2), "");
  EXPECT_EQ(v->value(3), "ACGT");

  // An empty builder still yields the one leading offset.
  auto e = b.finish();
  expect_valid(e);
  // One 32-bit offset, 4 bytes, even with no entries.
  EXPECT_EQ(e->buffers[1].size(), 4u);

  LargeBinaryBuilder lb;
  // A zero byte is ordinary data here, since the length comes from the offsets and not from a
  // terminator.
  const std::vector<std::byte> bytes{std::byte{0}, std::byte{255}};
  ASSERT_TRUE(lb.append(std::span<const std::byte>(bytes)));
  auto la = lb.finish();
  expect_valid(la);
  EXPECT_EQ(LargeBinaryArray::make(la)->value_length(0), 2);
}

TEST(StringBuilderTest, RefusesPassingTwoGigabytesAndAppendsNothing) {
  HugeZeroRegion region(kInt32Max + 1);
  ASSERT_TRUE(region.ok());
  StringBuilder b;
  ASSERT_TRUE(b.append("abc"));
  // 3 bytes are already held, so kInt32Max - 3 more reaches the limit exactly and fits, while one
  // more byte does not.
  EXPECT_TRUE(b.has_room_for(kInt32Max - 3));
  EXPECT_FALSE(b.has_room_for(kInt32Max - 2));
  auto big = region.as<char>(kInt32Max - 2);
  auto r = b.append(std::string_view(big.data(), big.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ColumnarError::Kind::Capacity);
  EXPECT_NE(r.error().message().find("2147483647"), std::string::npos) << r.error().message();
  // Neither the entry count nor the data length may move on a refusal; the append of "d" then
  // shows that the builder is still usable.
  EXPECT_EQ(b.length(), 1);
  EXPECT_EQ(b.value_data_length(), 3);
  ASSERT_TRUE(b.append("d"));
  auto a = b.finish();
  expect_valid(a);
  EXPECT_EQ(StringArray::make(a)->value(1), "d");
}

TEST(StringBuilderTest, TruncateRestoresOffsetsAndData) {
  StringBuilder b;
  ASSERT_TRUE(b.append("aa"));
  b.append_null();
  ASSERT_TRUE(b.append("bbb"));
  // Drops the null and "bbb". The data must fall back from 5 bytes to 2 as well, so that "c"
  // follows "aa" directly and the final data is 3 bytes.
  b.truncate(1);
  ASSERT_TRUE(b.append("c"));
  auto a = b.finish();
  expect_valid(a);
  auto v = StringArray::make(a);
  EXPECT_EQ(v->length(), 2);
  EXPECT_EQ(v->null_count(), 0);
  EXPECT_EQ(v->value(1), "c");
  EXPECT_EQ(a->buffers[2].size(), 3u);
}

TEST(FixedSizeBinaryBuilderTest, RefusesWrongWidth) {
  FixedSizeBinaryBuilder b(16);
  std::vector<std::byte> uuid(16, std::byte{0xab});
  ASSERT_TRUE(b.append(uuid));
  b.append_null();
  // One byte short of the width. The value is refused instead of padded, and the length stays at
  // 2: the first value and the null.
  auto r = b.append(std::vector<std::byte>(15));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("a value of 15 bytes for a fixed_size_binary[16] column"), std::string::npos);
  EXPECT_EQ(b.length(), 2);
  auto a = b.finish();
  expect_valid(a);
  auto v = FixedSizeBinaryArray::make(a);
  EXPECT_EQ(v->value(0)[15], std::byte{0xab});
  EXPECT_TRUE(v->is_null(1));
}

TEST(ListBuilderTest, EntriesNullsAndEmptyLists) {
  ListBuilder<std::uint64_t> b;
  ASSERT_TRUE(b.append(std::vector<std::uint64_t>{0, 5, 9}));
  b.append_null();
  ASSERT_TRUE(b.append(std::span<const std::uint64_t>()));
  // The temporary vector lives until the end of the full expression, so the span over it is valid
  // for the duration of the append.
  ASSERT_TRUE(b.append_optional(std::span<const std::uint64_t>(std::vector<std::uint64_t>{12})));
  auto a = b.finish();
  expect_valid(a);
  EXPECT_EQ(a->type->to_string(), "list<item: uint64>");
  auto v = ListArray::make(a);
  ASSERT_TRUE(v);
  auto child = UInt64Array::make(v->values());
  EXPECT_EQ(v->value_length(0), 3);
  EXPECT_TRUE(v->is_null(1));
  EXPECT_EQ(v->value_length(1), 0);
  EXPECT_TRUE(v->is_valid(2));
  EXPECT_EQ(v->value_length(2), 0);
  // The null and the empty list add no child elements, so entry 3 starts right after 0, 5, 9, at
  // child position 3.
  EXPECT_EQ(v->value_span(*child, 3)[0], 12u);
  EXPECT_EQ(child->null_count(), 0);

  LargeListBuilder<std::int16_t> lb(field("sample", int16(), false));
  ASSERT_TRUE(lb.append(std::vector<std::int16_t>{-1, 2}));
  auto la = lb.finish();
  expect_valid(la);
  EXPECT_EQ(la->type->to_string(), "large_list<sample: int16 not null>");
  // The field's type must match the element type of the builder; uint16 for int16 values throws
  // despite the equal width.
  EXPECT_THROW(ListBuilder<std::int16_t>(field("x", uint16())), std::invalid_argument);
}

TEST(ListBuilderTest, RefusesPassingTheOffsetLimitAndAppendsNothing) {
  // The offsets of a list count elements, not bytes, so the region has to be twice as large for
  // int16. With 2 elements held, kInt32Max - 2 more fits exactly and kInt32Max - 1 is one too
  // many.
  HugeZeroRegion region((kInt32Max + 1) * sizeof(std::int16_t));
  ASSERT_TRUE(region.ok());
  ListBuilder<std::int16_t> b;
  ASSERT_TRUE(b.append(std::vector<std::int16_t>{1, 2}));
  EXPECT_TRUE(b.has_room_for(kInt32Max - 2));
  auto r = b.append(region.as<std::int16_t>(kInt32Max - 1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ColumnarError::Kind::Capacity);
  EXPECT_EQ(b.length(), 1);
  EXPECT_EQ(b.value_count(), 2);
  auto a = b.finish();
  expect_valid(a);
}

TEST(ListBuilderTest, TruncateDropsEntriesAndTheirElements) {
  ListBuilder<double> b;
  ASSERT_TRUE(b.append(std::vector<double>{1, 2}));
  b.append_null();
  ASSERT_TRUE(b.append(std::vector<double>{3, 4, 5}));
  // The child shrinks with the entries, from 5 elements to 2, so the 6 appended next becomes child
  // element 2 and not element 5.
  b.truncate(1);
  EXPECT_EQ(b.value_count(), 2);
  ASSERT_TRUE(b.append(std::vector<double>{6}));
  auto a = b.finish();
  expect_valid(a);
  auto v = ListArray::make(a);
  EXPECT_EQ(v->length(), 2);
  EXPECT_EQ(v->null_count(), 0);
  EXPECT_EQ(v->values()->length, 3);
  EXPECT_EQ(Float64Array::make(v->values())->value(2), 6.0);
}

TEST(ListOfListBuilderTest, NestedValuesWithNamedFields) {
  // The field describes the inner list, including the name and nullability of its own elements;
  // the builder adds the outer list around it.
  auto inner = field("signal_for_base", list(field("interpolated_measurement", float64(), false)), false);
  ListOfListBuilder<double> b(inner);
  const std::vector<std::vector<double>> first{{1.0, 2.0}, {}, {3.0}};
  ASSERT_TRUE(b.append(first));
  b.append_null();
  ASSERT_TRUE(b.append(std::vector<std::vector<double>>{}));
  auto a = b.finish();
  expect_valid(a);
  EXPECT_EQ(a->type->to_string(),
            "list<signal_for_base: list<interpolated_measurement: float64 not null> not null>");
  auto outer = ListArray::make(a);
  ASSERT_TRUE(outer);
  EXPECT_EQ(outer->value_length(0), 3);
  EXPECT_TRUE(outer->is_null(1));
  EXPECT_EQ(outer->value_length(2), 0);
  // The middle level holds the inner lists of all outer entries, here the three of the first one,
  // and its offsets into the leaf are 0, 2, 2, 3. Inner list 2 is therefore {3.0}.
  auto mid = ListArray::make(outer->values());
  ASSERT_TRUE(mid);
  auto leaf = Float64Array::make(mid->values());
  EXPECT_EQ(mid->value_span(*leaf, 2)[0], 3.0);
  EXPECT_EQ(mid->value_length(1), 0);
  // A field that is not itself a list cannot serve as the inner level.
  EXPECT_THROW(ListOfListBuilder<double>(field("x", float64())), std::invalid_argument);
}

TEST(ListOfListBuilderTest, CapacityCheckedBeforeAnythingIsAppended) {
  HugeZeroRegion region(kInt32Max * sizeof(std::int8_t));
  ASSERT_TRUE(region.ok());
  ListOfListBuilder<std::int8_t> b;
  ASSERT_TRUE(b.append(std::vector<std::vector<std::int8_t>>{{1}, {2, 3}}));
  // The first inner list fits, the second would pass the limit: neither may be kept.
  const auto big = region.as<std::int8_t>(kInt32Max - 3);
  // 3 leaf elements are already held. The empty list and the big one bring the total to exactly
  // kInt32Max, and the last span, of one element, passes it. The lengths must be summed before any
  // list is copied, or earlier ones would be left behind.
  const std::vector<std::span<const std::int8_t>> lists{std::span<const std::int8_t>(big.data(), 0), big,
                                                        big.subspan(0, 1)};
  auto r = b.append(lists);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ColumnarError::Kind::Capacity);
  EXPECT_EQ(b.length(), 1);
  // Clears both levels. The middle level then holds a single inner list, {4}, which shows that the
  // two from the first append are gone.
  b.truncate(0);
  ASSERT_TRUE(b.append(std::vector<std::vector<std::int8_t>>{{4}}));
  auto a = b.finish();
  expect_valid(a);
  EXPECT_EQ(ListArray::make(a)->values()->length, 1);
}

}  // namespace
}  // namespace columnar
