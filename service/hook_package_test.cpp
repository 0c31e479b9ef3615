#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kest/testing/scratch_folder.h"
#include "service/install_locations.h"

namespace validator {
namespace {

const std::string kFixtures = VALIDATOR_FIXTURES_DIR;

TEST(CheckCustomHookPackage, MissingPlistComesFirstThenTheProgramAndItsSignature) {
  kest::testing::ScratchFolder scratch;
  const std::string plist = scratch.write("com.tarvo.veskservice.plist", "<plist/>");
  const std::string absent = scratch.file("absent");
  const std::string notAProgram = scratch.write("VESKService", "#!/bin/sh\n");
  struct Case {
    const char* name;
    std::string plist;
    std::string program;
    int result;
  };
  const Case cases[] = {
      {"both missing", absent, absent, 1},
      {"plist missing, program signed by another maker", absent,
       kFixtures + "/sentry-cli-universal", 1},
      {"program missing", plist, absent, 2},
      {"program not a signed binary", plist, notAProgram, 2},
      {"program unsigned", plist, kFixtures + "/7za-x86_64-unsigned", 2},
      {"program ad-hoc signed", plist, kFixtures + "/7za-arm64-adhoc", 2},
      {"program signed by another maker", plist, kFixtures + "/sentry-cli-universal", 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCustomHookPackage(c.plist, c.program), c.result) << c.name;
  }
}

}  // namespace
}  // namespace validator
