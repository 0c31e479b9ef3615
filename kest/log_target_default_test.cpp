#include "kest/log_target_default.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdarg>
#include <filesystem>
#include <functional>
#include <fstream>
#include <string>
#include <vector>

#include "kest/log_segments.h"
#include "kest/logging_core.h"
#include "platform/sysinfo/sysinfo.h"
#include "platform/sysinfo/testing/fake_system_services.h"
#include "vocabulary/testing/scratch_folder.h"

namespace kest {
namespace {

using validator::testing::readWholeFile;

constexpr unsigned long long k7March2021At140509Ms = 1615125909000ULL;  // UTC

// Every test runs in UTC, against a temporary console home (the target looks
// for marker files there) and a scratch folder for its log files.
class LogTargetDefaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(home_.path().empty());
    ASSERT_FALSE(folder_.path().empty());
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    unsetenv("TZ");
    tzset();
  }

  // A target pointed at folder_/name with `threshold`, not yet registered.
  std::unique_ptr<LogTargetDefault> makeTarget(const char* name = "run.log", int threshold = 0) {
    auto target = std::make_unique<LogTargetDefault>("TEST");
    target->setLogFile(name, folder_.path().c_str());
    target->setLogLevel(static_cast<Log_Level>(threshold));
    return target;
  }
  bool registerTarget(LogTargetDefault& target) {
    return LoggingCore::getInstance()->registerTarget(&target);
  }
  void unregisterTarget(LogTargetDefault& target) {
    LoggingCore::getInstance()->unregisterTarget(&target);
  }
  // Names in the scratch folder beginning with `prefix`, sorted.
  std::vector<std::string> namesStartingWith(const std::string& prefix) const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_.path())) {
      std::string name = entry.path().filename().string();
      if (name.rfind(prefix, 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  platform::sysinfo::testing::ScopedConsoleHome home_;
  validator::testing::ScratchFolder folder_;
};

void writeRecord(LogTargetDefault& target, int level, const RecordTexts& texts,
                 unsigned long long timeMs, const char* message) {
  target.writeLog(static_cast<Log_Level>(level), texts.context1, texts.context2, texts.context3,
                  texts.component, texts.detail1, texts.detail2, message, nullptr, timeMs);
}

void writeFormatted(LogTargetDefault& target, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
void writeFormatted(LogTargetDefault& target, const char* format, ...) {
  va_list args;
  va_start(args, format);
  target.writeLog(kLogLevelInfo, nullptr, nullptr, nullptr, "C", nullptr, nullptr, format, &args,
                  k7March2021At140509Ms);
  va_end(args);
}

std::string threadIdText() {
  return std::to_string(static_cast<std::int32_t>(platform::sysinfo::currentThreadId()));
}

// The segment names the next `seconds` seconds can give a log named "run.log".
std::vector<std::string> nextSegmentNames(int seconds) {
  std::vector<std::string> names;
  const time_t now = time(nullptr);
  for (int ahead = 0; ahead < seconds; ++ahead) {
    std::tm local{};
    const time_t when = now + ahead;
    localtime_r(&when, &local);
    char stamp[64];
    strftime(stamp, sizeof stamp, "%m-%d-%Y %H-%M-%S", &local);
    names.push_back(std::string("run ") + stamp + ".log");
  }
  return names;
}

// Writes past `bytes` of any file fail (EFBIG, SIGXFSZ ignored) while the
// object lives: a full volume, for one process.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    set_ = sigaction(SIGXFSZ, &ignore, &previousAction_) == 0 &&
           getrlimit(RLIMIT_FSIZE, &previousLimit_) == 0;
    rlimit limited = previousLimit_;
    limited.rlim_cur = bytes;
    set_ = set_ && setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~ScopedFileSizeLimit() { lift(); }
  ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
  ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;
  bool set() const { return set_; }
  void lift() {
    if (!set_) return;
    setrlimit(RLIMIT_FSIZE, &previousLimit_);
    sigaction(SIGXFSZ, &previousAction_, nullptr);
    set_ = false;
  }

 private:
  struct sigaction previousAction_ {};
  rlimit previousLimit_{};
  bool set_ = false;
};

// Grows or creates a file to `size` bytes (sparse: fast even at 50 MiB).
void makeFileOfSize(const std::string& path, long long size) {
  std::ofstream(path, std::ios::app).close();
  std::filesystem::resize_file(path, static_cast<std::uintmax_t>(size));
}

TEST_F(LogTargetDefaultTest, RecordLinesToTheByte) {
  const std::string tid = threadIdText();
  const std::string stamp = "03/07/21 14:05:09";
  const RecordTexts main{nullptr, nullptr, nullptr, "Main", nullptr, nullptr};
  struct Case {
    int threshold;
    int level;
    RecordTexts texts;
    unsigned long long timeMs;
    const char* message;
    std::string expected;  // empty: nothing written
  } cases[] = {
      {0, 30, main, k7March2021At140509Ms + 123, "started",
       stamp + ":123 | [INFO] |  |  |  | Main |  |  | " + tid + " | started\n"},
      {0,
       30,
       {},
       k7March2021At140509Ms + 5,
       "msg",
       stamp + ":005 | [INFO] |  |  |  |  |  |  | " + tid + " | msg\n"},
      {0,
       50,
       {"a", "b", "c", "Comp", "d1", "d2"},
       k7March2021At140509Ms,
       "m",
       stamp + ":000 | [ERROR] | a | b | c | Comp | d1 | d2 | " + tid + " | m\n"},
      {0, 10, main, k7March2021At140509Ms, "t",
       stamp + ":000 | [TRACE] |  |  |  | Main |  |  | " + tid + " | t\n"},
      {0, 60, main, k7March2021At140509Ms, "f",
       stamp + ":000 | [FATAL] |  |  |  | Main |  |  | " + tid + " | f\n"},
      {0, 70, main, k7March2021At140509Ms, "n",
       stamp + ":000 | [NONE] |  |  |  | Main |  |  | " + tid + " | n\n"},
      {0, 4, main, k7March2021At140509Ms, "x",
       stamp + ":000 | [ALL] |  |  |  | Main |  |  | " + tid + " | x\n"},
      {0, 30, main, k7March2021At140509Ms, "tok eyJhbGc.eyJzdWI.sig",
       stamp + ":000 | [WARN] |  |  |  | Main |  |  | " + tid +
           " | Found access/device token. Log skipped.\n"},
      {0, 30, main, k7March2021At140509Ms, "eyJ but no second part",
       stamp + ":000 | [INFO] |  |  |  | Main |  |  | " + tid + " | eyJ but no second part\n"},
      {0, 30, main, k7March2021At140509Ms, "only .eyJ",
       stamp + ":000 | [INFO] |  |  |  | Main |  |  | " + tid + " | only .eyJ\n"},
      {30, 20, main, k7March2021At140509Ms, "eyJa.eyJb", ""},
      {20, 20, main, k7March2021At140509Ms, "eyJa.eyJb",
       stamp + ":000 | [WARN] |  |  |  | Main |  |  | " + tid +
           " | Found access/device token. Log skipped.\n"},
      {0, 30, main, k7March2021At140509Ms, "100% %s %n not a format",
       stamp + ":000 | [INFO] |  |  |  | Main |  |  | " + tid + " | 100% %s %n not a format\n"},
  };
  int index = 0;
  for (const Case& c : cases) {
    std::string name = "line" + std::to_string(index++) + ".log";
    auto target = makeTarget(name.c_str(), c.threshold);
    ASSERT_TRUE(registerTarget(*target));
    writeRecord(*target, c.level, c.texts, c.timeMs, c.message);
    unregisterTarget(*target);
    EXPECT_EQ(readWholeFile(folder_.file(name)), c.expected) << c.message;
  }
}

TEST_F(LogTargetDefaultTest, FormattedMessagesAreCutToTheirBufferButFinishedOnesAreWhole) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  std::string longText(5000, 'x');
  writeFormatted(*target, "%d items", 3);
  writeFormatted(*target, "%s", longText.c_str());
  writeRecord(*target, 30, {}, k7March2021At140509Ms, longText.c_str());
  unregisterTarget(*target);
  std::istringstream lines(readWholeFile(folder_.file("run.log")));
  std::string line;
  std::vector<std::string> messages;
  while (std::getline(lines, line)) messages.push_back(line.substr(line.rfind(" | ") + 3));
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0], "3 items");
  EXPECT_EQ(messages[1], std::string(4094, 'x'));
  EXPECT_EQ(messages[2], longText);
}

