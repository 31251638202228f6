/*
 * Exercises the reading side of the columnar library: type names and equality, schema lookup,
 * buffer slicing and bit counting, typed views, validation, value equality and record batches.
 * Well-formed input comes from builders or the make_* functions, which return a result that has to
 * be tested before it is dereferenced. Malformed input is put together with raw(), which fills an
 * ArrayData without checking it, and then goes to validate(). Typed views are made from a finished
 * ArrayData and read entries relative to its offset, so many tests slice first and then compare
 * entries by their new positions.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/builder.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"
#include "columnar/types.hpp"

namespace columnar {
namespace {

// Copies the elements, so the result does not depend on the vector passed in. The size handed on
// is in bytes, not elements. std::vector<bool> has no data(), which is why validity bits go
// through bitmap() instead.
template <class T>
Buffer buf(std::vector<T> v) {
  return Buffer::copy_of(v.data(), v.size() * sizeof(T));
}

// Packs one bit per entry, set for valid and clear for null. The byte count rounds up, so 8
// entries take one byte and 9 take two; the spare bits of the last byte stay zero.
Buffer bitmap(std::vector<bool> valid) {
  std::vector<std::uint8_t> bytes((valid.size() + 7) / 8, 0);
  for (std::size_t i = 0; i < valid.size(); ++i) {
    if (valid[i]) bits::set(bytes.data(), static_cast<std::int64_t>(i));
  }
  return buf(bytes);
}

// Stores the parts exactly as given. The null count is the caller's claim and is not derived from
// the bitmap, which lets a test make the two disagree. By default the array claims no nulls and
// starts at offset 0.
ArrayDataPtr raw(TypePtr type, std::int64_t length, std::vector<Buffer> buffers, std::vector<ArrayDataPtr> children = {},
                 ArrayDataPtr dictionary = nullptr, std::int64_t null_count = 0, std::int64_t offset = 0) {
  auto d = std::make_shared<ArrayData>();
  d->type = std::move(type);
  d->length = length;
  d->offset = offset;
  d->null_count = null_count;
  d->buffers = std::move(buffers);
  d->children = std::move(children);
  d->dictionary = std::move(dictionary);
  return d;
}

// Builds a utf8 array without nulls. A refused append is recorded as a test failure but does not
// stop the loop, so the array would then be shorter than the input.
ArrayDataPtr strings(std::vector<std::string> values) {
  StringBuilder b;
  for (const auto& v : values) EXPECT_TRUE(b.append(v));
  return b.finish();
}

// Names are compared in full. Defaults leave no trace in them: a nullable field, an unsorted map,
// an unordered dictionary and a timestamp without a zone print nothing extra, while the other
// choice adds "not null", "keys_sorted", "ordered" or "tz=".
TEST(DataTypeTest, NamesEveryType) {
  struct Case {
    TypePtr type;
    std::string name;
  };
  const std::vector<Case> cases = {
      {null(), "null"},
      {boolean(), "bool"},
      {int8(), "int8"},
      {uint64(), "uint64"},
      {float32(), "float32"},
      {float64(), "float64"},
      {utf8(), "utf8"},
      {large_utf8(), "large_utf8"},
      {binary(), "binary"},
      {large_binary(), "large_binary"},
      {fixed_size_binary(16), "fixed_size_binary[16]"},
      {list(uint64()), "list<item: uint64>"},
      {large_list(field("x", int16(), false)), "large_list<x: int16 not null>"},
      {struct_({field("a", int32()), field("b", utf8(), false)}), "struct<a: int32, b: utf8 not null>"},
      {map(utf8(), utf8()), "map<utf8, utf8>"},
      {map(utf8(), int64(), true), "map<utf8, int64, keys_sorted>"},
      {timestamp(TimeUnit::Millisecond, "UTC"), "timestamp[ms, tz=UTC]"},
      {timestamp(TimeUnit::Nanosecond), "timestamp[ns]"},
      {dictionary(int16(), utf8()), "dictionary<values=utf8, indices=int16>"},
      {dictionary(uint8(), utf8(), true), "dictionary<values=utf8, indices=uint8, ordered>"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.type->to_string(), c.name);
}

TEST(DataTypeTest, EqualityLooksAtEveryParameter) {
  EXPECT_TRUE(list(uint64())->equals(*list(uint64())));
  // The child field counts as part of the list type: another field name, or the same name made
  // non-nullable, makes a different type even though the elements are both uint64.
  EXPECT_FALSE(list(uint64())->equals(*list(field("element", uint64()))));
  EXPECT_FALSE(list(uint64())->equals(*list(field("item", uint64(), false))));
  EXPECT_FALSE(list(uint64())->equals(*large_list(uint64())));
  EXPECT_FALSE(timestamp(TimeUnit::Millisecond, "UTC")->equals(*timestamp(TimeUnit::Millisecond)));
  EXPECT_FALSE(timestamp(TimeUnit::Millisecond)->equals(*timestamp(TimeUnit::Second)));
  EXPECT_FALSE(fixed_size_binary(16)->equals(*fixed_size_binary(8)));
  EXPECT_FALSE(dictionary(int16(), utf8())->equals(*dictionary(int32(), utf8())));
  EXPECT_FALSE(dictionary(int16(), utf8())->equals(*dictionary(int16(), utf8(), true)));
  EXPECT_FALSE(map(utf8(), utf8())->equals(*map(utf8(), utf8(), true)));
  EXPECT_EQ(map(utf8(), int8())->map_key_type()->id(), TypeId::Utf8);
  EXPECT_EQ(map(utf8(), int8())->map_item_type()->id(), TypeId::Int8);
  // Metadata on a child field is ignored unless the caller asks for it, so two types that differ
  // in nothing else are equal by default.
  KeyValueMetadata md{{{"k", "v"}}};
  auto with_md = list(field("item", int8(), true, md));
  EXPECT_TRUE(with_md->equals(*list(int8())));
  EXPECT_FALSE(with_md->equals(*list(int8()), /*check_metadata=*/true));
  // Dictionary indices must be of an integer type; a string index type is refused by an exception
  // when the type is made, not later by validation.
  EXPECT_THROW(dictionary(utf8(), utf8()), std::invalid_argument);
}

