// Where the service and the hook package live, from the real builders run
// as root in the sandbox, where /Library is the sandbox's.

#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "tests/e2e/service/program_sandbox.h"
#include "vocabulary/testing/fixture_file.h"

namespace service_e2e {
namespace {

const std::string kSupport = "/Library/Application Support";
const std::string kTarvo = kSupport + "/Tarvo";
const std::string kOstrel = kTarvo + "/Tarvo Desktop Common/TarvoOstrelClient";

class InstallLocations : public ProgramSandboxTest {};

std::optional<std::string> readHostFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(InstallLocations, PathsAreBuiltOnTheSupportFolderAndNothingIsMade) {
  ASSERT_TRUE(scenario().makeFolder(kSupport));
  const auto result = probe("paths");
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, kTarvo + "\n" + kTarvo + "/TarvoKEMClient\n" + kTarvo +
                                   "/TarvoKEMClient/VESKService\n" + kOstrel + "/customhook\n" +
                                   kOstrel + "/customhook/com.tarvo.veskservice.plist\n" + kOstrel +
                                   "/VESKService\n" + kPlistPath + "\nfalse\n");
  EXPECT_FALSE(scenario().fileFacts(kTarvo)) << "a path getter only computes the path";
  EXPECT_TRUE(runLogMessages().empty()) << "the builders log nothing";
}

TEST_F(InstallLocations, ReinstallCopiesTheHookPackageIntoPlace) {
  const auto signedProgram =
      readHostFile(validator::testing::fixtureFile("sentry-cli-universal"));
  ASSERT_TRUE(signedProgram);
  ASSERT_TRUE(scenario().writeFile(kOstrel + "/VESKService", *signedProgram, 0755));
  ASSERT_TRUE(
      scenario().writeFile(kOstrel + "/customhook/com.tarvo.veskservice.plist", "plist v2"));
  ASSERT_TRUE(scenario().writeFile(kTarvo + "/TarvoKEMClient/VESKService", "program v1", 0755));
  ASSERT_TRUE(scenario().writeFile(kPlistPath, "plist v1"));
  const auto result = probe("reinstallFromCustomHook");
  EXPECT_EQ(result.stdoutText, "done\n");
  EXPECT_EQ(scenario().readFile(kTarvo + "/TarvoKEMClient/VESKService"), *signedProgram);
  EXPECT_EQ(scenario().readFile(kPlistPath), "plist v2");
  const auto program = scenario().fileFacts(kTarvo + "/TarvoKEMClient/VESKService");
  ASSERT_TRUE(program);
  EXPECT_EQ(program->uid, 0u);
  EXPECT_EQ(program->mode, 0755u);
}

// A hook file someone else could have written is never copied, however it
// is signed: neither file is installed.
TEST_F(InstallLocations, HookFilesAnotherCouldHaveWrittenAreNotInstalled) {
  const auto signedProgram =
      readHostFile(validator::testing::fixtureFile("sentry-cli-universal"));
  ASSERT_TRUE(signedProgram);
  struct Case {
    mode_t mode;
    uid_t owner;
  };
  for (const Case c : {Case{0775, 0}, Case{0755, 1000}, Case{0757, 0}}) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.owner));
    ASSERT_TRUE(scenario().writeFile(kOstrel + "/VESKService", *signedProgram, c.mode, c.owner));
    ASSERT_TRUE(scenario().writeFile(kOstrel + "/customhook/com.tarvo.veskservice.plist", "v2"));
    ASSERT_TRUE(scenario().writeFile(kTarvo + "/TarvoKEMClient/VESKService", "program v1", 0755));
    ASSERT_TRUE(scenario().writeFile(kPlistPath, "plist v1"));
    EXPECT_EQ(probe("reinstallFromCustomHook").stdoutText, "source not trusted\n");
    EXPECT_EQ(scenario().readFile(kTarvo + "/TarvoKEMClient/VESKService"), "program v1");
    EXPECT_EQ(scenario().readFile(kPlistPath), "plist v1");
  }
}