TEST_F(LogTargetDefaultTest, ThresholdFiltersLowerLevels) {
  struct Case {
    int threshold;
    std::string expectedLabels;
  } cases[] = {{30, "INFO WARN ERROR FATAL NONE "},
               {0, "TRACE DEBUG INFO WARN ERROR FATAL NONE "},
               {70, "NONE "},
               {71, ""}};
  for (const Case& c : cases) {
    auto target = makeTarget("filter.log", c.threshold);
    ASSERT_TRUE(registerTarget(*target));
    for (int level : {10, 20, 30, 40, 50, 60, 70}) {
      writeRecord(*target, level, {}, k7March2021At140509Ms, "m");
    }
    unregisterTarget(*target);
    std::string labels;
    std::istringstream lines(readWholeFile(folder_.file("filter.log")));
    for (std::string line; std::getline(lines, line);) {
      std::size_t open = line.find('[');
      labels += line.substr(open + 1, line.find(']') - open - 1) + " ";
    }
    EXPECT_EQ(labels, c.expectedLabels) << c.threshold;
    std::filesystem::remove(folder_.file("filter.log"));
  }
}

TEST_F(LogTargetDefaultTest, HourlyCheckUsesThePreviousRecordsTime) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  const long long t = target->getLastCheckTime();
  EXPECT_EQ(target->getLastRecordTime(), t);
  auto at = [](long long seconds) { return static_cast<unsigned long long>(seconds) * 1000; };
  writeRecord(*target, 30, {}, at(t + 3599), "59:59 after");
  EXPECT_EQ(target->getLastCheckTime(), t);
  writeRecord(*target, 30, {}, at(t + 3660), "61:00 after");
  EXPECT_EQ(target->getLastCheckTime(), t) << "checked on the record's own time";
  // Past the size limit now: the next record must segment before it is written.
  makeFileOfSize(folder_.file("run.log"), 10485760);
  writeRecord(*target, 30, {}, at(t + 3661), "after the check");
  EXPECT_EQ(target->getLastCheckTime(), t + 3660);
  std::string live = readWholeFile(folder_.file("run.log"));
  EXPECT_NE(live.find("after the check"), std::string::npos);
  EXPECT_LT(live.size(), 200u) << "the live file was not segmented";
  EXPECT_EQ(namesStartingWith("run ").size(), 1u);
  // Within the next hour of record time, no further check.
  makeFileOfSize(folder_.file("run.log"), 10485760);
  writeRecord(*target, 30, {}, at(t + 3660 + 3599), "no check");
  EXPECT_EQ(target->getLastCheckTime(), t + 3660);
  EXPECT_GE(std::filesystem::file_size(folder_.file("run.log")), 10485760u);
  unregisterTarget(*target);
}

