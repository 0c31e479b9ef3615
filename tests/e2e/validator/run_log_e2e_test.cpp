// The run log under the hands of an unprivileged local user, run for real in
// the sandbox: a live file grown to a terabyte on a small /tmp, and a console
// user's home whose Library is a link to a folder of root's.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>

#include <filesystem>
#include <string>
#include <vector>

#include "kest/log_segments.h"
#include "tests/e2e/validator/validator_scenario.h"

namespace validator_e2e {
namespace {

namespace fs = std::filesystem;

// The console user of these runs.
constexpr uid_t kUser = kNobody;
constexpr gid_t kUserGroup = kNobody;
constexpr const char* kUserHome = kNobodysHome;

LogLine error(const std::string& text) { return {2, "KEMValidator", text}; }

class RunLogUnderAttack : public testing::Test {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(startFresh()); }
  // A new sandbox world, the previous one removed.
  void startFresh() {
    scenario_.reset();
    std::string problem;
    scenario_ = ValidatorScenario::create(&problem);
    ASSERT_TRUE(scenario_) << problem;
  }
  void TearDown() override {
    if (!mountPoint_.empty()) umount2(mountPoint_.c_str(), MNT_DETACH);
  }

  // The sandbox's /tmp becomes a volume of `size` (as mount's option says it).
  void makeTmpASmallVolume(const char* size) {
    const auto tmp = scenario_->sandbox().hostPathOf("/tmp");
    ASSERT_TRUE(tmp);
    fs::create_directories(*tmp);
    const std::string options = std::string("size=") + size + ",mode=1777";
    ASSERT_EQ(mount("tmpfs", tmp->c_str(), "tmpfs", 0, options.c_str()), 0);
    mountPoint_ = tmp->string();
  }

  long long freeBytesOfTmp() const {
    struct statvfs volume {};
    EXPECT_EQ(statvfs(mountPoint_.c_str(), &volume), 0);
    return static_cast<long long>(volume.f_bavail) * static_cast<long long>(volume.f_frsize);
  }

  // The run log's segments in the sandbox's /tmp.
  std::vector<fs::path> segments() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(mountPoint_)) {
      if (entry.path().filename().string().rfind(kest::splitLogPath(kRunLog).base + " ", 0) == 0) {
        found.push_back(entry.path());
      }
    }
    return found;
  }

  std::unique_ptr<ValidatorScenario> scenario_;
  std::string mountPoint_;
};

// The live file is everybody's to write; grown to a terabyte it takes no
// space, and a segmentation that copied it would fill the volume. The run
// ends as it would have, the volume keeps its space, and what the file held
// is in the segment.
TEST_F(RunLogUnderAttack, LiveFileGrownToATerabyteOnASmallVolumeCostsItNoSpace) {
  ASSERT_NO_FATAL_FAILURE(makeTmpASmallVolume("64m"));
  ASSERT_TRUE(scenario_->putLoadedValidService());
  auto& s = *scenario_;
  const std::string peerLine = "a line a peer wrote before\n";
  const auto grown =
      s.sandbox().run(std::string("umask 0 && printf '") + peerLine.substr(0, peerLine.size() - 1) +
                          "\\n' > " + kRunLog + " && truncate -s 1T " + kRunLog,
                      sandbox::Identity{kUser, kUserGroup, true});
  ASSERT_EQ(grown.exitStatus, 0) << grown.stderrText;
  ASSERT_EQ(fs::file_size(mountPoint_ + "/" + kRunLogFileName), std::uintmax_t{1} << 40);
  const long long freeBefore = freeBytesOfTmp();

  // The run log's own lines and at most a few blocks of zeros around the
  // peer's line: nothing near the 64 MiB a copy of the holes would take.
  for (const char* value : {"first", "second"}) {
    const auto run = s.runValidator(std::string("-validator=") + value);
    EXPECT_EQ(run.exitStatus, 0) << value << ": " << run.stderrText;
    EXPECT_GE(freeBytesOfTmp(), freeBefore - (1 << 20)) << value;
    ASSERT_LT(fs::file_size(mountPoint_ + "/" + kRunLogFileName), std::uintmax_t{1} << 20)
        << value << ": the live file was not emptied";
    EXPECT_EQ(s.recordJson(), loadedValidRecord(value)) << value;
    const auto log = s.runLog();
    ASSERT_FALSE(log.empty()) << value;
    EXPECT_EQ(log.back(), error("Global Error Code:0")) << value;
  }

  const auto made = segments();
  ASSERT_EQ(made.size(), 1u) << "only the first run found the file past its limit";
  struct stat segment {};
  ASSERT_EQ(stat(made[0].c_str(), &segment), 0);
  EXPECT_LE(segment.st_size, 64 * 1024);
  const auto content = s.sandbox().readFile("/tmp/" + made[0].filename().string());
  ASSERT_TRUE(content);
  EXPECT_EQ(content->substr(0, peerLine.size()), peerLine);
  EXPECT_EQ(content->find_first_not_of('\0', peerLine.size()), std::string::npos);
}

// The folders the logging library makes in the console user's home are that
// user's, and a link in place of one of them leads root nowhere.
TEST_F(RunLogUnderAttack, ConsoleUsersFoldersAreTheirsAndNeverMadeThroughALink) {
  struct Case {
    const char* name;
    bool libraryIsALinkToRootsFolder;
  } cases[] = {{"plain home", false}, {"Library a link to a folder of root's", true}};
  for (const Case& c : cases) {
    ASSERT_NO_FATAL_FAILURE(startFresh());
    ASSERT_TRUE(scenario_->putLoadedValidService());
    auto& s = *scenario_;
    s.sandbox().setConsoleUser(kUser, kUserHome);
    const std::string rootsFolder = "/Library/Rooted";
    ASSERT_TRUE(s.sandbox().makeFolder(rootsFolder));
    if (c.libraryIsALinkToRootsFolder) {
      ASSERT_TRUE(s.sandbox().makeSymlink(std::string(kUserHome) + "/Library", rootsFolder));
    }

    const auto run = s.runValidator("-validator=home");
    EXPECT_EQ(run.exitStatus, 0) << c.name << ": " << run.stderrText;
    EXPECT_EQ(s.recordJson(), loadedValidRecord("home")) << c.name;

    EXPECT_FALSE(s.sandbox().fileFacts(rootsFolder + "/Logs")) << c.name;
    if (!c.libraryIsALinkToRootsFolder) {
      const auto home = s.sandbox().fileFacts(kUserHome);
      ASSERT_TRUE(home) << c.name;
      for (const std::string& folder :
           {std::string(kUserHome) + "/Library", std::string(kUserHome) + "/Library/Logs"}) {
        const auto facts = s.sandbox().fileFacts(folder);
        ASSERT_TRUE(facts) << c.name << ": " << folder;
        EXPECT_TRUE(facts->isDirectory) << folder;
        EXPECT_EQ(facts->uid, kUser) << folder;
        EXPECT_EQ(facts->gid, home->gid) << folder;
      }
    }
  }
}

}  // namespace
}  // namespace validator_e2e
