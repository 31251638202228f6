// Damaged files never crash the reader: bytes of a small file are altered one at a time (every
// byte of the container's end, every third byte elsewhere) and a few random bytes at a time,
// and opening, streaming and lookups must each end in a value or an error. Run under the sanitizer build to catch out-of-bounds reads.

#include <gtest/gtest.h>

#include <random>

#include "pod5_reader_api/dataset_thread_safe.hpp"
#include "pod5_reader_api/file.hpp"
#include "support/pod5_writer.hpp"

using namespace pod5;
using namespace pod5::testing;

namespace {

std::size_t exercise(const std::filesystem::path& path) {
  std::size_t outcomes = 0;
  ::testing::internal::CaptureStdout();
  auto file = Pod5File::open(path);
  if (file) {
    auto it = file->iter_reads();
    for (int guard = 0; it && guard < 100; ++guard) {
      auto item = it->next();
      if (!item) break;
      ++outcomes;
    }
    for (const auto& id : file->read_ids()) outcomes += file->get(id).has_value() ? 1 : 1;
  }
  auto shared = Pod5DatasetThreadSafe::open({path}, 1);
  if (shared) {
    for (const auto& id : shared->read_ids()) outcomes += shared->get_read(id).has_value() ? 1 : 1;
  }
  ::testing::internal::GetCapturedStdout();
  return outcomes;
}

}  // namespace

TEST(CorruptedFile, EveryAlteredByteEndsInAValueOrAnError) {
  TempDir dir;
  const auto good = build_pod5({synthetic_read(1, 30), synthetic_read(2, 9)}, {.chunk_samples = 16, .signal_batch_rows = 2});
  ASSERT_GT(exercise(dir.file("good.pod5", good)), 0u);
  const auto path = dir.path() / "bad.pod5";
  for (std::size_t i = 0; i < good.size(); i += (i + 400 >= good.size() ? 1 : 3)) {
    auto bad = good;
    bad[i] ^= 0x5A;
    write_file(path, bad);
    exercise(path);
  }
  std::mt19937 rng(11);
  for (int round = 0; round < 100; ++round) {
    auto bad = good;
    for (int k = 0; k < 4; ++k) bad[rng() % bad.size()] = static_cast<std::uint8_t>(rng());
    if (round % 3 == 0) bad.resize(rng() % bad.size());
    write_file(path, bad);
    exercise(path);
  }
}