TEST(SchemaTest, LooksUpFieldsAndMetadata) {
  Schema s({field("a", int32()), field("b", utf8()), field("a", int8())}, KeyValueMetadata{{{"x", "1"}, {"y", "2"}}});
  // Two fields are called "a"; a lookup by name finds the first of them.
  EXPECT_EQ(s.field_index("a"), 0u);
  EXPECT_EQ(s.field_index("b"), 1u);
  EXPECT_FALSE(s.field_index("c"));
  EXPECT_EQ(s.field_by_name("c"), nullptr);
  EXPECT_EQ(s.metadata().get("y"), "2");
  EXPECT_FALSE(s.metadata().get("z"));
  // Schema equality compares metadata by default, the reverse of the default for data types.
  // Passing false leaves just the fields to be compared.
  EXPECT_FALSE(s.equals(Schema({field("a", int32()), field("b", utf8()), field("a", int8())})));
  EXPECT_TRUE(s.equals(Schema({field("a", int32()), field("b", utf8()), field("a", int8())}), false));
}

// The inner scope destroys the original buffer and the temporary slice, so the reads after it
// succeed only if the remaining slice shares ownership of the bytes.
TEST(BufferTest, SlicesShareTheBytesAndStayAlive) {
  const Buffer* keep = nullptr;
  Buffer slice;
  {
    Buffer b = buf(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b.data()) % kBufferAlignment, 0u);
    auto s = b.slice(1, 3);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->data(), b.data() + 1);
    slice = *s;
    keep = &slice;
  }
  ASSERT_EQ(keep->size(), 3u);
  EXPECT_EQ(keep->bytes()[0], 2);
  EXPECT_EQ(keep->bytes()[2], 4);
  // The slice holds 3 bytes, so 2 bytes from position 2 would end at 4 and are refused.
  EXPECT_FALSE(slice.slice(2, 2));
  // The largest size_t plus 2 wraps around to 1, which a plain check of the sum against the size
  // would accept.
  EXPECT_FALSE(slice.slice(std::numeric_limits<std::size_t>::max(), 2));
  // An empty slice exactly at the end is in range.
  EXPECT_TRUE(slice.slice(3, 0));
}

