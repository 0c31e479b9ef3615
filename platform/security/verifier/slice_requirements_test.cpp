#include "platform/security/verifier/slice_requirements.h"
#include "platform/security/verifier/macho.h"

#include <gtest/gtest.h>

#include "platform/security/verifier/testing/signature_test_files.h"
#include "vocabulary/testing/fixture_file.h"

namespace platform::security {
namespace {

// The slice of a fixture an Intel Mac reads (x86_64, else the first), as
// signing information reports it.
SliceSigningInfo primarySliceOf(const std::string& name) {
  std::unique_ptr<StaticCode> code;
  EXPECT_TRUE(StaticCode::createWithPath(validator::testing::fixtureFile(name), code).ok()) << name;
  if (!code) return {};
  VerifyOptions options;
  options.allArchitectures = false;
  options.nativeCpuType = kCpuTypeX86_64;
  const SignatureReport report = code->signingInformation(options);
  if (!report.primarySlice) return {};
  return report.slices[*report.primarySlice].info;
}

TEST(SliceRequirementsTest, DesignatedRequirementOfARealSignatureIsPrinted) {
  EXPECT_EQ(designatedRequirementOf(primarySliceOf("sentry-cli-universal")),
            "identifier \"sentry-cli-Darwin-universal\" and anchor apple generic and certificate "
            "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
            "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
            "leaf[subject.OU] = \"97JCY7859U\"");
  EXPECT_EQ(designatedRequirementOf(primarySliceOf("7za-arm64-adhoc")), std::nullopt);
  EXPECT_EQ(designatedRequirementOf(primarySliceOf("7za-x86_64-unsigned")), std::nullopt);
}

TEST(SliceRequirementsTest, EvaluationContextCarriesTheSlicesChainLeafFirst) {
  const SliceSigningInfo slice = primarySliceOf("sentry-cli-universal");
  const EvaluationContext context = evaluationContextOf(slice);
  EXPECT_EQ(context.identifier, "sentry-cli-Darwin-universal");
  ASSERT_EQ(context.chain.size(), slice.certificates.size());
  ASSERT_FALSE(context.chain.empty());
  EXPECT_EQ(context.chain.front(), slice.certificates.front().certificate.get());
  EXPECT_TRUE(context.chainVerified);
  EXPECT_EQ(context.cdhash.size(), 20u);
}

}  // namespace
}  // namespace platform::security
