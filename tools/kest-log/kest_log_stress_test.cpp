// Many writers into one file: waves of kest-log processes, each logging
// numbered lines, while later registrations segment the file under them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "kest/testing/scratch_folder.h"
#include "tools/kest-log/kest_log_options.h"
#include "tools/kest-log/testing/kest_log_process.h"

namespace kest_log {
namespace {

constexpr int kWaves = 3;
constexpr int kProcessesPerWave = 8;
constexpr int kLinesPerProcess = 20000;
constexpr long long kSegmentationSize = 10485760;  // the threshold 0 limit

// "w1 p3 n00042 xxxx…": who wrote it and which of its lines it is.
std::string numberedMessage(int wave, int process, int line) {
  char text[64];
  std::snprintf(text, sizeof text, "w%d p%d n%05d xxxxxxxxxxxxxxxxxxxxxxxx", wave, process, line);
  return text;
}

bool parseNumberedMessage(std::string_view message, int& wave, int& process, int& line) {
  char rest[64] = {};
  if (message.size() >= sizeof rest) return false;
  std::string copy(message);
  if (std::sscanf(copy.c_str(), "w%d p%d n%d %63s", &wave, &process, &line, rest) != 4)
    return false;
  return numberedMessage(wave, process, line) == message;
}

long long sizeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

class KestLogStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = testing::whyKestLogCannotRun();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(folder_.path().empty());
    // Retention off, so that every segment stays to be counted.
    folder_.write("wex.trace", "keeplogs");
  }

  void startWave(int wave, std::vector<pid_t>& writers) {
    for (int process = 0; process < kProcessesPerWave; ++process) {
      std::string input = "input-" + std::to_string(wave) + "-" + std::to_string(process);
      std::ofstream out(folder_.file(input));
      for (int line = 0; line < kLinesPerProcess; ++line) {
        out << numberedMessage(wave, process, line) << '\n';
      }
      out.close();
      testing::Launch launch;
      launch.arguments = {"-f", folder_.file("run.log"), "-c", "stress"};
      launch.standardInput = folder_.file(input);
      writers.push_back(testing::startKestLog(launch));
    }
  }

  kest::testing::ScratchFolder folder_;
};

TEST_F(KestLogStressTest, EveryLineArrivesExactlyOnceAndWholeAcrossLiveFileAndSegments) {
  std::vector<pid_t> writers;
  startWave(0, writers);
  // Each later wave starts once the live file has passed the limit, while the
  // earlier writers are still at it: its registrations segment under them.
  for (int wave = 1; wave < kWaves; ++wave) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (sizeOf(folder_.file("run.log")) < kSegmentationSize &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    startWave(wave, writers);
  }
  for (pid_t writer : writers) EXPECT_EQ(testing::waitForExit(writer), kExitSuccess);

  std::vector<std::string> logFiles;
  long long segmentBytes = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
    std::string name = entry.path().filename().string();
    if (name == "run.log" || name.rfind("run ", 0) == 0) logFiles.push_back(entry.path().string());
    if (name.rfind("run ", 0) == 0) segmentBytes += static_cast<long long>(entry.file_size());
  }
  // Each segmentation moves at least the limit (two within one second share
  // a segment): every later wave must have segmented.
  EXPECT_GE(segmentBytes, (kWaves - 1) * kSegmentationSize) << "later waves did not segment";

  std::vector<unsigned char> seen(kWaves * kProcessesPerWave * kLinesPerProcess, 0);
  long long lines = 0;
  long long broken = 0;
  for (const std::string& path : logFiles) {
    std::string content = kest::testing::readWholeFile(path);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << path << " ends inside a line";
    std::istringstream stream(content);
    for (std::string line; std::getline(stream, line);) {
      ++lines;
      std::vector<std::string_view> fields = testing::recordFields(line);
      int wave = 0, process = 0, number = 0;
      bool whole = fields.size() == 10 && parseNumberedMessage(fields[9], wave, process, number) &&
                   wave >= 0 && wave < kWaves && process >= 0 && process < kProcessesPerWave &&
                   number >= 0 && number < kLinesPerProcess &&
                   testing::isRecordLine(line, "INFO", "stress", fields[9]);
      if (!whole) {
        if (++broken <= 5) ADD_FAILURE() << "broken line in " << path << ": " << line;
        continue;
      }
      unsigned char& count = seen[(wave * kProcessesPerWave + process) * kLinesPerProcess + number];
      if (++count == 2) ADD_FAILURE() << "line written twice: " << fields[9];
    }
  }
  long long missing = std::count(seen.begin(), seen.end(), 0);
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(missing, 0) << "lines lost";
  EXPECT_EQ(lines, static_cast<long long>(seen.size()));
}

}  // namespace
}  // namespace kest_log
