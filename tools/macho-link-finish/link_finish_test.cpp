#include "tools/macho-link-finish/link_finish.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "platform/security/verifier/verify.h"
#include "vocabulary/testing/fixture_file.h"

namespace macho_link_finish {
namespace {

using Exports = std::vector<std::pair<std::string, std::uint64_t>>;

// The real programs are ld64's output, linked for macOS; a test fails when
// one is missing.
std::vector<std::uint8_t> fixture(const std::string& name) {
  std::ifstream in(validator::testing::fixtureFile(name), std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
  std::uint32_t value;
  std::memcpy(&value, b.data() + at, 4);
  return value;
}
void putLe32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t value) {
  std::memcpy(b.data() + at, &value, 4);
}

// The offset of the first load command `cmd` (and, for a segment, of that name).
std::size_t command(const std::vector<std::uint8_t>& b, std::uint32_t cmd, const char* segment = nullptr) {
  std::size_t at = 32;
  for (std::uint32_t i = 0; i < le32(b, 16); ++i) {
    if (le32(b, at) == cmd && (!segment || std::strncmp(reinterpret_cast<const char*>(&b[at + 8]), segment, 16) == 0)) {
      return at;
    }
    at += le32(b, at + 4);
  }
  ADD_FAILURE() << "no load command " << cmd;
  return 0;
}

constexpr std::uint32_t kDyldInfoOnly = 0x80000022;
constexpr std::uint32_t kSegment64 = 0x19;
constexpr std::uint32_t kSymtab = 0x2;

Exports trieOf(const std::vector<std::uint8_t>& b) {
  const std::size_t info = command(b, kDyldInfoOnly);
  const std::size_t at = le32(b, info + 40);
  auto exports = readExportTrie({b.begin() + at, b.begin() + at + le32(b, info + 44)});
  EXPECT_TRUE(exports.has_value());
  return exports.value_or(Exports{});
}

// Apple's linker's arm64 program, as a linker that coalesces no weak
// definitions at load time would leave it: its weak definitions table and
// the header's weak flags cleared (the ad hoc signature's hashes no longer
// match the changed bytes, as after any relink).
std::vector<std::uint8_t> adhocProgramWithoutWeakBinding() {
  auto b = fixture("7za-arm64-adhoc");
  if (b.size() < 4096) return b;
  putLe32(b, 24, le32(b, 24) & ~(0x8000u | 0x10000u));  // MH_WEAK_DEFINES, MH_BINDS_TO_WEAK
  putLe32(b, command(b, kDyldInfoOnly) + 28, 0);        // weak_bind_size
  return b;
}

platform::security::SignatureError verdict(const std::vector<std::uint8_t>& b) {
  platform::security::VerifyOptions options;
  return platform::security::examineCode(platform::security::ByteView(b.data(), b.size()), "program",
                                         options, true)
      .status.error;
}

TEST(ExportTrie, ReadsBackWhatItBuilds) {
  const std::vector<Exports> tables = {
      {},
      {{"_main", 0x1830}},
      {{"__mh_execute_header", 0}, {"_main", 0x1830}},
      // names that are prefixes of others, and a split deep inside an edge
      {{"_m", 1}, {"_main", 2}, {"_mainly", 3}, {"_maid", 4}, {"__m", 5}, {"_x", 0xffffffffff}},
  };
  for (const auto& table : tables) {
    const auto trie = buildExportTrie(table);
    EXPECT_EQ(trie.size() % 8, 0u);
    auto back = readExportTrie(trie);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(std::set(back->begin(), back->end()), std::set(table.begin(), table.end()));
  }
}

TEST(ExportTrie, RebuildsApplesLinkersTrieOfThousandsOfExports) {
  const auto program = fixture("7za-x86_64-unsigned");
  ASSERT_GT(program.size(), 4096u);
  const Exports ld64 = trieOf(program);
  ASSERT_GT(ld64.size(), 1000u);
  auto back = readExportTrie(buildExportTrie(ld64));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(std::set(back->begin(), back->end()), std::set(ld64.begin(), ld64.end()));
}

TEST(ExportTrie, RefusesMalformedTries) {
  const std::vector<std::vector<std::uint8_t>> tries = {
      {0x05},                           // terminal past the end
      {0x00, 0x01, '_', 'a'},           // edge without its end
      {0x00, 0x01, '_', 0x00, 0x00},    // a child that is the root again
      {0x00, 0x01, '_', 0x00, 0x7f},    // a child past the end
      {0x00, 0x01, '_', 0x00, 0xff},    // an unfinished offset
  };
  for (const auto& trie : tries) EXPECT_FALSE(readExportTrie(trie).has_value());
}

TEST(FinishExecutable, HidesAllButTheKeptExportsAndKeepsTheAdhocSignatureIntact) {
  auto program = adhocProgramWithoutWeakBinding();
  ASSERT_GT(program.size(), 4096u);
  const auto before = program;
  const Exports exportsBefore = trieOf(program);
  ASSERT_EQ(exportsBefore.size(), 3u);  // __mh_execute_header and two weak functions
  EXPECT_EQ(verdict(program), platform::security::SignatureError::kPageHashMismatch);

  FinishReport report;
  ASSERT_EQ(finishExecutable(program, report), std::nullopt);
  EXPECT_EQ(report.exportsBefore, 3u);
  EXPECT_EQ(report.exportsAfter, 1u);
  EXPECT_EQ(report.symbolsMadeLocal, 2u);
  EXPECT_FALSE(report.dataConstMadeReadOnly);  // ld64 marked it already
  EXPECT_GT(report.pagesRehashed, 0u);
  EXPECT_EQ(trieOf(program), (Exports{{"__mh_execute_header", 0}}));
  EXPECT_EQ(verdict(program), platform::security::SignatureError::kAdHocSigned);

  // The symbols are all still there, by name and address; only their scope
  // changed, and the hidden ones are private externs now.
  const std::size_t symtab = command(program, kSymtab);
  const std::uint32_t symbols = le32(program, symtab + 8), count = le32(program, symtab + 12);
  const std::uint32_t strings = le32(program, symtab + 16);
  auto table = [&](const std::vector<std::uint8_t>& b) {
    std::multiset<std::pair<std::string, std::uint64_t>> all;
    std::size_t privateExterns = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::size_t entry = symbols + std::size_t{i} * 16;
      std::uint64_t value;
      std::memcpy(&value, &b[entry + 8], 8);
      all.emplace(reinterpret_cast<const char*>(&b[strings + le32(b, entry)]), value);
      if ((b[entry + 4] & 0x11) == 0x10) ++privateExterns;
    }
    return std::pair(all, privateExterns);
  };
  EXPECT_EQ(table(program).first, table(before).first);
  EXPECT_EQ(table(program).second, table(before).second + 2);

