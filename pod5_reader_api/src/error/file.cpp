/*
 * Builds the errors for opening a pod5 file, indexing its signal rows, iterating over its reads
 * and fetching a single read. Each factory joins a kind with a finished text. Errors from a lower
 * layer are flattened to text behind a prefix, so their own kind is lost on the way up, and
 * callers must pass inner text without that prefix or it appears twice. Some iterator errors also
 * carry the id of the read concerned, so that a caller can tell which read was lost.
 */
#include "pod5_reader_api/error/file.hpp"

#include <fmt/format.h>

namespace pod5::error::file {

using uuid::format;

// Rows count from 0, so with n = 5 the highest valid row is 4.
SignalTableIndexError SignalTableIndexError::invalid_index(std::uint64_t row, std::uint64_t n) {
  return {Kind::InvalidIndex, fmt::format("Invalid index '{}' with row_to_id index of length {}", row, n)};
}
SignalTableIndexError SignalTableIndexError::no_read_match(std::uint64_t row) {
  return {Kind::NoReadMatch, fmt::format("Signal row {} does not have a read match (row_to_id is None)", row)};
}
SignalTableIndexError SignalTableIndexError::all_chunks_processed(const Uuid& id) {
  return {Kind::AllChunksProcessed,
          fmt::format("All signal chunks were already processed for read {}", format(id))};
}
// Carries a count only; the ids of the reads concerned are not part of the error.
SignalTableIndexError SignalTableIndexError::reads_missing_chunks(std::uint64_t count) {
  return {Kind::ReadsMissingChunks,
          fmt::format("Not all reads were fully processed. {} reads are missing chunk(s)", count)};
}

ReadIteratorError ReadIteratorError::chunk_iterator(const std::string& feather_message) {
  return {Kind::ChunkIterator, "Could not get chunk iterator: " + feather_message};
}
ReadIteratorError ReadIteratorError::arrow(const std::string& arrow_message) {
  return {Kind::Arrow, "Arrow error: " + arrow_message};
}
ReadIteratorError ReadIteratorError::signal_table(const std::string& signal_table_message) {
  return {Kind::SignalTable, "Signal table error: " + signal_table_message};
}
// The id is not in the text but travels as the third member, so callers wanting to name the read
// must take it from the error object.
ReadIteratorError ReadIteratorError::discordant_lengths(const Uuid& id, std::uint64_t assembled,
                                                         std::uint64_t expected) {
  return {Kind::DiscordantLengths, fmt::format("Discordant signal lengths: {} vs {} (expected)", assembled, expected),
          id};
}
ReadIteratorError ReadIteratorError::expected_length_missing(const Uuid& id) {
  return {Kind::ExpectedLengthMissing, "Expected signal length not set in read", id};
}
ReadIteratorError ReadIteratorError::signal_table_index(const SignalTableIndexError& inner) {
  return {Kind::SignalTableIndex, "Signal table index error: " + inner.message()};
}
// Two ids are in play and neither is known to be the right one, so both go into the text and none
// is attached as the read concerned.
ReadIteratorError ReadIteratorError::id_mismatch(const Uuid& row_id, const Uuid& index_id) {
  return {Kind::IdMismatch,
          fmt::format("Read id from signal table row ({}) does not match read id from index ({})",
                      format(row_id), format(index_id))};
}
// The limit is exclusive: with 3 slots the valid indexes are 0 to 2.
ReadIteratorError ReadIteratorError::invalid_chunk_index(std::uint64_t index, std::uint64_t slots) {
  return {Kind::InvalidChunkIndex,
          fmt::format("Invalid signal chunk index {} (must be smaller than {})", index, slots)};
}
// The position counts from 0, so "Chunk 1 is missing" means the second chunk of the read.
ReadIteratorError ReadIteratorError::chunk_missing(const Uuid& id, std::uint64_t position) {
  return {Kind::ChunkMissing,
          fmt::format("Failed to construct full signal for read {}. Chunk {} is missing", format(id), position), id};
}
// Needs a named object because reads_lost_ is set after construction. It lets a caller use the
// count without parsing it out of the text.
ReadIteratorError ReadIteratorError::unfinished_reads(std::uint64_t count) {
  ReadIteratorError error(
      Kind::UnfinishedReads,
      fmt::format("Not all reads were finished while parsing the signal table ({} unfinished reads remain)", count));
  error.reads_lost_ = count;
  return error;
}
ReadIteratorError ReadIteratorError::no_signal_rows(const Uuid& id) {
  return {Kind::NoSignalRows, fmt::format("Read {} lists no signal rows", format(id)), id};
}

Pod5FileError Pod5FileError::io(const std::string& system_text) { return {Kind::Io, "IO error: " + system_text}; }
// The array reference fixes the length at 8, which the loop relies on. Bytes are printed as
// decimal numbers, as in "[1, 2, 3, 4, 5, 6, 7, 8]", so unprintable values stay readable.
Pod5FileError Pod5FileError::invalid_signature(const std::uint8_t (&bytes)[8], const std::string& position) {
  std::string list = "[";
  for (int i = 0; i < 8; ++i) {
    if (i > 0) list += ", ";
    list += std::to_string(bytes[i]);
  }
  list += "]";
  return {Kind::InvalidSignature, fmt::format("Invalid signature: {} (start: {})", list, position)};
}
Pod5FileError Pod5FileError::footer(const std::string& m) { return {Kind::Footer, "Footer error: " + m}; }
Pod5FileError Pod5FileError::feather_reader(const std::string& m) {
  return {Kind::FeatherReader, "Feather reader error: " + m};
}
// Callers holding a message that already starts with "Arrow error: " cut that part off first.
Pod5FileError Pod5FileError::arrow(const std::string& m) { return {Kind::Arrow, "Arrow error: " + m}; }
Pod5FileError Pod5FileError::run_info(const std::string& m) { return {Kind::RunInfo, "Run info error: " + m}; }
Pod5FileError Pod5FileError::read_record(const std::string& m) { return {Kind::ReadRecord, "Pod5Read error: " + m}; }
Pod5FileError Pod5FileError::reads_table(const std::string& m) { return {Kind::ReadsTable, "Reads table error: " + m}; }
Pod5FileError Pod5FileError::signal_table(const std::string& m) {
  return {Kind::SignalTable, "Signal table error: " + m};
}
Pod5FileError Pod5FileError::read_not_found(const Uuid& id) { return {Kind::ReadNotFound, "Read not found: " + format(id)}; }
Pod5FileError Pod5FileError::id_mismatch(const Uuid& row_id, const Uuid& expected) {
  return {Kind::IdMismatch,
          fmt::format("Id mismatch for signal chunk: {} vs. {} (expected)", format(row_id), format(expected))};
}
Pod5FileError Pod5FileError::signal_length_mismatch(std::uint64_t total, std::uint64_t expected) {
  return {Kind::SignalLengthMismatch, fmt::format("Signal length mismatch: {} vs. {} (expected)", total, expected)};
}
Pod5FileError Pod5FileError::read_iterator(const ReadIteratorError& inner) {
  return {Kind::ReadIterator, "Read iterator error: " + inner.message()};
}
Pod5FileError Pod5FileError::signal_table_index(const SignalTableIndexError& inner) {
  return {Kind::SignalTableIndex, "Signal table index error: " + inner.message()};
}
// Used both when the signal table has no batches and when its chunk size is 0, since row numbers
// cannot be mapped to batches in either case.
Pod5FileError Pod5FileError::chunk_size() {
  return {Kind::ChunkSize, "Could not determine the chunk size for the signal table"};
}

}  // namespace pod5::error::file
