#include "kest/record_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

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

// One buffer serving a sequence of lines, as the file target's does: each
// line must be exactly the plain concatenation of its fields, whether it is
// shorter than the one before (nothing of that one may remain) or longer than
// all the buffer held so far (a text long enough to grow it mid-copy).
TEST(RecordLineBuffer, EachLineIsExactlyItsFieldsWhateverTheLinesBeforeIt) {
  const std::string longText(3000, 'x');
  const std::string longMessage(5000, 'm');
  struct Step {
    const char* label;
    RecordTexts texts;
    std::string_view threadId;
    std::string_view message;
    std::string_view separator;
  } steps[] = {
      {"INFO", {nullptr, nullptr, nullptr, "Main", nullptr, nullptr}, "12", "started", " | "},
      {"WARN", {"c1", "c2", "c3", longText.c_str(), "d1", "d2"}, "345", "long component", " | "},
      {"INFO", {}, "", "", ";"},
      {"INFO", {}, std::string_view(), std::string_view(), " | "},  // views without data
      {"ERROR", {"", "", "", "Main", "", longText.c_str()}, "7", longMessage, " | "},
      {"ALL", {nullptr, nullptr, nullptr, "M", nullptr, nullptr}, "1", "short again", " | "},
  };
  RecordLineBuffer line;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    std::string expected = "T";
    const std::string separator(step.separator);
    expected += separator + "[" + step.label + "]" + separator;
    for (const char* text : {step.texts.context1, step.texts.context2, step.texts.context3,
                             step.texts.component, step.texts.detail1, step.texts.detail2}) {
      expected += std::string(text == nullptr ? "" : text) + separator;
    }
    expected += std::string(step.threadId) + separator + std::string(step.message);
    line.clear();
    line.push_back('T');
    appendRecordFields(line, step.label, step.texts, step.threadId, step.message, step.separator);
    EXPECT_EQ(line.view(), expected) << "step " << i;
    EXPECT_EQ(line.size(), expected.size()) << "step " << i;
  }
}

TEST(RecordLineBuffer, ReservedRoomKeepsOnlyWhatIsCommitted) {
  RecordLineBuffer line;
  line.append("ab");
  char* room = line.reserve(1000);
  std::memcpy(room, "cdef", 4);
  line.commit(2);
  line.appendText("gh");
  line.appendText(nullptr);
  EXPECT_EQ(line.view(), "abcdgh");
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
