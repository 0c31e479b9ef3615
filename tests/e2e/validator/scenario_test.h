// The fixture of the end-to-end tests that each need one fresh sandboxed
// world, and the test-name form of a row's situation.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>

#include "tests/e2e/validator/validator_scenario.h"

namespace validator_e2e {

class ScenarioTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string problem;
    scenario_ = ValidatorScenario::create(&problem);
    ASSERT_TRUE(scenario_) << problem;
  }
  ValidatorScenario& s() { return *scenario_; }
  sandbox::Scenario& box() { return scenario_->sandbox(); }

  std::unique_ptr<ValidatorScenario> scenario_;
};

// A situation as a test name: every character but letters and digits
// becomes '_'.
inline std::string testNameOf(std::string situation) {
  for (char& c : situation) {
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  }
  return situation;
}

}  // namespace validator_e2e
