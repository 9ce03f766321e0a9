// A command's surroundings for a test: the world inside a temporary folder and an empty state.
#pragma once

#include <gtest/gtest.h>

#include "app/commands.h"
#include "support/temp_dir.h"

namespace quorvel::testing {

class CommandFixture : public ::testing::Test {
 protected:
  void SetUp() override { services.paths = dir.paths(); }

  TempDir dir;
  Services services;
  Manager manager;
  CommandContext context{manager, services};
};

}  // namespace quorvel::testing
