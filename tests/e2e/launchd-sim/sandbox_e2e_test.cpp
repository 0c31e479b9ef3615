// The sandbox itself: what the command sees, what it may touch, and that
// nothing reaches the host outside the scenario's folder.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "runlog/run_log.h"
#include "tests/e2e/launchd-sim/sandbox_fixture.h"

namespace sandbox_e2e {
namespace {

namespace fs = std::filesystem;

using SandboxBehaviour = SandboxTest;

TEST_F(SandboxBehaviour, WritesLandInTheScenarioFolderAndNowhereElseOnTheHost) {
  ASSERT_FALSE(fs::exists("/Library")) << "the host has a /Library: cannot tell who made it";
  const bool hostLogExisted = fs::exists(kRunLogPath);
  const auto result = scenario().run(
      "mkdir -p '/Library/LaunchDaemons' '/Library/Application Support/Tarvo' /opt/scratch &&"
      " echo plist > /Library/LaunchDaemons/x.plist && echo log > " + std::string(kRunLogPath) +
      " &&"
      " sudo launchctl list >/dev/null && touch /opt/scratch/file");
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_FALSE(fs::exists("/Library"));
  EXPECT_FALSE(fs::exists("/opt/scratch"));
  EXPECT_EQ(fs::exists(kRunLogPath), hostLogExisted);
  EXPECT_EQ(scenario().readFile("/Library/LaunchDaemons/x.plist"), "plist\n");
  EXPECT_EQ(scenario().readFile(kRunLogPath), "log\n");
  EXPECT_TRUE(scenario().fileFacts("/Library/Application Support/Tarvo"));
  EXPECT_EQ(scenario().journal().size(), 1u) << "the simulator's state is the scenario's too";
}

TEST_F(SandboxBehaviour, ExitStatusIsTheCommandsOwn) {
  EXPECT_EQ(scenario().run("exit 42").exitStatus, 42);
  EXPECT_EQ(scenario().run("true").exitStatus, 0);
  EXPECT_EQ(scenario().run("kill -TERM $$").exitStatus, 128 + 15);
  const auto output = scenario().run("echo out; echo err >&2; exit 3");
  EXPECT_EQ(output.stdoutText, "out\n");
  EXPECT_EQ(output.stderrText, "err\n");
  EXPECT_EQ(output.exitStatus, 3);
}

TEST_F(SandboxBehaviour, SudoRunsAsRootAndKeepsTheSimulatorOnItsPath) {
  const auto result = scenario().run(
      "env FOO=bar sudo sh -c 'id -u; command -v launchctl; echo \"${FOO:-reset}\"'");
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "0\n/usr/local/bin/launchctl\nreset\n");
}

// Where macOS keeps it: on the system-only PATH a program gives its
// commands, as root and as uid 1 alike; /usr/bin stays read-only.
TEST_F(SandboxBehaviour, SimulatorIsFoundOnTheSystemPathAsInBin) {
  const std::string command =
      "PATH=/usr/bin:/bin:/usr/sbin:/sbin; command -v launchctl; "
      "cmp -s /bin/launchctl /usr/local/bin/launchctl && echo same; "
      "launchctl list | head -n 1";
  for (const auto& as : {sandbox::Identity::root(), sandbox::Identity::afterSetuid(1)}) {
    const auto result = scenario().run(command, as);
    ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
    EXPECT_EQ(result.stdoutText, "/usr/bin/launchctl\nsame\nPID\tStatus\tLabel\n");
  }
  EXPECT_NE(scenario().run("touch /usr/bin/x").exitStatus, 0) << "/usr/bin is read-only";
}

TEST_F(SandboxBehaviour, FoldersHaveTheModesAProgramOnMacOsExpects) {
  const auto result = scenario().run(
      "stat -c '%n %a %U' /tmp /var /var/tmp /var/tmp/launchd-sim "
      "/var/tmp/launchd-sim/users /Library /usr");
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText,
            "/tmp 1777 root\n/var 755 root\n/var/tmp 1777 root\n"
            "/var/tmp/launchd-sim 755 root\n/var/tmp/launchd-sim/users 1777 root\n"
            "/Library 755 root\n/usr 755 root\n");
  EXPECT_NE(scenario().run("touch /usr/x").exitStatus, 0) << "/usr is read-only";
  EXPECT_NE(scenario().run("touch /etc/x").exitStatus, 0) << "/etc is read-only";
}

