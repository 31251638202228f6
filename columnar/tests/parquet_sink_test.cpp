// The Parquet writer's output taking back what follows an offset: the writer's own file is cut
// back; a file written in place keeps everything it held before and everything that reached it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "columnar/parquet_writer.hpp"
#include "parquet/sink.hpp"
#include "quorvel_testing/temp_dir.hpp"

namespace {

using columnar::ColumnarError;
using columnar::parquet::OutputFile;
using columnar::parquet::OutputPlacement;
using columnar::parquet::Sink;
using quorvel_testing::read_file;

std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

TEST(ParquetSink, TakesBackFromItsOwnFileOnlyWhatNeverReachedAFileWrittenInPlace) {
  // Two pieces, each a run of one letter: a small one stays buffered, a large one (past the
  // buffer) reaches the file at once.
  const std::string first(100, 'a');
  const std::string large(Sink::kBufferBytes + 10, 'b');
  const std::string old = "what the file held before\n";
  struct Case {
    const char* name;
    OutputPlacement placement;
    int open_flags;        // how the caller opened the file holding `old`
    std::string second;    // written after `first`
    bool cut_succeeds;     // cutting back to the end of `first`
    std::string expected;  // the file once "z" has been written last
  };
  const std::vector<Case> cases = {
      {"own file, buffered bytes", OutputPlacement::OwnFile, O_WRONLY | O_TRUNC, "cc", true, first + "z"},
      {"own file, bytes in the file", OutputPlacement::OwnFile, O_WRONLY | O_TRUNC, large, true, first + "z"},
      {"in place for appending, buffered bytes", OutputPlacement::InPlace, O_WRONLY | O_APPEND, "cc", true,
       old + first + "z"},
      {"in place after old content, buffered bytes", OutputPlacement::InPlace, O_WRONLY, "cc", true,
       old + first + "z"},
      // The failed piece stays, as it would in a pipe; the writer is failed, so nothing is
      // written after it but what the test writes to see where the file stands.
      {"in place for appending, bytes in the file", OutputPlacement::InPlace, O_WRONLY | O_APPEND, large, false,
       old + first + large + "z"},
      {"in place after old content, bytes in the file", OutputPlacement::InPlace, O_WRONLY, large, false,
       old + first + large + "z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quorvel_testing::TempDir dir("quorvel_parquet_sink");
    const auto path = dir / "out.parquet";
    {
      std::ofstream(path, std::ios::binary) << old;
    }
    const int fd = ::open(path.c_str(), c.open_flags | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The descriptor stands after the old content, as after `>> file` or `{ echo …; run; } > file`.
    if ((c.open_flags & (O_APPEND | O_TRUNC)) == 0) {
      ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(old.size()));
    }
    auto file = OutputFile::duplicate(fd, path, c.placement);
    ::close(fd);
    ASSERT_TRUE(file) << file.error().message();
    Sink sink(std::move(*file));
    ASSERT_TRUE(sink.write(bytes_of(first)));
    const std::int64_t mark = sink.offset();
    ASSERT_TRUE(sink.write(bytes_of(c.second)));
    auto cut = sink.truncate_to(mark);
    EXPECT_EQ(cut.has_value(), c.cut_succeeds) << (cut ? "" : cut.error().message());
    if (!cut) {
      EXPECT_EQ(cut.error().kind, ColumnarError::Kind::Io);
      EXPECT_NE(cut.error().message().find("written in place"), std::string::npos) << cut.error().message();
      // Nothing of the file was taken back.
      EXPECT_EQ(read_file(path), old + first + large);
    }
    ASSERT_TRUE(sink.finish(bytes_of("z"), {}));
    const std::string written = read_file(path);
    EXPECT_EQ(written.size(), c.expected.size());
    EXPECT_TRUE(written == c.expected) << "the file differs from what was expected";
  }
}

}  // namespace
