#include "vocabulary/testing/fixture_file.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace validator::testing {
namespace {

// A check that expects a refusal passes on a file that is not there, so
// asking for one fails the test at once, and the failure names the path.
TEST(FixtureFile, WhatIsNotARegularFileThereFailsTheTestAndIsNamed) {
  EXPECT_NONFATAL_FAILURE(fixtureFile("no-such-fixture"),
                          VALIDATOR_FIXTURES_DIR "/no-such-fixture");
  // The folder itself (or any folder in it) is no fixture either.
  EXPECT_NONFATAL_FAILURE(fixtureFile("."), VALIDATOR_FIXTURES_DIR "/.");
}

}  // namespace
}  // namespace validator::testing