TEST_F(SandboxBehaviour, UidOneCanRunTheSimulatorAndKeepItsOwnDomain) {
  ASSERT_TRUE(scenario().makeFolder("/Library/LaunchDaemons"));
  const sandbox::Identity daemon{1, 1};
  const auto result = scenario().run("id -u && launchctl list", daemon);
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "1\nPID\tStatus\tLabel\n");
  const auto table = scenario().fileFacts("/var/tmp/launchd-sim/users/domain.user.1.plist");
  ASSERT_TRUE(table);
  EXPECT_EQ(table->uid, 1u) << "a user domain's file belongs to its user";
  // Root's journal and uid 1's read as one, in the order of the calls.
  EXPECT_EQ(scenario().run("sudo launchctl list >/dev/null").exitStatus, 0);
  EXPECT_EQ(scenario().run("launchctl list >/dev/null", daemon).exitStatus, 0);
  const auto journal = scenario().journal();
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1].domain, "system");
  EXPECT_EQ(journal[2].domain, "user/1");
  EXPECT_EQ(journal[2].euid, 1u);
}

TEST_F(SandboxBehaviour, ProcessAfterSetuidOneKeepsRootsGroupsAndUsesTheSimulator) {
  const auto result =
      scenario().run("id -u; id -g; launchctl list", sandbox::Identity::afterSetuid(1));
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "1\n0\nPID\tStatus\tLabel\n");
}

TEST_F(SandboxBehaviour, ReadOnlyBindInjectsAWriteFailure) {
  ASSERT_TRUE(scenario().makeFolder("/Library/LaunchDaemons"));
  scenario().bindReadOnly("/Library/LaunchDaemons");
  EXPECT_NE(scenario().run("touch /Library/LaunchDaemons/x.plist").exitStatus, 0);
  EXPECT_EQ(scenario().run("touch /Library/other").exitStatus, 0);
  EXPECT_FALSE(scenario().fileFacts("/Library/LaunchDaemons/x.plist"));
}

TEST_F(SandboxBehaviour, ConsoleUserOwnsTheConsoleAndHasAHome) {
  scenario().setConsoleUser(1000, "/Users/tester");
  ASSERT_TRUE(scenario().makeFolder("/Users/tester/Library/Logs", 0755, 1000, 1000));
  const auto result =
      scenario().run("stat -c %u /dev/console && touch /Users/tester/Library/Logs/wex.trace");
  ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_EQ(result.stdoutText, "1000\n");
  EXPECT_TRUE(scenario().fileFacts("/Users/tester/Library/Logs/wex.trace"));
  EXPECT_FALSE(fs::exists("/Users"));
}

TEST_F(SandboxBehaviour, PreparedFilesKeepModeOwnerAndAttributes) {
  ASSERT_TRUE(scenario().writeFile("/Library/x.plist", "data", 0640, 1000, 20));
  ASSERT_TRUE(scenario().setExtendedAttribute("/Library/x.plist", "user.test", "v1"));
  const auto result = scenario().run("stat -c '%a %u %g' /Library/x.plist && cat /Library/x.plist");
  EXPECT_EQ(result.stdoutText, "640 1000 20\ndata");
  EXPECT_EQ(scenario().extendedAttribute("/Library/x.plist", "user.test"), "v1");
  EXPECT_FALSE(scenario().hostPathOf("/etc/passwd")) << "only the sandbox's own folders map";
  EXPECT_FALSE(scenario().hostPathOf("/Library/../etc/passwd"));
}

