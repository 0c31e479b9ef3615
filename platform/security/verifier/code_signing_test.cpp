#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/macho.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "platform/security/verifier/macho.h"
#include "platform/security/verifier/testing/signature_test_files.h"
#include "vocabulary/testing/fixture_file.h"
#include "vocabulary/testing/scratch_folder.h"

namespace platform::security {
namespace {

using validator::testing::fixtureFile;
using testing::layoutOf;
using testing::readFile;
using testing::writeFile;
using validator::testing::ScratchFolder;

constexpr std::int64_t k2026June1 = 1780272000;  // 2026-06-01T00:00:00Z
constexpr std::int64_t k2027June1 = 1811808000;  // 2027-06-01T00:00:00Z

VerifyOptions appleOnly() {
  VerifyOptions options;
  options.trust.useSystemTrustStore = false;
  return options;
}

SignatureReport check(const std::string& path, const VerifyOptions& options = appleOnly()) {
  return testing::checkValidityOf(path, options);
}

std::vector<std::string> commonNames(const SliceSigningInfo& info) {
  std::vector<std::string> names;
  for (const auto& certificate : info.certificates) {
    names.push_back(certificate.commonName.value_or("?"));
  }
  return names;
}

TEST(DeveloperIdSignature, UniversalBinaryIsValidInBothSlicesWithItsChain) {
  auto report = check(fixtureFile("sentry-cli-universal"));
  ASSERT_TRUE(report.status.ok()) << report.status.message;
  EXPECT_EQ(report.format, "Mach-O universal (x86_64 arm64)");
  ASSERT_EQ(report.slices.size(), 2u);
  const std::vector<std::string> chain = {"Developer ID Application: GetSentry LLC (97JCY7859U)",
                                          "Developer ID Certification Authority", "Apple Root CA"};
  for (const auto& slice : report.slices) {
    EXPECT_TRUE(slice.status.ok()) << slice.info.architecture << ": " << slice.status.message;
    EXPECT_EQ(commonNames(slice.info), chain);
    EXPECT_TRUE(slice.info.anchorIsApple);
    EXPECT_TRUE(slice.info.anchorTrusted);
    EXPECT_EQ(slice.info.teamId, "97JCY7859U");
    EXPECT_EQ(slice.info.codeDirectoryFlags, 0x10000u);
    EXPECT_EQ(slice.info.codeDirectoryVersion, 0x20500u);
    EXPECT_EQ(slice.info.cdhash.size(), 20u);
    EXPECT_TRUE(slice.info.secureTimestamp.has_value());
    EXPECT_FALSE(slice.info.requirementsBlob.empty());
    EXPECT_FALSE(slice.info.adHoc);
  }
  EXPECT_EQ(report.slices[0].info.architecture, "x86_64");
  EXPECT_EQ(report.slices[0].info.identifier, "sentry-cli-Darwin-universal");
  EXPECT_EQ(report.slices[1].info.architecture, "arm64");
  EXPECT_EQ(report.slices[1].info.identifier, "sentry_cli-ea42622b8db2f843");
  // The slice a one-architecture caller reads is the running CPU's.
  EXPECT_EQ(report.primarySlice, 1u);
  VerifyOptions onIntel = appleOnly();
  onIntel.nativeCpuType = kCpuTypeX86_64;
  EXPECT_EQ(check(fixtureFile("sentry-cli-universal"), onIntel).primarySlice, 0u);
}

TEST(DeveloperIdSignature, TimestampKeepsItValidAfterTheIntermediateExpires) {
  VerifyOptions options = appleOnly();
  options.verificationTime = k2027June1;
  auto report = check(fixtureFile("sentry-cli-universal"), options);
  EXPECT_TRUE(report.status.ok()) << report.status.message;
}

TEST(DeveloperIdSignature, SigningInformationSkipsPageHashesButReportsTheChain) {
  ScratchFolder folder;
  auto bytes = readFile(fixtureFile("sentry-cli-universal"));
  bytes[layoutOf(bytes, 0).sliceOffset + 3 * 4096 + 100] ^= 0x01;
  writeFile(folder.file("copy"), bytes);
  std::unique_ptr<StaticCode> code;
  ASSERT_TRUE(StaticCode::createWithPath(folder.file("copy"), code).ok());
  auto information = code->signingInformation(appleOnly());
  EXPECT_TRUE(information.status.ok()) << information.status.message;
  ASSERT_EQ(information.slices.size(), 2u);
  EXPECT_EQ(information.slices[0].info.certificates.size(), 3u);
  EXPECT_EQ(code->checkValidity(appleOnly()).status.error, SignatureError::kPageHashMismatch);
}

// The chain ends at the root the signature carries, an implicit anchor;
// that the root is neither Apple's nor trusted is for a requirement to say.
TEST(DeveloperIdSignature, ChainToNoConfiguredAnchorIsValidButItsRootNeitherApplesNorTrusted) {
  VerifyOptions options = appleOnly();
  options.trust.appleAnchorFingerprints.clear();
  auto report = check(fixtureFile("sentry-cli-universal"), options);
  EXPECT_TRUE(report.status.ok()) << report.status.message;
  ASSERT_FALSE(report.slices.empty());
  EXPECT_EQ(report.slices[0].info.certificates.size(), 3u);
  EXPECT_FALSE(report.slices[0].info.anchorTrusted);
  EXPECT_FALSE(report.slices[0].info.anchorIsApple);
}

TEST(DeveloperIdSignature, OneArchitectureModeChecksTheRunningCpusSlice) {
  for (const auto& [cpu, architecture] :
       {std::pair{kCpuTypeArm64, "arm64"}, std::pair{kCpuTypeX86_64, "x86_64"}}) {
    VerifyOptions options = appleOnly();
    options.allArchitectures = false;
    options.nativeCpuType = cpu;
    auto report = check(fixtureFile("sentry-cli-universal"), options);
    ASSERT_EQ(report.slices.size(), 1u);
    EXPECT_EQ(report.slices[0].info.architecture, architecture);
  }
}

TEST(DeveloperIdSignature, PageHashesSpreadOverThreadsGiveTheSameVerdict) {
  ScratchFolder folder;
  auto bytes = readFile(fixtureFile("sentry-cli-universal"));
  bytes[layoutOf(bytes, 1).sliceOffset + 2000 * 4096 + 7] ^= 0x80;
  writeFile(folder.file("copy"), bytes);
  for (unsigned threads : {1u, 2u, 4u, 7u}) {
    VerifyOptions options = appleOnly();
    options.hashThreads = threads;
    auto report = check(folder.file("copy"), options);
    EXPECT_EQ(report.status.error, SignatureError::kPageHashMismatch) << threads;
    EXPECT_EQ(report.status.architecture, "arm64");
    EXPECT_EQ(report.status.page, 2000u) << threads;
  }
}

struct UnsignedCase {
  const char* file;
  bool allArchitectures;
  SignatureError error;
  const char* architecture;
};

TEST(UnsignedAndAdHoc, EachFailsForItsOwnReason) {
  const UnsignedCase cases[] = {
      {"7za-x86_64-unsigned", true, SignatureError::kUnsigned, "x86_64"},
      {"7za-arm64-adhoc", true, SignatureError::kAdHocSigned, "arm64"},
      {"fsevents-universal.node", true, SignatureError::kUnsigned, "x86_64"},
      // The arm64 slice, which the running CPU reads, is the linker's ad hoc one.
      {"fsevents-universal.node", false, SignatureError::kAdHocSigned, "arm64"},
  };
  for (const auto& c : cases) {
    VerifyOptions options = appleOnly();
    options.allArchitectures = c.allArchitectures;
    auto report = check(fixtureFile(c.file), options);
    EXPECT_EQ(report.status.error, c.error) << c.file << ": " << report.status.message;
    EXPECT_EQ(report.status.architecture, c.architecture) << c.file;
  }
}

TEST(UnsignedAndAdHoc, AdHocSliceReportsItsCodeDirectoryButNoCertificates) {
  auto report = check(fixtureFile("fsevents-universal.node"));
  ASSERT_EQ(report.slices.size(), 2u);
  const auto& arm64 = report.slices[1];
  EXPECT_EQ(arm64.status.error, SignatureError::kAdHocSigned);
  EXPECT_TRUE(arm64.info.adHoc);
  EXPECT_EQ(arm64.info.identifier, "fsevents.node");
  EXPECT_EQ(arm64.info.codeDirectoryFlags, 0x20002u);
  EXPECT_TRUE(arm64.info.certificates.empty());
  EXPECT_FALSE(report.slices[0].info.hasSignature);
}

TEST(OpeningCode, MissingFolderAndForeignFilesAreRefused) {
  ScratchFolder folder;
  writeFile(folder.file("text"), {'h', 'e', 'l', 'l', 'o', '\n'});
  writeFile(folder.file("empty"), {});
  struct Case {
    std::string path;
    SignatureError error;
  } cases[] = {
      {folder.file("absent"), SignatureError::kFileUnreadable},
      {folder.file(""), SignatureError::kFileUnreadable},
      {folder.file("empty"), SignatureError::kFileUnreadable},
      {folder.file("text"), SignatureError::kNotMachO},
  };
  for (const auto& c : cases) {
    std::unique_ptr<StaticCode> code;
    Status status = StaticCode::createWithPath(c.path, code);
    EXPECT_EQ(status.error, c.error) << c.path << ": " << status.message;
    EXPECT_EQ(code, nullptr);
  }
}

// A named pipe in place of the program must be refused at once: opening one
// for reading waits for a writer, which would hold the caller forever.
TEST(OpeningCode, NamedPipeIsRefusedWithoutWaitingForAWriter) {
  ScratchFolder folder;
  const std::string pipe = folder.file("pipe");
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  std::promise<Status> opened;
  std::future<Status> result = opened.get_future();
  std::thread opener([&] {
    std::unique_ptr<StaticCode> code;
    opened.set_value(StaticCode::createWithPath(pipe, code));
  });
  const bool answered = result.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!answered) {
    // Release the blocked reader so that the thread can be joined.
    int writer = open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) close(writer);
  }
  opener.join();
  ASSERT_TRUE(answered) << "opening a named pipe waited for a writer";
  EXPECT_EQ(result.get().error, SignatureError::kFileUnreadable);
}

