// libFuzzer target: a POD5 file as the tool reads it (opened by path, here a file in memory).
// Opens it, lists its read ids, streams every read with its signal, and looks reads up by id:
// the first and last ids of the file and one it does not hold. Besides "no crash":
//  - every read the iterator yields and every read a look-up returns has as many samples as
//    its record says;
//  - a read the iterator yields and the look-up of its id (an id on one row only) agree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>

#include "fuzz_input.hpp"
#include "pod5_reader_api/file.hpp"

namespace {

// Enough to reach every path; a hostile reads table may list many more.
constexpr std::size_t kMaxReads = 64;

void check_samples(const pod5::Pod5Read& read) {
  if (!read.signal || !read.num_samples || read.signal->size() != *read.num_samples) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static quorvel_fuzz::MemoryFile file("pod5");
  auto opened = pod5::Pod5File::open(file.write(std::span<const std::uint8_t>(data, size)));
  if (!opened) {
    (void)opened.error().message();
    return 0;
  }
  const auto ids = opened->read_ids();
  (void)opened->signal_chunk_size();
  std::unordered_map<pod5::Uuid, std::size_t, pod5::uuid::UuidHash> rows_of_id;
  for (const auto& id : ids) ++rows_of_id[id];

  std::unordered_map<pod5::Uuid, pod5::Pod5Read, pod5::uuid::UuidHash> streamed;
  if (auto reads = opened->iter_reads()) {
    std::size_t steps = 0;
    while (auto next = reads->next()) {
      if (++steps > 4 * kMaxReads) break;
      if (!*next) {
        (void)next->error().message();
        continue;
      }
      check_samples(**next);
      if (rows_of_id[(*next)->read_id] == 1) streamed.insert_or_assign((*next)->read_id, std::move(**next));
    }
  }

  auto look_up = [&](const pod5::Uuid& id) {
    auto read = opened->get(id);
    if (!read) {
      (void)read.error().message();
      return;
    }
    if (read->read_id != id) std::abort();
    check_samples(*read);
    if (auto it = streamed.find(id); it != streamed.end() && it->second.signal != read->signal) std::abort();
  };
  if (!ids.empty()) {
    look_up(ids.front());
    look_up(ids.back());
    look_up(ids[ids.size() / 2]);
  }
  pod5::Uuid absent{};
  absent[0] = 0xAB;
  if (!rows_of_id.contains(absent)) {
    if (opened->get(absent)) std::abort();
  }
  return 0;
}
