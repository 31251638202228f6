#include <gtest/gtest.h>

#include "cli.hpp"

TEST(TopLevelCommand, NamesItselfQuorvel) {
  auto app = cli::init_cli();
  EXPECT_EQ(app->get_name(), "quorvel");
}
