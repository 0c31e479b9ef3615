// What the launch-control commands run with, and how long an unload is
// given to show in launchd's list.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <numeric>
#include <string>
#include <vector>

#include "runlog/testing/captured_run_log.h"
#include "service/launch_control.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

using std::chrono::milliseconds;

class CommandSearchPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* path = std::getenv("PATH")) saved_ = path;
  }
  void TearDown() override { ::setenv("PATH", saved_.c_str(), 1); }

  std::string saved_;
  validator::testing::ScratchFolder scratch_;
  runlog::testing::CapturedRunLog runLog_{scratch_.file("run.log")};
};

// A grep planted first in the validator's PATH is never the one a command
// runs, and the validator's own PATH is back afterwards.
TEST_F(CommandSearchPathTest, CommandsRunWithTheSystemPathAlone) {
  const std::string planted = scratch_.write("grep", "#!/bin/sh\necho planted\n");
  ASSERT_EQ(::chmod(planted.c_str(), 0755), 0);
  const std::string callersPath = scratch_.path() + ":" + saved_;
  ::setenv("PATH", callersPath.c_str(), 1);
  EXPECT_EQ(captureTerminalCommandOutput("echo \"$PATH\""), std::string(kCommandSearchPath) + "\n");
  EXPECT_EQ(captureTerminalCommandOutput("echo listed | grep listed"), "listed\n");
  EXPECT_EQ(runTerminalCommand("test \"$PATH\" = " + std::string(kCommandSearchPath)), 0);
  EXPECT_EQ(std::string(std::getenv("PATH")), callersPath);
  ::unsetenv("PATH");
  EXPECT_EQ(captureTerminalCommandOutput("echo \"$PATH\""), std::string(kCommandSearchPath) + "\n");
  EXPECT_EQ(std::getenv("PATH"), nullptr) << "no PATH before, none after";
}

// launchd's exit time-out and one second, in fourteen listings after the
// unload: the product's values, so that changing one is a visible decision.
TEST(UnloadListingWaits, AnUnloadIsGivenTheExitTimeOutAndOneSecondIn14Listings) {
  EXPECT_EQ(kUnloadBound, std::chrono::seconds(21));
  EXPECT_EQ(kFirstUnloadWait, milliseconds(250));
  EXPECT_EQ(kLongestUnloadWait, std::chrono::seconds(2));
  // One listing at once, one after each pause.
  EXPECT_EQ(1 + unloadListingWaits().size(), 14u);
}

TEST(UnloadListingWaits, GrowToTheLongestWaitAndAddUpToTheBound) {
  const auto waits = unloadListingWaits();
  ASSERT_FALSE(waits.empty());
  EXPECT_EQ(waits.front(), kFirstUnloadWait);
  EXPECT_EQ(std::accumulate(waits.begin(), waits.end(), milliseconds(0)), kUnloadBound);
  for (std::size_t i = 1; i < waits.size(); ++i) {
    EXPECT_LE(waits[i], kLongestUnloadWait);
    if (i + 1 < waits.size()) {
      EXPECT_EQ(waits[i], std::min(waits[i - 1] * 2, kLongestUnloadWait));
    }
  }
}

// The pauses are counted, not timed: the answer depends only on how many
// listings still show the job.
TEST(ConfirmUnlisted, AsksAgainAfterEachPauseUntilTheJobIsGoneOrTheBoundIsReached) {
  const auto waits = unloadListingWaits();
  struct Case {
    int listedFor;  // listings that still show the job
    bool confirmed;
    std::size_t listings;
  };
  const Case cases[] = {
      {0, true, 1},
      {1, true, 2},
      {5, true, 6},
      {static_cast<int>(waits.size()), true, waits.size() + 1},
      {static_cast<int>(waits.size()) + 1, false, waits.size() + 1},
      {1000, false, waits.size() + 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listedFor);
    std::size_t listings = 0;
    std::vector<milliseconds> paused;
    const bool confirmed =
        confirmUnlisted([&] { return static_cast<int>(listings++) >= c.listedFor; },
                        [&](milliseconds wait) { paused.push_back(wait); });
    EXPECT_EQ(confirmed, c.confirmed);
    EXPECT_EQ(listings, c.listings);
    EXPECT_EQ(paused, std::vector<milliseconds>(waits.begin(), waits.begin() + (c.listings - 1)));
  }
}

}  // namespace
}  // namespace validator
