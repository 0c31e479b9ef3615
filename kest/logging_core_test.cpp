#include "kest/logging_core.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "kest/logger.h"
#include "kest/testing/recording_target.h"
#include "platform/sysinfo/testing/fake_system_services.h"

namespace kest {
namespace {

using testing::RecordingTarget;

// Every target built here looks at marker files in the console user's home:
// that home is a temporary folder of the test.
class RegistryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The registry is process-wide: leave it as it was found.
    for (RecordingTarget* target : {&first_, &second_}) {
      while (target->getRefCount() > 0) core_->unregisterTarget(target);
    }
  }

  // Logs one record with arguments through the registry.
  void logThroughCore(const char* identifier, const char* format, ...)
      __attribute__((format(printf, 3, 4))) {
    va_list args;
    va_start(args, format);
    core_->log(identifier, kLogLevelInfo, "", "", "", "Main", "", "", format, &args, 0);
    va_end(args);
  }

  platform::sysinfo::testing::ScopedConsoleHome home_;
  LoggingCore* core_ = LoggingCore::getInstance();
  std::vector<std::string> order_;
  RecordingTarget first_{"REG", &order_, "first"};
  RecordingTarget second_{"REG", &order_, "second"};
};

TEST_F(RegistryTest, OneRegistryPerProcessAlsoAcrossThreads) {
  LoggingCore* fromThread = nullptr;
  std::thread([&] { fromThread = LoggingCore::getInstance(); }).join();
  EXPECT_EQ(fromThread, core_);
  EXPECT_EQ(LoggingCore::getInstance(), core_);
}

TEST_F(RegistryTest, NullTargetIsRefused) {
  EXPECT_FALSE(core_->registerTarget(nullptr));
  EXPECT_FALSE(core_->unregisterTarget(nullptr));
}

TEST_F(RegistryTest, RefusingTargetStaysOutAndUncounted) {
  first_.refuseRegistration = true;
  EXPECT_FALSE(core_->registerTarget(&first_));
  EXPECT_EQ(first_.registerCalls, 1);
  EXPECT_EQ(first_.getRefCount(), 0);
  logThroughCore("REG", "dropped");
  EXPECT_TRUE(first_.entries.empty());
}

TEST_F(RegistryTest, DoubleRegistrationAsksTwiceCountsOnce) {
  EXPECT_TRUE(core_->registerTarget(&first_));
  EXPECT_TRUE(core_->registerTarget(&first_));
  EXPECT_EQ(first_.registerCalls, 2);
  EXPECT_EQ(first_.getRefCount(), 1);

  logThroughCore("REG", "once");
  EXPECT_EQ(first_.entries.size(), 1u);

  EXPECT_TRUE(core_->unregisterTarget(&first_));
  EXPECT_EQ(first_.getRefCount(), 0);
  EXPECT_EQ(first_.unregisterCalls, 1);
  logThroughCore("REG", "gone");
  EXPECT_EQ(first_.entries.size(), 1u);
}

TEST_F(RegistryTest, UnregisterResultIsTargetsWhenLastRegistrationGoes) {
  first_.unregisterResult = false;
  ASSERT_TRUE(core_->registerTarget(&first_));
  EXPECT_FALSE(core_->unregisterTarget(&first_));
  EXPECT_EQ(first_.getRefCount(), 0);
  // It is out of the registry all the same.
  EXPECT_TRUE(core_->unregisterTarget(&first_));
  EXPECT_EQ(first_.unregisterCalls, 1);
}

TEST_F(RegistryTest, TwoTargetsUnderOneIdentifierReceiveInRegistrationOrder) {
  ASSERT_TRUE(core_->registerTarget(&second_));
  ASSERT_TRUE(core_->registerTarget(&first_));
  logThroughCore("REG", "to both %d", 2);
  EXPECT_EQ(order_, (std::vector<std::string>{"second", "first"}));
  ASSERT_EQ(first_.entries.size(), 1u);
  ASSERT_EQ(second_.entries.size(), 1u);
  // Both rendered the same list: neither consumed it for the other.
  EXPECT_EQ(second_.entries[0].message, "to both 2");
  EXPECT_EQ(first_.entries[0].message, "to both 2");

  EXPECT_TRUE(core_->unregisterTarget(&second_));
  order_.clear();
  logThroughCore("REG", "to first");
  EXPECT_EQ(order_, (std::vector<std::string>{"first"}));
}