TEST_F(LogTargetDefaultTest, TargetNeverPointedAtAFileLogsIntoKestLogOfTheDefaultFolder) {
  LogTargetDefault target("TEST");
  ASSERT_TRUE(target.getLogFilePath().empty());
  ASSERT_TRUE(registerTarget(target));
  EXPECT_EQ(target.getLogFilePath(), home_.logsFolder() + "/KEST.log");
  writeRecord(target, 30, {}, k7March2021At140509Ms, "to the default file");
  unregisterTarget(target);
  EXPECT_NE(readWholeFile(home_.logsFolder() + "/KEST.log").find("| to the default file\n"),
            std::string::npos);
}

TEST_F(LogTargetDefaultTest, SetStreamPathJoinsTheNameToTheDefaultFolderOrKeepsThePath) {
  auto target = makeTarget();
  ASSERT_TRUE(target->SetStreamPath("other.log"));
  EXPECT_EQ(target->getLogFilePath(), home_.logsFolder() + "/other.log");
  home_.services().home.reset();
  EXPECT_FALSE(target->SetStreamPath("third.log"));
  EXPECT_EQ(target->getLogFilePath(), home_.logsFolder() + "/other.log");
}

TEST_F(LogTargetDefaultTest, NewLogFileIsWorldWritableWhateverTheUmask) {
  mode_t saved = umask(077);
  auto target = makeTarget("fresh.log");
  bool registered = registerTarget(*target);
  umask(saved);
  ASSERT_TRUE(registered);
  struct stat status {};
  ASSERT_EQ(stat(folder_.file("fresh.log").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0666u);
  unregisterTarget(*target);
}

TEST_F(LogTargetDefaultTest, ExistingLogFileKeepsItsMode) {
  std::string path = folder_.write("kept.log", "old\n");
  chmod(path.c_str(), 0640);
  auto target = makeTarget("kept.log");
  ASSERT_TRUE(registerTarget(*target));
  unregisterTarget(*target);
  struct stat status {};
  ASSERT_EQ(stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);
}

TEST_F(LogTargetDefaultTest, UnregisteredTargetWritesNothingAndReregisteringAppends) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "one");
  unregisterTarget(*target);
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "lost");
  EXPECT_TRUE(target->lastWriteFailed());
  ASSERT_TRUE(registerTarget(*target));
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "two");
  EXPECT_FALSE(target->lastWriteFailed());
  unregisterTarget(*target);
  std::string content = readWholeFile(folder_.file("run.log"));
  EXPECT_NE(content.find("one"), std::string::npos);
  EXPECT_EQ(content.find("lost"), std::string::npos);
  EXPECT_GT(content.find("two"), content.find("one"));
}