// The expected count is taken bit by bit, to be compared with count_set over ranges that begin
// inside a byte or at its edge and cover from none to many bytes. The furthest range ends at bit
// 13 + 300 = 313, within the 320 bits of the 40 bytes.
TEST(BufferTest, CountsSetBitsAtAnyOffset) {
  std::vector<std::uint8_t> bytes(40);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 11);
  for (std::int64_t off : {0, 3, 8, 13}) {
    for (std::int64_t len : {0, 1, 7, 64, 200, 300}) {
      std::int64_t expect = 0;
      for (std::int64_t i = off; i < off + len; ++i) expect += bits::get(bytes.data(), i);
      EXPECT_EQ(bits::count_set(bytes.data(), off, len), expect) << off << " " << len;
    }
  }
}

TEST(ArrayViewTest, PrimitiveWithOffsetAndNulls) {
  // The trailing 1 is the offset: entry 0 is slot 1 of the buffers, so it reads 10. No null count
  // is passed in; it comes out as 1 because the validity bits of slots 1 to 3 are set, clear, set.
  auto d = make_array(int32(), 3, {bitmap({true, true, false, true}), buf(std::vector<std::int32_t>{9, 10, 11, 12})}, {},
                      nullptr, 1);
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ((*d)->null_count, 1);
  auto a = Int32Array::make(*d);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value(0), 10);
  EXPECT_TRUE(a->is_null(1));
  EXPECT_TRUE(a->is_valid(2));
  // The span is already shifted by the offset and cut to the length, so it is indexed like the
  // entries: position 2 is slot 3, holding 12.
  EXPECT_EQ(a->values().size(), 3u);
  EXPECT_EQ(a->values()[2], 12);
  // A view demands its own type, not just one of the same width: uint32 is refused for int32 data.
  EXPECT_FALSE(UInt32Array::make(*d));
  EXPECT_FALSE(StringArray::make(*d));
}

TEST(ArrayViewTest, TimestampReadsAsInt64) {
  // An empty Buffer in the validity position stands for no nulls.
  auto d = make_array(timestamp(TimeUnit::Millisecond, "UTC"), 2, {Buffer(), buf(std::vector<std::int64_t>{5, -7})});
  ASSERT_TRUE(d);
  auto a = TimestampArray::make(*d);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value(1), -7);
}

TEST(ArrayViewTest, StringsBinaryAndFixedSize) {
  // The offsets of the whole array are 0, 2, 2, 5. The slice starts at entry 1, so its entry 0
  // spans 2 to 2 and is empty, and its entry 1 spans 2 to 5 and gives "cde".
  auto s = strings({"ab", "", "cde"});
  auto sliced = slice(s, 1, 2);
  ASSERT_TRUE(sliced);
  auto v = StringArray::make(*sliced);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->value(0), "");
  EXPECT_EQ(v->value(1), "cde");

  // The large types use 64-bit offsets. Entry 1 runs from byte 1 to byte 3, giving "yz". A view
  // for 32-bit offsets has to refuse this array.
  auto large = make_array(large_binary(), 2,
                          {Buffer(), buf(std::vector<std::int64_t>{0, 1, 3}), buf(std::vector<char>{'x', 'y', 'z'})});
  ASSERT_TRUE(large) << large.error().message();
  auto lv = LargeBinaryArray::make(*large);
  ASSERT_TRUE(lv);
  EXPECT_EQ(lv->value(1), "yz");
  EXPECT_FALSE(StringArray::make(*large));

  // Fixed-size values need no offsets: entry 1 starts at 1 * 2 bytes, where the byte 3 is stored.
  auto fixed = make_array(fixed_size_binary(2), 2, {Buffer(), buf(std::vector<std::uint8_t>{1, 2, 3, 4})});
  ASSERT_TRUE(fixed);
  auto fv = FixedSizeBinaryArray::make(*fixed);
  ASSERT_TRUE(fv);
  EXPECT_EQ(fv->value(1)[0], std::byte{3});
  EXPECT_EQ(fv->byte_width(), 2);
}

