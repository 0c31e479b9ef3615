#include "kest/record_line.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace kest {
namespace {

TEST(CarriesAccessToken, OnlyEyjFollowedLaterByDotEyjIsAToken) {
  struct Case {
    std::string_view message;
    bool token;
  } cases[] = {
      {"eyJhbGciOi.eyJzdWIiOi.sig", true},
      {"Bearer eyJx.eyJ", true},
      {"eyJ.eyJ", true},
      {"eyJhbGciOi without a second part", false},
      {"only .eyJ here", false},  // the first "eyJ" is the one inside ".eyJ"
      {".eyJ then eyJ", false},
      {"ey J.eyJ", false},
      {"", false},
      {"EYJ.EYJ", false},
  };
  for (const Case& c : cases) EXPECT_EQ(carriesAccessToken(c.message), c.token) << c.message;
}

TEST(AppendRecordLine, FieldsInOrderWithNullTextsEmpty) {
  struct Case {
    RecordTexts texts;
    std::string_view threadId;
    std::string_view expected;
  } cases[] = {
      {{}, "1234", "T | [INFO] |  |  |  |  |  |  | 1234 | msg"},
      {{nullptr, nullptr, nullptr, "Main", nullptr, nullptr},
       "1234",
       "T | [INFO] |  |  |  | Main |  |  | 1234 | msg"},
      {{"a", "b", "c", "Comp", "d1", "d2"},
       "7",
       "T | [INFO] | a | b | c | Comp | d1 | d2 | 7 | msg"},
      {{nullptr, nullptr, nullptr, "Main", nullptr, nullptr},
       "",
       "T | [INFO] |  |  |  | Main |  |  |  | msg"},
  };
  for (const Case& c : cases) {
    std::string line = "kept:";
    appendRecordLine(line, "T", "INFO", c.texts, c.threadId, "msg");
    EXPECT_EQ(line, "kept:" + std::string(c.expected));
  }
}

// One cache serving a sequence of records: each answer must be exactly what
// the uncached line has between its time stamp and its message, whichever
// field changed since the previous record (the same pointer may hold another
// text by then).
TEST(RecordMiddleCache, AlwaysMatchesTheUncachedFieldsWhicheverFieldChanged) {
  char component[] = "Main";
  struct Step {
    const char* label;
    RecordTexts texts;
    const char* threadId;
    const char* separator;
  } steps[] = {
      {"INFO", {nullptr, nullptr, nullptr, component, nullptr, nullptr}, "12", " | "},
      {"INFO", {nullptr, nullptr, nullptr, component, nullptr, nullptr}, "12", " | "},
      {"WARN", {nullptr, nullptr, nullptr, component, nullptr, nullptr}, "12", " | "},
      {"WARN", {"c1", nullptr, nullptr, component, nullptr, nullptr}, "12", " | "},
      {"WARN", {"c1", nullptr, nullptr, component, "d1", "d2"}, "12", " | "},
      {"WARN", {"c1", nullptr, nullptr, component, "d1", "d2"}, "345", " | "},
      {"WARN", {"c1", nullptr, nullptr, component, "d1", "d2"}, "345", ";"},
      {"WARN", {"", "", "", "", "", ""}, "", ";"},
  };
  RecordMiddleCache cache;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    if (i == 1) component[0] = 'X';  // same pointer, another text
    const Step& step = steps[i];
    std::string uncached;
    appendRecordLine(uncached, "T", step.label, step.texts, step.threadId, "M", step.separator);
    const std::string separator = step.separator;
    const std::string expected =
        uncached.substr(1 + separator.size(), uncached.size() - 2 - separator.size());
    EXPECT_EQ(cache.fields(step.label, step.texts, step.threadId, step.separator), expected)
        << "step " << i;
  }
}

class TimeStampFormatterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* zone = std::getenv("TZ");
    savedZone_ = zone == nullptr ? "" : zone;
    hadZone_ = zone != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadZone_) {
      setenv("TZ", savedZone_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string stamp(std::time_t seconds, long milliseconds) {
    char buffer[kTimeStampBufferSize];
    std::size_t length = formatter_.format(seconds, milliseconds, buffer);
    EXPECT_EQ(length, std::char_traits<char>::length(buffer));
    return buffer;
  }
  TimeStampFormatter formatter_;
  std::string savedZone_;
  bool hadZone_ = false;
};

constexpr std::time_t k7March2021At140509 = 1615125909;  // UTC

TEST_F(TimeStampFormatterTest, MillisecondsPaddedToThreeDigitsAfterThePosixLocaleDate) {
  struct Case {
    std::time_t seconds;
    long milliseconds;
    std::string_view expected;
  } cases[] = {
      {k7March2021At140509, 123, "03/07/21 14:05:09:123"},
      {k7March2021At140509, 5, "03/07/21 14:05:09:005"},
      {k7March2021At140509, 0, "03/07/21 14:05:09:000"},
      {k7March2021At140509 + 1, 999, "03/07/21 14:05:10:999"},
      {k7March2021At140509 + 1, 50, "03/07/21 14:05:10:050"},  // second cached, new milliseconds
      {k7March2021At140509, 1000, "03/07/21 14:05:09:1000"},
  };
  for (const Case& c : cases) EXPECT_EQ(stamp(c.seconds, c.milliseconds), c.expected);
}

TEST_F(TimeStampFormatterTest, CachedSecondIsNotReusedForAnotherSecond) {
  EXPECT_EQ(stamp(k7March2021At140509, 1), "03/07/21 14:05:09:001");
  EXPECT_EQ(stamp(k7March2021At140509 + 86400, 1), "03/08/21 14:05:09:001");
  EXPECT_EQ(stamp(k7March2021At140509, 1), "03/07/21 14:05:09:001");
}

}  // namespace
}  // namespace kest