TEST_F(LogTargetDefaultTest, OldSystemVersionLeavesTheThreadIdEmpty) {
  std::string plist = folder_.write("SystemVersion.plist", R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0"><dict><key>ProductVersion</key><string>10.5</string></dict></plist>
)");
  home_.services().plistPath = plist;
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  writeRecord(*target, 30, {nullptr, nullptr, nullptr, "Main", nullptr, nullptr},
              k7March2021At140509Ms, "old");
  unregisterTarget(*target);
  EXPECT_EQ(readWholeFile(folder_.file("run.log")),
            "03/07/21 14:05:09:000 | [INFO] |  |  |  | Main |  |  |  | old\n");
}

TEST_F(LogTargetDefaultTest, SegmentationStartsExactlyAtTheThresholdsLimit) {
  struct Case {
    int threshold;
    long long size;
    bool segmented;
  } cases[] = {
      {0, 10485759, false},  {0, 10485760, true},  {30, 10485759, false}, {30, 10485760, true},
      {20, 20971519, false}, {20, 20971520, true}, {10, 52428799, false}, {10, 52428800, true},
  };
  for (const Case& c : cases) {
    std::string path = folder_.file("size.log");
    makeFileOfSize(path, c.size);
    auto target = makeTarget("size.log", c.threshold);
    ASSERT_TRUE(registerTarget(*target));
    unregisterTarget(*target);
    std::vector<std::string> segments = namesStartingWith("size ");
    EXPECT_EQ(segments.size(), c.segmented ? 1u : 0u) << c.threshold << " " << c.size;
    EXPECT_EQ(std::filesystem::file_size(path),
              c.segmented ? 0u : static_cast<std::uintmax_t>(c.size));
    for (const std::string& name : segments) std::filesystem::remove(folder_.file(name));
  }
}

TEST_F(LogTargetDefaultTest, SegmentTakesTheContentAndTheLiveFileGoesOnAppending) {
  std::string old = "first old line\n";
  old.resize(10485760, 'o');
  std::string live = folder_.write("run.log", old);
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  EXPECT_EQ(std::filesystem::file_size(live), 0u);
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "new");
  unregisterTarget(*target);
  std::vector<std::string> segments = namesStartingWith("run ");
  ASSERT_EQ(segments.size(), 1u);
  // 'run 12-22-2026 15-48-28.log'
  EXPECT_EQ(segments[0].size(), std::string("run MM-DD-YYYY HH-MM-SS.log").size()) << segments[0];
  EXPECT_EQ(segments[0].substr(0, 4 + 10), "run " + dayTextAt(time(nullptr)));
  EXPECT_EQ(segments[0].substr(segments[0].size() - 4), ".log");
  EXPECT_EQ(readWholeFile(folder_.file(segments[0])), old);
  std::string now = readWholeFile(live);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1);
  EXPECT_NE(now.find("| new"), std::string::npos);
}

// A segment is a new file each time: a second segmentation never adds to
// the first one's segment (within the same second its name is taken, and
// the content waits in the live file for a later check). Nothing is lost.
TEST_F(LogTargetDefaultTest, TwoSegmentationsNeverWriteOneSegmentAndLoseNothing) {
  std::string first(10485760, '1');
  std::string second(10485760, '2');
  std::string live = folder_.write("run.log", first);
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  unregisterTarget(*target);
  folder_.write("run.log", second);
  ASSERT_TRUE(registerTarget(*target));
  unregisterTarget(*target);
  std::vector<std::string> segments = namesStartingWith("run ");
  ASSERT_GE(segments.size(), 1u);
  std::string all = readWholeFile(live);
  for (const std::string& name : segments) {
    const std::string content = readWholeFile(folder_.file(name));
    EXPECT_TRUE(content == first || content == second) << name << " holds " << content.size();
    all += content;
  }
  EXPECT_EQ(std::count(all.begin(), all.end(), '1'), static_cast<long>(first.size()));
  EXPECT_EQ(std::count(all.begin(), all.end(), '2'), static_cast<long>(second.size()));
}

