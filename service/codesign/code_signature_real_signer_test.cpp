// The signature check with the settings of the real fixture's maker and only
// the real Apple roots as Apple's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/security/framework_trust.h"
#include "platform/security/verifier/macho.h"
#include "platform/security/verifier/system_trust_store.h"
#include "service/codesign/code_signature.h"
#include "tests/support/codesign-files/code_signature_test_files.h"
#include "vocabulary/testing/fixture_file.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

using testing::ScratchFolder;
using testing::signedBy;
using testing::writeSignedFile;

constexpr char kX86Identifier[] = "sentry-cli-Darwin-universal";
constexpr char kArmIdentifier[] = "sentry_cli-ea42622b8db2f843";
constexpr char kTarvoLeafName[] = "Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)";

class RealSignerTest : public ::testing::Test {
 protected:
  // The real maker's Developer ID program.
  static std::string realProgram() { return testing::fixtureFile("sentry-cli-universal"); }

  // The fixture seen at `relative` inside the test's folder.
  std::string linkFixture(const std::string& relative) {
    const std::filesystem::path path = folder_.file(relative);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(realProgram(), path);
    return path.string();
  }

  std::string writeTestSigned(const std::string& relative) {
    const std::filesystem::path path = folder_.file(relative);
    EXPECT_EQ(writeSignedFile(path, signedBy("leaf-tarvo")), "");
    return path.string();
  }

  ScratchFolder folder_;
};

TEST_F(RealSignerTest, RealDeveloperIdProgramOfTheMakerPasses) {
  EXPECT_TRUE(validateCodeSignature(realProgram(), "", {}));
}

TEST_F(RealSignerTest, OneByteChangedInACodePageFails) {
  const std::filesystem::path copy = folder_.file("sentry-cli");
  std::filesystem::copy_file(realProgram(), copy);
  constexpr std::streamoff kByteInPage3 = 0x4000 + 3 * 4096 + 17;  // x86_64 slice
  {
    std::fstream file(copy, std::ios::in | std::ios::out | std::ios::binary);
    char byte = 0;
    file.seekg(kByteInPage3);
    file.read(&byte, 1);
    byte = static_cast<char>(byte ^ 0x01);
    file.seekp(kByteInPage3);
    file.write(&byte, 1);
    ASSERT_TRUE(file.good());
  }
  EXPECT_FALSE(validateCodeSignature(copy.string(), "", {}));
}

// The two slices carry different identifiers; every slice is checked unless
// the path asks for a bundle's check of one only, which is the slice of the
// Mac's running CPU.
TEST_F(RealSignerTest, IdentifierMustHoldInEverySliceChecked) {
  EXPECT_FALSE(validateCodeSignature(realProgram(), kX86Identifier, {}));
  EXPECT_FALSE(validateCodeSignature(realProgram(), kArmIdentifier, {}));
  const std::string framework = linkFixture("Tools.framework/sentry-cli");
  const struct {
    std::int32_t cpu;
    const char* passes;
    const char* fails;
  } macs[] = {
      {platform::security::kCpuTypeX86_64, kX86Identifier, kArmIdentifier},
      {platform::security::kCpuTypeArm64, kArmIdentifier, kX86Identifier},
  };
  for (const auto& mac : macs) {
    const platform::security::ScopedFrameworkCpuForTesting running(mac.cpu);
    EXPECT_TRUE(validateCodeSignature(framework, mac.passes, {})) << mac.passes;
    EXPECT_FALSE(validateCodeSignature(framework, mac.fails, {})) << mac.fails;
  }
}

TEST_F(RealSignerTest, TestRootIsNeitherAppleNorTrustedHere) {
  EXPECT_FALSE(
      validateCodeSignature(writeTestSigned("KemClient/VESKService"), "", {kTarvoLeafName}));
  EXPECT_FALSE(
      validateCodeSignature(writeTestSigned("RV2/KemClient/VESKService"), "", {kTarvoLeafName}));
}

// With the test root in the system's trust store but not among the Apple
// roots, only the template without "anchor apple generic" can pass.
TEST_F(RealSignerTest, ProductGenerationMarkerDropsTheAppleAnchorClause) {
  const std::string plain = writeTestSigned("KemClient/VESKService");
  const std::string marked = writeTestSigned("RV2/KemClient/VESKService");
  const platform::security::ScopedSystemTrustStoreForTesting systemStore(
      {testing::testPkiCertificate("test-root"), folder_.path()});
  EXPECT_TRUE(validateCodeSignature(marked, "", {kTarvoLeafName}));
  EXPECT_FALSE(validateCodeSignature(plain, "", {kTarvoLeafName}));
  EXPECT_TRUE(validateCodeSignature(linkFixture("RV2/sentry-cli"), "", {}));
}

// The program runs as root but is started by others: a trust store named by
// the environment must not make a foreign root count as trusted.
TEST_F(RealSignerTest, TrustStoreNamedByTheEnvironmentIsIgnored) {
  const std::string marked = writeTestSigned("RV2/KemClient/VESKService");
  ASSERT_EQ(setenv("SSL_CERT_FILE", testing::testPkiCertificate("test-root").c_str(), 1), 0);
  ASSERT_EQ(setenv("SSL_CERT_DIR", folder_.path().c_str(), 1), 0);
  const bool passed = validateCodeSignature(marked, "", {kTarvoLeafName});
  unsetenv("SSL_CERT_FILE");
  unsetenv("SSL_CERT_DIR");
  EXPECT_FALSE(passed);
}

}  // namespace
}  // namespace validator