// One edit of a copy of the universal binary, and what the check must say.
struct TamperCase {
  const char* name;
  std::function<void(std::vector<std::uint8_t>&)> edit;
  SignatureError error;
  const char* architecture;
  std::optional<std::uint32_t> slot;
};

TEST(TamperedCopies, EachEditIsCaughtByTheRightCheck) {
  const auto original = readFile(fixtureFile("sentry-cli-universal"));
  const auto x86 = layoutOf(original, 0);
  const auto arm = layoutOf(original, 1);
  const TamperCase cases[] = {
      {"code page", [&](auto& b) { b[x86.sliceOffset + 3 * 4096 + 17] ^= 1; },
       SignatureError::kPageHashMismatch, "x86_64", 0},
      {"last short page", [&](auto& b) { b[x86.superBlobOffset - 1] ^= 1; },
       SignatureError::kPageHashMismatch, "x86_64", 0},
      {"code slot in CodeDirectory",
       [&](auto& b) { b[arm.codeDirectoryOffset + arm.hashOffset + 5 * 32] ^= 1; },
       SignatureError::kPageHashMismatch, "arm64", 0},
      {"identifier in CodeDirectory",
       [&](auto& b) { b[x86.codeDirectoryOffset + x86.identOffset] ^= 1; },
       SignatureError::kSignatureInvalid, "x86_64", 0x10000},
      {"requirements blob", [&](auto& b) { b[arm.requirementsOffset + 30] ^= 1; },
       SignatureError::kSpecialSlotMismatch, "arm64", 2},
      {"CMS signature value",
       [&](auto& b) { b[x86.cmsBlobOffset + x86.cmsBlobLength / 2] ^= 0x10; },
       SignatureError::kSignatureInvalid, "x86_64", 0x10000},
      {"fat header cpusubtype", [&](auto& b) { b[8 + 7] ^= 0x01; },
       SignatureError::kMalformedContainer, "", std::nullopt},
  };
  ScratchFolder folder;
  for (const auto& c : cases) {
    auto bytes = original;
    c.edit(bytes);
    writeFile(folder.file("copy"), bytes);
    auto report = check(folder.file("copy"));
    EXPECT_EQ(report.status.error, c.error) << c.name << ": " << report.status.message;
    EXPECT_EQ(report.status.architecture, c.architecture) << c.name;
    if (c.slot) {
      EXPECT_EQ(report.status.slot, c.slot) << c.name;
    }
  }
}

