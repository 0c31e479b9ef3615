// Where the run log lives.
#include "runlog/run_log.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// The client's support staff read the run log at this path; a change here is
// a decision, not a tidy-up.
TEST(RunLog, LivesInTheFileTheSupportReads) {
  EXPECT_EQ(std::string_view(kRunLogPath), "/tmp/tarvokem.log");
}

}  // namespace
