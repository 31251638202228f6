#include "pod5_reader_api/file.hpp"

#include <gtest/gtest.h>

#include "core/footer.hpp"
#include "support/pod5_writer.hpp"
#include "support/vbz_encoder.hpp"

using namespace pod5;
using namespace pod5::testing;

namespace {

std::vector<ReadWithSignal> three_reads() {
  return {synthetic_read(1, 2500), synthetic_read(2, 10), synthetic_read(3, 1000)};
}

}  // namespace

TEST(Pod5File, OpensAndGetsEveryReadWithItsSignal) {
  TempDir dir;
  const auto reads = three_reads();
  const auto path = dir.file("a.pod5", build_pod5(reads, {.chunk_samples = 1000, .signal_batch_rows = 2}));
  auto file = Pod5File::open(path);
  ASSERT_TRUE(file.has_value()) << file.error().message();
  EXPECT_EQ(file->path(), path);
  EXPECT_EQ(file->signal_chunk_size(), 2u);
  ASSERT_EQ(file->read_ids().size(), 3u);
  for (std::size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(file->read_ids()[i], reads[i].read.read_id);
    auto read = file->get(reads[i].read.read_id);
    ASSERT_TRUE(read.has_value()) << read.error().message();
    EXPECT_EQ(*read->signal, reads[i].samples);
    EXPECT_EQ(read->num_samples, reads[i].samples.size());
    EXPECT_EQ(read->calibration_offset, reads[i].read.calibration_offset);
    EXPECT_EQ(read->column_18, reads[i].read.column_18);
    EXPECT_EQ(read->column_19, reads[i].read.column_19);
    // A second fetch reads the signal again and gives the same record.
    auto again = file->get(reads[i].read.read_id);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->signal, read->signal);
  }
  auto missing = file->get(synthetic_id(99));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Read not found: " + uuid::format(synthetic_id(99)));
}
