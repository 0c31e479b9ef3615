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

// Canonical: a folder chain with ".." in it is never trusted.
std::string canonicalFixture(const char* name) {
  return std::filesystem::weakly_canonical(fixtureFile(name)).string();
}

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
    HookAnswer result;
  };
  const Case cases[] = {
      {"usable", plist, tarvo, HookAnswer::kUsable},
      {"both missing", absent, absent, HookAnswer::kPlistMissing},
      {"plist missing, program fine", absent, tarvo, HookAnswer::kPlistMissing},
      {"program missing", plist, absent, HookAnswer::kProgramMissing},
      {"program not a binary", plist, base + "/script", HookAnswer::kProgramNotSigned},
      {"program unsigned", plist, canonicalFixture("7za-x86_64-unsigned"),
       HookAnswer::kProgramNotSigned},
      {"program ad-hoc signed", plist, canonicalFixture("7za-arm64-adhoc"),
       HookAnswer::kProgramNotSigned},
      {"program signed by another maker", plist, base + "/foreign/VESKService",
       HookAnswer::kProgramNotSigned},
      {"program signed by another real maker", plist, canonicalFixture("sentry-cli-universal"),
       HookAnswer::kProgramNotSigned},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lookAtCustomHookPackage(c.plist, c.program).answer, c.result) << c.name;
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
  ASSERT_EQ(lookAtCustomHookPackage(plist, program).answer, HookAnswer::kUsable);
  struct Case {
    const char* folder;
    mode_t mode;
    HookAnswer result;
  };
  for (const Case& c : {Case{"/client/customhook", 0777, HookAnswer::kPlistUntrusted},
                        Case{"/client", 0775, HookAnswer::kPlistUntrusted},
                        Case{"/client", 01777, HookAnswer::kProgramUntrusted}}) {
    const std::string changed = base + c.folder;
    const auto before = std::filesystem::status(changed).permissions();
    ASSERT_EQ(::chmod(changed.c_str(), c.mode), 0);
    EXPECT_EQ(lookAtCustomHookPackage(plist, program).answer, c.result)
        << c.folder << " " << c.mode;
    std::filesystem::permissions(changed, before);
  }
  // A program beside a plist whose own folder is in order.
  const std::string elsewhere = base + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0777), 0);
  std::filesystem::copy_file(program, elsewhere + "/VESKService");
  const HookLook look = lookAtCustomHookPackage(plist, elsewhere + "/VESKService");
  EXPECT_EQ(look.answer, HookAnswer::kProgramUntrusted);
  EXPECT_EQ(hookLookLine(look), "Custom hook package not usable: " + elsewhere +
                                    "/VESKService is below " + elsewhere +
                                    ", which is others may change it");
}

// Each file counts only as one only root could have written, judged by
// fstat on what is opened: regular, root's, not writable by group or
// others. A second name changes nothing about a file only root may write.
TEST(CheckCustomHookPackage, FilesAnotherCouldHaveWrittenAreNotUsedAndTheLineSaysWhy) {
  validator::testing::ScratchFolder folder;
  const std::string base = folder.path();
  const std::string program = base + "/VESKService";
  const std::string plist = base + "/customhook/com.tarvo.veskservice.plist";
  ASSERT_EQ(testing::writeSignedFile(program, testing::signedBy("leaf-tarvo")), "");
  std::filesystem::create_directories(base + "/customhook");
  std::ofstream(plist) << "<plist/>";
  ASSERT_EQ(::chmod(plist.c_str(), 0644), 0);
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  ASSERT_EQ(::link(plist.c_str(), (base + "/second name").c_str()), 0);
  EXPECT_EQ(lookAtCustomHookPackage(plist, program).answer, HookAnswer::kUsable)
      << "a second name of root's file";
  EXPECT_EQ(hookLookLine(lookAtCustomHookPackage(plist, program)), "");
  struct Case {
    const std::string* file;
    mode_t mode;
    uid_t owner;
    HookAnswer answer;
    const char* why;
  };
  for (const Case& c : {Case{&plist, 0666, 0, HookAnswer::kPlistUntrusted, "writable by group or others"},
                        Case{&plist, 0644, 1000, HookAnswer::kPlistUntrusted, "not root's"},
                        Case{&program, 0775, 0, HookAnswer::kProgramUntrusted, "writable by group or others"},
                        Case{&program, 0755, 1000, HookAnswer::kProgramUntrusted, "not root's"}}) {
    SCOPED_TRACE(*c.file + " " + c.why);
    struct stat before {};
    ASSERT_EQ(::stat(c.file->c_str(), &before), 0);
    ASSERT_EQ(::chmod(c.file->c_str(), c.mode), 0);
    ASSERT_EQ(::chown(c.file->c_str(), c.owner, static_cast<gid_t>(-1)), 0);
    const HookLook look = lookAtCustomHookPackage(plist, program);
    EXPECT_EQ(look.answer, c.answer);
    EXPECT_EQ(hookLookLine(look), "Custom hook package not usable: " + *c.file + " is " + c.why);
    ASSERT_EQ(::chown(c.file->c_str(), 0, static_cast<gid_t>(-1)), 0);
    ASSERT_EQ(::chmod(c.file->c_str(), before.st_mode & 07777), 0);
  }
  const std::string link = base + "/customhook/link";
  ASSERT_EQ(::symlink(plist.c_str(), link.c_str()), 0);
  EXPECT_EQ(lookAtCustomHookPackage(link, program).answer, HookAnswer::kPlistUntrusted);
  EXPECT_EQ(lookAtCustomHookPackage(link, program).why, "not a regular file");
}

}  // namespace
}  // namespace validator