TEST_F(RegistryTest, UnregisterOfUnknownIdentifierIsTrueAndQuiet) {
  RecordingTarget stranger("NEVER-REGISTERED");
  EXPECT_TRUE(core_->unregisterTarget(&stranger));
  EXPECT_EQ(stranger.unregisterCalls, 0);
  EXPECT_EQ(stranger.getRefCount(), 0);
}

TEST_F(RegistryTest, UnregisterOfTargetMissingFromItsListIsFalse) {
  ASSERT_TRUE(core_->registerTarget(&first_));
  EXPECT_FALSE(core_->unregisterTarget(&second_));
  EXPECT_EQ(second_.unregisterCalls, 0);
  EXPECT_EQ(second_.getRefCount(), 0);
  logThroughCore("REG", "still delivered");
  EXPECT_EQ(first_.entries.size(), 1u);
}

TEST_F(RegistryTest, NullOrUnknownIdentifierDropsRecord) {
  ASSERT_TRUE(core_->registerTarget(&first_));
  logThroughCore(nullptr, "no identifier");
  logThroughCore("OTHER", "no targets");
  EXPECT_TRUE(first_.entries.empty());
}

TEST_F(RegistryTest, RecordArrivesWithEveryFieldUnchanged) {
  ASSERT_TRUE(core_->registerTarget(&first_));
  core_->log("REG", kLogLevelError, "c1", nullptr, "c3", "Comp", "d1", "d2", "literal", nullptr,
             1234567ULL);
  ASSERT_EQ(first_.entries.size(), 1u);
  const testing::RecordedEntry& e = first_.entries[0];
  EXPECT_EQ(e.level, kLogLevelError);
  EXPECT_EQ(e.context1, "c1");
  EXPECT_EQ(e.context2, "<null>");
  EXPECT_EQ(e.context3, "c3");
  EXPECT_EQ(e.component, "Comp");
  EXPECT_EQ(e.detail1, "d1");
  EXPECT_EQ(e.detail2, "d2");
  EXPECT_FALSE(e.hadArguments);
  EXPECT_EQ(e.message, "literal");
  EXPECT_EQ(e.timeMs, 1234567ULL);
}

TEST_F(RegistryTest, TargetCanRegisterAgainAfterUnregistering) {
  ASSERT_TRUE(core_->registerTarget(&first_));
  ASSERT_TRUE(core_->unregisterTarget(&first_));
  ASSERT_TRUE(core_->registerTarget(&first_));
  EXPECT_EQ(first_.getRefCount(), 1);
  logThroughCore("REG", "back");
  EXPECT_EQ(first_.entries.size(), 1u);
}

// ---- logger ----------------------------------------------------------------

class LoggerTest : public RegistryTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(core_->registerTarget(&first_));
    logger_.setComponent("Comp");
  }
  const testing::RecordedEntry& only() {
    EXPECT_EQ(first_.entries.size(), 1u);
    static const testing::RecordedEntry kNone{};
    return first_.entries.empty() ? kNone : first_.entries.back();
  }
  // A null format the compiler cannot see (with an argument, because a
  // format that is not a literal needs one): the operations must cope.
  static const char* none() {
    static const char* volatile kNull = nullptr;
    return kNull;
  }

  Logger logger_{"REG"};
};

struct SlotCase {
  const char* name;
  void (*call)(Logger&);
  Log_Level level;
  const char* component;
  const char* detail1;
  const char* detail2;
};

void PrintTo(const SlotCase& c, std::ostream* out) { *out << c.name; }

