/*
 * Opens a pod5 file and turns its parts into usable data. open_container checks the signature at
 * both ends and parses the footer, which then tells where the embedded tables lie. From that
 * container, read_reads_table loads the read records and open_signal_table prepares the signal
 * table with its chunk size and row numbers. assemble_read later combines one record with its
 * signal rows, using the chunk size to find the right batch. The first failure ends a function and
 * is translated into a Pod5FileError.
 */
#include "file/opening.hpp"

#include <cstring>

#include "core/reads_table.hpp"
#include "core/signal_table.hpp"

namespace pod5::file::opening {

using core::feather_reader::FeatherReader;
using core::footer::ContentType;

// For an Io error the bare detail is enough, because the io factories put "IO error: " in front
// themselves.
std::string columnar_io_text(const columnar::ColumnarError& e) {
  return e.kind == columnar::ColumnarError::Kind::Io ? e.detail : e.message();
}

namespace {

// Reads up to 8 bytes at `offset`; bytes past the end of the file stay zero.
std::expected<void, Pod5FileError> read_signature(const columnar::ByteSource& file, std::uint64_t offset,
                                                  std::uint8_t (&bytes)[8]) {
  std::memset(bytes, 0, 8);
  const std::uint64_t size = file.size();
  // Must come before the subtraction below, which is unsigned and would wrap for an offset past
  // the end.
  if (offset >= size) return {};
  // A 5-byte file read at offset 0 gives n = 5, and the last 3 bytes keep the zeros set above.
  const std::uint64_t n = std::min<std::uint64_t>(8, size - offset);
  if (auto r = file.read_at(offset, std::span<std::uint8_t>(bytes, n)); !r) {
    return std::unexpected(Pod5FileError::io(columnar_io_text(r.error())));
  }
  return {};
}

bool is_signature(const std::uint8_t (&bytes)[8]) {
  return std::memcmp(bytes, core::footer::kSignatureBytes, 8) == 0;
}

}  // namespace

std::expected<Container, Pod5FileError> open_container(const std::filesystem::path& path) {
  auto file = columnar::FileByteSource::open(path);
  if (!file) return std::unexpected(Pod5FileError::io(columnar_io_text(file.error())));
  return open_container(std::shared_ptr<const columnar::ByteSource>(std::move(*file)));
}

// Both signatures are checked before the footer is parsed, so a file of another type fails with a
// signature error. The container shares ownership of the byte source, which keeps it open for the
// table readers.
std::expected<Container, Pod5FileError> open_container(std::shared_ptr<const columnar::ByteSource> file) {
  std::uint8_t bytes[8];
  if (auto r = read_signature(*file, 0, bytes); !r) return std::unexpected(r.error());
  if (!is_signature(bytes)) return std::unexpected(Pod5FileError::invalid_signature(bytes, "Start(0)"));
  const std::uint64_t size = file->size();
  // Guards size - 8 against wrapping. For a file of 1000 bytes the end signature is read at offset
  // 992.
  if (size < 8) return std::unexpected(Pod5FileError::io(std::strerror(EINVAL)));
  if (auto r = read_signature(*file, size - 8, bytes); !r) return std::unexpected(r.error());
  if (!is_signature(bytes)) return std::unexpected(Pod5FileError::invalid_signature(bytes, "End(-8)"));
  auto footer = core::footer::Pod5Footer::read(*file);
  if (!footer) return std::unexpected(Pod5FileError::footer(footer.error().message()));
  return Container{std::move(file), std::move(*footer)};
}

std::expected<ReadsTableContents, Pod5FileError> read_reads_table(const Container& container) {
  auto entry = container.footer.find_embedded_file(ContentType::ReadsTable);
  if (!entry) return std::unexpected(Pod5FileError::footer(entry.error().message()));
  auto reader = FeatherReader::open(container.file, entry->offset, entry->length);
  if (!reader) return std::unexpected(Pod5FileError::feather_reader(reader.error().message()));
  ReadsTableContents out;
  core::feather_reader::ChunkIterator batches(*reader);
  while (!batches.done()) {
    auto batch = batches.next();
    // The prefix is cut from the text because Pod5FileError::arrow adds it again; this relies on
    // the iterator's messages starting with it.
    if (!batch) {
      // The iterator's failures are those of the Arrow layer.
      return std::unexpected(Pod5FileError::arrow(batch.error().message().substr(std::strlen("Arrow error: "))));
    }
    auto table = core::reads_table::ReadsTable::from_chunk(*batch);
    if (!table) return std::unexpected(Pod5FileError::reads_table(table.error().message()));
    out.read_ids.reserve(out.read_ids.size() + static_cast<std::size_t>(table->row_count()));
    while (auto row = table->next()) {
      if (!*row) return std::unexpected(Pod5FileError::reads_table(row->error().message()));
      Pod5Read& read = **row;
      // Stays empty when no read lists a signal row, which keeps "no rows" apart from "largest row
      // is 0".
      for (std::uint64_t r : read.signal_rows) out.largest_row = std::max(out.largest_row.value_or(0), r);
      out.read_ids.push_back(read.read_id);
      // For a repeated id the last record wins, while read_ids keeps both entries. The id is
      // pushed above before the record is moved from.
      out.reads.insert_or_assign(read.read_id, std::move(read));
    }
  }
  return out;
}

// The chunk size is the row count of the first batch. assemble_read divides by it, so the batches
// before the last must all have that size for row numbers to map correctly.
std::expected<SignalTableLocation, Pod5FileError> open_signal_table(const Container& container) {
  auto entry = container.footer.find_embedded_file(ContentType::SignalTable);
  if (!entry) return std::unexpected(Pod5FileError::footer(entry.error().message()));
  auto reader = FeatherReader::open(container.file, entry->offset, entry->length);
  if (!reader) return std::unexpected(Pod5FileError::feather_reader(reader.error().message()));
  if (reader->num_batches() == 0) return std::unexpected(Pod5FileError::chunk_size());
  auto first = reader->get_chunk(0);
  if (!first) return std::unexpected(Pod5FileError::arrow(first.error().message().substr(std::strlen("Arrow error: "))));
  const std::size_t chunk_size =
      (*first)->num_columns() == 0 ? 0 : static_cast<std::size_t>((*first)->column(0)->length);

  // Row numbers of every batch from the batch headers alone. Where a header cannot be read, the
  // table's size still bounds the rows: each row stores at least a 16-byte read id.
  std::vector<std::uint64_t> first_rows;
  // Running sum of the rows before the current batch: row counts 100, 100 and 50 give first rows
  // 0, 100 and 200 and a total of 250.
  std::uint64_t total = 0;
  bool complete = true;
  for (std::size_t i = 0; i < reader->num_batches(); ++i) {
    auto rows = reader->batch_row_count(i);
    // Stops at the first unreadable header, since the start of later batches is then unknown.
    // first_rows covers only the batches before it.
    if (!rows || *rows < 0) {
      complete = false;
      break;
    }
    first_rows.push_back(total);
    total += static_cast<std::uint64_t>(*rows);
  }
  // An exact count if all headers were read, otherwise an upper limit: a table of 4096 bytes can
  // hold at most 256 ids of 16 bytes.
  const std::uint64_t bound = complete ? total : static_cast<std::uint64_t>(entry->length) / 16;
  return SignalTableLocation{*entry, std::move(*reader), chunk_size, std::move(first_rows), bound};
}

std::expected<core::feather_reader::BatchPtr, Pod5FileError> get_signal_table_chunk(const FeatherReader& reader,
                                                                                    std::size_t index) {
  // Checked here so that a row number beyond the table is reported as an index error and not as an
  // Arrow failure.
  if (index >= reader.num_batches()) {
    return std::unexpected(Pod5FileError::feather_reader(core::feather_reader::FeatherReaderError::index(index).message()));
  }
  auto batch = reader.ipc().read_record_batch(index);
  if (!batch) return std::unexpected(Pod5FileError::arrow(batch.error().message()));
  return *batch;
}

// Works on a copy of the record and changes nothing but the decoder, so concurrent calls need a
// decoder and a reader each. Rows are joined in the order in which signal_rows lists them.
std::expected<Pod5Read, Pod5FileError> assemble_read(const Pod5Read& record, std::size_t chunk_size,
                                                     const FeatherReader& reader,
                                                     core::decompression::Decoder& decoder) {
  Pod5Read read = record;
  std::vector<std::int16_t> signal;
  std::uint64_t total = 0;
  if (!read.signal_rows.empty()) {
    // Reached only when there are rows to map; it prevents a division by zero below.
    if (chunk_size == 0) return std::unexpected(Pod5FileError::chunk_size());
    std::optional<std::size_t> loaded_batch;
    std::optional<core::signal_table::SignalTable> table;
    for (std::uint64_t r : read.signal_rows) {
      // With chunk size 100, rows 98, 99 and 100 become batch 0 rows 98 and 99, then batch 1 row
      // 0.
      const std::size_t batch = static_cast<std::size_t>(r / chunk_size);
      const std::uint64_t row = r % chunk_size;
      // An empty loaded_batch never equals a number, so the first row always loads. Neighbouring
      // rows of one batch reuse the converted table; going back to an earlier batch loads it
      // again.
      if (loaded_batch != batch) {
        auto chunk = get_signal_table_chunk(reader, batch);
        if (!chunk) return std::unexpected(chunk.error());
        auto converted = core::signal_table::SignalTable::from_chunk(*chunk);
        if (!converted) return std::unexpected(Pod5FileError::signal_table(converted.error().message()));
        table.emplace(std::move(*converted));
        loaded_batch = batch;
      }
      auto info = table->get_append(row, decoder, signal);
      if (!info) return std::unexpected(Pod5FileError::signal_table(info.error().message()));
      // Catches a record pointing at another read's row. The samples are already appended by then,
      // but the buffer is local and is dropped with the error.
      if (info->read_id != read.read_id) return std::unexpected(Pod5FileError::id_mismatch(info->read_id, read.read_id));
      total += info->num_samples;
    }
  }
  if (!read.num_samples) return std::unexpected(Pod5FileError::read_record(Pod5ReadError{"num_samples"}.message()));
  // The sum of the rows' own sample counts must match the record. A read without signal rows has a
  // total of 0 and passes only if it expects 0 samples.
  if (total != *read.num_samples) return std::unexpected(Pod5FileError::signal_length_mismatch(total, *read.num_samples));
  read.signal = std::move(signal);
  return read;
}

}  // namespace pod5::file::opening