TEST(TamperedCopies, OneSliceTamperedLeavesTheOtherValid) {
  auto bytes = readFile(fixtureFile("sentry-cli-universal"));
  bytes[layoutOf(bytes, 0).sliceOffset + 3 * 4096 + 17] ^= 1;
  ScratchFolder folder;
  writeFile(folder.file("copy"), bytes);
  auto report = check(folder.file("copy"));
  ASSERT_EQ(report.slices.size(), 2u);
  EXPECT_EQ(report.slices[0].status.error, SignatureError::kPageHashMismatch);
  EXPECT_EQ(report.slices[0].status.page, 3u);
  EXPECT_TRUE(report.slices[1].status.ok()) << report.slices[1].status.message;
  EXPECT_EQ(report.status.message, "x86_64: page 3 hash mismatch");
}

// Without its timestamp the x86_64 slice's chain is judged at the check
// time, pinned here on both sides of the Developer ID CA's expiry
// (2027-02-01): after it the expiry is tolerated, and fails only when
// expiration is considered.
TEST(TamperedCopies, StrippedTimestampToleratesTheIntermediatesExpiryUnlessConsidered) {
  auto bytes = testing::withoutTimestamp(readFile(fixtureFile("sentry-cli-universal")), 0);
  ScratchFolder folder;
  writeFile(folder.file("copy"), bytes);
  VerifyOptions before = appleOnly();
  before.verificationTime = k2026June1;
  auto report = check(folder.file("copy"), before);
  EXPECT_TRUE(report.status.ok()) << report.status.message;
  ASSERT_EQ(report.slices.size(), 2u);
  EXPECT_FALSE(report.slices[0].info.secureTimestamp.has_value());
  EXPECT_TRUE(report.slices[0].info.signingTime.has_value());
  EXPECT_FALSE(report.slices[0].info.expirationTolerated);

  VerifyOptions later = appleOnly();
  later.verificationTime = k2027June1;
  report = check(folder.file("copy"), later);
  EXPECT_TRUE(report.status.ok()) << report.status.message;
  ASSERT_EQ(report.slices.size(), 2u);
  EXPECT_TRUE(report.slices[0].info.expirationTolerated);
  EXPECT_FALSE(report.slices[1].info.expirationTolerated) << "the arm64 slice keeps its timestamp";

  later.considerExpiration = true;
  report = check(folder.file("copy"), later);
  EXPECT_EQ(report.status.error, SignatureError::kCertificateExpired) << report.status.message;
  EXPECT_EQ(report.status.architecture, "x86_64");
  ASSERT_EQ(report.slices.size(), 2u);
  EXPECT_TRUE(report.slices[1].status.ok()) << "the arm64 slice keeps its timestamp";
}