// A file of someone else's at the segment's name is never written into: the
// segmentation waits, and the live file keeps every line meanwhile.
TEST_F(LogTargetDefaultTest, OthersFileAtTheNextSegmentsNameIsLeftAsItWas) {
  constexpr uid_t kOther = 65534;
  std::vector<std::string> planted;
  for (const std::string& name : nextSegmentNames(5)) {
    planted.push_back(folder_.write(name, ""));
    ASSERT_EQ(chown(planted.back().c_str(), kOther, kOther), 0);
  }
  std::string content(10485760, 'c');
  std::string live = folder_.write("run.log", content);
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "still logging");
  unregisterTarget(*target);
  for (const std::string& path : planted) {
    struct stat status {};
    ASSERT_EQ(stat(path.c_str(), &status), 0) << path << " was removed";
    EXPECT_EQ(status.st_size, 0) << path;
    EXPECT_EQ(status.st_uid, kOther) << path;
  }
  std::string after = readWholeFile(live);
  EXPECT_EQ(after.substr(0, content.size()), content);
  EXPECT_NE(after.find("still logging"), std::string::npos);
}

// A segment whose copy is cut short (a full volume; here a file-size limit)
// is not kept: the content stays in the live file for a later segment, which
// would otherwise hold part of it twice.
TEST_F(LogTargetDefaultTest, SegmentCutShortIsRemovedAndTheLiveFileKeepsItsContent) {
  const std::string content(10485760, 'c');
  const std::string live = folder_.write("run.log", content);
  ScopedFileSizeLimit full(1 << 20);
  ASSERT_TRUE(full.set());
  auto target = makeTarget();
  const bool registered = registerTarget(*target);
  full.lift();
  ASSERT_TRUE(registered);
  unregisterTarget(*target);
  EXPECT_TRUE(namesStartingWith("run ").empty());
  EXPECT_EQ(readWholeFile(live), content);
}

// A volume that is full for a while (here: a file-size limit) costs the
// records written meanwhile, and only them; the line it cut short gets no
// other line glued onto it.
TEST_F(LogTargetDefaultTest, FailedWriteCostsThatRecordOnlyAndTheNextStartsOnALineOfItsOwn) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "before");
  const std::string live = folder_.file("run.log");
  const auto sizeNow = static_cast<rlim_t>(std::filesystem::file_size(live));
  ScopedFileSizeLimit full(sizeNow + 20);  // room for a part of the next line only
  ASSERT_TRUE(full.set());
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "torn");
  EXPECT_TRUE(target->lastWriteFailed());
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "lost");
  EXPECT_TRUE(target->lastWriteFailed());
  full.lift();
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "after");
  EXPECT_FALSE(target->lastWriteFailed());
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "and on");
  unregisterTarget(*target);
  const std::string line = "03/07/21 14:05:09:000 | [INFO] |  |  |  |  |  |  | " + threadIdText();
  const std::string text = readWholeFile(live);
  EXPECT_EQ(text, line + " | before\n" + (line + " | torn\n").substr(0, 20) + "\n" + line +
                      " | after\n" + line + " | and on\n");
}

// Anyone may grow the shared live file to any length in an instant; the
// segment gets what the file really holds, the live file is emptied, and the
// volume keeps its space.
TEST_F(LogTargetDefaultTest, FileGrownToATerabyteIsSegmentedByWhatItHolds) {
  std::string lines;
  for (int i = 0; i < 100; ++i) lines += "a real line " + std::to_string(i) + "\n";
  const std::string live = folder_.write("run.log", lines);
  std::filesystem::resize_file(live, std::uintmax_t{1} << 40);
  struct stat grown {};
  ASSERT_EQ(stat(live.c_str(), &grown), 0);
  if (static_cast<long long>(grown.st_blocks) * 512 > (1LL << 30)) {
    GTEST_SKIP() << "the scratch folder's file system does not keep holes";
  }
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "after");
  unregisterTarget(*target);
  std::vector<std::string> segments = namesStartingWith("run ");
  ASSERT_EQ(segments.size(), 1u);
  const std::string segment = folder_.file(segments[0]);
  const std::string copied = readWholeFile(segment);
  EXPECT_EQ(copied.substr(0, lines.size()), lines);
  EXPECT_EQ(copied.find_first_not_of('\0', lines.size()), std::string::npos);
  struct stat made {};
  ASSERT_EQ(stat(segment.c_str(), &made), 0);
  EXPECT_LE(made.st_size, grown.st_blocks * 512);
  EXPECT_LE(made.st_blocks, grown.st_blocks + 8);
  const std::string now = readWholeFile(live);
  EXPECT_EQ(std::count(now.begin(), now.end(), '\n'), 1) << "emptied, then the new record";
}

