// The executable's own duties: where the state is, the profile override, and
// which stream each text goes to.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/sandbox/scenario.h"

namespace launchd_sim {
namespace {

namespace fs = std::filesystem;

TEST(LaunchctlExecutable, TakesStateDirAndProfileFromTheEnvironmentForDirectCalls) {
  const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
  ASSERT_NE(binDir, nullptr) << "run through ctest";
  char pattern[] = "/tmp/launchctl-main-test.XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const fs::path root = pattern;
  const std::string launchctl = std::string(binDir) + "/launchd-sim/launchctl";
  const std::string state = "LAUNCHD_SIM_STATE_DIR=" + (root / "state").string();
  const std::string absent = (root / "absent.plist").string();

  const auto p2 = sandbox::runProcess(
      {"env", state, "LAUNCHD_SIM_PROFILE=P2", launchctl, "load", "-wF", absent});
  EXPECT_EQ(p2.exitStatus, 0);
  EXPECT_EQ(p2.stdoutText, "");
  EXPECT_EQ(p2.stderrText, absent + ": No such file or directory\n");
  EXPECT_TRUE(fs::exists(root / "state/journal"));

  const auto list = sandbox::runProcess({"env", state, launchctl, "list"});
  EXPECT_EQ(list.stdoutText, "PID\tStatus\tLabel\n");
  EXPECT_EQ(list.stderrText, "");

  const auto bad = sandbox::runProcess({"env", state, "LAUNCHD_SIM_PROFILE=P9", launchctl, "list"});
  EXPECT_EQ(bad.exitStatus, 70);
  EXPECT_EQ(bad.stdoutText, "");
  fs::remove_all(root);
}

}  // namespace
}  // namespace launchd_sim
