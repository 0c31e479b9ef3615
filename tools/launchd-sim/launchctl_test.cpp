#include "tools/launchd-sim/launchctl.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <csignal>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/copyfile/quarantine.h"
#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/journal.h"
#include "tools/launchd-sim/session.h"
#include "tools/launchd-sim/state_files.h"

namespace launchd_sim {
namespace {

namespace fs = std::filesystem;

std::string jobPlist(const std::string& label, const std::string& program, bool runAtLoad) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
         "<key>Label</key><string>" +
         label +
         "</string>"
         "<key>ProgramArguments</key><array><string>" +
         program + "</string></array>" + (runAtLoad ? "<key>RunAtLoad</key><true/>" : "") +
         "</dict></plist>\n";
}

// Calls the simulator directly against a state folder of its own; the caller
// identity is only what the simulator is told, so no uid switch is needed.
class LaunchctlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/launchd-sim-test.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    state_ = root_ / "state";
    plist_ = (root_ / "com.x.plist").string();
    daemons_ = root_ / "LaunchDaemons";
  }
  void TearDown() override { fs::remove_all(root_); }

  void writeFile(const std::string& path, const std::string& content, mode_t mode = 0644,
                 uid_t owner = 0) {
    std::ofstream(path, std::ios::trunc) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, 0), 0);
  }
  void setKnobs(const std::string& text) {
    ASSERT_TRUE(ensureStateDir(state_, nullptr));
    writeFile((state_ / "knobs").string(), text);
  }
  // Each domain's lines into that domain's own faults file.
  void addFaults(const std::string& text) {
    ASSERT_TRUE(ensureStateDir(state_, nullptr));
    std::map<std::string, std::string> byDomain;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      byDomain[line.substr(0, line.find(' '))] += line + "\n";
    }
    for (const auto& [domain, faults] : byDomain) {
      writeFile(domainFaultsPath(state_, domain).string(), faults);
    }
  }
  std::vector<JournalEntry> journal() { return readJournals(state_); }
  Outcome run(std::vector<std::string> args, uid_t euid = 0) {
    args.insert(args.begin(), "launchctl");
    return runLaunchctl(args, CallerContext{euid, state_, std::nullopt, daemons_});
  }
  std::string list(uid_t euid = 0) { return run({"list"}, euid).stdoutText; }
  DomainTable table(const std::string& domain) {
    bool missing = false;
    const auto text = readWholeFile(domainTablePath(state_, domain), &missing);
    return parseDomainTable(text.value_or("")).value_or(DomainTable{});
  }

  // Every change the journal recorded that starts with `prefix`.
  std::vector<std::string> journalChanges(const std::string& prefix) {
    std::vector<std::string> found;
    const auto text = readWholeFile(state_ / "journal", nullptr);
    for (const auto& entry : parseJournal(text.value_or(""), nullptr)) {
      for (const auto& change : entry.changes) {
        if (change.starts_with(prefix)) found.push_back(change);
      }
    }
    return found;
  }
  // Whether this folder's file system holds the quarantine at all.
  bool quarantine(const std::string& path) {
    return setxattr(path.c_str(), platform::kQuarantineAttributeName, "0083;sim", 8, 0) == 0;
  }

  fs::path root_;
  fs::path state_;
  std::string plist_;
  fs::path daemons_;
};

std::string keptAlive(std::string plist) {
  const std::string runAtLoad = "<key>RunAtLoad</key><true/>";
  return plist.replace(plist.find(runAtLoad), runAtLoad.size(),
                       runAtLoad + "<key>KeepAlive</key><true/>");
}

TEST_F(LaunchctlTest, SuccessfulLoadIsSilentAndListedInTheCallersDomain) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  const Outcome load = run({"load", "-wF", plist_});
  EXPECT_EQ(load.stdoutText, "");
  EXPECT_EQ(load.stderrText, "");
  EXPECT_EQ(load.exitStatus, 0);
  const std::string rows = list();
  EXPECT_TRUE(rows.starts_with("PID\tStatus\tLabel\n")) << rows;
  EXPECT_NE(rows.find("\t0\tcom.x\n"), std::string::npos) << rows;
  EXPECT_EQ(rows.find("-\t0\tcom.x"), std::string::npos) << "a RunAtLoad job runs: " << rows;
  EXPECT_EQ(list(501), "PID\tStatus\tLabel\n") << "a user never sees the system domain";
  EXPECT_FALSE(table("system").disabledOverrides.at("com.x"));
}

struct RefusalCase {
  const char* name;
  mode_t mode;
  uid_t owner;
  std::string p2Text;
};

TEST_F(LaunchctlTest, BadOwnerOrModeIsRefusedWithExitZeroAndNotLoaded) {
  const std::vector<RefusalCase> cases = {
      {"owned by uid 1000", 0644, 1000, ": Path had bad ownership/permissions\n"},
      {"group-writable", 0664, 0, ": Path had bad ownership/permissions\n"},
      {"world-writable", 0646, 0, ": Path had bad ownership/permissions\n"},
  };
  for (const auto& c : cases) {
    writeFile(plist_, jobPlist("com.x", "/bin/true", true), c.mode, c.owner);
    setKnobs("profile=P2\n");
    const Outcome p2 = run({"load", "-wF", plist_});
    EXPECT_EQ(p2.stderrText, plist_ + c.p2Text) << c.name;
    EXPECT_EQ(p2.exitStatus, 0) << c.name;
    setKnobs("profile=P5\n");
    const Outcome p5 = run({"load", "-wF", plist_});
    EXPECT_EQ(p5.stderrText,
              "Load failed: 5: Input/output error\n"
              "Try running `launchctl bootstrap` as root for richer errors.\n")
        << c.name;
    EXPECT_EQ(p5.exitStatus, 0) << c.name;
    EXPECT_EQ(list().find("com.x"), std::string::npos) << c.name;
    // launchd1's -F skipped these checks: the same file loads there.
    setKnobs("profile=P1\n");
    EXPECT_EQ(run({"load", "-wF", plist_}).stderrText, "") << c.name;
    EXPECT_NE(list().find("com.x"), std::string::npos) << c.name;
    EXPECT_EQ(run({"unload", "-wF", plist_}).stderrText, "") << c.name;
  }
}