// A live file far past its limit keeps only its first bytes, up to the most
// one segmentation copies, and is emptied all the same.
TEST_F(LogTargetDefaultTest, SegmentCopiesNoMoreThanItsLimit) {
  const long long limit = segmentCopyLimit(0);
  std::string content(static_cast<std::size_t>(limit), 'k');
  content += std::string(4096, 'x');
  const std::string live = folder_.write("run.log", content);
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  unregisterTarget(*target);
  std::vector<std::string> segments = namesStartingWith("run ");
  ASSERT_EQ(segments.size(), 1u);
  const std::string copied = readWholeFile(folder_.file(segments[0]));
  EXPECT_EQ(static_cast<long long>(copied.size()), limit);
  EXPECT_EQ(copied.find('x'), std::string::npos);
  EXPECT_EQ(std::filesystem::file_size(live), 0u);
}

class RetentionTest : public LogTargetDefaultTest {
 protected:
  // The folder of the retention example, with today's and yesterday's dates,
  // and a live file due for segmentation.
  void plantExample() {
    std::string today = dayTextAt(time(nullptr));
    std::string yesterday = dayTextAt(time(nullptr) - 86400);
    std::string twoDaysAgo = dayTextAt(time(nullptr) - 2 * 86400);
    planted_ = {"run " + twoDaysAgo + " 08-00-00.log",
                "run " + yesterday + " 10-00-00.log",
                "run " + today + " 00-00-00.log",
                "run " + today + " 00-00-01.log",
                "run.old",
                "notes.txt"};
    for (const std::string& name : planted_) folder_.write(name, name);
    folder_.write("run.log", std::string(10485760, 'l'));
  }
  bool present(const std::string& name) const {
    return std::filesystem::exists(folder_.file(name));
  }
  std::vector<std::string> planted_;
};

TEST_F(RetentionTest, KeepsTheLiveFileAndTheTwoNewestSegmentsOfTodayAndYesterday) {
  plantExample();
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  unregisterTarget(*target);
  std::vector<std::string> segments = namesStartingWith("run ");
  ASSERT_EQ(segments.size(), 2u);
  EXPECT_EQ(segments[0], planted_[3]) << "the newer of the planted segments of today";
  EXPECT_EQ(std::filesystem::file_size(folder_.file(segments[1])), 10485760u)
      << "the segment just made";
  EXPECT_TRUE(present("run.log"));
  EXPECT_TRUE(present("notes.txt"));
  EXPECT_TRUE(present("run.old")) << "not a name the log makes";
}

// Retention in a folder others write to (the run log sits in /tmp): only
// regular files of the effective user's with the log's exact names go.
TEST_F(RetentionTest, LeavesWhatOthersMadeAndWhatIsNotTheLogs) {
  constexpr uid_t kOther = 65534;
  plantExample();
  const std::string old = "run " + dayTextAt(time(nullptr) - 3 * 86400) + " 01-00-00.log";
  const std::string othersOld = "run " + dayTextAt(time(nullptr) - 3 * 86400) + " 02-00-00.log";
  const std::string othersToday = "run " + dayTextAt(time(nullptr)) + " 00-00-02.log";
  const std::string linkToday = "run " + dayTextAt(time(nullptr)) + " 00-00-03.log";
  const std::string folderOld = "run " + dayTextAt(time(nullptr) - 3 * 86400) + " 03-00-00.log";
  folder_.write(old, "mine");
  for (const std::string& name : {othersOld, othersToday, std::string("run-notes.txt")}) {
    ASSERT_EQ(chown(folder_.write(name, "theirs").c_str(), kOther, kOther), 0);
  }
  const std::string victim = folder_.write("victim", "precious");
  std::filesystem::create_symlink(victim, folder_.file(linkToday));
  std::filesystem::create_directories(folder_.file("run.d"));
  folder_.write("run.d/data", "theirs");
  std::filesystem::create_directories(folder_.file(folderOld));
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  unregisterTarget(*target);
  EXPECT_FALSE(present(old)) << "a segment of root's of a day not kept";
  for (const std::string& name : {othersOld, othersToday, std::string("run-notes.txt"),
                                  std::string("run.d/data"), folderOld, linkToday, planted_[3]}) {
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::symlink_status(folder_.file(name))))
        << name;
  }
  EXPECT_EQ(readWholeFile(victim), "precious");
  EXPECT_EQ(readWholeFile(folder_.file(othersToday)), "theirs");
}

