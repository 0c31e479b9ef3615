#include "tools/kest-log/kest_log_options.h"

#include <gtest/gtest.h>

#include <initializer_list>

namespace kest_log {
namespace {

ParsedArguments parse(std::initializer_list<const char*> arguments) {
  std::vector<const char*> argv = {"kest-log"};
  argv.insert(argv.end(), arguments);
  return parseArguments(static_cast<int>(argv.size()), argv.data());
}

TEST(KestLogArguments, ValuesSeparateOrAttachedAndMessageRest) {
  ParsedArguments parsed =
      parse({"-f", "/tmp/x.log", "-cComp", "-l", "warn", "-t", "-5", "a", "-b"});
  ASSERT_TRUE(parsed.ok) << parsed.error;
  EXPECT_EQ(parsed.options.file, "/tmp/x.log");
  EXPECT_EQ(parsed.options.component, "Comp");
  EXPECT_EQ(parsed.options.level, 40);
  EXPECT_EQ(parsed.options.threshold, -5);
  EXPECT_EQ(parsed.options.message, (std::vector<std::string>{"a", "-b"}));
}

TEST(KestLogArguments, DefaultsAreInfoAndThresholdZeroAndStandardInput) {
  ParsedArguments parsed = parse({"-f", "x.log"});
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.options.level, 30);
  EXPECT_EQ(parsed.options.threshold, 0);
  EXPECT_TRUE(parsed.options.component.empty());
  EXPECT_TRUE(parsed.options.message.empty());
}

TEST(KestLogArguments, DoubleDashLetsAMessageStartWithADash) {
  ParsedArguments parsed = parse({"-f", "x.log", "--", "-l", "debug"});
  ASSERT_TRUE(parsed.ok);
  EXPECT_EQ(parsed.options.level, 30);
  EXPECT_EQ(parsed.options.message, (std::vector<std::string>{"-l", "debug"}));
}

TEST(KestLogArguments, EveryLevelNameAndNothingElse) {
  struct Case {
    const char* name;
    int level;
  } cases[] = {{"trace", 10}, {"debug", 20}, {"info", 30}, {"warn", 40},   {"error", 50},
               {"fatal", 60}, {"INFO", 0},   {"none", 0},  {"warning", 0}, {"", 0}};
  for (const Case& c : cases) EXPECT_EQ(levelFromName(c.name), c.level) << c.name;
}

TEST(KestLogArguments, MistakesAreRefusedWithAReason) {
  struct Case {
    std::initializer_list<const char*> arguments;
    const char* reason;
  } cases[] = {
      {{"-l", "info"}, "no log file"},
      {{"-f", "x.log", "-l", "verbose"}, "unknown level 'verbose'"},
      {{"-f", "x.log", "-t", "3x"}, "not a whole number"},
      {{"-f", "x.log", "-t", "99999999999"}, "not a whole number"},
      {{"-f", "x.log", "-t"}, "needs a value"},
      {{"-f"}, "needs a value"},
      {{"-q", "-f", "x.log"}, "unknown option '-q'"},
  };
  for (const Case& c : cases) {
    ParsedArguments parsed = parse(c.arguments);
    EXPECT_FALSE(parsed.ok);
    EXPECT_NE(parsed.error.find(c.reason), std::string::npos) << parsed.error;
  }
}

TEST(KestLogArguments, HelpNeedsNoFile) {
  ParsedArguments parsed = parse({"--help"});
  EXPECT_TRUE(parsed.ok);
  EXPECT_TRUE(parsed.options.help);
  EXPECT_NE(usageText().find("-f FILE"), std::string::npos);
}

}  // namespace
}  // namespace kest_log