// The program written into place is checked as written: bytes that are not
// validly signed are never installed, and neither is the plist.
TEST_F(InstallLocations, ReinstallOfAProgramThatIsNotSignedFailsItsCheckAndChangesNothing) {
  ASSERT_TRUE(scenario().writeFile(kOstrel + "/VESKService", "program v2", 0755));
  ASSERT_TRUE(
      scenario().writeFile(kOstrel + "/customhook/com.tarvo.veskservice.plist", "plist v2"));
  ASSERT_TRUE(scenario().writeFile(kTarvo + "/TarvoKEMClient/VESKService", "program v1", 0755));
  ASSERT_TRUE(scenario().writeFile(kPlistPath, "plist v1"));
  const auto result = probe("reinstallFromCustomHook");
  EXPECT_EQ(result.stdoutText, "the copy failed its check\n");
  EXPECT_EQ(scenario().readFile(kTarvo + "/TarvoKEMClient/VESKService"), "program v1");
  EXPECT_EQ(scenario().readFile(kPlistPath), "plist v1");
}

// The job launchd runs from the installed program: a copy onto that file
// (copyfile(3) onto an existing destination writes into it) leaves its
// signature stale, and the job is killed at every launch, a reload
// included; the reinstall's new file does not.
TEST_F(InstallLocations, CopyOntoTheRunningProgramPoisonsTheJobTheReinstallDoesNot) {
  const auto signedProgram =
      readHostFile(validator::testing::fixtureFile("sentry-cli-universal"));
  ASSERT_TRUE(signedProgram);
  const std::string installed = kTarvo + "/TarvoKEMClient/VESKService";
  const std::string reload = "launchctl unload -wF " + kPlistPath + " && launchctl load -wF " +
                             kPlistPath + " && launchctl list | grep " + kLabel;
  for (const char* operation : {"copyHookProgramInPlace", "reinstallFromCustomHook"}) {
    SCOPED_TRACE(operation);
    SetUp();
    ASSERT_TRUE(scenario().writeFile(kOstrel + "/VESKService", *signedProgram, 0755));
    ASSERT_TRUE(scenario().writeFile(kOstrel + "/customhook/com.tarvo.veskservice.plist",
                                     sandbox::jobPlistXml({kLabel, {installed}, true, false})));
    ASSERT_TRUE(scenario().writeFile(installed, "#!/bin/sh\n# the old program\n", 0755));
    ASSERT_TRUE(
        scenario().writeFile(kPlistPath, sandbox::jobPlistXml({kLabel, {installed}, true, false})));
    ASSERT_EQ(scenario().run("launchctl load -wF " + kPlistPath).exitStatus, 0);
    const auto loadedTable = scenario().jobTable("system");
    ASSERT_TRUE(loadedTable && loadedTable->find(kLabel) && loadedTable->find(kLabel)->pid)
        << "the old program runs";

    const auto result = probe(operation);
    const bool inPlace = std::string(operation) == "copyHookProgramInPlace";
    EXPECT_EQ(result.stdoutText, inPlace ? "0\n" : "done\n") << result.stderrText;
    EXPECT_EQ(scenario().readFile(installed), *signedProgram);
    const auto reloaded = scenario().run(reload);
    EXPECT_EQ(reloaded.stdoutText.find("\t-9\t") != std::string::npos, inPlace)
        << reloaded.stdoutText;
    const auto table = scenario().jobTable("system");
    ASSERT_TRUE(table);
    const auto job = table->find(kLabel);
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->pid.has_value(), !inPlace);
  }
}

TEST_F(InstallLocations, ReinstallWithoutTheHookProgramKeepsThePlist) {
  ASSERT_TRUE(
      scenario().writeFile(kOstrel + "/customhook/com.tarvo.veskservice.plist", "plist v2"));
  ASSERT_TRUE(scenario().writeFile(kPlistPath, "plist v1"));
  EXPECT_EQ(probe("reinstallFromCustomHook").stdoutText, "folder not trusted\n")
      << "no KemClient folder to install into";
  ASSERT_TRUE(scenario().makeFolder(kTarvo + "/TarvoKEMClient"));
  EXPECT_EQ(probe("reinstallFromCustomHook").stdoutText, "source not trusted\n");
  EXPECT_EQ(scenario().readFile(kPlistPath), "plist v1");
}

}  // namespace
}  // namespace service_e2e