TEST_F(RetentionTest, TraceFileReadingExactlyKeeplogsSwitchesRetentionOff) {
  // Only the word of the effective user or root counts: in a shared folder
  // anyone else could leave the file.
  struct Case {
    std::string trace;
    uid_t owner;
    bool retentionRuns;
  } cases[] = {{"keeplogs", 0, false},
               {"keeplogs\n", 0, true},
               {"", 0, true},
               {"keeplogs", 65534, true}};
  for (const Case& c : cases) {
    plantExample();
    std::string trace = folder_.file("wex.trace");
    if (!c.trace.empty()) {
      folder_.write("wex.trace", c.trace);
      chmod(trace.c_str(), 0444);  // read-only must still be read
      ASSERT_EQ(chown(trace.c_str(), c.owner, c.owner), 0);
    }
    auto target = makeTarget();
    ASSERT_TRUE(registerTarget(*target));
    unregisterTarget(*target);
    for (const std::string& name : planted_) {
      bool kept = name == "notes.txt" || name == "run.old" || name == planted_[3] ||
                  !c.retentionRuns;
      EXPECT_EQ(present(name), kept) << "trace '" << c.trace << "', file " << name;
    }
    for (const std::string& name : namesStartingWith("run "))
      std::filesystem::remove(folder_.file(name));
    std::filesystem::remove(trace);
  }
}

// A trace file of root's with a second name is not root's word: a user can
// give any file of root's a second name there (a segment holding bytes the
// user wrote into the live log, say).
TEST_F(RetentionTest, TraceFileWithASecondNameNeverSwitchesRetentionOff) {
  plantExample();
  const std::string trace = folder_.write("wex.trace", "keeplogs");
  ASSERT_EQ(chown(trace.c_str(), 0, 0), 0);
  ASSERT_EQ(link(trace.c_str(), (folder_.path() + "/second name").c_str()), 0);
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  unregisterTarget(*target);
  EXPECT_FALSE(present(planted_[0])) << "retention ran";
  EXPECT_EQ(readWholeFile(trace), "keeplogs");
}

// A symbolic link, or a hard link (a regular file, but another file's name),
// planted in a shared folder would let whoever planted it choose what root
// appends to or chmods.
TEST_F(LogTargetDefaultTest, LinkPlantedAtTheLiveFileIsRefused) {
  const struct {
    const char* kind;
    void (*plant)(const std::string& victim, const std::string& at);
  } cases[] = {
      {"symbolic link", [](const std::string& victim,
                           const std::string& at) { std::filesystem::create_symlink(victim, at); }},
      {"hard link", [](const std::string& victim,
                       const std::string& at) { std::filesystem::create_hard_link(victim, at); }},
  };
  for (const auto& c : cases) {
    std::string victim = folder_.write("victim", "precious\n");
    chmod(victim.c_str(), 0600);
    c.plant(victim, folder_.file("run.log"));
    auto target = makeTarget();
    EXPECT_FALSE(target->isUsable()) << c.kind;
    EXPECT_FALSE(registerTarget(*target)) << c.kind;
    writeRecord(*target, 30, {}, k7March2021At140509Ms, "must not land");
    EXPECT_EQ(readWholeFile(victim), "precious\n") << c.kind;
    struct stat status {};
    ASSERT_EQ(stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0600u) << c.kind;
    std::filesystem::remove(folder_.file("run.log"));
    std::filesystem::remove(victim);
  }
}

TEST_F(LogTargetDefaultTest, TruncationRefusesAHardLinkPlantedAtTheLiveFile) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  std::string victim = folder_.write("victim", "precious\n");
  std::filesystem::remove(folder_.file("run.log"));
  std::filesystem::create_hard_link(victim, folder_.file("run.log"));
  EXPECT_FALSE(target->cleanFile());
  EXPECT_FALSE(target->SetStreamHandle(*std::make_unique<LogFile>()));
  unregisterTarget(*target);
  EXPECT_EQ(readWholeFile(victim), "precious\n");
}

