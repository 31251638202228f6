#pragma once
// Steps shared by the single-threaded file and the thread-safe dataset: the container checks,
// the reads table, the signal table's location and chunk size, and assembling one read's signal.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "columnar/byte_source.hpp"
#include "core/feather_reader.hpp"
#include "core/footer.hpp"
#include "file/signal_table_index.hpp"
#include "pod5_reader_api/core/decompression.hpp"
#include "pod5_reader_api/error/file.hpp"
#include "pod5_reader_api/read.hpp"

namespace pod5::file::opening {

struct Container {
  std::shared_ptr<const columnar::ByteSource> file;
  core::footer::Pod5Footer footer;
};

// Opens `path`, checks both signatures and reads the footer.
std::expected<Container, Pod5FileError> open_container(const std::filesystem::path& path);
// The same on a source already open (tests use in-memory files).
std::expected<Container, Pod5FileError> open_container(std::shared_ptr<const columnar::ByteSource> file);

struct ReadsTableContents {
  std::vector<Uuid> read_ids;
  ReadMap reads;
  // The largest listed signal row, if any read lists one.
  std::optional<std::uint64_t> largest_row;
};

std::expected<ReadsTableContents, Pod5FileError> read_reads_table(const Container& container);

struct SignalTableLocation {
  core::footer::EmbeddedFile entry;
  core::feather_reader::FeatherReader reader;
  std::size_t chunk_size = 0;
  // First row number of each batch, as far as the batch headers could be read (a prefix of the
  // batches), and the largest row count the table can hold.
  std::vector<std::uint64_t> batch_first_rows;
  std::uint64_t row_bound = 0;
};

std::expected<SignalTableLocation, Pod5FileError> open_signal_table(const Container& container);

// A copy of `record` with its signal assembled from its signal rows, read through `reader`.
std::expected<Pod5Read, Pod5FileError> assemble_read(const Pod5Read& record, std::size_t chunk_size,
                                                     const core::feather_reader::FeatherReader& reader,
                                                     core::decompression::Decoder& decoder);

// Batch `index` of a signal table.
std::expected<core::feather_reader::BatchPtr, Pod5FileError> get_signal_table_chunk(
    const core::feather_reader::FeatherReader& reader, std::size_t index);

std::string columnar_io_text(const columnar::ColumnarError& e);

}  // namespace pod5::file::opening
