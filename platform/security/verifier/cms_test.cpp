#include "platform/security/verifier/cms.h"

#include <gtest/gtest.h>

#include "platform/security/verifier/code_directory.h"
#include "platform/security/verifier/superblob.h"
#include "platform/security/verifier/testing/signature_test_files.h"
#include "vocabulary/testing/fixture_file.h"

namespace platform::security {
namespace {

using validator::testing::fixtureFile;
using testing::layoutOf;
using testing::readFile;

// The x86_64 slice of the universal fixture: its CMS payload, its
// CodeDirectory and what the CMS must bind.
class SentryCms : public ::testing::Test {
 protected:
  // When a check without a believed timestamp takes place: while the whole
  // chain is valid, whatever the day the tests run.
  static constexpr std::int64_t kCheckTime = 1780272000;  // 2026-06-01T00:00:00Z

  void SetUp() override {
    file_ = readFile(fixtureFile("sentry-cli-universal"));
    auto layout = layoutOf(file_, 0);
    cms_.assign(
        file_.begin() + static_cast<std::ptrdiff_t>(layout.cmsBlobOffset + 8),
        file_.begin() + static_cast<std::ptrdiff_t>(layout.cmsBlobOffset + layout.cmsBlobLength));
    cd_.assign(file_.begin() + static_cast<std::ptrdiff_t>(layout.codeDirectoryOffset),
               file_.begin() + static_cast<std::ptrdiff_t>(layout.codeDirectoryOffset +
                                                           layout.codeDirectoryLength));
    ByteView cdView(cd_.data(), cd_.size());
    bindings_.push_back({0, kHashTypeSha256, digestOf(kHashTypeSha256, cdView)});
    trust_.useSystemTrustStore = false;
  }

  CmsVerification verify(const std::vector<std::uint8_t>& cms, const std::vector<std::uint8_t>& cd,
                         const std::vector<CodeDirectoryBinding>& bindings) {
    return verifyCmsSignature(ByteView(cms.data(), cms.size()), ByteView(cd.data(), cd.size()),
                              bindings, trust_, kCheckTime);
  }

