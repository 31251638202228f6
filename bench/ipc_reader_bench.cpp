// Reading Arrow IPC record batches: a signal-table-like batch (fixed-size binary ids, large
// binary payloads, uint32 counts) and a dictionary column. Reported as bytes of body per
// second; building arrays over the body does no per-value work beyond validating offsets and
// dictionary keys, so the time follows the bytes read. QUORVEL_BENCH_QUICK=1 uses 500 rows
// per batch instead of 20,000.
#include <benchmark/benchmark.h>

#include "bench_support.hpp"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "columnar/array.hpp"
#include "columnar/byte_source.hpp"
#include "columnar/ipc_reader.hpp"
#include "columnar/ipc_writer.hpp"
#include "columnar/record_batch.hpp"

namespace {

using quorvel_bench::quick;

std::int64_t rows_per_batch() { return quick() ? 500 : 20000; }

// The length goes to the buffer in bytes, not elements: three int64 offsets give 24.
template <class T>
columnar::Buffer bytes_of(const std::vector<T>& v) {
  return columnar::Buffer::copy_of(v.data(), v.size() * sizeof(T));
}

// Unwraps an array or ends the process with its message on stderr. The inputs are built here from
// constants, so an error means the builder code itself is wrong, and there is no benchmark state
// at this point to report it through.
columnar::ArrayDataPtr must(std::expected<columnar::ArrayDataPtr, columnar::ColumnarError> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    std::abort();
  }
  return *r;
}

// Four batches of `rows` rows: read id, a payload of 2 KiB per row, a sample count.
std::vector<std::uint8_t> signal_like_file(std::int64_t rows) {
  using namespace columnar;
  // The field order here must match the order of the columns listed for each batch below.
  auto schema = columnar::schema({field("read_id", fixed_size_binary(16)), field("signal", large_binary()),
                                  field("samples", uint32())});
  std::vector<RecordBatch> batches;
  const std::size_t payload = 2048;
  for (int b = 0; b < 4; ++b) {
    // Every row of batch b has the same id, sixteen bytes of value b, so ids differ between
    // batches but not within one.
    std::vector<std::uint8_t> ids(static_cast<std::size_t>(rows) * 16, static_cast<std::uint8_t>(b));
    // Offsets hold one entry more than there are rows: row i spans offsets[i] to offsets[i + 1].
    // With 500 rows they run 0, 2048, 4096 and so on up to 1,024,000, which is exactly the size of
    // data.
    std::vector<std::int64_t> offsets{0};
    std::vector<std::uint8_t> data(static_cast<std::size_t>(rows) * payload);
    std::vector<std::uint32_t> samples;
    for (std::int64_t i = 0; i < rows; ++i) {
      offsets.push_back(static_cast<std::int64_t>((i + 1) * static_cast<std::int64_t>(payload)));
      samples.push_back(static_cast<std::uint32_t>(i));
      // Only the first byte of each payload is set, to the low eight bits of the row number (row
      // 256 gets 0 again); the rest stays zero.
      data[static_cast<std::size_t>(i) * payload] = static_cast<std::uint8_t>(i);
    }
    // The first buffer of each array is the validity bitmap; it is left empty because no row is
    // null.
    std::vector<ArrayDataPtr> columns = {
        must(make_array(fixed_size_binary(16), rows, {Buffer{}, bytes_of(ids)})),
        must(make_array(large_binary(), rows, {Buffer{}, bytes_of(offsets), bytes_of(data)})),
        must(make_array(uint32(), rows, {Buffer{}, bytes_of(samples)})),
    };
    batches.push_back(*RecordBatch::make(schema, columns, rows));
  }
  return *ipc::write_ipc_file(schema, batches);
}

// One batch of rows * 8 keys (160,000, or 4,000 in quick mode) over a dictionary of 64 words.
std::vector<std::uint8_t> dictionary_file(std::int64_t rows) {
  using namespace columnar;
  auto type = dictionary(int16(), utf8());
  auto schema = columnar::schema({field("end_reason", type)});
  // utf8 takes 32-bit offsets, where large_binary above takes 64-bit ones. The words lie end to
  // end: "reason_0" to "reason_9" are 8 bytes each, so the offsets go 0, 8, up to 80, and
  // "reason_10" then ends at 89.
  std::vector<std::int32_t> offsets{0};
  std::string words;
  for (int i = 0; i < 64; ++i) {
    words += "reason_" + std::to_string(i);
    offsets.push_back(static_cast<std::int32_t>(words.size()));
  }
  auto values = must(make_array(utf8(), 64, {Buffer{}, bytes_of(offsets), Buffer::copy_of(words.data(), words.size())}));
  std::vector<std::int16_t> keys;
  // Keys cycle through 0 to 63, so each stays inside the dictionary; row 64 points at word 0
  // again.
  for (std::int64_t i = 0; i < rows * 8; ++i) keys.push_back(static_cast<std::int16_t>(i % 64));
  auto indices = must(make_array(int16(), rows * 8, {Buffer{}, bytes_of(keys)}));
  std::vector<RecordBatch> batches = {*RecordBatch::make(schema, {must(make_dictionary_array(type, indices, values))}, rows * 8)};
  return *ipc::write_ipc_file(schema, batches);
}

// Opens the reader once, ahead of the timed loop, so that the time covers reading batches and not
// opening the file.
void read_all_batches(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  auto source = std::make_shared<columnar::MemoryByteSource>(bytes);
  auto reader = columnar::IpcFileReader::open(source);
  if (!reader) {
    state.SkipWithError(reader.error().message().c_str());
    return;
  }
  std::uint64_t body = 0;
  // One iteration reads each batch once, so this sum is the bytes of one iteration and is
  // multiplied by the iteration count at the end.
  for (const auto& block : reader->record_batch_blocks()) body += block.body_length;
  for (auto _ : state) {
    for (std::size_t i = 0; i < reader->num_record_batches(); ++i) {
      auto batch = reader->read_record_batch(i);
      if (!batch) {
        state.SkipWithError(batch.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(batch);
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(body) * state.iterations());
}

void BM_ReadSignalLikeBatches(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the file is then built once, outside the timed loop.
  static const auto bytes = signal_like_file(rows_per_batch());
  read_all_batches(state, bytes);
}
BENCHMARK(BM_ReadSignalLikeBatches)->Unit(benchmark::kMillisecond);

void BM_ReadDictionaryBatch(benchmark::State& state) {
  static const auto bytes = dictionary_file(rows_per_batch());
  read_all_batches(state, bytes);
}
BENCHMARK(BM_ReadDictionaryBatch)->Unit(benchmark::kMicrosecond);

// Here opening is what is timed, so it sits inside the loop, unlike in read_all_batches. The file
// is small, 200 rows in each of its four batches.
void BM_OpenAndRowCount(benchmark::State& state) {
  static const auto bytes = signal_like_file(quick() ? 50 : 200);
  auto source = std::make_shared<columnar::MemoryByteSource>(bytes);
  for (auto _ : state) {
    auto reader = columnar::IpcFileReader::open(source);
    benchmark::DoNotOptimize(reader->record_batch_row_count(0));
  }
}
BENCHMARK(BM_OpenAndRowCount)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
