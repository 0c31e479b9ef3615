// Many writers into one file: waves of kest-log processes, each logging
// numbered lines, while the registrations of each later wave segment the file
// under the writers of the wave before.
//
// The test feeds every writer its lines through a FIFO, so it knows what each
// writer has been given, and it moves on only once every given line is in the
// files (a writer logs its lines in order, so its last given line being there
// means all of them are). Each step therefore starts from a known state, and
// what is asserted follows from what the writers did, never from how fast
// they did it.
//
// A segment is named by the wall clock's second it is made in, and a
// registration that finds that name taken leaves the content in the live
// file for a later one. So each wave registers only once the clock is seen
// past the second in which the wave before segmented: on a fast machine two
// waves would otherwise fall into one second, and the later one could not
// segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

#include "tools/kest-log/kest_log_options.h"
#include "tools/kest-log/testing/kest_log_process.h"
#include "vocabulary/testing/scratch_folder.h"

namespace kest_log {
namespace {

constexpr int kWaves = 3;
constexpr int kProcessesPerWave = 8;
constexpr int kLinesPerProcess = 20000;
// Lines each writer is given before the next wave starts: together they fill
// the live file past the limit once the wave's own registrations are done.
constexpr int kLinesBeforeNextWave = 16000;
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

// A whole record line of the test's writers: who wrote which of its lines.
struct Numbered {
  int writer = 0;  // wave * kProcessesPerWave + process
  int line = 0;
};
std::optional<Numbered> parseRecord(const std::string& line) {
  std::vector<std::string_view> fields = testing::recordFields(line);
  int wave = 0, process = 0, number = 0;
  bool whole = fields.size() == 10 && parseNumberedMessage(fields[9], wave, process, number) &&
               wave >= 0 && wave < kWaves && process >= 0 && process < kProcessesPerWave &&
               number >= 0 && number < kLinesPerProcess &&
               testing::isRecordLine(line, "INFO", "stress", fields[9]);
  if (!whole) return std::nullopt;
  return Numbered{wave * kProcessesPerWave + process, number};
}

long long sizeOf(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0 ? status.st_size : 0;
}

// The wall clock's second, read as segment names read it.
time_t wallClockSecond() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return now.tv_sec;
}

// Returns once the wall clock reads a later second than `second`.
void waitUntilPast(time_t second) {
  using std::chrono::system_clock;
  while (wallClockSecond() <= second) {
    std::this_thread::sleep_until(system_clock::from_time_t(second + 1));
  }
}

// One kest-log process and the FIFO it reads its lines from.
struct Writer {
  int wave = 0;
  int process = 0;
  pid_t pid = -1;
  int input = -1;  // the FIFO's writing end, the test's
  int given = 0;   // lines written into the FIFO so far
  std::optional<int> exitStatus;
};

class KestLogStressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason = testing::whyKestLogCannotRun();
    if (!reason.empty()) GTEST_SKIP() << reason;
    ASSERT_FALSE(folder_.path().empty());
    // A writer that dies must fail the test, not kill it through its FIFO.
    previousSigpipe_ = signal(SIGPIPE, SIG_IGN);
    // Retention off, so that every segment stays to be counted.
    folder_.write("wex.trace", "keeplogs");
  }
  void TearDown() override {
    for (Writer& writer : writers_) {
      if (writer.input != -1) close(writer.input);
      if (!writer.exitStatus) testing::waitForExit(writer.pid);
    }
    if (previousSigpipe_ != SIG_ERR) signal(SIGPIPE, previousSigpipe_);
  }

  std::string liveFile() const { return folder_.file("run.log"); }

  std::vector<std::string> logFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      std::string name = entry.path().filename().string();
      if (name == "run.log" || name.rfind("run ", 0) == 0) files.push_back(entry.path().string());
    }
    return files;
  }

  long long segmentBytes() const {
    long long bytes = 0;
    for (const std::string& file : logFiles()) {
      if (file != liveFile()) bytes += sizeOf(file);
    }
    return bytes;
  }

  // Starts the writers of `wave`, each reading from a FIFO of its own.
  void startWave(int wave) {
    for (int process = 0; process < kProcessesPerWave; ++process) {
      std::string fifo =
          folder_.file("input-" + std::to_string(wave) + "-" + std::to_string(process));
      ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
      testing::Launch launch;
      launch.arguments = {"-f", liveFile(), "-c", "stress"};
      launch.standardInput = fifo;
      Writer writer;
      writer.wave = wave;
      writer.process = process;
      writer.pid = testing::startKestLog(launch);
      ASSERT_GT(writer.pid, 0);
      // Close-on-exec: a FIFO held open by a later writer would never end.
      writer.input = open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_NE(writer.input, -1);
      writers_.push_back(writer);
    }
  }

  // Gives each of `which` its lines up to `upTo`, all writers at once.
  void give(const std::vector<Writer*>& which, int upTo) {
    std::vector<std::thread> feeders;
    for (Writer* writer : which) {
      feeders.emplace_back([writer, upTo] {
        std::string text;
        for (int line = writer->given; line < upTo; ++line) {
          text += numberedMessage(writer->wave, writer->process, line) + "\n";
        }
        std::size_t done = 0;
        while (done < text.size()) {
          ssize_t wrote = write(writer->input, text.data() + done, text.size() - done);
          if (wrote < 0 && errno == EINTR) continue;
          if (wrote <= 0) return;  // the writer is gone: waitUntilWritten says so
          done += static_cast<std::size_t>(wrote);
        }
        writer->given = upTo;
      });
    }
    for (std::thread& feeder : feeders) feeder.join();
  }

  std::vector<Writer*> ofWave(int wave) {
    std::vector<Writer*> which;
    for (Writer& writer : writers_) {
      if (writer.wave == wave) which.push_back(&writer);
    }
    return which;
  }

  // Whether every writer's last given line is in the live file or a segment.
  // A line caught in the middle of a segmentation may be missed (never seen
  // twice), so a miss only means: look again.
  bool everyGivenLineIsWritten() const {
    std::vector<int> highest(kWaves * kProcessesPerWave, -1);
    for (const std::string& file : logFiles()) {
      const std::string content = validator::testing::readWholeFile(file);
      std::string_view rest = content;
      while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        // Only the message is looked at here; whole lines are checked at the end.
        std::size_t at = line.rfind(" | ");
        int wave = 0, process = 0, number = 0;
        if (at == std::string_view::npos ||
            !parseNumberedMessage(line.substr(at + 3), wave, process, number) || wave < 0 ||
            wave >= kWaves || process < 0 || process >= kProcessesPerWave) {
          continue;
        }
        int& top = highest[wave * kProcessesPerWave + process];
        top = std::max(top, number);
      }
    }
    for (const Writer& writer : writers_) {
      if (highest[writer.wave * kProcessesPerWave + writer.process] < writer.given - 1) {
        return false;
      }
    }
    return true;
  }

  // Waits until every given line is written. Fails at once when a writer
  // ends before its input does: it would never write the rest.
  void waitUntilWritten() {
    while (!everyGivenLineIsWritten()) {
      for (Writer& writer : writers_) {
        int status = 0;
        if (!writer.exitStatus && waitpid(writer.pid, &status, WNOHANG) == writer.pid) {
          writer.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
          FAIL() << "writer w" << writer.wave << " p" << writer.process
                 << " ended early with status " << *writer.exitStatus;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  validator::testing::ScratchFolder folder_;
  std::vector<Writer> writers_;
  sighandler_t previousSigpipe_ = SIG_ERR;
};

TEST_F(KestLogStressTest, EveryLineArrivesExactlyOnceAndWholeAcrossLiveFileAndSegments) {
  long long dueSize = 0;  // the live file, at or past the limit, before a wave
  std::optional<time_t> lastSegmented;  // a second no earlier than the last segment's
  for (int wave = 0; wave < kWaves; ++wave) {
    if (lastSegmented) waitUntilPast(*lastSegmented);
    const long long segmentedBefore = segmentBytes();
    // The wave registers, and writes a first line each, while the writers
    // of the wave before write the rest of theirs.
    ASSERT_NO_FATAL_FAILURE(startWave(wave));
    std::thread rest;
    if (wave > 0) rest = std::thread([&] { give(ofWave(wave - 1), kLinesPerProcess); });
    give(ofWave(wave), 1);
    if (rest.joinable()) rest.join();
    ASSERT_NO_FATAL_FAILURE(waitUntilWritten());
    // Only registrations shrink the live file, so the first of this wave
    // found it at least dueSize long and moved all of it into a segment.
    if (wave > 0) {
      EXPECT_GE(segmentBytes() - segmentedBefore, dueSize) << "wave " << wave << " did not segment";
      // Read after every registration of the wave is done, so after its
      // segment was named.
      lastSegmented = wallClockSecond();
    }
    // Every registration of the wave is done: the live file now only grows.
    give(ofWave(wave), kLinesBeforeNextWave);
    ASSERT_NO_FATAL_FAILURE(waitUntilWritten());
    dueSize = sizeOf(liveFile());
    ASSERT_GE(dueSize, kSegmentationSize) << "wave " << wave << " left the file short of the limit";
  }
  give(ofWave(kWaves - 1), kLinesPerProcess);
  for (Writer& writer : writers_) {
    close(writer.input);
    writer.input = -1;
  }
  for (Writer& writer : writers_) {
    if (!writer.exitStatus) writer.exitStatus = testing::waitForExit(writer.pid);
    EXPECT_EQ(writer.exitStatus, kExitSuccess) << "w" << writer.wave << " p" << writer.process;
  }

  std::vector<unsigned char> seen(kWaves * kProcessesPerWave * kLinesPerProcess, 0);
  long long lines = 0;
  long long broken = 0;
  for (const std::string& path : logFiles()) {
    std::string content = validator::testing::readWholeFile(path);
    EXPECT_TRUE(content.empty() || content.back() == '\n') << path << " ends inside a line";
    std::istringstream stream(content);
    for (std::string line; std::getline(stream, line);) {
      ++lines;
      std::optional<Numbered> numbered = parseRecord(line);
      if (!numbered) {
        if (++broken <= 5) ADD_FAILURE() << "broken line in " << path << ": " << line;
        continue;
      }
      unsigned char& count = seen[numbered->writer * kLinesPerProcess + numbered->line];
      if (++count == 2) ADD_FAILURE() << "line written twice: " << line;
    }
  }
  long long missing = std::count(seen.begin(), seen.end(), 0);
  EXPECT_EQ(broken, 0);
  EXPECT_EQ(missing, 0) << "lines lost";
  EXPECT_EQ(lines, static_cast<long long>(seen.size()));
}

}  // namespace
}  // namespace kest_log