TEST_F(SandboxBehaviour, JobTableThatCannotBeReadIsNotReportedAsEmpty) {
  const auto never = scenario().jobTable("user/7");
  ASSERT_TRUE(never) << "a domain never used has an empty table";
  EXPECT_TRUE(never->jobs.empty());
  ASSERT_TRUE(scenario().makeFolder("/var/tmp/launchd-sim/domain.system.plist"));
  EXPECT_FALSE(scenario().jobTable("system")) << "a folder in the table's place";
  ASSERT_TRUE(scenario().removePath("/var/tmp/launchd-sim/domain.system.plist"));
  ASSERT_TRUE(scenario().makeSymlink("/var/tmp/launchd-sim/domain.system.plist", "/etc/passwd"));
  EXPECT_FALSE(scenario().jobTable("system")) << "a symlink in the table's place";
  ASSERT_TRUE(scenario().writeFile("/var/tmp/launchd-sim/users/domain.user.1.plist", "torn"));
  EXPECT_FALSE(scenario().jobTable("user/1")) << "a torn table";
}

TEST_F(SandboxBehaviour, PreparingThroughASymlinkCannotReachTheHost) {
  const fs::path outside = scenario().hostRoot().parent_path() /
                           (scenario().hostRoot().filename().string() + "-outside");
  ASSERT_FALSE(fs::exists(outside));
  ASSERT_TRUE(fs::create_directory(outside));
  ASSERT_TRUE(scenario().makeSymlink("/Library/escape", outside.string()));
  ASSERT_TRUE(scenario().makeSymlink("/Library/file-link", (outside / "f").string()));
  EXPECT_FALSE(scenario().writeFile("/Library/escape/x", "data"));
  EXPECT_FALSE(scenario().makeFolder("/Library/escape/sub"));
  EXPECT_FALSE(scenario().writeFile("/Library/file-link", "data"));
  EXPECT_TRUE(fs::is_empty(outside));
  // Inside the sandbox the link is just a link; the scenario can still see it.
  EXPECT_TRUE(scenario().fileFacts("/Library/escape")->isSymlink);
  fs::remove_all(outside);
}

TEST_F(SandboxBehaviour, SymlinkLeftByAnEarlierRunCannotMakeTheNextRunChangeTheHost) {
  const fs::path outside = scenario().hostRoot().parent_path() /
                           (scenario().hostRoot().filename().string() + "-outside");
  // Folders the command itself may replace: they are below the binds.
  for (const char* folder : {"/var/tmp/launchd-sim", "/var/tmp"}) {
    ASSERT_FALSE(fs::exists(outside));
    ASSERT_TRUE(fs::create_directory(outside));
    fs::permissions(outside, fs::perms::owner_all);
    const std::string replace =
        std::string("rm -rf ") + folder + " && ln -s '" + outside.string() + "' " + folder;
    ASSERT_EQ(scenario().run(replace).exitStatus, 0) << folder;
    const auto next = scenario().run("true");
    EXPECT_EQ(next.exitStatus, 125) << folder << ": " << next.stderrText;
    EXPECT_NE(next.stderrText.find("is a symlink"), std::string::npos) << next.stderrText;
    EXPECT_TRUE(fs::is_empty(outside)) << folder;
    EXPECT_EQ(fs::status(outside).permissions() & fs::perms::all, fs::perms::owner_all) << folder;
    fs::remove_all(outside);
    ASSERT_TRUE(scenario().removePath(folder));
  }
}

