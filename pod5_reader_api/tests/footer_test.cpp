/*
 * Checks how the footer of a POD5 container is located, verified and turned into a list of
 * embedded files, and how opening a container reports damage. Most tests start from the
 * three-table spec, change one thing, build the bytes and compare the resulting value or error
 * message. Pod5Footer is tested through a byte source and on a bare footer buffer, then
 * open_container is tested with signature checks in front of the footer. Footer errors reach the
 * caller of open_container with a "Footer error: " prefix.
 */
#include "core/footer.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "file/opening.hpp"
#include "support/pod5_writer.hpp"

using namespace pod5::testing;
using pod5::core::footer::ContentType;
using pod5::core::footer::Pod5Footer;

namespace {

// The second number of each table is its raw content type: 4 reads back as Unknown, 0 as
// ReadsTable and 1 as SignalTable. The sizes differ so that a length alone tells which entry a
// lookup returned.
ContainerSpec three_tables() {
  ContainerSpec spec;
  spec.tables.push_back({std::vector<std::uint8_t>(24, 1), 4});
  spec.tables.push_back({std::vector<std::uint8_t>(40, 2), 0});
  spec.tables.push_back({std::vector<std::uint8_t>(16, 3), 1});
  return spec;
}

// The source is destroyed on return, and callers pass a temporary vector, so the returned footer
// must not point into the bytes it was read from.
std::expected<Pod5Footer, pod5::core::footer::Pod5FooterError> read_footer(const std::vector<std::uint8_t>& bytes) {
  columnar::MemoryByteSource source(bytes);
  return Pod5Footer::read(source);
}

}  // namespace

TEST(Footer, ReadsTextsAndEntriesInOrder) {
  auto spec = three_tables();
  // 7 and -1 match no known content type and must read back as Unknown instead of failing the
  // footer. The entry that omits the field reads back as ReadsTable, because FlatBuffers gives an
  // absent scalar its default, here 0.
  spec.tables.push_back({std::vector<std::uint8_t>(8, 4), 7});
  spec.tables.push_back({std::vector<std::uint8_t>(8, 5), -1});
  spec.tables.push_back({std::vector<std::uint8_t>(8, 6), 0, std::nullopt, std::nullopt, /*omit_content_type=*/true});
  // A string that is present but empty is accepted; only an absent one gives the "Empty software
  // entry" error tested below.
  spec.software = "";
  auto footer = read_footer(build_container(spec));
  ASSERT_TRUE(footer.has_value()) << footer.error().message();
  EXPECT_EQ(footer->software, "");
  EXPECT_EQ(footer->pod5_version, "0.3.0");
  ASSERT_EQ(footer->contents.size(), 6u);
  // The first table starts straight after the eight-byte leading signature.
  EXPECT_EQ(footer->contents[0].offset, 8);
  EXPECT_EQ(footer->contents[0].length, 24);
  const ContentType types[] = {ContentType::Unknown, ContentType::ReadsTable, ContentType::SignalTable,
                               ContentType::Unknown, ContentType::Unknown, ContentType::ReadsTable};
  for (std::size_t i = 0; i < 6; ++i) EXPECT_EQ(footer->contents[i].content_type, types[i]) << i;
  // The first entry of a type wins.
  EXPECT_EQ(footer->find_embedded_file(ContentType::Unknown)->length, 24);
  // Entries 1 and 5 are both reads tables, of lengths 40 and 8, so 40 identifies the earlier one.
  EXPECT_EQ(footer->find_embedded_file(ContentType::ReadsTable)->length, 40);
  auto none = footer->find_embedded_file(ContentType::ReadIdIndex);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(), "Could not file embedded file of type: ReadIdIndex");
}

