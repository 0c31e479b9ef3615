// The world snapshot sees every kind of change a command in the sandbox can
// make, and none where there is none.

#include "tests/support/sandbox/world_snapshot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/e2e/launchd-sim/sandbox_fixture.h"

namespace sandbox_e2e {
namespace {

using WorldSnapshotTest = SandboxTest;

constexpr char kFile[] = "/Library/Files/file";
constexpr char kLink[] = "/tmp/link";

// A small world of each kind of item.
void prepare(sandbox::Scenario& scenario) {
  ASSERT_TRUE(scenario.writeFile(kFile, "twelve bytes", 0644));
  ASSERT_TRUE(scenario.setExtendedAttribute(kFile, "user.note", "one"));
  ASSERT_TRUE(scenario.makeFolder("/Library/Files/folder", 0755));
  ASSERT_TRUE(scenario.makeSymlink(kLink, kFile));
  ASSERT_TRUE(scenario.writeFile("/run/untouched", "x", 0600));
}

struct Change {
  const char* what;
  const char* command;     // run as root in the sandbox
  const char* difference;  // a text the one difference line holds
};

std::vector<Change> changes() {
  return {
      {"mode", "chmod 0640 /Library/Files/file", "/Library/Files/file changed mode"},
      {"owner", "chown 1:1 /Library/Files/file", "/Library/Files/file changed owner"},
      {"same-size content", "printf 'TWELVE BYTES' > /Library/Files/file",
       "/Library/Files/file changed content"},
      {"attribute value", "setfattr -n user.note -v two /Library/Files/file",
       "/Library/Files/file changed extended attributes"},
      {"attribute removed", "setfattr -x user.note /Library/Files/file",
       "/Library/Files/file changed extended attributes"},
      {"link target", "ln -sfn /Library/Files/folder /tmp/link", "/tmp/link changed"},
      {"folder made", "mkdir /Library/Files/folder/new", "/Library/Files/folder/new added"},
      {"file removed", "rm /run/untouched", "/run/untouched removed"},
      {"folder mode", "chmod 0700 /Library/Files/folder", "/Library/Files/folder changed mode"},
      {"launchd listing", "sudo launchctl list > /dev/null", "/var/tmp/launchd-sim/journal added"},
  };
}

TEST_F(WorldSnapshotTest, AnUntouchedWorldHasNoDifferences) {
  prepare(scenario());
  const auto before = sandbox::WorldSnapshot::of(scenario());
  ASSERT_EQ(scenario().run("cat /Library/Files/file > /dev/null; ls -R /Library").exitStatus, 0);
  EXPECT_EQ(before.differencesTo(sandbox::WorldSnapshot::of(scenario())),
            std::vector<std::string>{});
  EXPECT_TRUE(before.items().contains(kFile));
  EXPECT_EQ(before.items().at(kLink).linkTarget, kFile);
  EXPECT_EQ(before.items().at(kFile).extendedAttributes.at("user.note"), "one");
}

TEST_F(WorldSnapshotTest, EachChangeIsTheOneDifference) {
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.what);
    std::string error;
    auto made = sandbox::Scenario::create(*paths_, &error);
    ASSERT_TRUE(made) << error;
    prepare(*made);
    const auto before = sandbox::WorldSnapshot::of(*made);
    const auto result = made->run(change.command);
    ASSERT_EQ(result.exitStatus, 0) << result.stderrText;
    const auto differences = before.differencesTo(sandbox::WorldSnapshot::of(*made));
    // A folder's own entry changes with what is made or removed in it.
    std::vector<std::string> named;
    for (const auto& line : differences) {
      if (line.find(change.difference) != std::string::npos) named.push_back(line);
    }
    EXPECT_EQ(named.size(), 1u) << testing::PrintToString(differences);
  }
}

TEST_F(WorldSnapshotTest, AFileRenamedOverTheNameIsAChangeEvenWithTheSameBytes) {
  prepare(scenario());
  const auto before = sandbox::WorldSnapshot::of(scenario());
  ASSERT_EQ(scenario()
                .run("cp -p /Library/Files/file /Library/Files/new && "
                     "setfattr -n user.note -v one /Library/Files/new && "
                     "touch -r /Library/Files/file /Library/Files/new && "
                     "mv /Library/Files/new /Library/Files/file")
                .exitStatus,
            0);
  const auto differences = before.differencesTo(sandbox::WorldSnapshot::of(scenario()));
  bool named = false;
  for (const auto& line : differences) {
    named = named || line.starts_with("/Library/Files/file changed inode");
  }
  EXPECT_TRUE(named) << testing::PrintToString(differences);
}

TEST_F(WorldSnapshotTest, AnItemLeftOutIsNotCompared) {
  prepare(scenario());
  const auto before = sandbox::WorldSnapshot::of(scenario());
  ASSERT_EQ(scenario().run("chmod 0600 /Library/Files/file").exitStatus, 0);
  const auto after = sandbox::WorldSnapshot::of(scenario());
  EXPECT_EQ(before.without(kFile).differencesTo(after.without(kFile)), std::vector<std::string>{});
  EXPECT_EQ(before.differencesTo(after).size(), 1u);
}

}  // namespace
}  // namespace sandbox_e2e
