// The signature check with the settings of the real fixture's maker and only
// the real Apple roots as Apple's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "platform/security/verifier/system_trust_store.h"
#include "service/codesign/code_signature.h"
#include "tests/support/codesign-files/code_signature_test_files.h"
#include "vocabulary/testing/scratch_folder.h"

namespace validator {
namespace {

using testing::ScratchFolder;
using testing::signedBy;
using testing::writeSignedFile;

constexpr char kFixture[] = VALIDATOR_FIXTURES_DIR "/sentry-cli-universal";
constexpr char kX86Identifier[] = "sentry-cli-Darwin-universal";
constexpr char kTarvoLeafName[] = "Developer ID Application: Tarvo Inc. (T4RV0K3M9Q)";

class RealSignerTest : public ::testing::Test {
 protected:
  // The fixture seen at `relative` inside the test's folder.
  std::string linkFixture(const std::string& relative) {
    const std::filesystem::path path = folder_.file(relative);
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(kFixture, path);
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
  EXPECT_TRUE(validateCodeSignature(kFixture, "", {}));
}

TEST_F(RealSignerTest, OneByteChangedInACodePageFails) {
  const std::filesystem::path copy = folder_.file("sentry-cli");
  std::filesystem::copy_file(kFixture, copy);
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
// the path asks for a bundle's check of the primary one only.
TEST_F(RealSignerTest, IdentifierMustHoldInEverySliceChecked) {
  EXPECT_FALSE(validateCodeSignature(kFixture, kX86Identifier, {}));
  EXPECT_TRUE(validateCodeSignature(linkFixture("Tools.framework/sentry-cli"), kX86Identifier, {}));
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