// Universal::Universal reads FAT_MAGIC alone: a 64-bit table makes the
// same slices no code to the platform.
TEST(TamperedCopies, Fat64RewriteOfTheTableIsNotCode) {
  auto original = readFile(fixtureFile("sentry-cli-universal"));
  // Same slices, 32-byte entries: the first slice starts at 0x4000, far
  // beyond the longer table.
  std::vector<std::uint8_t> bytes = original;
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  auto put64 = [&](std::size_t at, std::uint64_t v) {
    put32(at, static_cast<std::uint32_t>(v >> 32));
    put32(at + 4, static_cast<std::uint32_t>(v));
  };
  ByteView view(original.data(), original.size());
  std::fill(bytes.begin(), bytes.begin() + 8 + 2 * 32, 0);
  put32(0, 0xcafebabf);
  put32(4, 2);
  for (int i = 0; i < 2; ++i) {
    std::size_t from = 8 + 20 * i, to = 8 + 32 * i;
    put32(to, *view.readU32BE(from));
    put32(to + 4, *view.readU32BE(from + 4));
    put64(to + 8, *view.readU32BE(from + 8));
    put64(to + 16, *view.readU32BE(from + 12));
    put32(to + 24, *view.readU32BE(from + 16));
  }
  ScratchFolder folder;
  writeFile(folder.file("copy"), bytes);
  auto report = check(folder.file("copy"));
  EXPECT_EQ(report.status.error, SignatureError::kNotMachO);
  EXPECT_EQ(report.status.message, "64-bit universal files are not read as code");
}

// Universal::Universal reads one entry past nfat_arch and counts it when
// it is arm64: a header that under-counts hides no slice.
TEST(TamperedCopies, ArmSliceTheHeaderLeavesOutIsStillChecked) {
  auto bytes = readFile(fixtureFile("sentry-cli-universal"));
  ByteView view(bytes.data(), bytes.size());
  ASSERT_EQ(*view.readU32BE(4), 2u);
  ASSERT_EQ(static_cast<std::int32_t>(*view.readU32BE(8 + 20)), kCpuTypeArm64);
  bytes[7] = 1;
  ScratchFolder folder;
  writeFile(folder.file("undercounted"), bytes);
  auto report = check(folder.file("undercounted"));
  EXPECT_TRUE(report.status.ok()) << report.status.message;
  EXPECT_EQ(report.slices.size(), 2u);
  // The hidden slice tampered: the file is invalid, not valid by its x86_64 slice.
  std::uint32_t armOffset = *view.readU32BE(8 + 20 + 8);
  bytes[armOffset + 0x4000 + 17] ^= 0xff;
  writeFile(folder.file("undercounted"), bytes);
  report = check(folder.file("undercounted"));
  EXPECT_EQ(report.status.error, SignatureError::kPageHashMismatch) << report.status.message;
  // The entry after the table counts only when it is arm64.
  bytes = readFile(fixtureFile("sentry-cli-universal"));
  bytes[7] = 1;
  for (int i = 0; i < 4; ++i) bytes[8 + 20 + i] = 0;
  writeFile(folder.file("undercounted"), bytes);
  EXPECT_EQ(check(folder.file("undercounted")).slices.size(), 1u);
}

}  // namespace
}  // namespace platform::security
