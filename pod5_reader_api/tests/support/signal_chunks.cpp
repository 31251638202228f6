/*
 * Gets signal rows back out of POD5 files without decompressing them. For one file the footer
 * gives the position of the signal table, a Feather reader is opened on that range, and its
 * batches are copied row by row into the SignalRow type that the test writer also uses. The folder
 * variant repeats this per file and joins the results.
 */
#include "signal_chunks.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "columnar/array.hpp"
#include "columnar/byte_source.hpp"
#include "core/feather_reader.hpp"
#include "core/footer.hpp"

namespace pod5::testing {

std::vector<SignalRow> read_signal_chunks(const std::filesystem::path& pod5) {
  // Puts the file's path in front of each message, which tells the failing file apart when a whole
  // folder is read.
  auto fail = [&](const std::string& what) { return std::runtime_error(pod5.string() + ": " + what); };
  auto file = columnar::FileByteSource::open(pod5);
  if (!file) throw fail(file.error().message());
  auto footer = core::footer::Pod5Footer::read(**file);
  if (!footer) throw fail(footer.error().message());
  auto entry = footer->find_embedded_file(core::footer::ContentType::SignalTable);
  if (!entry) throw fail(entry.error().message());
  auto reader = core::feather_reader::FeatherReader::open(*file, entry->offset, entry->length);
  if (!reader) throw fail(reader.error().message());
  std::vector<SignalRow> rows;
  for (std::size_t b = 0; b < reader->num_batches(); ++b) {
    auto batch = reader->get_chunk(b);
    if (!batch) throw fail(batch.error().message());
    const auto& columns = (*batch)->columns();
    // Columns are taken by position, in the order of signal_schema; further columns are ignored.
    if (columns.size() < 3) throw fail("the signal table has fewer than 3 columns");
    auto ids = columnar::FixedSizeBinaryArray::make(columns[0]);
    auto signal = columnar::LargeBinaryArray::make(columns[1]);
    auto counts = columnar::UInt32Array::make(columns[2]);
    // The width check also guards the memcpy below, which copies exactly 16 bytes per id.
    if (!ids || !signal || !counts || ids->byte_width() != 16) throw fail("unexpected signal table columns");
    for (std::int64_t i = 0; i < signal->length(); ++i) {
      SignalRow row;
      std::memcpy(row.read_id.data(), ids->value(i).data(), 16);
      const auto bytes = signal->value_bytes(i);
      // The bytes are copied, so the returned rows do not depend on the batch, which goes away at
      // the end of each pass.
      row.compressed.assign(reinterpret_cast<const std::uint8_t*>(bytes.data()),
                            reinterpret_cast<const std::uint8_t*>(bytes.data()) + bytes.size());
      row.num_samples = counts->value(i);
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

std::vector<SignalRow> read_signal_chunks_below(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
    // The comparison is case-sensitive, so a file ending in ".POD5" is skipped.
    if (entry.is_regular_file() && entry.path().extension() == ".pod5") files.push_back(entry.path());
  }
  // Directory iteration has no specified order; sorting makes the result repeatable.
  std::sort(files.begin(), files.end());
  std::vector<SignalRow> rows;
  for (const auto& file : files) {
    auto chunks = read_signal_chunks(file);
    rows.insert(rows.end(), std::make_move_iterator(chunks.begin()), std::make_move_iterator(chunks.end()));
  }
  return rows;
}

}  // namespace pod5::testing
