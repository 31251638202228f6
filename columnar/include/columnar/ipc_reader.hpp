#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "columnar/byte_source.hpp"
#include "columnar/error.hpp"
#include "columnar/schema.hpp"

namespace columnar {

class RecordBatch;

// Where one message (dictionary or record batch) lies in an Arrow IPC file, as listed by the
// file's footer. Offsets are relative to the start of the byte source.
struct IpcBlock {
  std::uint64_t offset = 0;
  std::uint32_t metadata_length = 0;  // framing prefix, metadata and padding
  std::uint64_t body_length = 0;
};

enum class IpcMetadataVersion : std::uint8_t { V4, V5 };

// Reader of the Arrow IPC file format (not the stream format) over a ByteSource.
//
// open() checks both magics, reads and verifies the footer and turns its schema into a
// Schema; no batch is read. Dictionaries are read (once) before the first record batch is
// built. Everything taken from the file is checked before use: FlatBuffers are verified, every
// length and offset is checked against the byte range before anything is allocated, buffer
// sizes, offsets, node lengths and dictionary keys are validated when a batch is read. Record
// batches with compressed bodies, big-endian files, dictionary replacements and delta
// dictionaries are rejected with an error saying so.
//
// Every read positions itself (the byte source is positional), so a reader may be shared by
// threads; the dictionaries are loaded under a lock.
class IpcFileReader {
 public:
  static std::expected<IpcFileReader, ColumnarError> open(std::shared_ptr<const ByteSource> source);

  IpcFileReader(IpcFileReader&&) noexcept;
  IpcFileReader& operator=(IpcFileReader&&) noexcept;
  ~IpcFileReader();

  [[nodiscard]] const std::shared_ptr<const Schema>& schema() const noexcept;
  [[nodiscard]] IpcMetadataVersion metadata_version() const noexcept;
  [[nodiscard]] std::size_t num_record_batches() const noexcept;
  [[nodiscard]] std::size_t num_dictionaries() const noexcept;
  [[nodiscard]] const std::vector<IpcBlock>& record_batch_blocks() const noexcept;
  [[nodiscard]] const std::vector<IpcBlock>& dictionary_blocks() const noexcept;
  // Key-value metadata of the footer itself.
  [[nodiscard]] const KeyValueMetadata& footer_metadata() const noexcept;

  // Number of rows of batch i, read from its message header only: the body is not read and
  // need not be intact, so the count of a batch that fails to load stays known.
  [[nodiscard]] std::expected<std::int64_t, ColumnarError> record_batch_row_count(std::size_t i) const;
  // Reads, validates and returns batch i (reading the dictionaries first when needed).
  [[nodiscard]] std::expected<std::shared_ptr<const RecordBatch>, ColumnarError> read_record_batch(std::size_t i) const;
  // Reads the dictionaries now (done automatically before the first batch). Once read they
  // are kept; a failure is returned again by every batch read until a retry succeeds.
  [[nodiscard]] std::expected<void, ColumnarError> read_dictionaries() const;

  struct State;

 private:
  explicit IpcFileReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace columnar
