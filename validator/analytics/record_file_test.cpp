#include "validator/analytics/record_file.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "vocabulary/constants.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

namespace fs = std::filesystem;

class RecordFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    path_ = (folder_ / kAnalyticsFileName).string();
    previousUmask_ = umask(022);
  }
  void TearDown() override { umask(previousUmask_); }

  void writePlain(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }
  static std::string contentOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(stat(path.c_str(), &status), 0);
    return status.st_mode & 07777;
  }
  std::vector<std::string> folderEntries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  testing::ScratchFolder scratch_;
  fs::path folder_ = scratch_.path();
  std::string path_;
  mode_t previousUmask_ = 0;
};

TEST_F(RecordFileTest, EveryRecordGetsItsOwnModeWhateverTheUmaskOrTheFileItReplaces) {
  umask(027);
  ASSERT_EQ(replaceFileContents(path_, "Zm9v", 0644), RecordFileOutcome::kWritten);
  EXPECT_EQ(contentOf(path_), "Zm9v");
  EXPECT_EQ(modeOf(path_), 0644u);
  for (const mode_t mode : {0600, 0644, 0755, 0666}) {
    writePlain(path_, "old", mode);
    ASSERT_EQ(replaceFileContents(path_, "new", 0644), RecordFileOutcome::kWritten);
    EXPECT_EQ(modeOf(path_), 0644u) << "replaced " << std::oct << mode;
  }
}

TEST_F(RecordFileTest, ShorterRecordReplacesALongerOneWhole) {
  writePlain(path_, std::string(300, 'A'), 0644);
  ASSERT_EQ(replaceFileContents(path_, "Zg==", 0644), RecordFileOutcome::kWritten);
  EXPECT_EQ(contentOf(path_), "Zg==");
  EXPECT_EQ(folderEntries(), std::vector<std::string>{kAnalyticsFileName});
}

TEST_F(RecordFileTest, MissingFolderCreatesNothing) {
  const std::string inMissingFolder = (folder_ / kKemClientFolderName / "record.json").string();
  EXPECT_EQ(replaceFileContents(inMissingFolder, "Zg==", 0644), RecordFileOutcome::kNotOpened);
  EXPECT_TRUE(folderEntries().empty());
}

TEST_F(RecordFileTest, SymlinkAtThePathIsReplacedNotWrittenThrough) {
  const std::string elsewhere = (folder_ / "elsewhere").string();
  writePlain(elsewhere, "precious", 0644);
  ASSERT_EQ(symlink(elsewhere.c_str(), path_.c_str()), 0);
  ASSERT_EQ(replaceFileContents(path_, "Zg==", 0644), RecordFileOutcome::kWritten);
  EXPECT_EQ(contentOf(elsewhere), "precious");
  EXPECT_FALSE(fs::is_symlink(path_));
  EXPECT_EQ(contentOf(path_), "Zg==");
}

// A record someone else owns stays theirs only under its old name: the new
// record is the writer's, and the old file (a second name of another file,
// say) is neither written nor chmod-ed.
TEST_F(RecordFileTest, ReplacedRecordIsTheWritersAndTheOldFileIsUntouched) {
  if (geteuid() != 0) GTEST_SKIP() << "only root can give a file away";
  const std::string other = (folder_ / "other").string();
  writePlain(other, "another file", 0600);
  ASSERT_EQ(chown(other.c_str(), 4321, 4322), 0);
  ASSERT_EQ(link(other.c_str(), path_.c_str()), 0);
  ASSERT_EQ(replaceFileContents(path_, "new", 0644), RecordFileOutcome::kWritten);
  struct stat status {};
  ASSERT_EQ(lstat(path_.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u);
  EXPECT_EQ(status.st_mode & 07777, 0644u);
  EXPECT_EQ(contentOf(path_), "new");
  ASSERT_EQ(lstat(other.c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 4321u);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  EXPECT_EQ(status.st_nlink, 1u);
  EXPECT_EQ(contentOf(other), "another file");
}

// A file-size limit makes the write itself fail, as a full disk would.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &previous_);
    previousHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = previous_;
    limited.rlim_cur = bytes;
    active_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &previous_);
    std::signal(SIGXFSZ, previousHandler_);
  }
  bool active() const { return active_; }

 private:
  rlimit previous_{};
  void (*previousHandler_)(int) = nullptr;
  bool active_ = false;
};

TEST_F(RecordFileTest, FailedWriteKeepsThePreviousRecordByteForByte) {
  const std::string previous = "eyJ2YWxpZGF0b3IiOiJvbGQifQ==";
  writePlain(path_, previous, 0644);
  RecordFileOutcome outcome;
  {
    FileSizeLimit limit(8);
    ASSERT_TRUE(limit.active());
    outcome = replaceFileContents(path_, std::string(64, 'B'), 0644);
  }
  EXPECT_EQ(outcome, RecordFileOutcome::kNotWritten);
  EXPECT_EQ(contentOf(path_), previous);
  EXPECT_EQ(modeOf(path_), 0644u);
  EXPECT_EQ(folderEntries(), std::vector<std::string>{kAnalyticsFileName});
}

}  // namespace
}  // namespace validator
