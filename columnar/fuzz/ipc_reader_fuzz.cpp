// libFuzzer target: any bytes given to the Arrow IPC file reader must give a result or an
// error, never a crash, a hang or an out-of-bounds access (run under the sanitizers).
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "columnar/byte_source.hpp"
#include "columnar/ipc_reader.hpp"
#include "columnar/record_batch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto source = std::make_shared<columnar::MemoryByteSource>(std::vector<std::uint8_t>(data, data + size));
  auto reader = columnar::IpcFileReader::open(source);
  if (!reader) return 0;
  (void)reader->schema()->to_string();
  // A footer may list many blocks; a few are enough to reach every code path.
  const std::size_t batches = std::min<std::size_t>(reader->num_record_batches(), 8);
  for (std::size_t i = 0; i < batches; ++i) {
    (void)reader->record_batch_row_count(i);
    auto batch = reader->read_record_batch(i);
    if (batch) (void)(*batch)->validate();
  }
  return 0;
}