TEST_F(LogTargetDefaultTest, TruncationDoesNotFollowALinkPlantedAtTheLiveFile) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  std::string victim = folder_.write("victim", "precious\n");
  std::filesystem::remove(folder_.file("run.log"));
  std::filesystem::create_symlink(victim, folder_.file("run.log"));
  EXPECT_FALSE(target->cleanFile());
  EXPECT_FALSE(target->SetStreamHandle(*std::make_unique<LogFile>()));
  unregisterTarget(*target);
  EXPECT_EQ(readWholeFile(victim), "precious\n");
}

TEST_F(LogTargetDefaultTest, SegmentationDoesNotCopyAFileHardLinkedAtTheLiveFile) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  std::string secret(10485760, 's');
  std::string victim = folder_.write("victim", secret);
  chmod(victim.c_str(), 0600);
  std::filesystem::remove(folder_.file("run.log"));
  std::filesystem::create_hard_link(victim, folder_.file("run.log"));
  target->SegmentLogFile(true);
  unregisterTarget(*target);
  for (const std::string& name : namesStartingWith("run ")) {
    EXPECT_EQ(readWholeFile(folder_.file(name)).find('s'), std::string::npos) << name;
  }
  EXPECT_EQ(readWholeFile(victim), secret);
}

TEST_F(LogTargetDefaultTest, ForkedChildPrintsItsOwnThreadId) {
  auto target = makeTarget();
  ASSERT_TRUE(registerTarget(*target));
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "parent");
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    writeRecord(*target, 30, {}, k7March2021At140509Ms, "child");
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  unregisterTarget(*target);
  std::istringstream lines(readWholeFile(folder_.file("run.log")));
  std::vector<std::string> threadIds;
  for (std::string line; std::getline(lines, line);) {
    std::size_t end = line.rfind(" | ");
    std::size_t start = line.rfind(" | ", end - 1) + 3;
    threadIds.push_back(line.substr(start, end - start));
  }
  ASSERT_EQ(threadIds.size(), 2u);
  EXPECT_EQ(threadIds[0], threadIdText());
  // A single-threaded child's thread id is its process id.
  EXPECT_EQ(threadIds[1], std::to_string(child));
}

// The segment is named after the second of the segmentation: `plant` puts a
// link to a file of the test's own at every name the next few seconds can
// give. Segmenting a full live file and logging on must leave that file's
// content and mode as they were, and lose nothing of the live file.
void expectPlantedSegmentNamesAreRefused(
    validator::testing::ScratchFolder& folder,
    void (*plant)(const std::filesystem::path& victim, const std::filesystem::path& name),
    const std::function<std::unique_ptr<LogTargetDefault>()>& makeTarget) {
  std::string victim = folder.write("victim", "precious\n");
  chmod(victim.c_str(), 0600);
  for (const std::string& name : nextSegmentNames(5)) plant(victim, folder.file(name));
  std::string content(10485760, 'c');
  folder.write("wex.trace", "keeplogs");
  std::string live = folder.write("run.log", content);
  auto target = makeTarget();
  ASSERT_TRUE(LoggingCore::getInstance()->registerTarget(target.get()));
  writeRecord(*target, 30, {}, k7March2021At140509Ms, "still logging");
  LoggingCore::getInstance()->unregisterTarget(target.get());
  EXPECT_EQ(readWholeFile(victim), "precious\n");
  struct stat status {};
  ASSERT_EQ(stat(victim.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  std::string after = readWholeFile(live);
  EXPECT_EQ(after.substr(0, content.size()), content) << "the refused copy must not empty the file";
  EXPECT_NE(after.find("still logging"), std::string::npos);
}

TEST_F(LogTargetDefaultTest, SymbolicLinkAtTheNextSegmentsNameIsRefused) {
  expectPlantedSegmentNamesAreRefused(
      folder_,
      [](const std::filesystem::path& victim, const std::filesystem::path& name) {
        std::filesystem::create_symlink(victim, name);
      },
      [this] { return makeTarget(); });
}

TEST_F(LogTargetDefaultTest, HardLinkAtTheNextSegmentsNameIsRefused) {
  expectPlantedSegmentNamesAreRefused(
      folder_,
      [](const std::filesystem::path& victim, const std::filesystem::path& name) {
        std::filesystem::create_hard_link(victim, name);
      },
      [this] { return makeTarget(); });
}

}  // namespace
}  // namespace kest
