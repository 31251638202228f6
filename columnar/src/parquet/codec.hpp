#pragma once
// Page compression (the writer's) and decompression (the reader's), and the text encoding of
// binary footer values.

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "columnar/error.hpp"
#include "columnar/parquet_metadata.hpp"

namespace columnar::parquet {

// Snappy raw-block compression of `input`, replacing the contents of `out`.
void snappy_compress(std::span<const std::uint8_t> input, std::vector<std::uint8_t>& out);
std::expected<std::vector<std::uint8_t>, std::string> snappy_uncompress(
    std::span<const std::uint8_t> input);

// Decompresses a page body of `codec` that must come out as exactly `size` bytes, into `out`
// (resized to `size`; its allocation is reused from page to page). Snappy, ZSTD, LZ4 (the
// frame format, Hadoop frames or a bare block) and LZ4_RAW; the claimed size is checked
// against what the data can produce before anything is allocated for it.
std::expected<void, ColumnarError> decompress(CompressionCodec codec, std::span<const std::uint8_t> in,
                                              std::size_t size, std::vector<std::uint8_t>& out);

// RFC 4648 Base64, standard alphabet, with padding.
std::string base64_encode(std::span<const std::uint8_t> input);
std::expected<std::vector<std::uint8_t>, std::string> base64_decode(std::string_view text);

}  // namespace columnar::parquet
