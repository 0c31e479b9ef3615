#include "kest/log_segments.h"

#include <gtest/gtest.h>

namespace kest {
namespace {

TEST(SegmentationThreshold, ChosenByTheTargetsThreshold) {
  struct Case {
    int threshold;
    long long bytes;
  } cases[] = {{0, 10485760},  {10, 52428800}, {20, 20971520}, {30, 10485760},
               {11, 10485760}, {60, 10485760}, {70, 10485760}};
  for (const Case& c : cases) EXPECT_EQ(segmentationThreshold(c.threshold), c.bytes) << c.threshold;
}

TEST(TraceKeepsLogs, OnlyTheExactWordAsAZeroTerminatedText) {
  using namespace std::string_literals;
  struct Case {
    std::string bytes;
    bool keeps;
  } cases[] = {
      {"keeplogs", true},     {"keeplogs\0junk"s, true}, {"keeplogs\n", false},
      {"keeplogsX", false},   {"keeplog", false},        {"", false},
      {"\0keeplogs"s, false}, {"KEEPLOGS", false},       {" keeplogs", false},
  };
  for (const Case& c : cases) EXPECT_EQ(traceKeepsLogs(c.bytes), c.keeps) << c.bytes;
}

TEST(SplitLogPath, ExtensionComesFromTheFilesOwnName) {
  struct Case {
    std::string path, folder, base, extension, liveName;
  } cases[] = {
      {"/tmp/tarvokem.log", "/tmp", "tarvokem", "log", "tarvokem.log"},
      {"/var/x/run.old.log", "/var/x", "run.old", "log", "run.old.log"},
      {"/tmp/logs.d/run", "/tmp/logs.d", "run", "", "run"},
      {"/tmp/.hidden", "/tmp", ".hidden", "", ".hidden"},
      {"/run.log", "/", "run", "log", "run.log"},
      {"run.log", "", "run", "log", "run.log"},
  };
  for (const Case& c : cases) {
    LogNameParts parts = splitLogPath(c.path);
    EXPECT_EQ(parts.folder, c.folder) << c.path;
    EXPECT_EQ(parts.base, c.base) << c.path;
    EXPECT_EQ(parts.extension, c.extension) << c.path;
    EXPECT_EQ(parts.liveName, c.liveName) << c.path;
  }
}

TEST(SegmentPathFor, StampGoesBetweenBaseAndExtension) {
  struct Case {
    std::string live, segment;
  } cases[] = {
      {"/tmp/run.log", "/tmp/run 03-07-2021 14-05-09.log"},
      {"/tmp/tarvokem.log", "/tmp/tarvokem 03-07-2021 14-05-09.log"},
      {"/tmp/logs.d/run", "/tmp/logs.d/run 03-07-2021 14-05-09"},
      {"/run.log", "/run 03-07-2021 14-05-09.log"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(segmentPathFor(splitLogPath(c.live), "03-07-2021 14-05-09"), c.segment);
  }
}

TEST(ChooseRetentionRemovals, KeepsTheTwoNewestOfTheKeptDaysAndTheLiveFile) {
  LogNameParts parts = splitLogPath("/tmp/logs/run.log");
  std::vector<std::string> entries = {
      "run.log",
      "run 03-05-2021 08-00-00.log",
      "run 03-07-2021 11-00-00.log",
      "run 03-06-2021 10-00-00.log",
      "run 03-07-2021 09-00-00.log",
      "run.old",
      "notes.txt",
      ".",
      "..",
  };
  EXPECT_EQ(chooseRetentionRemovals(parts, {"03-07-2021", "03-06-2021"}, entries),
            (std::vector<std::string>{"run 03-05-2021 08-00-00.log",
                                      "run 03-06-2021 10-00-00.log"}));
}

// The month leads the names' text, so on 1 January today's segments sort
// before those of 31 December; their time decides.
TEST(ChooseRetentionRemovals, NewYearsDayKeepsTodaysSegmentsOverLastYears) {
  LogNameParts parts = splitLogPath("/tmp/run.log");
  std::vector<std::string> entries = {"run 01-01-2027 00-20-00.log", "run 12-31-2026 23-00-00.log",
                                      "run.log", "run 01-01-2027 00-10-00.log",
                                      "run 12-31-2026 23-30-00.log"};
  EXPECT_EQ(chooseRetentionRemovals(parts, {"01-01-2027", "12-31-2026"}, entries),
            (std::vector<std::string>{"run 12-31-2026 23-00-00.log",
                                      "run 12-31-2026 23-30-00.log"}));
  // One of today's and one of yesterday's: the live file and both stay.
  EXPECT_TRUE(chooseRetentionRemovals(parts, {"01-01-2027", "12-31-2026"},
                                      {"run.log", "run 12-31-2026 23-59-59.log",
                                       "run 01-01-2027 00-00-00.log"})
                  .empty());
}

// Names that merely begin with the log's base, or come close to a
// segment's, are someone else's: left alone, of a kept day or not.
TEST(ChooseRetentionRemovals, OnlyTheExactFormsOfTheLogsNamesAreEverRemoved) {
  LogNameParts parts = splitLogPath("/tmp/run.log");
  const std::vector<std::string> nearMisses = {
      "run.d", "run.d/x", "run-notes.txt", "runner 03-05-2021 08-00-00.log", "run.old",
      "run 03-05-2021 08-00-00.log.bak", "run 03-05-2021 08-00-00.txt",
      "run 03-05-2021 08-00-00", "run 3-05-2021 08-00-00.log", "run 03-05-2021 08-00-0.log",
      "run  03-05-2021 08-00-00.log", "run 03-05-2021  08-00-00.log",
      "run 03-05-2021_08-00-00.log", "run 13-05-2021 08-00-00.log",
      "run 03-05-2021 24-00-00.log", "run 03-00-2021 08-00-00.log",
      "run 03-05-2021 08-00-00.log/x", "other/run 03-05-2021 08-00-00.log",
      "run 03-07-2021 0a-00-00.log"};
  std::vector<std::string> entries = nearMisses;
  entries.push_back("run 03-05-2021 08-00-00.log");
  EXPECT_EQ(chooseRetentionRemovals(parts, {"03-07-2021", "03-06-2021"}, entries),
            (std::vector<std::string>{"run 03-05-2021 08-00-00.log"}));
}

TEST(SegmentTimeOf, OrdersAsTimeAndKnowsOnlyTheExactForm) {
  LogNameParts parts = splitLogPath("/tmp/run.log");
  EXPECT_EQ(segmentTimeOf(parts, "run 03-07-2021 14-05-09.log"), 20210307140509LL);
  EXPECT_LT(segmentTimeOf(parts, "run 12-31-2026 23-59-59.log"),
            segmentTimeOf(parts, "run 01-01-2027 00-00-00.log"));
  EXPECT_EQ(segmentTimeOf(parts, "run 03-07-2021 23-59-60.log"), 20210307235960LL)
      << "a leap second";
  EXPECT_FALSE(segmentTimeOf(parts, "run.log"));
  EXPECT_FALSE(segmentTimeOf(parts, "run 03-07-2021 14-05-09"));
  LogNameParts bare = splitLogPath("/tmp/run");
  EXPECT_EQ(segmentTimeOf(bare, "run 03-07-2021 14-05-09"), 20210307140509LL);
  EXPECT_FALSE(segmentTimeOf(bare, "run 03-07-2021 14-05-09.log"));
  EXPECT_TRUE(isLogFileName(parts, "run.log"));
  EXPECT_TRUE(isLogFileName(parts, "run 03-07-2021 14-05-09.log"));
  EXPECT_FALSE(isLogFileName(parts, "run.log.1"));
}

TEST(ChooseRetentionRemovals, NoDaysDeletesNothing) {
  LogNameParts parts = splitLogPath("/tmp/run.log");
  EXPECT_TRUE(
      chooseRetentionRemovals(parts, {}, {"run.old", "run 01-01-2000 00-00-00.log"}).empty());
}

TEST(ChooseRetentionRemovals, WithoutTheLiveFileThreeSegmentsStay) {
  LogNameParts parts = splitLogPath("/tmp/run.log");
  std::vector<std::string> entries = {"run 03-07-2021 01-00-00.log", "run 03-07-2021 02-00-00.log",
                                      "run 03-07-2021 03-00-00.log", "run 03-07-2021 04-00-00.log"};
  EXPECT_EQ(chooseRetentionRemovals(parts, {"03-07-2021", "03-06-2021"}, entries),
            (std::vector<std::string>{"run 03-07-2021 01-00-00.log"}));
}

TEST(ChooseRetentionRemovals, LiveFileWithoutExtensionIsNeverRemoved) {
  // 'run' sorts before 'run 03-…'; it must still survive.
  LogNameParts parts = splitLogPath("/tmp/run");
  std::vector<std::string> entries = {"run", "run 03-07-2021 01-00-00", "run 03-07-2021 02-00-00",
                                      "run 03-07-2021 03-00-00"};
  EXPECT_EQ(chooseRetentionRemovals(parts, {"03-07-2021"}, entries),
            (std::vector<std::string>{"run 03-07-2021 01-00-00", "run 03-07-2021 02-00-00"}));
}

// Whatever the markers make the threshold, one segmentation copies no more
// than the ceiling, and never less than the threshold's size.
TEST(SegmentCopyLimit, BoundedWhateverTheThreshold) {
  for (int threshold : {0, 10, 20, 30, 50, 70}) {
    EXPECT_LE(segmentCopyLimit(threshold), kSegmentCopyCeiling) << threshold;
    EXPECT_GE(segmentCopyLimit(threshold), segmentationThreshold(threshold)) << threshold;
  }
  EXPECT_EQ(segmentCopyLimit(30), 4 * segmentationThreshold(30));
}

TEST(DateTexts, LayoutsOfSegmentNames) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(dayTextAt(1615125909), "03-07-2021");
  std::string text = "unchanged";
  ASSERT_TRUE(getOffSetDate(text, -1));
  EXPECT_EQ(text, dayTextAt(time(nullptr) - 86400));
  unsetenv("TZ");
  tzset();
}

}  // namespace
}  // namespace kest
