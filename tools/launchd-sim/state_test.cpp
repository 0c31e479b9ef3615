#include <gtest/gtest.h>

#include <string>

#include "tools/launchd-sim/domain_table.h"
#include "tools/launchd-sim/job_plist.h"
#include "tools/launchd-sim/journal.h"

namespace launchd_sim {
namespace {

TEST(DomainTable, RoundTripsEveryFieldIncludingNegativeStatuses) {
  DomainTable table;
  table.nextPid = 412;
  table.disabledOverrides = {{"com.a", true}, {"com.b", false}};
  JobRecord killed{"com.a",
                   "/Library/LaunchDaemons/a.plist",
                   "ab12",
                   "/bin/a",
                   {"/bin/a", "--flag", "with\ttab & <xml>"},
                   true,
                   false,
                   "root",
                   std::nullopt,
                   -15,
                   1700000000,
                   0,
                   0,
                   "",
                   ""};
  JobRecord running{"com.b", "/b.plist", "cd34", "", {"b"}, false,       true,  "",
                    401,     0,          1,      0,  0,     "2049:1234", "ef56"};
  // Jobs keep their order, not an alphabetical one.
  table.jobs = {running, killed};
  table.staleSignatures = {{"/bin/a", "2049:77"}};
  const auto back = parseDomainTable(serializeDomainTable(table));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, table);
}

TEST(DomainTable, EmptyFileIsANewDomainButGarbageIsUnreadable) {
  EXPECT_EQ(parseDomainTable(""), DomainTable{});
  EXPECT_EQ(parseDomainTable("not a plist"), std::nullopt);
  EXPECT_EQ(parseDomainTable("<plist><dict><key>Jobs</key><array/></dict></plist>"), std::nullopt);
}

TEST(DomainNames, RootIsSystemOthersTheirOwnUserDomain) {
  EXPECT_EQ(domainForEuid(0), "system");
  EXPECT_EQ(domainForEuid(1), "user/1");
  EXPECT_EQ(domainFileName("user/501"), "domain.user.501.plist");
}

TEST(Journal, RoundTripsOutputWithControlAndNonUtf8Bytes) {
  JournalEntry entry{1,
                     "P5",
                     "user/1",
                     {"launchctl", "list"},
                     "PID\tStatus\tLabel\n\x01\xff",
                     "line \"quoted\"\n",
                     64,
                     {"added user/1 com.x"}};
  const std::string line = formatJournalLine(entry);
  ASSERT_EQ(line.find('\n'), line.size() - 1) << "one entry must be one line";
  EXPECT_EQ(parseJournalLine(line.substr(0, line.size() - 1)), entry);
  size_t bad = 0;
  const auto entries = parseJournal(line + "torn li\n" + line, &bad);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(bad, 1u);
}

constexpr std::string_view kXmlJob =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<plist version=\"1.0\"><dict>"
    "<key>Label</key><string>com.x</string>"
    "<key>ProgramArguments</key><array><string>/bin/x</string><string>-v</string></array>"
    "<key>KeepAlive</key><dict><key>SuccessfulExit</key><false/></dict>"
    "<key>UserName</key><string>root</string>"
    "</dict></plist>\n";

TEST(ParseJobPlist, ReadsXmlAndBinaryAlike) {
  const auto xml = parseJobPlist(kXmlJob);
  ASSERT_TRUE(xml.job);
  EXPECT_EQ(xml.job->label, "com.x");
  EXPECT_EQ(xml.job->executablePath(), "/bin/x");
  EXPECT_TRUE(xml.job->keepAlive) << "a KeepAlive dictionary keeps the job alive";
  EXPECT_FALSE(xml.job->runAtLoad);
  EXPECT_EQ(xml.job->userName, "root");
  EXPECT_EQ(xml.job->snapshotHash, sha256Hex(kXmlJob));

  const PlistPtr tree = parsePlistBytes(kXmlJob);
  char* binary = nullptr;
  uint32_t length = 0;
  plist_to_bin(tree.get(), &binary, &length);
  const std::string binaryBytes(binary, length);
  plist_to_bin_free(binary);
  const auto fromBinary = parseJobPlist(binaryBytes);
  ASSERT_TRUE(fromBinary.job);
  EXPECT_EQ(fromBinary.job->programArguments, xml.job->programArguments);
}

TEST(ParseJobPlist, RefusesWhatLaunchdRefuses) {
  struct Case {
    const char* name;
    std::string bytes;
    JobPlistProblem problem;
  };
  const std::vector<Case> cases = {
      {"JSON", R"({"Label": "com.x", "Program": "/bin/x"})", JobPlistProblem::kInvalid},
      {"old ASCII", "{ Label = com.x; Program = /bin/x; }", JobPlistProblem::kInvalid},
      {"garbage", "\x01\x02garbage", JobPlistProblem::kInvalid},
      {"empty", "", JobPlistProblem::kInvalid},
      {"truncated XML", std::string(kXmlJob.substr(0, 60)), JobPlistProblem::kInvalid},
      {"array at the top", "<plist><array><string>a</string></array></plist>",
       JobPlistProblem::kInvalid},
      {"no Label", "<plist><dict><key>Program</key><string>/x</string></dict></plist>",
       JobPlistProblem::kNoLabel},
      {"Label not a string", "<plist><dict><key>Label</key><true/></dict></plist>",
       JobPlistProblem::kNoLabel},
      {"empty Label", "<plist><dict><key>Label</key><string></string></dict></plist>",
       JobPlistProblem::kNoLabel},
      // libplist would abort on a copy of this string.
      {"NUL inside Label",
       std::string("<plist><dict><key>Label</key><string>a\0b</string></dict></plist>", 64),
       JobPlistProblem::kNoLabel},
  };
  for (const auto& c : cases) {
    const auto result = parseJobPlist(c.bytes);
    EXPECT_FALSE(result.job) << c.name;
    EXPECT_EQ(result.problem, c.problem) << c.name;
  }
}

}  // namespace
}  // namespace launchd_sim