TEST(ArrayViewTest, ListsStructsMapsDictionariesAndNull) {
  UInt64Builder child;
  child.append_values(std::vector<std::uint64_t>{1, 2, 3, 4, 5});
  // Offsets 0, 2, 2, 5 give entry 0 the child elements 0 and 1, the null entry 1 none, and entry 2
  // the elements 2 to 4, which are 3, 4, 5. The offsets still have to cover the null entry.
  auto l = make_array(list(uint64()), 3, {bitmap({true, false, true}), buf(std::vector<std::int32_t>{0, 2, 2, 5})},
                      {child.finish()});
  ASSERT_TRUE(l) << l.error().message();
  auto lv = ListArray::make(*l);
  ASSERT_TRUE(lv);
  EXPECT_TRUE(lv->is_null(1));
  EXPECT_EQ(lv->value_length(2), 3);
  auto cv = UInt64Array::make(lv->values());
  ASSERT_TRUE(cv);
  // The span is cut from a typed view of the whole child, so that view is made once and passed in
  // for each entry wanted.
  auto span = lv->value_span(*cv, 2);
  ASSERT_EQ(span.size(), 3u);
  EXPECT_EQ(span[0], 3u);
  EXPECT_EQ((*lv->value_slice(0)).length, 2);

  auto st = make_struct_array({field("n", int32()), field("s", utf8())},
                              {*make_array(int32(), 3, {Buffer(), buf(std::vector<std::int32_t>{7, 8, 9})}),
                               strings({"a", "b", "c"})},
                              3);
  ASSERT_TRUE(st) << st.error().message();
  // Slicing a struct must carry over to its fields. Entry 0 of the slice is row 1, so field "s"
  // reads "b" there, and entry 1 of field "n" is row 2, which holds 9.
  auto sub = slice(*st, 1, 2);
  auto sv = StructArray::make(*sub);
  ASSERT_TRUE(sv);
  EXPECT_EQ(StringArray::make(sv->field_by_name("s"))->value(0), "b");
  EXPECT_EQ(Int32Array::make(sv->field(0))->value(1), 9);
  // A field position out of range gives a null pointer and not an error.
  EXPECT_EQ(sv->field(5), nullptr);

  // Entry 0 owns pairs 0 and 1, entry 1 is empty, and entry 2 owns pair 2.
  std::vector<std::int32_t> offsets{0, 2, 2, 3};
  auto m = make_map_array(map(utf8(), utf8()), offsets, strings({"k1", "k2", "k3"}), strings({"v1", "v2", "v3"}));
  ASSERT_TRUE(m) << m.error().message();
  auto mv = MapArray::make(*m);
  ASSERT_TRUE(mv);
  EXPECT_EQ(mv->value_length(0), 2);
  EXPECT_EQ(mv->value_length(1), 0);
  // Keys and items are flat arrays over all entries, so an entry's pairs are found by its
  // value_offset; for entry 2 that is pair 2, "k3".
  EXPECT_EQ(StringArray::make(mv->keys())->value(mv->value_offset(2)), "k3");
  EXPECT_EQ(StringArray::make(mv->items())->value(1), "v2");

  // The keys are 1, null, 0. Reading a value takes two steps: index(0) gives 1, and position 1 of
  // the dictionary gives "y".
  Int16Builder idx;
  idx.append(1);
  idx.append_null();
  idx.append(0);
  auto dict = make_dictionary_array(dictionary(int16(), utf8()), idx.finish(), strings({"x", "y"}));
  ASSERT_TRUE(dict) << dict.error().message();
  auto dv = DictionaryArray::make(*dict);
  ASSERT_TRUE(dv);
  EXPECT_EQ(dv->index(0), 1);
  EXPECT_TRUE(dv->is_null(1));
  EXPECT_EQ(dv->index(2), 0);
  EXPECT_EQ(StringArray::make(dv->dictionary())->value(dv->index(0)), "y");
  EXPECT_EQ(dv->indices()->type->id(), TypeId::Int16);

  // A null array has no validity bitmap, yet its entries must still report as null.
  auto n = make_null_array(4);
  EXPECT_TRUE(validate(*n));
  EXPECT_TRUE(Array(n).is_null(3));
}

