#pragma once
// BAM records read by their block size. Each record begins with the size of the rest of it,
// so a record whose fields cannot be used still leaves the stream at the next record: the
// reader skips it whole and only that read fails. The fields are checked against the block
// when a record is decoded, not when it is read.

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct bam1_t;
struct BGZF;

namespace alignment::core::loader::bam_record {

// The fixed fields that every record has after its block size.
inline constexpr std::size_t kFixedFieldsSize = 32;

// Reads the next record (without its block size) into `buffer`, which only ever grows, and
// returns the record's bytes inside it; nothing when the stream ends where a record would
// begin. Fails when the stream ends inside a record, when a block cannot be decompressed, and
// when the block size is below the fixed fields: the records after it cannot be located then.
// A stream that ends inside a record is called truncated unless `file_complete` (the file
// ends with its end-of-file marker): then the record's block size does not match the data.
std::expected<std::optional<std::span<const std::uint8_t>>, std::string> read_block(BGZF* reader,
                                                                                   std::vector<std::uint8_t>& buffer,
                                                                                   bool file_complete);

// The read name stored in a block, up to its first zero byte; nothing when the name field is
// empty or overruns the block.
std::optional<std::string_view> block_name(std::span<const std::uint8_t> block);

// Decodes a record's block into `record`, checking that every field lies inside the block.
// A CIGAR string stored as the placeholder <sequence length>S<span>N with the real operations
// in tag CG (the form of strings of more than 65535 operations) is replaced by those
// operations, and the tag is dropped.
std::expected<void, std::string> decode_block(std::span<const std::uint8_t> block, bam1_t* record);

}  // namespace alignment::core::loader::bam_record