// Other tests, and other users of the host, mount and unmount volumes while
// sandboxes are being made. bubblewrap fails when a mount it is copying goes
// away under it, so nothing the script does may copy the host's whole tree:
// this bwrap fails the way the real one then does whenever it is asked to.
TEST_F(SandboxBehaviour, HostMountsComingAndGoingDoNotStopASandbox) {
  const std::string root = scenario().hostRoot().string();
  ASSERT_TRUE(fs::create_directory(root + "/fakebin"));
  {
    std::ofstream fake(root + "/fakebin/bwrap");
    fake << "#!/bin/sh\n"
            "previous=\n"
            "for argument; do\n"
            "  case $previous in --bind|--ro-bind|--dev-bind)\n"
            "    if [ \"$argument\" = / ]; then\n"
            "      echo 'bwrap: Can'\\''t bind mount / on /: Unable to apply mount flags:"
            " remount \"/newroot/tmp/gone\": No such file or directory' >&2\n"
            "      exit 1\n"
            "    fi ;;\n"
            "  esac\n"
            "  previous=$argument\n"
            "done\n"
            "PATH=/usr/sbin:/usr/bin:/sbin:/bin exec bwrap \"$@\"\n";
  }
  fs::permissions(root + "/fakebin/bwrap", fs::perms::owner_all);
  const auto result = sandbox::runProcess(
      {"env", "PATH=" + root + "/fakebin:/usr/sbin:/usr/bin:/sbin:/bin",
       paths_->runInSandbox.string(), "--root", root, "--launchctl", paths_->launchctl.string(),
       "touch", "/Library/ran"});
  EXPECT_EQ(result.exitStatus, 0) << result.stderrText;
  EXPECT_TRUE(fs::exists(root + "/Library/ran"));
}

struct RefusalCase {
  const char* name;
  std::vector<std::string> prefix;  // run before the script
  std::vector<std::string> arguments;
  const char* message;
};

TEST_F(SandboxBehaviour, RefusesWithAReasonAndAFixWhenItCannotSandbox) {
  const std::string script = paths_->runInSandbox.string();
  const std::string launchctl = paths_->launchctl.string();
  const std::string root = scenario().hostRoot().string();
  const std::vector<RefusalCase> cases = {
      {"not root",
       {"setpriv", "--reuid=1", "--regid=1", "--clear-groups"},
       {"--root", root, "--launchctl", launchctl, "touch", "/Library/ran"},
       "must run as root"},
      {"no root folder",
       {},
       {"--launchctl", launchctl, "touch", "/Library/ran"},
       "--root HOST is required"},
      {"root folder missing",
       {},
       {"--root", root + "/absent", "--launchctl", launchctl, "touch", "/Library/ran"},
       "is not a folder"},
      {"no simulator",
       {},
       {"--root", root, "touch", "/Library/ran"},
       "--launchctl FILE is required"},
      {"no command", {}, {"--root", root, "--launchctl", launchctl}, "no command given"},
      {"bubblewrap cannot make namespaces",
       {"env", "PATH=" + root + "/fakebin:/usr/sbin:/usr/bin:/sbin:/bin"},
       {"--root", root, "--launchctl", launchctl, "touch", "/Library/ran"},
       "bubblewrap cannot make a sandbox here: bwrap: No permissions to create new namespace"},
  };
  // A bwrap that fails the way it does in a container without the right to
  // make mount namespaces.
  ASSERT_TRUE(fs::create_directory(root + "/fakebin"));
  {
    std::ofstream fake(root + "/fakebin/bwrap");
    fake << "#!/bin/sh\necho 'bwrap: No permissions to create new namespace' >&2\nexit 1\n";
  }
  fs::permissions(root + "/fakebin/bwrap", fs::perms::owner_all);
  for (const auto& c : cases) {
    std::vector<std::string> argv = c.prefix;
    argv.push_back(script);
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    const auto result = sandbox::runProcess(argv);
    EXPECT_EQ(result.exitStatus, 125) << c.name;
    EXPECT_NE(result.stderrText.find(c.message), std::string::npos)
        << c.name << ": " << result.stderrText;
  }
  EXPECT_FALSE(fs::exists(root + "/absent"));
  EXPECT_FALSE(fs::exists(root + "/Library/ran")) << "a refusal runs nothing";
}

}  // namespace
}  // namespace sandbox_e2e