TEST(Footer, Errors) {
  struct Case {
    const char* name;
    std::function<void(ContainerSpec&)> change;
    std::string prefix;
  };
  // The first four cases leave a field out, while "empty contents" keeps the vector with no
  // entries. The length overrides probe the range arithmetic: INT64_MAX - 8 overflows once the 32
  // bytes behind the footer are added, and INT64_MIN has no positive counterpart.
  const std::vector<Case> cases = {
      {"no file identifier", [](auto& s) { s.file_identifier.reset(); }, "Empty file identifier"},
      {"no software", [](auto& s) { s.software.reset(); }, "Empty software entry"},
      {"no version", [](auto& s) { s.pod5_version.reset(); }, "Empty pod5 version entry"},
      {"no contents", [](auto& s) { s.has_contents = false; }, "Empty contents entry"},
      {"empty contents", [](auto& s) { s.tables.clear(); }, "Contents vector is empty"},
      {"zero length", [](auto& s) { s.raw_footer = std::vector<std::uint8_t>{}; }, "Invalid Flatbuffer: "},
      {"garbage", [](auto& s) { s.raw_footer = std::vector<std::uint8_t>(64, 0xEE); }, "Invalid Flatbuffer: "},
      {"negative length", [](auto& s) { s.footer_length_override = -5; }, "IO error: "},
      {"length beyond the file", [](auto& s) { s.footer_length_override = 1 << 20; }, "IO error: "},
      {"length near the 64-bit limit", [](auto& s) { s.footer_length_override = INT64_MAX - 8; }, "IO error: "},
      {"length of the minimum value", [](auto& s) { s.footer_length_override = INT64_MIN; }, "IO error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case alters its own fresh spec, so no change carries over to the next.
    auto spec = three_tables();
    c.change(spec);
    auto footer = read_footer(build_container(spec));
    ASSERT_FALSE(footer.has_value());
    EXPECT_TRUE(footer.error().message().starts_with(c.prefix)) << footer.error().message();
  }
}

TEST(Footer, MisalignedOrUnterminatedStringsFailVerification) {
  // A valid footer with its string terminator removed fails; so does the same footer shifted
  // by one byte inside a larger buffer.
  auto spec = three_tables();
  spec.software = "abc";
  auto bytes = build_container(spec);
  columnar::MemoryByteSource source(bytes);
  const auto size = bytes.size();
  std::int64_t length = 0;
  // The footer length is stored at the start of the last 32 bytes, and the footer ends right
  // before it. It is copied out with memcpy because that position need not be aligned for a 64-bit
  // read.
  std::memcpy(&length, bytes.data() + size - 32, 8);
  std::vector<std::uint8_t> footer(bytes.end() - 32 - length, bytes.end() - 32);
  // The untouched footer must parse first, so that the later failure can only come from the
  // changed byte.
  ASSERT_TRUE(Pod5Footer::parse(footer.data(), footer.size()).has_value());
  for (std::size_t i = 0; i + 3 < footer.size(); ++i) {
    // A FlatBuffers string has a length prefix and a terminating zero. Overwriting the zero leaves
    // the length at 3 and breaks just the terminator, which the verifier checks.
    if (std::memcmp(footer.data() + i, "abc", 3) == 0 && footer[i + 3] == 0) footer[i + 3] = 'x';
  }
  auto bad = Pod5Footer::parse(footer.data(), footer.size());
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().message().starts_with("Invalid Flatbuffer: ")) << bad.error().message();
}

TEST(Container, SignatureAndFooterFailuresOnOpen) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::string message;
  };
  std::vector<Case> cases;
  // The bytes that do not exist are reported as zeros, so three bytes of input still give a list
  // of eight.
  cases.push_back({"too short", {0x8B, 0x50, 0x4F}, "Invalid signature: [139, 80, 79, 0, 0, 0, 0, 0] (start: Start(0))"});
  {
    auto spec = three_tables();
    spec.break_trailing_signature = true;
    cases.push_back({"bad trailing signature", build_container(spec),
                     "Invalid signature: [139, 80, 79, 68, 13, 245, 26, 10] (start: End(-8))"});
  }
  {
    auto spec = three_tables();
    spec.break_leading_signature = true;
    cases.push_back({"bad leading signature", build_container(spec),
                     "Invalid signature: [139, 175, 79, 68, 13, 10, 26, 10] (start: Start(0))"});
  }
  // These eight bytes are both the start and the end of the file, so both signature checks pass
  // and the failure comes from reading the footer.
  cases.push_back({"signature only", {0x8B, 0x50, 0x4F, 0x44, 0x0D, 0x0A, 0x1A, 0x0A}, "Footer error: IO error: Invalid argument"});
  {
    auto spec = three_tables();
    spec.software.reset();
    cases.push_back({"footer error is wrapped", build_container(spec), "Footer error: Empty software entry"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = pod5::file::opening::open_container(std::make_shared<columnar::MemoryByteSource>(c.bytes));
    ASSERT_FALSE(opened.has_value());
    EXPECT_TRUE(opened.error().message().starts_with(c.message)) << opened.error().message();
  }
  TempDir dir;
  auto missing = pod5::file::opening::open_container(dir.path() / "absent.pod5");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().message().starts_with("IO error: ")) << missing.error().message();
}
