#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "tools/kest-log/kest_log_options.h"
#include "tools/kest-log/testing/kest_log_process.h"
#include "vocabulary/testing/scratch_folder.h"

namespace kest_log {
namespace {

using testing::isRecordLine;
using testing::Launch;
using testing::runKestLog;
using validator::testing::readWholeFile;

class KestLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = testing::whyKestLogCannotRun();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(folder_.path().empty());
    log_ = folder_.file("run.log");
  }
  Launch launch(std::vector<std::string> arguments) {
    Launch result;
    result.arguments = std::move(arguments);
    result.standardOutput = folder_.file("stdout");
    result.standardError = folder_.file("stderr");
    return result;
  }
  std::string errors() const { return readWholeFile(folder_.file("stderr")); }

  validator::testing::ScratchFolder folder_;
  std::string log_;
};

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(KestLogTest, MessageArgumentsBecomeOneRecordInANewWorldWritableFile) {
  mode_t saved = umask(077);
  int status = runKestLog(launch({"-f", log_, "-c", "Script", "-l", "warn", "hello", "world"}));
  umask(saved);
  EXPECT_EQ(status, kExitSuccess) << errors();
  std::vector<std::string> lines = linesOf(readWholeFile(log_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isRecordLine(lines[0], "WARN", "Script", "hello world")) << lines[0];
  struct stat file {};
  ASSERT_EQ(stat(log_.c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 07777, 0666u);
}

TEST_F(KestLogTest, EachLineOfStandardInputIsOneRecordTakenLiterally) {
  Launch run = launch({"-f", log_});
  run.standardInput = folder_.write("input", "first\n100% %s %n\nthird\n");
  ASSERT_EQ(runKestLog(run), kExitSuccess) << errors();
  folder_.write("input", "appended\n");
  ASSERT_EQ(runKestLog(run), kExitSuccess) << errors();
  std::vector<std::string> lines = linesOf(readWholeFile(log_));
  ASSERT_EQ(lines.size(), 4u);
  const char* expected[] = {"first", "100% %s %n", "third", "appended"};
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(isRecordLine(lines[i], "INFO", "", expected[i])) << lines[i];
  }
}

TEST_F(KestLogTest, RecordsUnderTheThresholdAreNotWritten) {
  EXPECT_EQ(runKestLog(launch({"-f", log_, "-t", "40", "-l", "info", "quiet"})), kExitSuccess);
  EXPECT_EQ(runKestLog(launch({"-f", log_, "-t", "40", "-l", "error", "loud"})), kExitSuccess);
  std::vector<std::string> lines = linesOf(readWholeFile(log_));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(isRecordLine(lines[0], "ERROR", "", "loud")) << lines[0];
}

TEST_F(KestLogTest, UnusableArgumentsAndFilesExitWithTwoAndAReason) {
  std::string victim = folder_.write("victim", "precious\n");
  std::filesystem::create_symlink(victim, folder_.file("link.log"));
  std::filesystem::create_directory(folder_.file("folder.log"));
  struct Case {
    std::vector<std::string> arguments;
    std::string reason;
  } cases[] = {
      {{"-l", "info", "x"}, "no log file"},
      {{"-f", log_, "-l", "loud", "x"}, "unknown level 'loud'"},
      {{"-f", log_, "-t", "high", "x"}, "not a whole number"},
      {{"-f", folder_.file("missing/run.log"), "x"}, "cannot use the log file"},
      {{"-f", folder_.file("link.log"), "x"}, "cannot use the log file"},
      {{"-f", folder_.file("folder.log"), "x"}, "cannot use the log file"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runKestLog(launch(c.arguments)), kExitUsage) << c.reason;
    EXPECT_NE(errors().find(c.reason), std::string::npos) << errors();
  }
  EXPECT_EQ(readWholeFile(victim), "precious\n");
  EXPECT_FALSE(std::filesystem::exists(log_));
}

TEST_F(KestLogTest, HelpPrintsTheUsageAndSucceeds) {
  EXPECT_EQ(runKestLog(launch({"--help"})), kExitSuccess);
  EXPECT_NE(readWholeFile(folder_.file("stdout")).find("kest-log -f FILE"), std::string::npos);
}

TEST_F(KestLogTest, WriteThatFailsAfterTheFileOpenedExitsWithOne) {
  folder_.write("run.log", std::string(4096, 'x'));
  Launch run = launch({"-f", log_, "no room"});
  run.fileSizeLimit = 4096;  // every write past the present end fails
  EXPECT_EQ(runKestLog(run), kExitWriteFailed);
  EXPECT_NE(errors().find("could not write"), std::string::npos) << errors();
  EXPECT_EQ(std::filesystem::file_size(log_), 4096u);
}

}  // namespace
}  // namespace kest_log
