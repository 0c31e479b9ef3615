#include "tools/launchd-sim/messages.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace launchd_sim {
namespace {

constexpr std::string_view kPath = "/Library/LaunchDaemons/com.x.plist";

struct LinesCase {
  const char* name;
  MessageContext context;
  Failure failure;
  std::vector<std::string> lines;
};

TEST(FailureLines, EachProfilePrintsItsOwnTable) {
  const MessageContext p2Load{Profile::kXpc, Subcommand::kLoad, true, false};
  const MessageContext p3RootLoad{Profile::kBigSur, Subcommand::kLoad, true, false};
  const MessageContext p3UserUnload{Profile::kBigSur, Subcommand::kUnload, false, false};
  const MessageContext p4RootUnload{Profile::kMonterey, Subcommand::kUnload, true, false};
  const MessageContext p5RootLoad{Profile::kCurrent, Subcommand::kLoad, true, false};
  const MessageContext p5Specific{Profile::kCurrent, Subcommand::kLoad, true, true};
  const MessageContext p5UserUnload{Profile::kCurrent, Subcommand::kUnload, false, true};
  const MessageContext p1Unload{Profile::kLaunchd1, Subcommand::kUnload, true, false};
  const std::string path(kPath);
  const std::vector<LinesCase> cases = {
      {"P2 bad owner",
       p2Load,
       Failure::kBadOwnership,
       {path + ": Path had bad ownership/permissions"}},
      {"P2 group-writable has the same text",
       p2Load,
       Failure::kBadPermissions,
       {path + ": Path had bad ownership/permissions"}},
      {"P2 already loaded", p2Load, Failure::kAlreadyLoaded, {path + ": service already loaded"}},
      {"P2 missing", p2Load, Failure::kMissingFile, {path + ": No such file or directory"}},
      {"P2 invalid", p2Load, Failure::kInvalidPlist, {path + ": Invalid property list"}},
      {"P3 root adds the code line",
       p3RootLoad,
       Failure::kAlreadyLoaded,
       {path + ": service already loaded", "Load failed: 37: Operation already in progress"}},
      {"P3 user gets the bare EIO line",
       p3UserUnload,
       Failure::kNotLoaded,
       {"Unload failed: 5: Input/output error"}},
      {"P4 root not loaded",
       p4RootUnload,
       Failure::kNotLoaded,
       {path + ": Could not find specified service",
        "Unload failed: 113: Could not find specified service"}},
      {"P5 root gets EIO and the hint",
       p5RootLoad,
       Failure::kBadOwnership,
       {"Load failed: 5: Input/output error",
        "Try running `launchctl bootstrap` as root for richer errors."}},
      {"P5 specific errors print P4's lines",
       p5Specific,
       Failure::kBadOwnership,
       {path + ": Path had bad ownership/permissions",
        "Load failed: 122: Path had bad ownership/permissions"}},
      {"P5 specific errors stay generic for users",
       p5UserUnload,
       Failure::kNotLoaded,
       {"Unload failed: 5: Input/output error",
        "Try running `launchctl bootout` as root for richer errors."}},
      {"P1 names the label", p1Unload, Failure::kNotLoaded, {"launchctl: Error unloading: com.x"}},
      {"P1 missing file",
       p1Unload,
       Failure::kMissingFile,
       {"launchctl: Couldn't stat(\"" + path + "\"): No such file or directory"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureLines(c.context, c.failure, kPath, "com.x"), c.lines) << c.name;
  }
}

TEST(WarningLines, OnlyNewerProfilesWarnAboutTheWrongFolder) {
  const MessageContext p5User{Profile::kCurrent, Subcommand::kUnload, false, false};
  EXPECT_EQ(warningLines(p5User, kPath),
            (std::vector<std::string>{
                "Warning: Expecting a LaunchAgents path since the command was ran as user. Got "
                "LaunchDaemons instead.",
                "`launchctl bootout` is a recommended alternative."}));
  const MessageContext p4Root{Profile::kMonterey, Subcommand::kLoad, true, false};
  EXPECT_EQ(warningLines(p4Root, "/Library/LaunchAgents/a.plist").size(), 2u);
  // Root with a daemon path (the validator's own load) never warns.
  EXPECT_TRUE(warningLines(p4Root, kPath).empty());
  const MessageContext p3User{Profile::kBigSur, Subcommand::kUnload, false, false};
  EXPECT_TRUE(warningLines(p3User, kPath).empty());
  const MessageContext p2User{Profile::kXpc, Subcommand::kUnload, false, false};
  EXPECT_TRUE(warningLines(p2User, kPath).empty());
}

// macOS 27 prints what current macOS prints.
TEST(FailureLines, MacOS27SaysWhatCurrentMacOSSays) {
  for (const bool asRoot : {true, false}) {
    for (const Subcommand subcommand : {Subcommand::kLoad, Subcommand::kUnload}) {
      for (const char* id : {"missing-file", "ownership", "already-loaded", "not-loaded", "eio"}) {
        const MessageContext current{Profile::kCurrent, subcommand, asRoot, false};
        const MessageContext next{Profile::kMacOS27, subcommand, asRoot, false};
        EXPECT_EQ(failureLines(next, *parseFailureId(id), "/L/x.plist", "x"),
                  failureLines(current, *parseFailureId(id), "/L/x.plist", "x"));
        EXPECT_EQ(warningLines(next, "/Library/LaunchDaemons/x.plist"),
                  warningLines(current, "/Library/LaunchDaemons/x.plist"));
      }
    }
  }
}

TEST(ParseProfile, AcceptsIdsAndNamesOnly) {
  EXPECT_EQ(parseProfile("P2"), Profile::kXpc);
  EXPECT_EQ(parseProfile("current"), Profile::kCurrent);
  EXPECT_EQ(parseProfile("macos27"), Profile::kMacOS27);
  EXPECT_EQ(parseProfile("P7"), std::nullopt);
  EXPECT_EQ(parseProfile("p2"), std::nullopt);
  for (const char* id : {"P1", "P2", "P3", "P4", "P5", "P6"}) {
    EXPECT_EQ(profileId(*parseProfile(id)), id);
  }
}

}  // namespace
}  // namespace launchd_sim
