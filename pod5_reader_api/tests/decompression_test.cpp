#include "pod5_reader_api/core/decompression.hpp"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <random>

#include "support/vbz_encoder.hpp"

namespace dec = pod5::core::decompression;
using pod5::testing::vbz_encode;
using pod5::testing::zstd_compress;

namespace {

std::vector<std::int16_t> decode_packed(std::vector<std::uint8_t> packed, std::uint64_t n) {
  auto r = dec::decode(zstd_compress(packed), n);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<std::int16_t>{};
}

}  // namespace

TEST(Decompression, PackedLayoutCases) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packed;
    std::uint64_t n;
    std::vector<std::int16_t> samples;
  };
  const std::vector<Case> cases = {
      {"two-byte then one-byte value", {0x01, 0x04, 0x00, 0x03}, 2, {2, 0}},
      {"odd values are negative deltas", {0x00, 0x01, 0x01}, 2, {-1, -2}},
      {"0xFFFF is the delta -32768", {0x01, 0xFF, 0xFF}, 1, {-32768}},
      {"wraps from 32767 to -32768", {0x01, 0xFE, 0xFF, 0x02}, 2, {32767, -32768}},
      {"bytes after the last value are ignored", {0x00, 0x02, 0x02, 0x07, 0x07}, 2, {1, 2}},
      {"n = 0 with no bytes", {}, 0, {}},
      {"n = 8 has one key byte", {0x00, 2, 2, 2, 2, 2, 2, 2, 2}, 8, {1, 2, 3, 4, 5, 6, 7, 8}},
      // n = 9: only bit 0 of the second key byte counts; the other bits are padding.
      {"n = 9 uses bit 0 of key byte 2", {0x00, 0xFE, 2, 2, 2, 2, 2, 2, 2, 2, 2}, 9, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode_packed(c.packed, c.n), c.samples);
  }
}

TEST(Decompression, RoundTripOfEncoderOutput) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> small(-100, 100);
  std::uniform_int_distribution<int> any(-32768, 32767);
  for (std::size_t n : {0u, 1u, 7u, 8u, 9u, 1000u, 40001u}) {
    std::vector<std::int16_t> samples(n);
    for (std::size_t i = 0; i < n; ++i) samples[i] = static_cast<std::int16_t>(i % 5 == 0 ? any(rng) : small(rng));
    auto r = dec::decode(vbz_encode(samples), n);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, samples) << "n = " << n;
  }
}

TEST(Decompression, InvalidDataFails) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> packed;
    std::uint64_t n;
  };
  const std::vector<Case> cases = {
      {"shorter than the key section", {0x00}, 9},
      {"data ends before a one-byte value", {0x00, 0x01}, 2},
      {"data ends inside a two-byte value", {0x02, 0x01, 0x04}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = dec::decode(zstd_compress(c.packed), c.n);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("invalid data"), std::string::npos) << r.error().message();
  }
}

TEST(Decompression, NotZstandardReportsDecoderMessage) {
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5, 6, 7, 8};
  auto r = dec::decode(junk, 2);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), std::string(ZSTD_getErrorString(ZSTD_error_prefix_unknown)));
}

TEST(Decompression, TruncatedStreamFails) {
  std::vector<std::int16_t> samples(5000, 3);
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<std::int16_t>(i * 37);
  auto bytes = vbz_encode(samples);
  bytes.resize(bytes.size() / 2);
  EXPECT_FALSE(dec::decode(bytes, samples.size()).has_value());
}

// A chunk may not inflate beyond ceil(n/8) + 2n bytes, whatever its header declares, and
// whether or not the header declares its size at all.
TEST(Decompression, InflationBeyondSampleCountBoundFails) {
  EXPECT_EQ(dec::max_packed_size(0), 0u);
  EXPECT_EQ(dec::max_packed_size(9), 2u + 18u);
  EXPECT_EQ(dec::max_packed_size(UINT64_MAX), UINT64_MAX);

  const std::vector<std::uint8_t> big(1 << 20, 0);  // a megabyte of zeros compresses to little
  const auto declared = zstd_compress(big);
  // Same content as a stream whose header does not state the size.
  std::vector<std::uint8_t> undeclared(ZSTD_compressBound(big.size()));
  {
    ZSTD_CCtx* cctx = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
    ZSTD_inBuffer in{big.data(), big.size(), 0};
    ZSTD_outBuffer out{undeclared.data(), undeclared.size(), 0};
    ASSERT_EQ(ZSTD_compressStream2(cctx, &out, &in, ZSTD_e_end), 0u);
    undeclared.resize(out.pos);
    ZSTD_freeCCtx(cctx);
  }
  ASSERT_EQ(ZSTD_getFrameContentSize(undeclared.data(), undeclared.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  for (const std::vector<std::uint8_t>* bytes : {&declared, static_cast<const std::vector<std::uint8_t>*>(&undeclared)}) {
    auto r = dec::decode(*bytes, 10);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message().find("exceeds"), std::string::npos) << r.error().message();
  }
  // Exactly at the bound is fine: 8 samples of delta 0 as two-byte values is 1 + 16 bytes.
  std::vector<std::uint8_t> exact = {0xFF};
  exact.resize(17, 0);
  auto r = dec::decode(zstd_compress(exact), 8);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, std::vector<std::int16_t>(8, 0));
  // n = 0 allows no packed byte at all.
  EXPECT_FALSE(dec::decode(zstd_compress(std::vector<std::uint8_t>{0x05}), 0).has_value());
}

TEST(Decompression, DecoderIsReusableAcrossChunksAndErrors) {
  dec::Decoder decoder;
  std::vector<std::int16_t> out;
  const std::vector<std::int16_t> a = {1, 2, 3, -400, 5};
  const std::vector<std::int16_t> b = {9, 9};
  ASSERT_TRUE(decoder.decode_append(vbz_encode(a), a.size(), out).has_value());
  const std::vector<std::uint8_t> junk = {9, 9, 9};
  ASSERT_FALSE(decoder.decode_append(junk, 2, out).has_value());
  EXPECT_EQ(out.size(), a.size());  // a failed chunk leaves the output as it was
  ASSERT_TRUE(decoder.decode_append(vbz_encode(b), b.size(), out).has_value());
  EXPECT_EQ(out, (std::vector<std::int16_t>{1, 2, 3, -400, 5, 9, 9}));
}