TEST_F(LaunchctlTest, ModesWithoutGroupOrWorldWriteAreAccepted) {
  for (const mode_t mode : {0600, 0644, 0755}) {
    writeFile(plist_, jobPlist("com.x", "/bin/true", false), mode);
    EXPECT_EQ(run({"load", "-wF", plist_}).stderrText, "") << std::oct << mode;
    EXPECT_EQ(run({"unload", "-wF", plist_}).stderrText, "") << std::oct << mode;
  }
}

TEST_F(LaunchctlTest, SecondLoadSaysAlreadyLoadedAndKeepsTheOldSnapshot) {
  setKnobs("profile=P2\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  run({"load", "-wF", plist_});
  const JobRecord before = table("system").jobs.at(0);
  writeFile(plist_, jobPlist("com.x", "/bin/false", false));
  const Outcome again = run({"load", "-wF", plist_});
  EXPECT_EQ(again.stderrText, plist_ + ": service already loaded\n");
  EXPECT_EQ(again.exitStatus, 0);
  const DomainTable after = table("system");
  ASSERT_EQ(after.jobs.size(), 1u);
  EXPECT_EQ(after.jobs[0], before);
  EXPECT_EQ(after.jobs[0].programArguments, std::vector<std::string>{"/bin/true"});
}

TEST_F(LaunchctlTest, UnloadOfAJobNotLoadedFailsQuietlyButWritesTheOverride) {
  setKnobs("profile=P2\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  const Outcome unload = run({"unload", "-wF", plist_});
  EXPECT_EQ(unload.stderrText, plist_ + ": Could not find specified service\n");
  EXPECT_EQ(unload.exitStatus, 0);
  EXPECT_TRUE(table("system").disabledOverrides.at("com.x"));
}

TEST_F(LaunchctlTest, UserUnloadNeverChangesTheSystemDomain) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  run({"load", "-wF", plist_});
  const DomainTable system = table("system");
  const Outcome unload = run({"unload", "-wF", plist_}, 1);
  EXPECT_EQ(unload.exitStatus, 0);
  EXPECT_NE(unload.stderrText.find("Unload failed: 5: Input/output error"), std::string::npos);
  EXPECT_EQ(table("system"), system);
  EXPECT_NE(list().find("com.x"), std::string::npos);
}

TEST_F(LaunchctlTest, MissingProgramIsLoadedAndListedWithStatus78) {
  writeFile(plist_, jobPlist("com.x", "/nonexistent/VESKService", true));
  const Outcome load = run({"load", "-wF", plist_});
  EXPECT_EQ(load.stderrText, "");
  EXPECT_EQ(load.exitStatus, 0);
  EXPECT_NE(list().find("-\t78\tcom.x\n"), std::string::npos) << list();
}

TEST_F(LaunchctlTest, OnDemandJobAndRelativeProgramOnStandardPath) {
  writeFile(plist_, jobPlist("com.x", "/nonexistent", false));
  run({"load", "-wF", plist_});
  EXPECT_NE(list().find("-\t0\tcom.x\n"), std::string::npos) << "never started, never failed";
  const std::string relative = (root_ / "rel.plist").string();
  writeFile(relative, jobPlist("com.rel", "true", true));
  run({"load", "-wF", relative});
  EXPECT_EQ(list().find("-\t78\tcom.rel"), std::string::npos) << list();
}

TEST_F(LaunchctlTest, UnloadReadsTheCurrentFileSoACorruptOneLeavesTheJob) {
  setKnobs("profile=P2\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  run({"load", "-wF", plist_});
  writeFile(plist_, "garbage");
  const Outcome unload = run({"unload", "-wF", plist_});
  EXPECT_EQ(unload.stderrText, plist_ + ": Invalid property list\n");
  EXPECT_EQ(unload.exitStatus, 0);
  EXPECT_NE(list().find("com.x"), std::string::npos);
}

TEST_F(LaunchctlTest, MissingFileFollowsEachProfilesExitRule) {
  const std::string absent = (root_ / "absent.plist").string();
  setKnobs("profile=P2\n");
  for (const char* sub : {"load", "unload"}) {
    const Outcome outcome = run({sub, "-wF", absent});
    EXPECT_EQ(outcome.stderrText, absent + ": No such file or directory\n") << sub;
    EXPECT_EQ(outcome.exitStatus, 0) << sub;
  }
  setKnobs("profile=P1\n");
  const Outcome p1 = run({"unload", "-wF", absent});
  EXPECT_EQ(p1.stderrText, "launchctl: Couldn't stat(\"" + absent +
                               "\"): No such file or directory\nnothing found to unload\n");
  EXPECT_EQ(p1.exitStatus, 1);
}

TEST_F(LaunchctlTest, ChecksRunInLaunchdsOrder) {
  setKnobs("profile=P2\n");
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    std::string reason;
  };
  const std::vector<Case> cases = {
      // Ownership comes before parsing: garbage with a bad mode is a mode problem.
      {"bad mode beats bad content", "garbage", 0666, "Path had bad ownership/permissions"},
      {"invalid plist", "garbage", 0644, "Invalid property list"},
      {"no label", "<plist><dict><key>Program</key><string>/x</string></dict></plist>", 0644,
       "Invalid or missing service identifier"},
      {"no program", "<plist><dict><key>Label</key><string>com.x</string></dict></plist>", 0644,
       "Invalid or missing Program/ProgramArguments"},
  };
  for (const auto& c : cases) {
    writeFile(plist_, c.content, c.mode);
    EXPECT_EQ(run({"load", "-wF", plist_}).stderrText, plist_ + ": " + c.reason + "\n") << c.name;
  }
  EXPECT_TRUE(table("system").jobs.empty());
  // Only the last case got as far as a label: its -w override is stored.
  EXPECT_EQ(table("system").disabledOverrides, (std::map<std::string, bool>{{"com.x", false}}));
}

TEST_F(LaunchctlTest, MessagesShowTheResolvedPathOfASymlink) {
  setKnobs("profile=P2\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", false), 0664);
  const std::string link = (root_ / "link.plist").string();
  fs::create_symlink(plist_, link);
  EXPECT_EQ(run({"load", "-wF", link}).stderrText,
            plist_ + ": Path had bad ownership/permissions\n");
}