// Each case is a malformed array that validate() must refuse with a message naming the fault.
TEST(ValidateTest, RefusesMalformedArrays) {
  auto ints = [](std::vector<std::int32_t> v) { return buf(std::move(v)); };
  auto str_child = strings({"a"});
  auto u64_child = *make_array(uint64(), 2, {Buffer(), buf(std::vector<std::uint64_t>{1, 2})});
  auto dict_values = strings({"x", "y"});

  // A buffer whose data pointer is misaligned for int32.
  Buffer padded = buf(std::vector<std::uint8_t>(17, 0));
  // The buffer itself starts on an aligned address, so starting one byte later is sure to be
  // misaligned. The 16 bytes left are more than the 8 that two int32 values need, which keeps the
  // size check from refusing it first.
  Buffer misaligned = *padded.slice(1, 16);

  // The expect member is a fragment of the message, not the whole, so a case pins the rule that
  // was broken and the numbers reported. The name just tells cases apart when one fails.
  struct Case {
    std::string name;
    ArrayDataPtr data;
    std::string expect;
  };
  // Sizes count from slot 0, so length 2 at offset 1 needs 3 * 4 = 12 bytes. The overflow cases
  // need checked arithmetic before any size comparison: a quarter of the int64 maximum times 8
  // bytes is about twice what fits. Dictionary keys must lie in 0 to size - 1, so key 2 fails with
  // 2 values. The largest uint64 key would turn into -1 if read as signed and must be refused as
  // well.
  const std::vector<Case> cases = {
      {"values too short", raw(int32(), 3, {Buffer(), ints({1, 2})}), "values buffer holds 8 bytes, needs 12"},
      {"offset past values", raw(int32(), 2, {Buffer(), ints({1, 2})}, {}, nullptr, 0, 1), "needs 12"},
      {"offset+length overflows", raw(int32(), 2, {Buffer(), ints({1})}, {}, nullptr, 0,
                                      std::numeric_limits<std::int64_t>::max()),
       "overflows"},
      {"length times width overflows", raw(int64(), std::numeric_limits<std::int64_t>::max() / 4, {Buffer(), ints({1})}),
       "overflow"},
      {"negative length", raw(int32(), -1, {Buffer(), ints({})}), "negative length"},
      {"validity too short", raw(int32(), 9, {bitmap({true}), ints({1, 2, 3, 4, 5, 6, 7, 8, 9})}, {}, nullptr, 0),
       "validity buffer"},
      {"null count disagrees", raw(int32(), 2, {bitmap({true, false}), ints({1, 2})}, {}, nullptr, 0), "null count 0"},
      {"nulls without bitmap", raw(int32(), 2, {Buffer(), ints({1, 2})}, {}, nullptr, 1), "no validity bitmap"},
      {"misaligned values", raw(int32(), 2, {Buffer(), misaligned}), "not aligned"},
      {"wrong buffer count", raw(int32(), 1, {ints({1})}), "expected 2"},
      {"decreasing offsets", raw(utf8(), 2, {Buffer(), ints({0, 2, 1}), buf(std::vector<char>{'a', 'b'})}),
       "offsets decrease at index 1"},
      {"offset past data", raw(utf8(), 1, {Buffer(), ints({0, 3}), buf(std::vector<char>{'a', 'b'})}),
       "past the data"},
      {"negative first offset", raw(binary(), 1, {Buffer(), ints({-1, 0}), buf(std::vector<char>{'a'})}),
       "negative first offset"},
      {"offsets too short", raw(utf8(), 2, {Buffer(), ints({0, 1}), buf(std::vector<char>{'a'})}), "offsets buffer"},
      {"list past child", raw(list(uint64()), 1, {Buffer(), ints({0, 3})}, {u64_child}), "past the child length"},
      {"list child of wrong type", raw(list(uint32()), 1, {Buffer(), ints({0, 1})}, {u64_child}), "expected uint32"},
      {"list without child", raw(list(uint64()), 1, {Buffer(), ints({0, 1})}), "expected 1"},
      {"struct field short", raw(struct_({field("s", utf8())}), 2, {Buffer()}, {str_child}), "has 1 values, needs 2"},
      {"fixed size short", raw(fixed_size_binary(4), 2, {Buffer(), buf(std::vector<std::uint8_t>(7))}), "needs 8"},
      {"dictionary key too large", raw(dictionary(int8(), utf8()), 2, {Buffer(), buf(std::vector<std::int8_t>{1, 2})},
                                       {}, dict_values),
       "dictionary key 2 at index 1 outside a dictionary of 2 values"},
      {"negative dictionary key", raw(dictionary(int32(), utf8()), 1, {Buffer(), ints({-1})}, {}, dict_values),
       "dictionary key -1"},
      {"huge unsigned key", raw(dictionary(uint64(), utf8()), 1,
                                {Buffer(), buf(std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()})},
                                {}, dict_values),
       "outside a dictionary"},
      {"dictionary missing", raw(dictionary(int32(), utf8()), 1, {Buffer(), ints({0})}), "dictionary missing"},
      {"dictionary of other type", raw(dictionary(int32(), utf8()), 1, {Buffer(), ints({0})}, {}, u64_child),
       "dictionary values are of type uint64"},
      {"null with buffers", raw(null(), 1, {ints({1})}, {}, nullptr, 1), "carry no buffers"},
      {"untyped", raw(nullptr, 0, {}), "without a type"},
  };
  for (const auto& c : cases) {
    auto r = validate(*c.data);
    // An accepted array ends the test here, since there would be no error to read the message
    // from.
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << c.name << ": " << r.error().message();
  }
}

