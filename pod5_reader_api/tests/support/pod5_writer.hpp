#pragma once
// Test-side POD5 writer: builds reads, signal and run-information tables as Arrow IPC files
// and packs them into a POD5 container, including deliberately broken ones.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "columnar/record_batch.hpp"
#include "pod5_reader_api/read.hpp"

namespace pod5::testing {

// ---- Tables ---------------------------------------------------------------------------------

// The 21-column reads table schema and one batch of it. Dictionary columns (15, 18, 20) use
// one dictionary holding every text of `all_reads` (pass the whole file's reads so every batch
// shares it).
columnar::SchemaPtr reads_schema();
columnar::RecordBatch reads_batch(const std::vector<Pod5Read>& reads, const std::vector<Pod5Read>& all_reads);

struct SignalRow {
  Uuid read_id{};
  std::vector<std::uint8_t> compressed;
  std::uint32_t num_samples = 0;
};
columnar::SchemaPtr signal_schema();
columnar::RecordBatch signal_batch(const std::vector<SignalRow>& rows);

// A one-row run-information batch with plausible values.
columnar::RecordBatch run_info_batch();

// The bytes of an Arrow IPC file holding `batches` (all of the same schema).
std::vector<std::uint8_t> ipc_file(const std::vector<columnar::RecordBatch>& batches);

// ---- Container ------------------------------------------------------------------------------

struct EmbeddedTable {
  std::vector<std::uint8_t> bytes;
  std::int16_t content_type = 0;  // 0 reads, 1 signal, 4 run information
  std::optional<std::int64_t> offset_override = std::nullopt;
  std::optional<std::int64_t> length_override = std::nullopt;
  bool omit_content_type = false;
};

struct ContainerSpec {
  std::vector<EmbeddedTable> tables;
  std::optional<std::string> file_identifier = std::string("c0ffee00-0000-0000-0000-000000000000");
  std::optional<std::string> software = std::string("quorvel tests");
  std::optional<std::string> pod5_version = std::string("0.3.0");
  bool has_contents = true;
  // Replaces the footer FlatBuffer, or only its declared length.
  std::optional<std::vector<std::uint8_t>> raw_footer;
  std::optional<std::int64_t> footer_length_override;
  bool break_leading_signature = false;
  bool break_trailing_signature = false;
};

std::vector<std::uint8_t> build_container(const ContainerSpec& spec);

// ---- Whole files ----------------------------------------------------------------------------

// A read with its samples; `num_samples` defaults to the samples' count.
struct ReadWithSignal {
  Pod5Read read;  // signal_rows are filled in by the writer
  std::vector<std::int16_t> samples;
};

struct FileLayout {
  std::size_t chunk_samples = 1000;   // samples per signal row (0: one row per read)
  std::size_t signal_batch_rows = 4;  // rows per signal-table batch
  std::size_t reads_batch_rows = 100;
};

// The pieces of a regular file, for tests that break one of them.
struct Pod5Parts {
  std::vector<Pod5Read> reads;         // with signal_rows filled in
  std::vector<SignalRow> signal_rows;  // in table order
  FileLayout layout;
};

Pod5Parts make_parts(const std::vector<ReadWithSignal>& reads, FileLayout layout = {});
ContainerSpec container_of(const Pod5Parts& parts);
std::vector<std::uint8_t> build_pod5(const std::vector<ReadWithSignal>& reads, FileLayout layout = {});

// A read with a deterministic id (byte 15 = n, byte 14 = n >> 8, rest fixed) and a simple
// waveform of `samples` samples.
ReadWithSignal synthetic_read(std::uint32_t n, std::size_t samples);
Uuid synthetic_id(std::uint32_t n);

void write_file(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes);

// A fresh directory under the system temporary folder, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

 private:
  std::filesystem::path path_;
};

}  // namespace pod5::testing