TEST_F(LaunchctlTest, UsageErrorsAreTheOnlyNonZeroExitOfLoad) {
  EXPECT_EQ(run({"load"}).exitStatus, kExitUsage);
  EXPECT_EQ(run({"load", "-wX", plist_}).exitStatus, kExitUsage);
  EXPECT_EQ(run({"frobnicate"}).exitStatus, kExitUsage);
  EXPECT_EQ(run({}).exitStatus, kExitUsage);
}

TEST_F(LaunchctlTest, ForcedFailuresTakeEffectOnceAndLeaveTheTable) {
  setKnobs("profile=P2\n");
  addFaults("system load already-loaded\nsystem unload exit:3\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  const Outcome forced = run({"load", "-wF", plist_});
  EXPECT_EQ(forced.stderrText, plist_ + ": service already loaded\n");
  EXPECT_EQ(forced.exitStatus, 0);
  EXPECT_TRUE(table("system").jobs.empty());
  EXPECT_EQ(run({"load", "-wF", plist_}).stderrText, "") << "one-shot";
  const Outcome unload = run({"unload", "-wF", plist_});
  EXPECT_EQ(unload.exitStatus, 3);
  EXPECT_EQ(table("system").jobs.size(), 1u);
  EXPECT_EQ(run({"unload", "-wF", plist_}).exitStatus, 0);
  EXPECT_TRUE(table("system").jobs.empty());
}

TEST_F(LaunchctlTest, MistypedFaultLineFailsLoudlyInsteadOfActingAsAnotherAnswer) {
  setKnobs("profile=P2\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  addFaults("system load ownersihp\nsystem list emtpy\nsystem unload exit:x\n");
  for (const char* sub : {"load", "list", "unload"}) {
    const Outcome outcome = sub == std::string("list") ? run({"list"}) : run({sub, "-wF", plist_});
    EXPECT_EQ(outcome.exitStatus, kExitStateUnreadable) << sub;
    EXPECT_EQ(outcome.stdoutText, "") << sub;
    EXPECT_TRUE(outcome.stderrText.starts_with("launchd-sim: bad fault action: "))
        << sub << ": " << outcome.stderrText;
  }
  EXPECT_TRUE(table("system").jobs.empty());
  EXPECT_EQ(run({"load", "-wF", plist_}).stderrText, "") << "each bad line was used up";
}

TEST_F(LaunchctlTest, ListModesAndForcedListAnswersPerDomain) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  run({"load", "-wF", plist_});
  addFaults(
      "user/1 list empty\n"
      "system list header-only\n"
      "system list dup-rows\n"
      "system list truncated\n"
      "system list garbage\n"
      "system list stderr-error:launchctl: broken:5\n");
  EXPECT_EQ(list(1), "") << "the user domain's line";
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n");
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n-\t0\tcom.x\n-\t0\tcom.x\n");
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n-\t0\tc") << "cut inside its last line";
  const std::string garbage = list();
  EXPECT_FALSE(garbage.empty());
  EXPECT_EQ(garbage.find('\t'), std::string::npos);
  const Outcome error = run({"list"});
  EXPECT_EQ(error.stdoutText, "");
  EXPECT_EQ(error.stderrText, "launchctl: broken\n");
  EXPECT_EQ(error.exitStatus, 5);
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n-\t0\tcom.x\n") << "all lines used up";
}

TEST_F(LaunchctlTest, SeedsAppearOnceWhenTheDomainIsNew) {
  setKnobs(
      "seed_jobs.system=3\n"
      "seed_near_miss.system=com.x.helper\n"
      "seed_job.user/1=com.x;pid=55\n"
      "job_state.com.apple.securityd=signal:9\n");
  const std::string rows = list();
  EXPECT_NE(rows.find("\tcom.apple.mDNSResponder\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("-\t-9\tcom.apple.securityd\n"), std::string::npos) << rows;
  EXPECT_NE(rows.find("-\t0\tcom.x.helper\n"), std::string::npos) << rows;
  EXPECT_EQ(list(1), "PID\tStatus\tLabel\n55\t0\tcom.x\n");
  // A seeded job is a real job: unloading it by its plist removes it once.
  writeFile(plist_, jobPlist("com.x", "/bin/true", false), 0644, 1);
  run({"unload", "-wF", plist_}, 1);
  EXPECT_EQ(list(1), "PID\tStatus\tLabel\n");
  EXPECT_EQ(table("system").jobs.size(), 4u);
}

TEST_F(LaunchctlTest, LagKnobsDelayThePidAndTheTeardown) {
  setKnobs("profile=P2\nstart_lag=1\nunload_lag=2\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  run({"load", "-wF", plist_});
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n-\t0\tcom.x\n") << "not started yet";
  EXPECT_EQ(list().find("-\t0\tcom.x"), std::string::npos) << "started by the second list";
  EXPECT_EQ(run({"unload", "-wF", plist_}).stderrText, "");
  EXPECT_NE(list().find("com.x"), std::string::npos) << "still tearing down";
  EXPECT_EQ(run({"load", "-wF", plist_}).stderrText, plist_ + ": service already loaded\n");
  EXPECT_NE(list().find("com.x"), std::string::npos);
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n") << "gone after two lists";
  EXPECT_EQ(run({"load", "-wF", plist_}).stderrText, "");
}

// New bytes written into the very file a running job was started from leave
// that file's cached signature stale: the job is killed, and every launch
// from the file after it, across unload and load, until the path names a
// new file.
TEST_F(LaunchctlTest, ProgramRewrittenInPlaceWhileRunningIsKilledUntilTheFileIsNew) {
  const std::string program = (root_ / "service").string();
  writeFile(program, "#!/bin/sh\n# v1\n", 0755);
  writeFile(plist_, jobPlist("com.x", program, true));
  run({"load", "-wF", plist_});
  ASSERT_NE(list().find("\t0\tcom.x\n"), std::string::npos);
  ASSERT_EQ(list().find("-\t"), std::string::npos) << "running";

  writeFile(program, "#!/bin/sh\n# v2, written into the same file\n", 0755);
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n-\t-9\tcom.x\n");
  run({"unload", "-wF", plist_});
  run({"load", "-wF", plist_});
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n-\t-9\tcom.x\n") << "a reload does not help";

  const std::string fresh = (root_ / "service.new").string();
  writeFile(fresh, "#!/bin/sh\n# v2, a new file\n", 0755);
  fs::rename(fresh, program);
  run({"unload", "-wF", plist_});
  run({"load", "-wF", plist_});
  const std::string listed = list();
  EXPECT_EQ(listed.find("-\t"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\t0\tcom.x\n"), std::string::npos) << listed;
  EXPECT_TRUE(table("system").staleSignatures.empty());

  std::vector<std::string> marks;
  for (const auto& entry : journal()) {
    for (const auto& change : entry.changes) {
      if (change.starts_with("rewritten") || change.starts_with("killed") ||
          change.starts_with("new file")) {
        marks.push_back(change);
      }
    }
  }
  EXPECT_EQ(marks, (std::vector<std::string>{
                       "rewritten in place system " + program, "killed system com.x signal 9",
                       "killed system com.x signal 9", "new file system " + program}));
}

TEST_F(LaunchctlTest, ProgramReplacedByANewFileOrWithTheKnobOffKeepsRunning) {
  const std::string program = (root_ / "service").string();
  const std::string fresh = (root_ / "service.new").string();
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place, knob off" : "renamed over");
    setKnobs(inPlace ? "kill_rewritten_programs=off\n" : "");
    writeFile(program, "#!/bin/sh\n# v1\n", 0755);
    writeFile(plist_, jobPlist("com.x", program, true));
    run({"load", "-wF", plist_});
    if (inPlace) {
      writeFile(program, "#!/bin/sh\n# v2\n", 0755);
    } else {
      writeFile(fresh, "#!/bin/sh\n# v2\n", 0755);
      fs::rename(fresh, program);
    }
    const std::string listed = list();
    EXPECT_EQ(listed.find("-9"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("-\t"), std::string::npos) << listed;
    run({"unload", "-wF", plist_});
  }
}

// A list's one-shot "rewrite" writes one file's bytes into another before it
// answers as usual: a test's way to change a file between two looks.
TEST_F(LaunchctlTest, RewriteFaultWritesIntoTheFileAndListsAsUsual) {
  const std::string target = (root_ / "target").string();
  const std::string source = (root_ / "source").string();
  writeFile(target, "old bytes of the target");
  writeFile(source, "new");
  const struct stat before = [&] {
    struct stat info {};
    stat(target.c_str(), &info);
    return info;
  }();
  addFaults("system list rewrite:" + target + "|" + source + "\n");
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n");
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new");
  struct stat after {};
  ASSERT_EQ(stat(target.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the same file";
  addFaults("system list rewrite:" + target + "|" + (root_ / "absent").string() + "\n");
  const Outcome bad = run({"list"});
  EXPECT_EQ(bad.exitStatus, kExitStateUnreadable);
  EXPECT_NE(bad.stderrText.find("bad fault action: rewrite:"), std::string::npos);
}

TEST_F(LaunchctlTest, DisabledJobWithoutFlagsLoadsButDoesNotStart) {
  setKnobs("preset_disabled.system=com.x:true\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  run({"load", plist_});
  EXPECT_NE(list().find("-\t0\tcom.x\n"), std::string::npos) << list();
  EXPECT_TRUE(table("system").disabledOverrides.at("com.x")) << "no -w, no change";
}

TEST_F(LaunchctlTest, NonrootCallerWithoutDomainAndOtherKnobs) {
  setKnobs("nonroot_domain=none\nextra_stderr=Warning: harmless\nexit_override.list=9\n");
  const Outcome user = run({"list"}, 1);
  EXPECT_EQ(user.stderrText, "Warning: harmless\nCould not find domain for port\n");
  EXPECT_EQ(user.exitStatus, 9);
  EXPECT_EQ(run({"list"}).stdoutText, "PID\tStatus\tLabel\n");
}

TEST_F(LaunchctlTest, UnreadableStateFailsLoudly) {
  setKnobs("state_corrupt=on\n");
  Outcome corrupt = run({"list"});
  EXPECT_EQ(corrupt.exitStatus, kExitStateUnreadable);
  EXPECT_EQ(corrupt.stderrText, "launchd-sim: state unreadable\n");
  setKnobs("");
  writeFile((state_ / "domain.system.plist").string(), "torn");
  corrupt = run({"list"});
  EXPECT_EQ(corrupt.exitStatus, kExitStateUnreadable);
  setKnobs("profile=P7\n");
  EXPECT_EQ(run({"list"}).exitStatus, kExitStateUnreadable) << "a bad knob is not ignored";
  fs::remove(state_ / "knobs");
  fs::create_directory(state_ / "knobs");
  corrupt = run({"list"});
  EXPECT_EQ(corrupt.exitStatus, kExitStateUnreadable);
  EXPECT_EQ(corrupt.stderrText, "launchd-sim: knobs unreadable: " + (state_ / "knobs").string() +
                                    ": not a regular file\n")
      << "the reason is named";
}

// Only root's state steers root's calls, and only a user's own steers
// theirs: a line that anyone else could have written is never believed.
TEST_F(LaunchctlTest, StateOthersCouldWriteIsNeverBelieved) {
  constexpr uid_t kOther = 1000;
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  ASSERT_EQ(run({"load", "-wF", plist_}).stderrText, "");
  const std::string loaded = "PID\tStatus\tLabel\n-\t0\tcom.x\n";

  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool believed;
  };
  for (const Case& c : {Case{"root's", 0644, 0, true}, Case{"writable by others", 0666, 0, false},
                        Case{"writable by the group", 0664, 0, false},
                        Case{"another user's", 0644, kOther, false}}) {
    SCOPED_TRACE(c.name);
    setKnobs("seed_near_miss.system=com.xy\n");
    ASSERT_EQ(chmod((state_ / "knobs").c_str(), c.mode), 0);
    ASSERT_EQ(chown((state_ / "knobs").c_str(), c.owner, 0), 0);
    EXPECT_EQ(run({"list"}).exitStatus, c.believed ? 0 : kExitStateUnreadable) << "knobs";
    fs::remove(state_ / "knobs");

    writeFile(domainFaultsPath(state_, "system").string(), "system list empty\n", c.mode, c.owner);
    EXPECT_EQ(list(), c.believed ? "" : loaded) << "faults";
    EXPECT_EQ(list(), loaded);
    fs::remove(domainFaultsPath(state_, "system"));
  }

  // A user's table, faults and journal are that user's alone.
  ASSERT_EQ(list(1), "PID\tStatus\tLabel\n");
  writeFile(domainTablePath(state_, "user/1").string(), "", 0644, kOther);
  EXPECT_EQ(run({"list"}, 1).exitStatus, kExitStateUnreadable) << "a table planted by another";
  writeFile(domainTablePath(state_, "user/1").string(), "", 0644, 1);
  writeFile(domainFaultsPath(state_, "user/1").string(), "user/1 list empty\n", 0644, kOther);
  EXPECT_EQ(list(1), "PID\tStatus\tLabel\n") << "faults planted by another";

  const auto forged =
      formatJournalLine({0, "P5", "system", {"launchctl", "load"}, "", "", 0, {}, 1});
  writeFile(domainJournalPath(state_, "user/1").string(), forged, 0644, 1);
  writeFile(domainJournalPath(state_, "user/2").string(), "", 0666, 2);
  EXPECT_EQ(run({"list"}, 2).exitStatus, 0);
  for (const auto& entry : journal()) {
    EXPECT_NE(entry.argv, (std::vector<std::string>{"launchctl", "load"})) << "a forged line";
    EXPECT_NE(entry.domain, "user/2") << "a journal others may write";
  }
}

TEST_F(LaunchctlTest, StateFolderOthersMayWriteIsRefused) {
  ASSERT_TRUE(ensureStateDir(state_, nullptr));
  const auto users = fs::status(state_ / "users");
  EXPECT_EQ(static_cast<int>(users.permissions()) & 07777, 01777);
  ASSERT_EQ(chmod(state_.c_str(), 01777), 0);
  const Outcome refused = run({"list"});
  EXPECT_EQ(refused.exitStatus, kExitStateUnreadable);
  EXPECT_NE(refused.stderrText.find("writable by group or others"), std::string::npos)
      << refused.stderrText;
  ASSERT_EQ(chmod(state_.c_str(), 0755), 0);
  ASSERT_EQ(chmod((state_ / "users").c_str(), 0777), 0);
  EXPECT_EQ(run({"list"}).exitStatus, kExitStateUnreadable) << "users' folder without sticky bit";
  ASSERT_EQ(chmod((state_ / "users").c_str(), 01777), 0);
  EXPECT_EQ(run({"list"}).exitStatus, 0);
}

TEST_F(LaunchctlTest, JournalRecordsEveryCallWithItsTableChanges) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  run({"load", "-wF", plist_});
  run({"unload", "-wF", plist_}, 1);
  run({"list"});
  const auto entries = journal();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].argv, (std::vector<std::string>{"launchctl", "load", "-wF", plist_}));
  EXPECT_EQ(entries[0].changes,
            (std::vector<std::string>{"override system com.x enabled", "added system com.x"}));
  EXPECT_EQ(entries[1].euid, 1u);
  EXPECT_EQ(entries[1].domain, "user/1");
  EXPECT_EQ(entries[1].changes, std::vector<std::string>{"override user/1 com.x disabled"});
  EXPECT_EQ(entries[2].stdoutText, "PID\tStatus\tLabel\n-\t0\tcom.x\n");
}

// launchd refuses to run a quarantined program from 10.10 on: the job is
// listed, never running, with status 78.
TEST_F(LaunchctlTest, QuarantinedProgramIsListedButNeverStarted) {
  const std::string program = (root_ / "service").string();
  writeFile(program, "#!/bin/sh\n", 0755);
  if (!quarantine(program)) GTEST_SKIP() << "no user extended attributes here";
  writeFile(plist_, jobPlist("com.x", program, true));
  struct Case {
    const char* knobs;
    bool refused;
  };
  for (const Case& c : {Case{"profile=P1\n", false}, Case{"profile=P2\n", true},
                        Case{"profile=P5\n", true}, Case{"profile=P6\n", true},
                        Case{"profile=P5\nquarantined_programs=off\n", false},
                        Case{"profile=P1\nquarantined_programs=on\n", true}}) {
    SCOPED_TRACE(c.knobs);
    setKnobs(c.knobs);
    const Outcome load = run({"load", "-wF", plist_});
    EXPECT_EQ(load.exitStatus, 0);
    EXPECT_EQ(load.stderrText, "") << "launchd says nothing at load";
    const std::string listed = list();
    EXPECT_EQ(listed.find("-\t78\tcom.x\n") != std::string::npos, c.refused) << listed;
    EXPECT_EQ(table("system").find("com.x")->pid.has_value(), !c.refused);
    EXPECT_EQ(journalChanges("refused quarantined program").size(), c.refused ? 1u : 0u);
    run({"unload", "-wF", plist_});
    fs::remove(state_ / "journal");
  }
}

// A KeepAlive job is tried again until it runs: once its program is a clean
// file it starts; a job only run at load stays as it was.
TEST_F(LaunchctlTest, KeptAliveJobStartsOnceItsProgramIsNoLongerQuarantined) {
  const std::string program = (root_ / "service").string();
  writeFile(program, "#!/bin/sh\n", 0755);
  if (!quarantine(program)) GTEST_SKIP() << "no user extended attributes here";
  const std::string once = (root_ / "once.plist").string();
  writeFile(plist_, keptAlive(jobPlist("com.x", program, true)));
  writeFile(once, jobPlist("com.once", program, true));
  run({"load", "-wF", plist_});
  run({"load", "-wF", once});
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n-\t78\tcom.x\n-\t78\tcom.once\n") << "still refused";
  const std::string fresh = (root_ / "service.new").string();
  writeFile(fresh, "#!/bin/sh\n", 0755);
  fs::rename(fresh, program);
  const std::string listed = list();
  EXPECT_EQ(listed.find("-\t78\tcom.x"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\t0\tcom.x\n"), std::string::npos) << listed;
  EXPECT_NE(listed.find("-\t78\tcom.once\n"), std::string::npos) << listed;
  EXPECT_EQ(journalChanges("respawned"), std::vector<std::string>{"respawned system com.x"});

  run({"unload", "-wF", plist_});
  if (!quarantine(program)) GTEST_SKIP();
  setKnobs("respawn_kept_alive=off\n");
  run({"load", "-wF", plist_});
  writeFile(fresh, "#!/bin/sh\n", 0755);
  fs::rename(fresh, program);
  EXPECT_NE(list().find("-\t78\tcom.x\n"), std::string::npos) << "not tried again";
}

// macOS 27 does not load a quarantined plist; how the legacy load says so is
// not known, so it prints the generic failure and exits 0. Unloading one
// is a knob of its own.
TEST_F(LaunchctlTest, QuarantinedPlistIsNotLoadedFromMacOS27) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  if (!quarantine(plist_)) GTEST_SKIP() << "no user extended attributes here";
  const std::string generic =
      "Load failed: 5: Input/output error\n"
      "Try running `launchctl bootstrap` as root for richer errors.\n";
  struct Case {
    const char* knobs;
    bool refused;
  };
  for (const Case& c : {Case{"profile=P5\n", false}, Case{"profile=P6\n", true},
                        Case{"profile=P6\nrefuse_quarantined_plists=off\n", false},
                        Case{"profile=P5\nrefuse_quarantined_plists=on\n", true}}) {
    SCOPED_TRACE(c.knobs);
    setKnobs(c.knobs);
    const Outcome load = run({"load", "-wF", plist_});
    EXPECT_EQ(load.exitStatus, 0);
    EXPECT_EQ(load.stderrText, c.refused ? generic : "");
    EXPECT_EQ(table("system").find("com.x") != nullptr, !c.refused);
    EXPECT_EQ(journalChanges("refused quarantined plist"),
              c.refused ? std::vector<std::string>{"refused quarantined plist system " + plist_}
                        : std::vector<std::string>{});
    run({"unload", "-wF", plist_});
    fs::remove(state_ / "journal");
  }
  setKnobs("profile=P6\nrefuse_quarantined_plists=off\n");
  run({"load", "-wF", plist_});
  setKnobs("profile=P6\nunload_refuses_quarantined_plists=on\n");
  const Outcome unload = run({"unload", "-wF", plist_});
  EXPECT_NE(unload.stderrText.find("Unload failed: 5: Input/output error"), std::string::npos);
  EXPECT_NE(table("system").find("com.x"), nullptr) << "the job stays";
}

// An item the user switched off in Background Task Management is not
// loaded: the generic failure, exit 0, not listed; other labels load.
TEST_F(LaunchctlTest, LabelSwitchedOffInBackgroundTaskManagementIsNotLoaded) {
  setKnobs("btm_disposition.com.x=disabled\nbtm_disposition.com.y=enabled\n");
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  const std::string other = (root_ / "com.y.plist").string();
  writeFile(other, jobPlist("com.y", "/bin/true", true));
  const Outcome load = run({"load", "-wF", plist_, other});
  EXPECT_EQ(load.exitStatus, 0);
  EXPECT_NE(load.stderrText.find("Load failed: 5: Input/output error"), std::string::npos);
  EXPECT_EQ(list().find("com.x"), std::string::npos);
  EXPECT_NE(list().find("com.y"), std::string::npos);
  EXPECT_EQ(journalChanges("refused btm"),
            std::vector<std::string>{"refused btm disabled system com.x"});
  EXPECT_FALSE(table("system").disabledOverrides.at("com.x")) << "BTM is not the override";
  setKnobs("btm_disposition.com.x=off\n");
  EXPECT_EQ(run({"list"}).exitStatus, kExitStateUnreadable) << "only enabled or disabled";
}

// Every daemon plist created or changed in LaunchDaemons, and the program it
// names, is a "Background Items Added" notice: counted between the calls
// made as root, from macOS 13 (P4) on; the first look only takes note.
TEST_F(LaunchctlTest, NewOrChangedDaemonFilesAreNoticedBetweenRootCalls) {
  fs::create_directory(daemons_);
  const std::string program = (root_ / "service").string();
  const std::string daemon = (daemons_ / "com.x.plist").string();
  writeFile(program, "#!/bin/sh\n", 0755);
  writeFile(daemon, jobPlist("com.x", program, true));
  list();
  EXPECT_TRUE(journalChanges("btm").empty()) << "the first look takes note";
  list();
  EXPECT_TRUE(journalChanges("btm").empty()) << "nothing changed";

  // A new plist is an item of its own; the program it names was there
  // before and is no notice.
  const std::string otherProgram = (root_ / "other").string();
  writeFile(otherProgram, "#!/bin/sh\n", 0755);
  list();
  const std::string fresh = (root_ / "service.new").string();
  writeFile(fresh, "#!/bin/sh\n", 0755);
  fs::rename(fresh, program);  // the same bytes, a new file
  const std::string other = (daemons_ / "com.y.plist").string();
  writeFile(other, jobPlist("com.y", otherProgram, true));
  list(1);
  EXPECT_TRUE(journalChanges("btm").empty()) << "a user's call does not look";
  list();
  EXPECT_EQ(journalChanges("btm"),
            (std::vector<std::string>{"btm notify " + other, "btm notify " + program}));
  // A program a plist named while it was missing is noticed when it comes.
  writeFile(daemon, jobPlist("com.x", (root_ / "later").string(), true));
  list();
  writeFile((root_ / "later").string(), "#!/bin/sh\n", 0755);
  list();
  EXPECT_EQ(journalChanges("btm").size(), 4u);
  EXPECT_EQ(journalChanges("btm").back(), "btm notify " + (root_ / "later").string());
  writeFile(daemon, jobPlist("com.x", program, true));
  list();
  fs::remove(state_ / "journal");
  fs::remove(other);
  chmod(program.c_str(), 0700);
  list();
  EXPECT_EQ(journalChanges("btm").size(), 0u) << "a removal or a mode is no notice";

  for (const char* knobs : {"profile=P3\n", "btm_notify=off\n"}) {
    SCOPED_TRACE(knobs);
    setKnobs(knobs);
    writeFile(daemon, jobPlist("com.x", program, false));
    list();
    EXPECT_EQ(journalChanges("btm").size(), 0u);
  }
  // Looked at again, the plist holds other bytes than when last seen.
  setKnobs("profile=P4\n");
  list();
  EXPECT_EQ(journalChanges("btm").size(), 1u) << "rewritten in place";

  // A FIFO, in LaunchDaemons or where a program belongs, is never read: the
  // call does not wait for a writer.
  const std::string fifo = (root_ / "fifo").string();
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  ASSERT_EQ(mkfifo((daemons_ / "fifo.plist").c_str(), 0644), 0);
  writeFile(daemon, jobPlist("com.x", fifo, true));
  list();
  EXPECT_EQ(journalChanges("btm").size(), 2u) << "the plist alone";
}

// A slow list answers after its pause, and the pause holds no lock: another
// caller takes the domain table's lock while the slow list still waits.
TEST_F(LaunchctlTest, SlowListWaitsWithoutHoldingTheTable) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", false));
  run({"load", "-wF", plist_});
  addFaults("system list slow:600\n");
  const pid_t slow = fork();
  ASSERT_GE(slow, 0);
  if (slow == 0) {
    run({"list"});
    _exit(0);
  }
  // The fault is taken (its file emptied) before the pause begins.
  for (;;) {
    const auto faults = readWholeFile(domainFaultsPath(state_, "system"), nullptr);
    if (faults && faults->empty()) break;
    usleep(1000);
  }
  const int fd = open(domainTablePath(state_, "system").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX), 0);
  int status = 0;
  EXPECT_EQ(waitpid(slow, &status, WNOHANG), 0) << "the slow list still waits";
  close(fd);
  kill(slow, SIGKILL);
  waitpid(slow, &status, 0);
}

// A job's process runs from the file it was started from: a new file
// renamed over the path leaves it running there, and a process that exits
// is started again only when the job is kept alive.
TEST_F(LaunchctlTest, ProcessesKeepTheirFileAndOnlyKeptAliveJobsComeBack) {
  const std::string program = (root_ / "service").string();
  writeFile(program, "#!/bin/sh\n# v1\n", 0755);
  const std::string once = (root_ / "once.plist").string();
  writeFile(plist_, keptAlive(jobPlist("com.x", program, true)));
  writeFile(once, jobPlist("com.once", program, true));
  run({"load", "-wF", plist_});
  run({"load", "-wF", once});
  const JobRecord before = *table("system").find("com.x");
  ASSERT_TRUE(before.pid);
  EXPECT_EQ(before.runningProgramFile, fileIdentity(program));

  const std::string fresh = (root_ / "service.new").string();
  writeFile(fresh, "#!/bin/sh\n# v2\n", 0755);
  fs::rename(fresh, program);
  list();
  const JobRecord renamed = *table("system").find("com.x");
  EXPECT_EQ(renamed.pid, before.pid) << "still the old process";
  EXPECT_EQ(renamed.runningProgramFile, before.runningProgramFile) << "on the old file";
  EXPECT_NE(renamed.runningProgramFile, fileIdentity(program));

  addFaults("system process exit:com.x:3\nsystem process exit:com.once:-15\n");
  const std::string afterFirst = list();
  EXPECT_EQ(afterFirst.find("-\t3\tcom.x"), std::string::npos) << "started again at once";
  EXPECT_NE(afterFirst.find("\t3\tcom.x\n"), std::string::npos) << afterFirst;
  const JobRecord respawned = *table("system").find("com.x");
  ASSERT_TRUE(respawned.pid);
  EXPECT_NE(respawned.pid, before.pid);
  EXPECT_EQ(respawned.runningProgramFile, fileIdentity(program)) << "from the new file";
  EXPECT_NE(list().find("-\t-15\tcom.once\n"), std::string::npos) << "run at load only";
  EXPECT_EQ(journalChanges("exited"), (std::vector<std::string>{"exited system com.x status 3",
                                                                "exited system com.once status -15"}));
}

struct KickstartCase {
  const char* situation;
  std::string plist;  // empty: the job is not loaded
  const char* program;  // "" missing, "q" quarantined, "stale" rewritten in place, else fine
  bool runningBefore;
  std::vector<std::string> flags;
  std::string stdoutText;  // "pid": the job's pid afterwards
  std::string stderrText;
  int exitStatus;
  std::string rowAfter;  // the job's row, the pid shown as "pid"
  bool newProcess;
};

// kickstart as launchctl(1) has it: -k kills a running instance and starts
// the job, without -k a running one is left alone, -p prints the pid; a
// program launchd refuses leaves the job without a process and the call
// still succeeds.
TEST_F(LaunchctlTest, KickstartStartsTheJobAsItsFlagsSay) {
  const std::string program = (root_ / "service").string();
  const std::string onDemand = jobPlist("com.x", program, false);
  const std::string atLoad = jobPlist("com.x", program, true);
  const std::vector<KickstartCase> cases = {
      {"not loaded", "", "ok", false, {"-k"}, "",
       "Could not find service \"com.x\" in domain for system\n", 113, "", false},
      {"running, no -k", atLoad, "ok", true, {"-p"}, "pid", "", 0, "pid\t0", false},
      {"running, -k", atLoad, "ok", true, {"-k"}, "", "", 0, "pid\t-9", true},
      {"running, -kp", atLoad, "ok", true, {"-kp"}, "pid", "", 0, "pid\t-9", true},
      {"on demand, not running", onDemand, "ok", false, {}, "", "", 0, "pid\t0", true},
      {"program missing", atLoad, "", false, {"-k"}, "", "", 0, "-\t78", false},
      {"program quarantined", atLoad, "q", false, {"-k", "-p"}, "", "", 0, "-\t78", false},
      {"program rewritten in place", atLoad, "stale", true, {"-k"}, "", "", 0, "-\t-9", false},
  };
  for (const KickstartCase& c : cases) {
    SCOPED_TRACE(c.situation);
    fs::remove_all(state_);
    fs::remove(program);
    if (std::string(c.program) != "") writeFile(program, "#!/bin/sh\n# v1\n", 0755);
    if (std::string(c.program) == "q" && !quarantine(program)) continue;
    if (!c.plist.empty()) {
      writeFile(plist_, c.plist);
      run({"load", "-wF", plist_});
      ASSERT_EQ(table("system").find("com.x")->pid.has_value(), c.runningBefore);
    }
    if (std::string(c.program) == "stale") {
      writeFile(program, "#!/bin/sh\n# v2, written into the same file\n", 0755);
    }
    const DomainTable loadedTable = table("system");
    const JobRecord* loaded = loadedTable.find("com.x");
    const int64_t before = loaded && loaded->pid ? *loaded->pid : -1;
    std::vector<std::string> args = {"kickstart"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    args.push_back("system/com.x");
    const Outcome outcome = run(args);
    const DomainTable after = table("system");
    const JobRecord* job = after.find("com.x");
    const std::string pid = job && job->pid ? std::to_string(*job->pid) : "-";
    EXPECT_EQ(outcome.stdoutText, c.stdoutText == "pid" ? pid + "\n" : c.stdoutText);
    EXPECT_EQ(outcome.stderrText, c.stderrText);
    EXPECT_EQ(outcome.exitStatus, c.exitStatus);
    if (c.rowAfter.empty()) continue;
    std::string row = c.rowAfter;
    if (row.starts_with("pid")) row.replace(0, 3, pid);
    EXPECT_NE(list().find(row + "\tcom.x\n"), std::string::npos) << list();
    ASSERT_NE(job, nullptr);
    EXPECT_EQ(job->pid && *job->pid != before, c.newProcess);
  }
}

TEST_F(LaunchctlTest, KickstartRefusesWhatItCannotTarget) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  run({"load", "-wF", plist_});
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"kickstart"},
                                             {"kickstart", "-x", "system/com.x"},
                                             {"kickstart", "com.x"},
                                             {"kickstart", "system/"},
                                             {"kickstart", "gui/501/com.x"},
                                             {"kickstart", "system/com.x", "system/com.x"}}) {
    SCOPED_TRACE(args.back());
    const Outcome outcome = run(args);
    EXPECT_EQ(outcome.exitStatus, kExitUsage);
    EXPECT_NE(outcome.stderrText.find("Usage: launchctl kickstart"), std::string::npos);
  }
  const Outcome user = run({"kickstart", "-k", "system/com.x"}, 1);
  EXPECT_EQ(user.exitStatus, 1);
  EXPECT_EQ(user.stderrText, "Could not kickstart service \"com.x\": 1: Operation not permitted\n");
  const Outcome own = run({"kickstart", "user/1/com.y"}, 1);
  EXPECT_EQ(own.exitStatus, kExitNoSuchService);
  EXPECT_EQ(own.stderrText, "Could not find service \"com.y\" in domain for uid: 1\n");
}

// A kickstart's forced answers change nothing: an exit status alone, or an
// error line with the status given (0 included).
TEST_F(LaunchctlTest, ForcedKickstartAnswersLeaveTheJob) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  run({"load", "-wF", plist_});
  const auto pid = table("system").find("com.x")->pid;
  addFaults(
      "system kickstart exit:5\n"
      "system kickstart stderr-error:Could not kickstart service \"com.x\": 5: Input/output "
      "error:0\n"
      "system kickstart ownership\n");
  const Outcome exit = run({"kickstart", "-k", "system/com.x"});
  EXPECT_EQ(exit.exitStatus, 5);
  EXPECT_EQ(exit.stderrText, "");
  const Outcome text = run({"kickstart", "-k", "system/com.x"});
  EXPECT_EQ(text.exitStatus, 0);
  EXPECT_EQ(text.stderrText, "Could not kickstart service \"com.x\": 5: Input/output error\n");
  EXPECT_EQ(table("system").find("com.x")->pid, pid);
  const Outcome bad = run({"kickstart", "-k", "system/com.x"});
  EXPECT_EQ(bad.exitStatus, kExitStateUnreadable) << "a load's failure id is no kickstart's";
}

// A paused call says where it waits and holds no lock while it waits; once
// its file is removed it goes on as it would have.
TEST_F(LaunchctlTest, PausedCallSignalsWhereItWaitsAndGoesOnWhenReleased) {
  writeFile(plist_, jobPlist("com.x", "/bin/true", true));
  addFaults("system load pause:before-load\n");
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(run({"load", "-wF", plist_}).exitStatus);
  const fs::path marker = state_ / "before-load.paused";
  std::optional<std::string> text;
  while (!(text = readWholeFile(marker, nullptr)) || text->empty()) usleep(1000);
  EXPECT_EQ(*text, std::to_string(child) + "\n");
  EXPECT_EQ(table("system").find("com.x"), nullptr) << "nothing done yet";
  EXPECT_EQ(list(), "PID\tStatus\tLabel\n") << "other calls go on meanwhile";
  fs::remove(marker);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(table("system").find("com.x"), nullptr) << "loaded once released";
}

}  // namespace
}  // namespace launchd_sim
