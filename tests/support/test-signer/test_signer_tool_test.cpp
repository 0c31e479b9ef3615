/*
 * Runs the built test-signer as a separate process and checks its exit status and the files it
 * leaves. Each test asks for one kind of output in a scratch folder, reads the file back whole and
 * takes it apart with the signer's test helpers. The parsed slices are views into the bytes read,
 * so each test keeps those bytes in a local variable while it looks at them. Hashes are recomputed
 * from the file and compared with the ones stored in the CodeDirectory.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>

#include "tests/support/test-signer/signer/testing/signer_test_helpers.h"
#include "vocabulary/testing/scratch_folder.h"

// POSIX leaves this declaration to the program; it passes the test's own environment on to the
// tool.
extern char** environ;

namespace test_signer {
namespace {

namespace fs = std::filesystem;

// Runs test-signer with the arguments (no shell); returns its exit status.
int runTool(std::vector<std::string> args) {
  const char* binDir = std::getenv("VALIDATOR_BIN_DIR");
  std::string tool = std::string(binDir == nullptr ? "." : binDir) + "/test-signer";
  args.insert(args.begin(), tool);
  // The pointers lead into the strings of `args`, so `args` must not change from here until the
  // spawn. The null at the end marks the end of the list.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Usage texts and error messages of the expected failures would otherwise fill the test's
  // output.
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, tool.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // A tool that cannot be started, or that a signal ends, gives -1. No exit status has that value,
  // so a crash cannot pass for an expected failure.
  if (spawned != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class TestSignerTool : public ::testing::Test {
 protected:
  // A fatal assertion in SetUp keeps the test body from running without a folder to write to.
  void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }
  std::string out(const char* name) const { return folder_.file(name); }
  static Bytes read(const fs::path& path) { return testing::readFile(path.string()); }
  validator::testing::ScratchFolder folder_;
};

TEST_F(TestSignerTool, BadArgumentsAreUsageErrorsAndUnusableRequestsFailures) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  std::string file = out("x");
  // Status 2 stands for arguments refused as such, status 1 for well-formed requests that cannot
  // be carried out, such as an output path in a folder that does not exist.
  const Case cases[] = {
      {{"--help"}, 0},
      {{}, 2},
      {{file, file}, 2},
      {{"--arch", "ppc", file}, 2},
      {{"--hash", "md5", file}, 2},
      {{"--timestamp", "tomorrow", file}, 2},
      {{"--tamper", "nothing", file}, 2},
      {{"--tamper", "resource", file}, 2},  // only in a bundle tree
      {{"--tamper", "page", "--tamper-slice", "1", file}, 2},
      {{"--executable", "../escape", "--bundle-tree", file}, 2},
      {{"--pages"}, 2},
      {{"--pages", "65537", file}, 2},
      {{"--declare-algorithm", "md5-rsa", file}, 2},
      {{"--launch-constraint", "self", file}, 2},
      {{"--launch-constraint", "sibling=" + file, file}, 2},
      {{"--der-entitlements", out("no-such-file"), file}, 2},
      {{"--leaf", "no-such-leaf", file}, 1},
      {{out("missing-folder/x")}, 1},
  };
  // A failed expectation does not end the loop, so one run shows every case that differs, each
  // with its arguments.
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& arg : c.args) joined += arg + " ";
    EXPECT_EQ(runTool(c.args), c.status) << joined;
  }
}

TEST_F(TestSignerTool, WritesAFatFileWithTheTamperInTheChosenSliceOnly) {
  std::string file = out("fat");
  ASSERT_EQ(runTool({"--arch", "x86_64,arm64", "--timestamp", "2026-01-01", "--tamper", "page",
                     "--tamper-slice", "1", file}),
            0);
  Bytes bytes = read(file);
  // Two slices need an 8-byte fat header and two 20-byte entries, 48 bytes in all; the reads below
  // rely on them.
  ASSERT_GE(bytes.size(), 48u);
  ASSERT_EQ(testing::u32be(bytes, 0), 0xcafebabeu);
  for (size_t i = 0; i < 2; ++i) {
    // In a fat entry the offset is at 8 and the size at 12, both big-endian: for slice 1 that is
    // bytes 36 and 40 of the file.
    size_t offset = testing::u32be(bytes, 8 + 20 * i + 8);
    size_t size = testing::u32be(bytes, 8 + 20 * i + 12);
    testing::ParsedSlice slice = testing::parseSlice(std::span(bytes).subspan(offset, size));
    testing::ParsedCodeDirectory cd = testing::parseCodeDirectory(slice.blobs.at(0));
    EXPECT_FALSE(slice.cms().empty());
    // Page 1 is the second 4096 bytes. Its fresh hash must match the stored one in slice 0, and
    // must differ in slice 1, where the tamper was asked for.
    Bytes page1 = slotHash(HashType::kSha256, slice.bytes.subspan(4096, 4096));
    EXPECT_EQ(cd.codeSlot(1) == page1, i == 0) << "slice " << i;
  }
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::owner_exec, fs::perms::owner_exec);
}

TEST_F(TestSignerTool, PowerPcSliceIsBigEndianAndTheNewBlobsAreBound) {
  std::string der = out("der");
  {
    std::FILE* f = std::fopen(der.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    // fputs stops at a zero byte, so the content must not hold one. The file is closed before the
    // tool runs, so that the bytes are on disk by then.
    std::fputs("\x70\x03\x02\x01\x01", f);
    std::fclose(f);
  }
  std::string file = out("ppc");
  ASSERT_EQ(runTool({"--arch", "x86_64,ppc64", "--pss", "--der-entitlements", der,
                     "--launch-constraint", "parent=" + der, file}),
            0);
  Bytes bytes = read(file);
  ASSERT_EQ(testing::u32be(bytes, 0), 0xcafebabeu);
  EXPECT_EQ(testing::u32be(bytes, 8 + 20), 0x01000012u) << "the second fat entry is ppc64";
  size_t ppc = testing::u32be(bytes, 8 + 20 + 8);
  // parseSlice reads little-endian headers, so this slice is checked by hand, and the new blobs
  // are checked in the x86_64 slice below.
  EXPECT_EQ(testing::u32be(bytes, ppc), 0xfeedfacfu) << "magic in big-endian order";
  EXPECT_EQ(testing::u32be(bytes, ppc + 4), 0x01000012u);
  size_t intel = testing::u32be(bytes, 8 + 8);
  size_t intelSize = testing::u32be(bytes, 8 + 12);
  testing::ParsedSlice slice = testing::parseSlice(std::span(bytes).subspan(intel, intelSize));
  testing::ParsedCodeDirectory cd = testing::parseCodeDirectory(slice.blobs.at(0));
  for (uint32_t slot : {kSlotDerEntitlements, kSlotFirstLaunchConstraint + 1}) {
    // Ends the test here when the blob is absent, before at() would throw.
    ASSERT_TRUE(slice.blobs.count(slot)) << slot;
    // The special slot holds the hash of the whole blob, its 8-byte header included.
    EXPECT_EQ(cd.specialSlot(slot), slotHash(HashType::kSha256, slice.blobs.at(slot))) << slot;
  }
}

TEST_F(TestSignerTool, LinkerSignedIsAdhocWithTheLinkersFlagsOnly) {
  std::string file = out("linker");
  ASSERT_EQ(runTool({"--linker-signed", "--arch", "arm64", file}), 0);
  Bytes bytes = read(file);
  // With a single architecture the slice starts at byte 0, with no fat header before it.
  testing::ParsedSlice slice = testing::parseSlice(bytes);
  EXPECT_EQ(slice.cputype, 0x0100000cu);
  // 0x2 is the ad-hoc flag and 0x20000 the linker-signed one; a further flag would break the
  // equality.
  EXPECT_EQ(testing::parseCodeDirectory(slice.blobs.at(0)).flags, 0x20002u);
  // The one blob is the CodeDirectory, so there is neither a CMS signature nor a requirements
  // blob.
  EXPECT_EQ(slice.blobs.size(), 1u);
}

TEST_F(TestSignerTool, BundleTreeHasTheExecutableUnderItsName) {
  std::string bundle = out("Vesk.bundle");
  ASSERT_EQ(runTool({"--bundle-tree", "--bundle", "--executable", "veskd", bundle}), 0);
  fs::path contents = fs::path(bundle) / "Contents";
  EXPECT_TRUE(fs::exists(contents / "Info.plist"));
  EXPECT_TRUE(fs::exists(contents / "_CodeSignature" / "CodeResources"));
  Bytes executable = read(contents / "MacOS" / "veskd");
  testing::ParsedSlice slice = testing::parseSlice(executable);
  // Mach-O file type 8 is a loadable bundle, which is what `--bundle` asks for.
  EXPECT_EQ(slice.filetype, 8u);
}

}  // namespace
}  // namespace test_signer