  // Nothing outside the header and __LINKEDIT moved.
  const std::size_t linkedit = command(program, kSegment64, "__LINKEDIT");
  std::uint64_t linkeditStart;
  std::memcpy(&linkeditStart, &program[linkedit + 40], 8);
  const std::size_t headerEnd = 32 + le32(program, 20);
  EXPECT_TRUE(std::equal(program.begin() + headerEnd, program.begin() + linkeditStart,
                         before.begin() + headerEnd));
}

TEST(FinishExecutable, MarksAWritableDataConstReadOnlyAfterBinding) {
  auto program = adhocProgramWithoutWeakBinding();
  ASSERT_GT(program.size(), 4096u);
  const std::size_t flags = command(program, kSegment64, "__DATA_CONST") + 68;
  putLe32(program, flags, 0);  // as zig 0.11's linker leaves it
  FinishReport report;
  ASSERT_EQ(finishExecutable(program, report), std::nullopt);
  EXPECT_TRUE(report.dataConstMadeReadOnly);
  EXPECT_EQ(le32(program, flags), 0x10u);
  EXPECT_EQ(verdict(program), platform::security::SignatureError::kAdHocSigned);
}

TEST(FinishExecutable, RefusesWhatItCannotFinishSoundlyAndLeavesItUnchanged) {
  auto weak = fixture("7za-arm64-adhoc");
  auto weakTable = adhocProgramWithoutWeakBinding();
  if (weakTable.size() > 4096) putLe32(weakTable, command(weakTable, kDyldInfoOnly) + 28, 8);
  auto truncated = adhocProgramWithoutWeakBinding();
  truncated.resize(std::min<std::size_t>(truncated.size(), 600));
  auto commandsPastTheEnd = adhocProgramWithoutWeakBinding();
  if (commandsPastTheEnd.size() > 32) putLe32(commandsPastTheEnd, 20, 0x7fffffff);
  auto selfBinding = adhocProgramWithoutWeakBinding();
  if (selfBinding.size() > 4096) {
    const std::size_t info = command(selfBinding, kDyldInfoOnly);
    selfBinding[le32(selfBinding, info + 16)] = 0x30;  // BIND_OPCODE_SET_DYLIB_SPECIAL_IMM, self
  }
  const struct {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"weak definitions coalesced at load", weak, "weak definitions"},
      {"a weak binding table", weakTable, "weak binding table"},
      {"a universal file", fixture("sentry-cli-universal"), "not a thin 64-bit Mach-O"},
      {"cut short", truncated, "load commands past the end"},
      {"load commands past the end", commandsPastTheEnd, "load commands past the end"},
      {"a binding to itself", selfBinding, "binds a symbol to itself"},
      {"not Mach-O", {'#', '!', '/', 'b', 'i', 'n'}, "not a thin 64-bit Mach-O"},
  };
  for (const auto& c : cases) {
    auto bytes = c.bytes;
    FinishReport report;
    const auto refused = finishExecutable(bytes, report);
    ASSERT_TRUE(refused.has_value()) << c.what;
    EXPECT_NE(refused->find(c.reason), std::string::npos) << c.what << ": " << *refused;
    EXPECT_EQ(bytes, c.bytes) << c.what;
  }
}

}  // namespace
}  // namespace macho_link_finish
