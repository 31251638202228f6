/*
 * Builds whole POD5 files in memory for tests. make_parts cuts signals into chunks and numbers
 * them as rows, container_of splits reads and rows into batches and writes each table as an IPC
 * file, and build_pod5 runs both and wraps the tables in the container. A failing IPC writer
 * throws std::runtime_error.
 */
#include <stdexcept>

#include "columnar/ipc_writer.hpp"
#include "pod5_writer.hpp"
#include "vbz_encoder.hpp"

// Whole files: the parts that need the IPC writer.

namespace pod5::testing {

using namespace columnar;

std::vector<std::uint8_t> ipc_file(const std::vector<RecordBatch>& batches) {
  if (batches.empty()) throw std::runtime_error("ipc_file needs a batch for its schema");
  auto bytes = ipc::write_ipc_file(batches.front().schema(), batches);
  if (!bytes) throw std::runtime_error("test POD5 writer: " + bytes.error().message());
  return std::move(*bytes);
}

Pod5Parts make_parts(const std::vector<ReadWithSignal>& reads, FileLayout layout) {
  Pod5Parts parts;
  parts.layout = layout;
  for (const auto& r : reads) {
    Pod5Read read = r.read;
    // Row numbers from the caller are dropped; the real ones follow from how the chunks are laid
    // out below.
    read.signal_rows.clear();
    // A count set by the caller is kept even if it disagrees with the samples.
    if (!read.num_samples) read.num_samples = r.samples.size();
    // A chunk size of 0 means one chunk for the whole signal.
    const std::size_t step = layout.chunk_samples == 0 ? std::max<std::size_t>(r.samples.size(), 1) : layout.chunk_samples;
    // 10 samples with a step of 4 give chunks of 4, 4 and 2. An empty signal gets no rows.
    for (std::size_t start = 0; start < r.samples.size(); start += step) {
      const std::size_t n = std::min(step, r.samples.size() - start);
      std::span<const std::int16_t> chunk(r.samples.data() + start, n);
      // The size before the push is the index of the row about to be added, so this line must come
      // first.
      read.signal_rows.push_back(parts.signal_rows.size());
      parts.signal_rows.push_back(SignalRow{read.read_id, vbz_encode(chunk), static_cast<std::uint32_t>(n)});
    }
    parts.reads.push_back(std::move(read));
  }
  return parts;
}

ContainerSpec container_of(const Pod5Parts& parts) {
  std::vector<RecordBatch> reads_batches;
  // The i == 0 part lets a file without reads through once, for the one empty batch ipc_file
  // needs.
  for (std::size_t i = 0; i < parts.reads.size() || i == 0; i += parts.layout.reads_batch_rows) {
    const std::size_t end = std::min(parts.reads.size(), i + parts.layout.reads_batch_rows);
    std::vector<Pod5Read> slice(parts.reads.begin() + static_cast<std::ptrdiff_t>(std::min(i, parts.reads.size())),
                                parts.reads.begin() + static_cast<std::ptrdiff_t>(end));
    reads_batches.push_back(reads_batch(slice, parts.reads));
    if (parts.reads.empty()) break;
  }
  std::vector<RecordBatch> signal_batches;
  for (std::size_t i = 0; i < parts.signal_rows.size(); i += parts.layout.signal_batch_rows) {
    const std::size_t end = std::min(parts.signal_rows.size(), i + parts.layout.signal_batch_rows);
    signal_batches.push_back(signal_batch(std::vector<SignalRow>(parts.signal_rows.begin() + static_cast<std::ptrdiff_t>(i),
                                                                 parts.signal_rows.begin() + static_cast<std::ptrdiff_t>(end))));
  }
  if (signal_batches.empty()) signal_batches.push_back(signal_batch({}));
  ContainerSpec spec;
  spec.tables.push_back({ipc_file({run_info_batch()}), 4});
  spec.tables.push_back({ipc_file(reads_batches), 0});
  spec.tables.push_back({ipc_file(signal_batches), 1});
  return spec;
}

std::vector<std::uint8_t> build_pod5(const std::vector<ReadWithSignal>& reads, FileLayout layout) {
  return build_container(container_of(make_parts(reads, layout)));
}

}  // namespace pod5::testing
