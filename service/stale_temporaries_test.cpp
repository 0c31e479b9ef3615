#include "service/stale_temporaries.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "vocabulary/testing/scratch_folder.h"
#include "vocabulary/unique_descriptor.h"

namespace validator {
namespace {

namespace fs = std::filesystem;

TEST(TemporaryName, OnlyOurWritersNamesBesideTheirDestination) {
  struct Case {
    const char* entry;
    const char* destination;
    bool ours;
  };
  for (const Case& c : {
           Case{".VESKService.0123456789abcdef", "VESKService", true},
           Case{".com.tarvo.veskservice.plist.ffffffffffffffff", "com.tarvo.veskservice.plist",
                true},
           Case{"TarvoOstrelValidatorAnalytics.json.aZ09xY", "TarvoOstrelValidatorAnalytics.json",
                true},
           Case{"TarvoOstrelValidatorAnalytics.json.aZ09xY", "VESKService", false},
           Case{"VESKService", "VESKService", false},
           Case{".VESKService.0123456789ABCDEF", "VESKService", false},
           Case{".VESKService.0123456789abcde", "VESKService", false},
           Case{".VESKService.0123456789abcdef0", "VESKService", false},
           Case{".VESKService.moved-aside-0123456789abcdef", "VESKService", false},
           Case{"VESKService.aZ09x-", "VESKService", false},
           Case{"VESKService.aZ09xYz", "VESKService", false},
           Case{".VESKServic.0123456789abcdef", "VESKService", false},
           Case{"..VESKService.0123456789abcdef", "VESKService", false},
           Case{"..0123456789abcdef", "", false},
       }) {
    EXPECT_EQ(isTemporaryNameOf(c.entry, c.destination), c.ours)
        << c.entry << " beside " << c.destination;
  }
}

class StaleTemporariesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(scratch_.path().empty());
    folder_ = UniqueDescriptor(::open(scratch_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder_.valid());
  }
  std::string put(const std::string& name, uid_t owner = 0) {
    const std::string path = scratch_.write(name, "partial copy");
    EXPECT_EQ(::chown(path.c_str(), owner, 0), 0);
    return name;
  }
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(scratch_.path())) {
      names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::ScratchFolder scratch_;
  UniqueDescriptor folder_;
};

// Only root's regular files with our names go: a user's file with such a
// name, a link (to a file of root's or not), a folder, a FIFO and every
// other name stay, and so does what a link points at.
TEST_F(StaleTemporariesTest, RemovesOnlyRootsRegularFilesWithOurNames) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  const std::vector<std::string> destinations = {"VESKService",
                                                 "TarvoOstrelValidatorAnalytics.json"};
  const std::string program = put(".VESKService.00112233445566aa");
  const std::string record = put("TarvoOstrelValidatorAnalytics.json.Ab12Cd");
  put("VESKService");
  put("TarvoOstrelValidatorAnalytics.json");
  put(".VESKService.moved-aside-00112233445566aa");
  put(".VESKService.00112233445566bb", 501);
  const std::string target = put("kept");
  ASSERT_EQ(::symlink(target.c_str(), scratch_.file(".VESKService.00112233445566cc").c_str()), 0);
  ASSERT_EQ(::mkdir(scratch_.file(".VESKService.00112233445566dd").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(scratch_.file(".VESKService.00112233445566ee").c_str(), 0600), 0);
  const std::vector<std::string> before = entries();

  std::vector<std::string> found = staleTemporariesAt(folder_.get(), destinations);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{program, record}));
  EXPECT_EQ(entries(), before) << "looking removes nothing";

  std::vector<std::string> removed = removeStaleTemporariesAt(folder_.get(), destinations);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, found);
  std::vector<std::string> left = before;
  std::erase(left, program);
  std::erase(left, record);
  EXPECT_EQ(entries(), left);
  EXPECT_TRUE(removeStaleTemporariesAt(folder_.get(), destinations).empty()) << "nothing twice";
}

}  // namespace
}  // namespace validator