// Key 99 lies far outside the one-value dictionary, but its slot is null. What is stored under a
// null carries no meaning, so validation has to skip it.
TEST(ValidateTest, NullDictionaryKeysAreNotChecked) {
  auto d = raw(dictionary(int8(), utf8()), 2, {bitmap({true, false}), buf(std::vector<std::int8_t>{0, 99})}, {},
               strings({"x"}), 1);
  EXPECT_TRUE(validate(*d));
}

// The second key is null. make_map_array validates what it builds, so the failure shows in its
// result and no separate validate() call is needed.
TEST(ValidateTest, MapKeysMustNotBeNull) {
  StringBuilder keys;
  ASSERT_TRUE(keys.append("k"));
  keys.append_null();
  std::vector<std::int32_t> offsets{0, 2};
  auto m = make_map_array(map(utf8(), utf8()), offsets, keys.finish(), strings({"a", "b"}));
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message().find("map keys must not be null"), std::string::npos);
}

// With no entries, the offsets buffer may be empty instead of holding a single 0. The list with a
// null-typed child is refused for the type of that child; the same array with an int8 child
// passes.
TEST(ValidateTest, EmptyVariableArraysMayOmitOffsets) {
  EXPECT_TRUE(validate(*raw(utf8(), 0, {Buffer(), Buffer(), Buffer()})));
  EXPECT_FALSE(validate(*raw(list(int8()), 0, {Buffer(), Buffer()}, {make_null_array(0)})));
  EXPECT_TRUE(validate(*raw(list(int8()), 0, {Buffer(), Buffer()}, {Int8Builder().finish()})));
}