class LoggerSlots : public LoggerTest, public ::testing::WithParamInterface<SlotCase> {};

TEST_P(LoggerSlots, PassesLevelTextsAndArgumentsOn) {
  GetParam().call(logger_);
  const testing::RecordedEntry& e = only();
  EXPECT_EQ(e.level, GetParam().level);
  EXPECT_EQ(e.context1, "");
  EXPECT_EQ(e.context2, "");
  EXPECT_EQ(e.context3, "");
  EXPECT_EQ(e.component, GetParam().component);
  EXPECT_EQ(e.detail1, GetParam().detail1);
  EXPECT_EQ(e.detail2, GetParam().detail2);
  EXPECT_TRUE(e.hadArguments);
  EXPECT_EQ(e.format, "n=%d");
  EXPECT_EQ(e.message, "n=7");
  EXPECT_EQ(e.timeMs, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Slots, LoggerSlots,
    ::testing::Values(
        SlotCase{"Trace", [](Logger& l) { l.trace("n=%d", 7); }, kLogLevelTrace, "Comp", "", ""},
        SlotCase{"Debug", [](Logger& l) { l.debug("n=%d", 7); }, kLogLevelDebug, "Comp", "", ""},
        SlotCase{"Info", [](Logger& l) { l.info("n=%d", 7); }, kLogLevelInfo, "Comp", "", ""},
        SlotCase{"Warn", [](Logger& l) { l.warn("d1", "n=%d", 7); }, kLogLevelWarn, "Comp", "d1",
                 ""},
        SlotCase{"WarnNullDetail", [](Logger& l) { l.warn(nullptr, "n=%d", 7); }, kLogLevelWarn,
                 "Comp", "", ""},
        SlotCase{"Error", [](Logger& l) { l.error("d1", "n=%d", 7); }, kLogLevelError, "Comp", "d1",
                 ""},
        SlotCase{"Fatal", [](Logger& l) { l.fatal("d1", "n=%d", 7); }, kLogLevelFatal, "Comp", "d1",
                 ""},
        SlotCase{"Log", [](Logger& l) { l.log(Log_Level(45), "d1", "d2", "n=%d", 7); },
                 Log_Level(45), "Comp", "d1", "d2"},
        SlotCase{"LogNullDetails",
                 [](Logger& l) { l.log(kLogLevelInfo, nullptr, nullptr, "n=%d", 7); },
                 kLogLevelInfo, "Comp", "", ""},
        SlotCase{"LogTrace", [](Logger& l) { l.logTrace("Other", "n=%d", 7); }, kLogLevelTrace,
                 "Other", "", ""},
        SlotCase{"LogDebug", [](Logger& l) { l.logDebug("Other", "n=%d", 7); }, kLogLevelDebug,
                 "Other", "", ""},
        SlotCase{"LogInfo", [](Logger& l) { l.logInfo("Other", "n=%d", 7); }, kLogLevelInfo,
                 "Other", "", ""},
        SlotCase{"LogWarn", [](Logger& l) { l.logWarn("Other", "d1", "n=%d", 7); }, kLogLevelWarn,
                 "Other", "d1", ""},
        SlotCase{"LogError", [](Logger& l) { l.logError("Other", "d1", "n=%d", 7); },
                 kLogLevelError, "Other", "d1", ""},
        SlotCase{"LogFatal", [](Logger& l) { l.logFatal("Other", "d1", "n=%d", 7); },
                 kLogLevelFatal, "Other", "d1", ""}),
    [](const auto& param) { return std::string(param.param.name); });

TEST_F(LoggerTest, MissingRequiredTextSkipsTheRecord) {
  const char* null = none();
  logger_.trace(null, 0);
  logger_.debug(null, 0);
  logger_.info(null, 0);
  logger_.warn("d1", null, 0);
  logger_.error("d1", null, 0);
  logger_.fatal("d1", null, 0);
  logger_.log(kLogLevelInfo, "d1", "d2", null, 0);
  logger_.logTrace(null, "x");
  logger_.logDebug("Comp", null, 0);
  logger_.logInfo(null, "x");
  logger_.logWarn("Comp", null, "x");
  logger_.logError(null, "d1", "x");
  logger_.logFatal("Comp", "d1", null, 0);
  EXPECT_TRUE(first_.entries.empty());
}

TEST_F(LoggerTest, SetComponentRejectsNullAndKeepsPrevious) {
  EXPECT_FALSE(logger_.setComponent(nullptr));
  EXPECT_EQ(logger_.getComponent(), "Comp");
  EXPECT_TRUE(logger_.setComponent(""));
  EXPECT_EQ(logger_.getComponent(), "");
}

TEST_F(LoggerTest, NullIdentifierLogsNowhere) {
  Logger anonymous(nullptr);
  EXPECT_EQ(anonymous.getIdentifier(), "");
  anonymous.info("lost");
  EXPECT_TRUE(first_.entries.empty());
}

TEST_F(LoggerTest, RecordsBeforeRegistrationAreLostAndLaterOnesArrive) {
  Logger early("LATE");
  RecordingTarget late("LATE");
  early.info("before");
  ASSERT_TRUE(core_->registerTarget(&late));
  early.info("during");
  ASSERT_TRUE(core_->unregisterTarget(&late));
  early.info("after");
  ASSERT_EQ(late.entries.size(), 1u);
  EXPECT_EQ(late.entries[0].message, "during");
}

// A logger keeps what it found in the registry from one record to the next:
// each record must still reach exactly the targets registered at that
// moment, whichever came or went since the previous one (including the
// identifier's list removed with its last target and made anew).
TEST_F(LoggerTest, EveryRecordReachesTheTargetsRegisteredAtThatMoment) {
  Logger logger("MOVING");
  RecordingTarget one("MOVING");
  RecordingTarget two("MOVING");
  struct Step {
    RecordingTarget* registered;
    RecordingTarget* unregistered;
    bool reachesOne;
    bool reachesTwo;
  } steps[] = {
      {&one, nullptr, true, false},  {&two, nullptr, true, true},   {nullptr, &one, false, true},
      {nullptr, &two, false, false}, {&two, nullptr, false, true},  {&one, nullptr, true, true},
      {nullptr, &two, true, false},  {nullptr, &one, false, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    if (step.registered != nullptr) {
      ASSERT_TRUE(core_->registerTarget(step.registered));
    }
    if (step.unregistered != nullptr) {
      ASSERT_TRUE(core_->unregisterTarget(step.unregistered));
    }
    const std::size_t oneBefore = one.entries.size();
    const std::size_t twoBefore = two.entries.size();
    logger.info("step %zu", i);
    EXPECT_EQ(one.entries.size() - oneBefore, step.reachesOne ? 1u : 0u) << "step " << i;
    EXPECT_EQ(two.entries.size() - twoBefore, step.reachesTwo ? 1u : 0u) << "step " << i;
  }
}

// A logger that replaces logit sees every call of the operations that use
// the logger's own component, and none of those that take one.
class CountingLogger : public Logger {
 public:
  using Logger::Logger;
  int logitCalls = 0;
  void logit(Log_Level level, const char* detail1, const char* detail2, const char* format,
             va_list* args) override {
    ++logitCalls;
    Logger::logit(level, detail1, detail2, format, args);
  }
};

TEST_F(LoggerTest, OwnComponentOperationsGoThroughLogit) {
  CountingLogger counting("REG");
  counting.trace("a");
  counting.debug("b");
  counting.info("c");
  counting.warn("d", "e");
  counting.error("d", "f");
  counting.fatal("d", "g");
  counting.log(kLogLevelInfo, "d", "d", "h");
  EXPECT_EQ(counting.logitCalls, 7);
  counting.logInfo("Other", "i");
  counting.logError("Other", "d", "j");
  EXPECT_EQ(counting.logitCalls, 7);
  EXPECT_EQ(first_.entries.size(), 9u);
}

}  // namespace
}  // namespace kest
