#pragma once

#include <cstdint>
#include <cstdio>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>
#include <vector>

#include "columnar/error.hpp"
#include "columnar/record_batch.hpp"
#include "columnar/schema.hpp"

namespace columnar::ipc {

enum class MetadataVersion : std::int16_t { V4 = 3, V5 = 4 };

// The Schema message of a schema as FlatBuffer bytes (a Message table with a Schema header and
// an empty body).
std::expected<std::vector<std::uint8_t>, ColumnarError> serialize_schema_message(const Schema& schema,
                                                                                  MetadataVersion version =
                                                                                      MetadataVersion::V5);

// The same message framed for a stream or file: 0xFFFFFFFF continuation marker, int32 little-
// endian length of the flatbuffer plus its padding, the flatbuffer, zero padding to 8 bytes.
// This is the form stored (Base64-encoded) under the "ARROW:schema" key of Parquet files.
std::expected<std::vector<std::uint8_t>, ColumnarError> serialize_schema_framed(const Schema& schema,
                                                                                 MetadataVersion version =
                                                                                     MetadataVersion::V5);

struct IpcWriteOptions {
  MetadataVersion version = MetadataVersion::V5;
  // Write the 0xFFFFFFFF continuation marker before each message length (the current framing).
  bool continuation_marker = true;
};

// Writes an Arrow IPC file: "ARROW1" magic, the schema message, the dictionary batches of the
// first record batch, the record batches, the footer with the block lists and the trailing
// magic. Every batch must have the writer's schema. Dictionary columns must keep the same
// dictionary in every batch (a changed dictionary is refused; the file format has no place for
// replacements). Bodies are not compressed.
class IpcFileWriter {
 public:
  // Writes into a file created (or truncated) at `path`.
  static std::expected<IpcFileWriter, ColumnarError> open(const std::filesystem::path& path, SchemaPtr schema,
                                                          IpcWriteOptions options = {});
  // Writes into memory; take the bytes with bytes() after finish().
  static std::expected<IpcFileWriter, ColumnarError> to_memory(SchemaPtr schema, IpcWriteOptions options = {});

  IpcFileWriter(IpcFileWriter&&) noexcept;
  IpcFileWriter& operator=(IpcFileWriter&&) noexcept;
  ~IpcFileWriter();

  std::expected<void, ColumnarError> write(const RecordBatch& batch);
  // Writes the footer and trailing magic and closes the file; later calls fail.
  std::expected<void, ColumnarError> finish();
  // The bytes written so far (in-memory writers only).
  [[nodiscard]] const std::vector<std::uint8_t>& bytes() const;

  struct State;

 private:
  explicit IpcFileWriter(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Writes a whole IPC file into memory.
std::expected<std::vector<std::uint8_t>, ColumnarError> write_ipc_file(const SchemaPtr& schema,
                                                                       std::span<const RecordBatch> batches,
                                                                       IpcWriteOptions options = {});

}  // namespace columnar::ipc