// Wraps an empty int8 array in 80 lists, from the inside out, with type and data growing together.
// Each level is well formed by itself, so the nesting depth is the reason for refusal, reported as
// Unsupported.
TEST(ValidateTest, RefusesHostileNestingDepth) {
  ArrayDataPtr d = Int8Builder().finish();
  TypePtr built = int8();
  for (int i = 0; i < 80; ++i) {
    built = list(built);
    d = raw(built, 0, {Buffer(), buf(std::vector<std::int32_t>{0})}, {d});
  }
  auto r = validate(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ColumnarError::Kind::Unsupported);
}

TEST(ArrayEqualsTest, ComparesValuesNotLayout) {
  auto a = strings({"p", "q", "r", "s"});
  auto b = strings({"q", "r"});
  // The slice covers "q" and "r" in the middle of a larger array, while b holds them from the
  // start of its own buffers; they are equal although offset and bytes differ. The first star
  // opens the result, the second the pointer in it.
  EXPECT_TRUE(array_equals(**slice(a, 1, 2), *b));
  EXPECT_FALSE(array_equals(**slice(a, 0, 2), *b));
  EXPECT_FALSE(array_equals(*a, *b));

  Int32Builder x;
  x.append(1);
  x.append_null();
  Int32Builder y;
  y.append(1);
  y.append_null();
  auto xa = x.finish();
  auto ya = y.finish();
  EXPECT_TRUE(array_equals(*xa, *ya));
  // A null is not equal to a stored zero, whatever value lies under the null.
  Int32Builder z;
  z.append(1);
  z.append(0);
  EXPECT_FALSE(array_equals(*xa, *z.finish()));

  ListOfListBuilder<double> l1;
  ListOfListBuilder<double> l2;
  std::vector<std::vector<double>> v{{1.0, 2.0}, {}};
  ASSERT_TRUE(l1.append(v));
  ASSERT_TRUE(l2.append(v));
  // Changed after both appends, so the first two builders must have copied the values by then. The
  // third gets {1, 2}, {3}, which differs from them only in the second inner list.
  v[1].push_back(3.0);
  auto e1 = l1.finish();
  auto e2 = l2.finish();
  EXPECT_TRUE(array_equals(*e1, *e2));
  ListOfListBuilder<double> l3;
  ASSERT_TRUE(l3.append(v));
  EXPECT_FALSE(array_equals(*e1, *l3.finish()));
}

TEST(RecordBatchTest, ChecksColumnsAgainstSchema) {
  auto sch = schema({field("id", utf8(), false), field("n", uint64())});
  UInt64Builder n;
  n.append(1);
  n.append(2);
  auto ncol = n.finish();
  auto ok = RecordBatch::make(sch, {strings({"a", "b"}), ncol});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->num_rows(), 2);
  // Compares pointers: the batch hands back the very column it was given, not a copy.
  EXPECT_EQ(ok->column_by_name("n"), ncol);
  EXPECT_EQ(ok->column_by_name("zz"), nullptr);
  EXPECT_TRUE(ok->validate());
  // Slicing a batch slices its columns, so row 0 of the slice is row 1 of the batch. One row from
  // there is the last; two would end at row 3 of 2 and are refused.
  auto sl = ok->slice(1, 1);
  ASSERT_TRUE(sl);
  EXPECT_EQ(StringArray::make(sl->column(0))->value(0), "b");
  EXPECT_FALSE(ok->slice(1, 2));

  struct Case {
    std::vector<ArrayDataPtr> columns;
    std::string expect;
  };
  // The batch takes its row count from the first column, which is why the message for the third
  // case blames 'n' with 2 rows against a batch of 1. A null column must be reported by name
  // before anything reads its length.
  const std::vector<Case> cases = {
      {{strings({"a", "b"})}, "has 1 columns, the schema 2 fields"},
      {{strings({"a", "b"}), strings({"1", "2"})}, "column 'n' is of type utf8, the schema says uint64"},
      {{strings({"a"}), ncol}, "column 'n' has 2 rows, the batch 1"},
      {{nullptr, ncol}, "column 'id' is missing"},
  };
  for (const auto& c : cases) {
    auto r = RecordBatch::make(sch, c.columns);
    ASSERT_FALSE(r) << c.expect;
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
  }
}

}  // namespace
}  // namespace columnar
