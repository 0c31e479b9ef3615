#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "service/hook_package.h"
#include "tests/support/codesign-files/code_signature_test_files.h"
#include "vocabulary/testing/fixture_file.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

using testing::fixtureFile;

TEST(CheckCustomHookPackage, MissingPlistComesFirstThenTheProgramAndItsSignature) {
  testing::ScratchFolder folder;
  const std::string base = folder.path();
  const std::string plist = base + "/customhook/com.tarvo.veskservice.plist";
  ASSERT_EQ(testing::writeSignedFile(base + "/tarvo/VESKService", testing::signedBy("leaf-tarvo")),
            "");
  ASSERT_EQ(testing::writeSignedFile(base + "/foreign/VESKService",
                                     testing::signedBy("leaf-foreign", testing::kForeignTeamId)),
            "");
  {
    std::ofstream(base + "/script") << "#!/bin/sh\n";
    std::filesystem::create_directories(base + "/customhook");
    std::ofstream(plist) << "<plist/>";
  }
  const std::string tarvo = base + "/tarvo/VESKService";
  const std::string absent = base + "/absent";
  struct Case {
    const char* name;
    std::string plist;
    std::string program;
    int result;
  };
  const Case cases[] = {
      {"usable", plist, tarvo, 0},
      {"both missing", absent, absent, 1},
      {"plist missing, program fine", absent, tarvo, 1},
      {"program missing", plist, absent, 2},
      {"program not a binary", plist, base + "/script", 2},
      {"program unsigned", plist, fixtureFile("7za-x86_64-unsigned"), 2},
      {"program ad-hoc signed", plist, fixtureFile("7za-arm64-adhoc"), 2},
      {"program signed by another maker", plist, base + "/foreign/VESKService", 2},
      {"program signed by another real maker", plist, fixtureFile("sentry-cli-universal"), 2},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCustomHookPackage(c.plist, c.program), c.result) << c.name;
  }
}

// What lies in a folder that others may change may be theirs: the plist
// there counts as missing, and so does the program.
TEST(CheckCustomHookPackage, FilesInAFolderOthersMayChangeCountAsMissing) {
  validator::testing::ScratchFolder folder;
  const std::string base = folder.path();
  const std::string program = base + "/client/VESKService";
  const std::string plist = base + "/client/customhook/com.tarvo.veskservice.plist";
  ASSERT_EQ(testing::writeSignedFile(program, testing::signedBy("leaf-tarvo")), "");
  std::filesystem::create_directories(base + "/client/customhook");
  std::ofstream(plist) << "<plist/>";
  ASSERT_EQ(checkCustomHookPackage(plist, program), 0);
  struct Case {
    const char* folder;
    mode_t mode;
    int result;
  };
  for (const Case& c :
       {Case{"/client/customhook", 0777, 1}, Case{"/client", 0775, 1}, Case{"/client", 01777, 2}}) {
    const std::string changed = base + c.folder;
    const auto before = std::filesystem::status(changed).permissions();
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    EXPECT_EQ(checkCustomHookPackage(plist, program), c.result) << c.folder << " " << c.mode;
    std::filesystem::permissions(changed, before);
  }
  // A program beside a plist whose own folder is in order.
  const std::string elsewhere = base + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  std::filesystem::copy_file(program, elsewhere + "/VESKService");
  EXPECT_EQ(checkCustomHookPackage(plist, elsewhere + "/VESKService"), 2);
}

}  // namespace
}  // namespace validator
