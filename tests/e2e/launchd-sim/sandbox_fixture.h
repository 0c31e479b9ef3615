// A GoogleTest fixture around one sandbox scenario, for the end-to-end tests
// of the launchd simulator and the sandbox.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "tests/support/sandbox/scenario.h"

namespace sandbox_e2e {

inline std::optional<sandbox::ScenarioPaths> buildPaths(std::string* error) {
  const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
  if (binDir == nullptr) {
    *error = "VALIDATOR_BIN_DIR is not set (run through ctest)";
    return std::nullopt;
  }
  return sandbox::ScenarioPaths::fromBuild(VALIDATOR_SOURCE_DIR, binDir, error);
}

class SandboxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    paths_ = buildPaths(&error);
    ASSERT_TRUE(paths_) << error;
    auto made = sandbox::Scenario::create(*paths_, &error);
    ASSERT_TRUE(made) << error;
    scenario_ = std::make_unique<sandbox::Scenario>(std::move(*made));
  }

  sandbox::Scenario& scenario() { return *scenario_; }

  std::optional<sandbox::ScenarioPaths> paths_;
  std::unique_ptr<sandbox::Scenario> scenario_;
};

}  // namespace sandbox_e2e
