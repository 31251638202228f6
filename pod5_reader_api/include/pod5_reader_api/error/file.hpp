#pragma once
// Errors of one opened POD5 file, of its signal-table index and of its read iterator.
// Every error carries its kind and its display text; wrapping kinds hold the inner error's
// text after their fixed prefix.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "pod5_reader_api/uuid.hpp"

namespace pod5::error::file {

class SignalTableIndexError {
 public:
  enum class Kind { InvalidIndex, NoReadMatch, AllChunksProcessed, ReadsMissingChunks };

  static SignalTableIndexError invalid_index(std::uint64_t row, std::uint64_t n);
  static SignalTableIndexError no_read_match(std::uint64_t row);
  static SignalTableIndexError all_chunks_processed(const Uuid& id);
  static SignalTableIndexError reads_missing_chunks(std::uint64_t count);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  SignalTableIndexError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

// Besides its text, each error tells how many reads of the file it gives up: 0 for a row or
// batch that could not be used (the reads it held are given up later, by errors of their own),
// 1 for a read that cannot be yielded (with that read's id), n for the unfinished-reads error.
// Every read of a file is given up at most once, so a caller that counts these and the reads
// yielded counts each read of the file exactly once.
class ReadIteratorError {
 public:
  enum class Kind {
    ChunkIterator,
    Arrow,
    SignalTable,
    DiscordantLengths,
    ExpectedLengthMissing,
    SignalTableIndex,
    IdMismatch,
    InvalidChunkIndex,
    ChunkMissing,
    UnfinishedReads,
    // A read that lists no signal row: it has no signal to yield.
    NoSignalRows,
  };

  static ReadIteratorError chunk_iterator(const std::string& feather_message);
  static ReadIteratorError arrow(const std::string& arrow_message);
  static ReadIteratorError signal_table(const std::string& signal_table_message);
  static ReadIteratorError discordant_lengths(const Uuid& id, std::uint64_t assembled, std::uint64_t expected);
  static ReadIteratorError expected_length_missing(const Uuid& id);
  static ReadIteratorError signal_table_index(const SignalTableIndexError& inner);
  static ReadIteratorError id_mismatch(const Uuid& row_id, const Uuid& index_id);
  static ReadIteratorError invalid_chunk_index(std::uint64_t index, std::uint64_t slots);
  static ReadIteratorError chunk_missing(const Uuid& id, std::uint64_t position);
  static ReadIteratorError unfinished_reads(std::uint64_t count);
  static ReadIteratorError no_signal_rows(const Uuid& id);

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }
  // The reads of the file this error gives up.
  std::uint64_t reads_lost() const { return reads_lost_; }
  // The read given up, when the error gives up exactly one.
  const std::optional<Uuid>& lost_read() const { return lost_read_; }

 private:
  ReadIteratorError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  ReadIteratorError(Kind kind, std::string text, const Uuid& lost)
      : kind_(kind), text_(std::move(text)), reads_lost_(1), lost_read_(lost) {}
  Kind kind_;
  std::string text_;
  std::uint64_t reads_lost_ = 0;
  std::optional<Uuid> lost_read_;
};

class Pod5FileError {
 public:
  enum class Kind {
    Io,
    InvalidSignature,
    Footer,
    FeatherReader,
    Arrow,
    RunInfo,
    ReadRecord,
    ReadsTable,
    SignalTable,
    ReadNotFound,
    IdMismatch,
    SignalLengthMismatch,
    ReadIterator,
    SignalTableIndex,
    ChunkSize,
  };

  static Pod5FileError io(const std::string& system_text);
  // `bytes` as read (zeros where nothing was read); `position` is "Start(0)" or "End(-8)".
  static Pod5FileError invalid_signature(const std::uint8_t (&bytes)[8], const std::string& position);
  static Pod5FileError footer(const std::string& footer_message);
  static Pod5FileError feather_reader(const std::string& feather_message);
  static Pod5FileError arrow(const std::string& arrow_message);
  static Pod5FileError run_info(const std::string& run_info_message);
  static Pod5FileError read_record(const std::string& read_error_message);
  static Pod5FileError reads_table(const std::string& reads_table_message);
  static Pod5FileError signal_table(const std::string& signal_table_message);
  static Pod5FileError read_not_found(const Uuid& id);
  static Pod5FileError id_mismatch(const Uuid& row_id, const Uuid& expected);
  static Pod5FileError signal_length_mismatch(std::uint64_t total, std::uint64_t expected);
  static Pod5FileError read_iterator(const ReadIteratorError& inner);
  static Pod5FileError signal_table_index(const SignalTableIndexError& inner);
  static Pod5FileError chunk_size();

  Kind kind() const { return kind_; }
  const std::string& message() const { return text_; }

 private:
  Pod5FileError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace pod5::error::file

namespace pod5 {
using error::file::Pod5FileError;
using error::file::ReadIteratorError;
using error::file::SignalTableIndexError;
}  // namespace pod5