  std::vector<std::uint8_t> file_;
  std::vector<std::uint8_t> cms_;
  std::vector<std::uint8_t> cd_;
  std::vector<CodeDirectoryBinding> bindings_;
  TrustSettings trust_;
};

TEST_F(SentryCms, VerifiesWithTimestampAndLeafFirstChain) {
  auto result = verify(cms_, cd_, bindings_);
  ASSERT_TRUE(result.status.ok()) << result.status.message;
  ASSERT_EQ(result.chain.size(), 3u);
  EXPECT_EQ(result.chain[0].commonName, "Developer ID Application: GetSentry LLC (97JCY7859U)");
  EXPECT_EQ(result.chain[2].commonName, "Apple Root CA");
  EXPECT_TRUE(result.anchorIsApple);
  EXPECT_EQ(result.leafOrganizationalUnit, "97JCY7859U");
  ASSERT_TRUE(result.secureTimestamp);
  ASSERT_TRUE(result.signingTime);
  EXPECT_LE(*result.signingTime, *result.secureTimestamp);
}

TEST_F(SentryCms, OtherCodeDirectoryFailsTheMessageDigest) {
  auto cd = cd_;
  cd[cd.size() - 1] ^= 1;
  auto result = verify(cms_, cd, bindings_);
  EXPECT_EQ(result.status.error, SignatureError::kSignatureInvalid);
  EXPECT_EQ(result.status.message, "messageDigest does not match the CodeDirectory");
}

TEST_F(SentryCms, ForgedAlternateCodeDirectoryIsNotBound) {
  auto bindings = bindings_;
  bindings.push_back({0x1000, kHashTypeSha384, std::vector<std::uint8_t>(48, 0x5a)});
  auto result = verify(cms_, cd_, bindings);
  EXPECT_EQ(result.status.error, SignatureError::kCodeDirectoryHashesMismatch);
  EXPECT_EQ(result.status.message, "CDHashes plist does not match the CodeDirectories");
}

TEST_F(SentryCms, CodeDirectoryHashOfAnotherKindIsNotBound) {
  auto bindings = bindings_;
  bindings[0].hashType = kHashTypeSha256Truncated;  // same bytes, other OID is still SHA-256
  EXPECT_TRUE(verify(cms_, cd_, bindings).status.ok());
  bindings[0].hashType = kHashTypeSha384;
  auto result = verify(cms_, cd_, bindings);
  EXPECT_EQ(result.status.error, SignatureError::kCodeDirectoryHashesMismatch);
  EXPECT_EQ(result.status.message, "CDHashes2 does not match the CodeDirectories");
}

// The root the signature carries ends its chain as an implicit anchor,
// neither Apple's nor trusted; the timestamp token is not believed without
// an anchor of its own.
TEST_F(SentryCms, WithoutAnyAnchorTheChainEndsAtItsOwnRootUntrusted) {
  trust_.appleAnchorFingerprints.clear();
  auto result = verify(cms_, cd_, bindings_);
  EXPECT_TRUE(result.status.ok()) << result.status.message;
  EXPECT_EQ(result.chain.size(), 3u);
  EXPECT_FALSE(result.anchorTrusted);
  EXPECT_FALSE(result.anchorIsApple);
  EXPECT_FALSE(result.secureTimestamp) << "the token needs an anchor as well";
}

TEST_F(SentryCms, ExtraAnchorByFingerprintIsTrustedButNotApple) {
  auto apple = trust_.appleAnchorFingerprints;
  trust_.appleAnchorFingerprints.clear();
  trust_.extraAnchorFingerprints = apple;
  auto result = verify(cms_, cd_, bindings_);
  ASSERT_TRUE(result.status.ok()) << result.status.message;
  EXPECT_TRUE(result.anchorTrusted);
  EXPECT_FALSE(result.anchorIsApple);
}

TEST_F(SentryCms, EveryTruncationIsRejectedCleanly) {
  for (std::size_t size = 0; size < cms_.size(); ++size) {
    std::vector<std::uint8_t> cut(cms_.begin(), cms_.begin() + static_cast<std::ptrdiff_t>(size));
    auto result = verify(cut, cd_, bindings_);
    ASSERT_FALSE(result.status.ok()) << size;
  }
}

TEST_F(SentryCms, EachDecodingProblemIsMalformedCms) {
  std::vector<std::uint8_t> notCms = {0x30, 0x03, 0x02, 0x01, 0x01};
  EXPECT_EQ(verify(notCms, cd_, bindings_).status.error, SignatureError::kMalformedCms);
  EXPECT_FALSE(decodesAsCms(ByteView(notCms.data(), notCms.size())));
  EXPECT_TRUE(decodesAsCms(ByteView(cms_.data(), cms_.size())));
}

TEST(SignatureTruncation, EveryTruncatedAdHocSignatureIsRejected) {
  auto file = readFile(fixtureFile("7za-arm64-adhoc"));
  auto layout = layoutOf(file, 0);
  ByteView whole(file.data(), file.size());
  std::uint32_t superLength = *whole.readU32BE(layout.superBlobOffset + 4);
  std::uint32_t codeLimit = static_cast<std::uint32_t>(layout.superBlobOffset - layout.sliceOffset);
  for (std::uint32_t size = 0; size < superLength; ++size) {
    std::vector<std::uint8_t> cut(
        file.begin() + static_cast<std::ptrdiff_t>(layout.superBlobOffset),
        file.begin() + static_cast<std::ptrdiff_t>(layout.superBlobOffset + size));
    SuperBlob superBlob;
    Status status = parseSuperBlob(ByteView(cut.data(), cut.size()), superBlob);
    if (status.ok()) {
      const Blob* blob = superBlob.find(kSlotCodeDirectory);
      ASSERT_NE(blob, nullptr);
      CodeDirectory cd;
      status = parseCodeDirectory(*blob, codeLimit, cd);
    }
    ASSERT_FALSE(status.ok()) << size;
  }
}

}  // namespace
}  // namespace platform::security
