// The descriptors a process was started with, recorded once: a number opened after the record
// is not one the run was given, and an output named by its link is refused. The record is
// process-wide, so this file is a test program of its own.
#include "helper/inherited_descriptors.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "helper/path_resolution.hpp"
#include "helper/unique_fd.hpp"

namespace fs = std::filesystem;
namespace pr = helper::path_resolution;
using helper::UniqueFd;

TEST(InheritedDescriptors, ADescriptorOpenedAfterTheRecordIsNotTheRuns) {
  if (!fs::exists("/proc/self/fd")) GTEST_SKIP() << "/proc is not mounted";
  const UniqueFd given(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(given);
  // Before the record, every number counts as given.
  EXPECT_TRUE(helper::inherited_descriptors::inherited(given.get()));
  helper::inherited_descriptors::record();
  const UniqueFd opened(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(opened);
  EXPECT_TRUE(helper::inherited_descriptors::inherited(given.get()));
  EXPECT_FALSE(helper::inherited_descriptors::inherited(opened.get()));

  const auto walked_given = pr::resolve("/dev/fd/" + std::to_string(given.get()));
  ASSERT_TRUE(walked_given.has_value()) << walked_given.error().code.message();
  EXPECT_EQ(walked_given->own_descriptor, given.get());
  const auto walked_opened = pr::resolve("/dev/fd/" + std::to_string(opened.get()));
  ASSERT_FALSE(walked_opened.has_value());
  EXPECT_EQ(walked_opened.error().code, std::make_error_code(std::errc::bad_file_descriptor));
  EXPECT_TRUE(walked_opened.error().unusable_descriptor);
}
