#include "pod5_reader_api/core/decompression.hpp"

#include <gtest/gtest.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <iostream>
#include <memory>
#include <random>

#include "quorvel_testing/shared_data.hpp"
#include "support/signal_chunks.hpp"
#include "support/vbz_encoder.hpp"

namespace dec = pod5::core::decompression;
using pod5::testing::vbz_encode;
using pod5::testing::vbz_pack;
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

// A Zstandard stream of `bytes` whose frame header does not state the content size.
std::vector<std::uint8_t> zstd_compress_undeclared(const std::vector<std::uint8_t>& bytes) {
  std::vector<std::uint8_t> out(ZSTD_compressBound(bytes.size()));
  ZSTD_CCtx* cctx = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(cctx, ZSTD_c_contentSizeFlag, 0);
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  ZSTD_outBuffer o{out.data(), out.size(), 0};
  EXPECT_EQ(ZSTD_compressStream2(cctx, &o, &in, ZSTD_e_end), 0u);
  out.resize(o.pos);
  ZSTD_freeCCtx(cctx);
  EXPECT_EQ(ZSTD_getFrameContentSize(out.data(), out.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  return out;
}

// n samples need at most ceil(n/8) + 2n packed bytes: the decoder decompresses no more than
// that, so a chunk that inflates further (a decompression bomb included) is decoded from its
// first bytes, and what follows them is ignored, even bytes that are no Zstandard data at all.
TEST(Decompression, PackedBytesBeyondWhatTheSamplesCanNeedAreIgnored) {
  EXPECT_EQ(dec::max_packed_size(0), 0u);
  EXPECT_EQ(dec::max_packed_size(9), 2u + 18u);
  EXPECT_EQ(dec::max_packed_size(UINT64_MAX), UINT64_MAX);

  const std::vector<std::uint8_t> zeros(2 << 20, 0);  // 2 MiB of zeros compress to little
  auto with_junk = zstd_compress(zeros);
  with_junk.insert(with_junk.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  std::vector<std::uint8_t> exact = {0xFF};  // 8 two-byte values: exactly the 17 bytes allowed
  exact.resize(17, 0);
  auto exact_with_junk = zstd_compress(exact);
  exact_with_junk.insert(exact_with_junk.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::uint64_t n;
  };
  const std::vector<Case> cases = {
      {"declared size", zstd_compress(zeros), 10},
      {"undeclared size", zstd_compress_undeclared(zeros), 10},
      {"junk after what is needed", with_junk, 10},
      {"n = 0", zstd_compress(std::vector<std::uint8_t>{0x05}), 0},
      {"n = 0 of a large chunk", zstd_compress(zeros), 0},
      {"exactly at the bound", zstd_compress(exact), 8},
      {"junk after the bound", exact_with_junk, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dec::Decoder decoder;
    std::vector<std::int16_t> out;
    auto r = decoder.decode_append(c.bytes, c.n, out);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(out, std::vector<std::int16_t>(c.n, 0));
  }
  // Junk before the bound is reached is still decompressed, and fails.
  auto short_with_junk = zstd_compress(std::vector<std::uint8_t>{0x00, 2, 2});
  short_with_junk.insert(short_with_junk.end(), {1, 2, 3, 4, 5, 6, 7, 8});
  EXPECT_FALSE(dec::decode(short_with_junk, 2).has_value());
  // n = 0 still needs a Zstandard stream.
  EXPECT_FALSE(dec::decode(std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}, 0).has_value());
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

// Both kernels unpack into storage of exactly n samples that was not initialised.
std::vector<std::int16_t> unpack_with(const std::vector<std::uint8_t>& packed, std::uint64_t n, dec::UnpackKernel kernel) {
  std::unique_ptr<std::int16_t[]> storage(new std::int16_t[n + 1]);
  storage[n] = 12345;  // a guard after the last sample
  auto done = dec::unpack_into(packed, std::span<std::int16_t>(storage.get(), n), kernel);
  EXPECT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(storage[n], 12345) << "written past the last sample";
  return {storage.get(), storage.get() + n};
}

// The SSSE3 kernel (where the processor has it) and the portable one give the same samples as
// the encoder's input, for lengths around the points where each loop hands over to the next
// (whole pairs of groups, single groups, value by value near the end of the data).
TEST(Decompression, FastestAndPortableKernelsDecodeAlike) {
  if (!__builtin_cpu_supports("ssse3")) std::cout << "note: no SSSE3 here, both runs use the portable kernel\n";
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> small(-127, 127);
  std::uniform_int_distribution<int> any(-32768, 32767);
  std::uniform_int_distribution<int> percent(0, 99);
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t n = 0; n <= 80; ++n) lengths.push_back(n);
  for (std::uint64_t n : {255u, 256u, 257u, 4095u, 20000u, 100003u}) lengths.push_back(n);
  for (int wide_percent : {0, 10, 50, 100}) {
    for (std::uint64_t n : lengths) {
      std::vector<std::int16_t> samples(n);
      std::int16_t value = 0;
      for (auto& sample : samples) {
        value = static_cast<std::int16_t>(percent(rng) < wide_percent ? any(rng) : value + small(rng) / 2);
        sample = value;
      }
      const auto packed = vbz_pack(samples);
      SCOPED_TRACE("n = " + std::to_string(n) + ", " + std::to_string(wide_percent) + "% wide");
      EXPECT_EQ(unpack_with(packed, n, dec::UnpackKernel::Portable), samples);
      EXPECT_EQ(unpack_with(packed, n, dec::UnpackKernel::Fastest), samples);
    }
  }
}

// Every real chunk of the shared data folder decodes bit for bit alike with both kernels.
TEST(Decompression, FastestAndPortableKernelsAgreeOnRealChunks) {
  const auto dir = quorvel_testing::shared_data_dir();
  if (!dir) QUORVEL_SKIP_FOR_ABSENT_SHARED_DATA(std::string("the shared data folder"));
  const auto rows = pod5::testing::read_signal_chunks_below(*dir);
  ASSERT_FALSE(rows.empty());
  dec::Decoder decoder;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    auto packed = decoder.decompress(row.compressed, dec::max_packed_size(row.num_samples));
    ASSERT_TRUE(packed.has_value()) << packed.error().message();
    const std::vector<std::uint8_t> bytes(packed->begin(), packed->end());
    const auto portable = unpack_with(bytes, row.num_samples, dec::UnpackKernel::Portable);
    EXPECT_EQ(unpack_with(bytes, row.num_samples, dec::UnpackKernel::Fastest), portable) << "chunk " << i;
    std::vector<std::int16_t> decoded(row.num_samples);
    ASSERT_TRUE(decoder.decode_into(row.compressed, decoded).has_value());
    EXPECT_EQ(decoded, portable) << "chunk " << i;
  }
}
