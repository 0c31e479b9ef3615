#include "platform/security/verifier/sec_code.h"

#include "platform/security/verifier/certificate_names.h"

#include <openssl/objects.h>
#include <openssl/x509.h>

namespace platform::security {

struct SecStaticCode {
  std::unique_ptr<StaticCode> code;
  TrustSettings trust;
};

struct SecRequirement {
  RequirementExpression expression;
};

struct SecCertificate {
  SharedCertificate certificate;
  std::optional<std::string> commonName;
};

namespace {

bool hasOnly(SecCSFlags flags, SecCSFlags allowed) { return (flags & ~allowed) == 0; }

OSStatus statusFor(const Status& status) {
  switch (status.error) {
    case SignatureError::kNone:
      return kSecStatusSuccess;
    case SignatureError::kFileUnreadable:
      return kSecStatusFileUnreadable;
    case SignatureError::kNotMachO:
    case SignatureError::kMalformedContainer:
    case SignatureError::kArchitectureNotFound:
      return kSecStatusNotCode;
    case SignatureError::kUnsigned:
      return kSecStatusUnsigned;
    case SignatureError::kAdHocSigned:
      return kSecStatusNoSigner;
    case SignatureError::kUntrustedChain:
    case SignatureError::kCertificateExpired:
    case SignatureError::kUnhandledCriticalExtension:
    case SignatureError::kNotCodeSigningCertificate:
      return kSecStatusUntrusted;
    default:
      return kSecStatusSignatureInvalid;
  }
}

void setDetail(std::string* detail, std::string text) {
  if (detail != nullptr) *detail = std::move(text);
}

std::string sliceName(const SliceSigningInfo& info) {
  return info.architecture.empty() ? std::string("code") : info.architecture;
}

}  // namespace

EvaluationContext evaluationContextOf(const SliceSigningInfo& info) {
  EvaluationContext context;
  context.identifier = info.identifier;
  context.cdhash.assign(info.cdhash.begin(), info.cdhash.end());
  for (const CertificateInfo& certificate : info.certificates) {
    context.chain.push_back(certificate.certificate.get());
  }
  // Called only for slices that passed the validity check, whose chain the
  // verifier has built and checked up to its anchor.
  context.chainVerified = !context.chain.empty();
  context.anchorIsApple = info.anchorIsApple;
  context.anchorIsTrusted = info.anchorTrusted;
  return context;
}

std::optional<std::string> designatedRequirementOf(const SliceSigningInfo& info) {
  if (info.requirementsBlob.empty()) return std::nullopt;
  const RequirementSetParse set = decodeRequirementSet(info.requirementsBlob);
  if (!set.entries) return std::nullopt;
  for (const RequirementSetEntry& entry : *set.entries) {
    if (entry.type == kDesignatedRequirementType) return printRequirement(entry.expression);
  }
  return std::nullopt;
}

void SecStaticCodeRelease(SecStaticCode* code) { delete code; }

void SecRequirementRelease(SecRequirement* requirement) { delete requirement; }

OSStatus SecStaticCodeCreateWithPath(const std::string& path, SecCSFlags flags,
                                     const TrustSettings& trust, SecStaticCodeRef& code) {
  if (flags != kSecCSDefaultFlags) return kSecStatusInvalidFlags;
  std::unique_ptr<StaticCode> opened;
  const Status status = StaticCode::createWithPath(path, opened);
  if (!status.ok() || !opened) return status.ok() ? kSecStatusFileUnreadable : statusFor(status);
  code.reset(new SecStaticCode{std::move(opened), trust});
  return kSecStatusSuccess;
}

OSStatus SecCodeCopySigningInformation(const SecStaticCode* code, SecCSFlags flags,
                                       SecSigningInformationRef& information) {
  if (!hasOnly(flags, kSecCSSigningInformation)) return kSecStatusInvalidFlags;
  if (code == nullptr) return kSecStatusMissingArgument;
  VerifyOptions options;
  options.allArchitectures = false;
  options.trust = code->trust;
  const SignatureReport report = code->code->signingInformation(options);
  if (!report.primarySlice) return statusFor(report.status);
  const SliceSigningInfo& slice = report.slices[*report.primarySlice].info;
  auto result = std::make_unique<SecSigningInformation>();
  result->identifier = slice.identifier;
  result->teamIdentifier = slice.teamId;
  result->cdhash = slice.cdhash;
  result->designatedRequirement = designatedRequirementOf(slice);
  if ((flags & kSecCSSigningInformation) != 0 && !slice.certificates.empty()) {
    std::vector<SecCertificateRef> certificates;
    for (const CertificateInfo& certificate : slice.certificates) {
      certificates.push_back(std::make_shared<const SecCertificate>(
          SecCertificate{certificate.certificate, certificate.commonName}));
    }
    result->certificates = std::move(certificates);
  }
  information = std::move(result);
  return kSecStatusSuccess;
}

OSStatus SecCertificateCopyCommonName(const SecCertificate* certificate,
                                      std::optional<std::string>& name) {
  if (certificate == nullptr) return kSecStatusMissingArgument;
  name = certificate->commonName;
  return kSecStatusSuccess;
}

OSStatus SecCertificateCreateWithData(const std::vector<std::uint8_t>& der,
                                      SecCertificateRef& certificate) {
  const unsigned char* cursor = der.data();
  X509Handle parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!parsed || cursor != der.data() + der.size()) return kSecStatusMissingArgument;
  std::optional<std::string> commonName = commonNameOf(parsed.get());
  certificate = std::make_shared<const SecCertificate>(
      SecCertificate{SharedCertificate(parsed.release(), X509_free), std::move(commonName)});
  return kSecStatusSuccess;
}

const X509* SecCertificateGetX509(const SecCertificate* certificate) {
  return certificate == nullptr ? nullptr : certificate->certificate.get();
}

OSStatus SecRequirementCreateWithString(const std::string& text, SecCSFlags flags,
                                        SecRequirementRef& requirement, RequirementError* error) {
  if (flags != kSecCSDefaultFlags) return kSecStatusInvalidFlags;
  RequirementParse parsed = parseRequirement(text);
  if (!parsed.expression) {
    if (error != nullptr) *error = parsed.error;
    return kSecStatusRequirementInvalid;
  }
  requirement.reset(new SecRequirement{std::move(*parsed.expression)});
  return kSecStatusSuccess;
}

const RequirementExpression& SecRequirementGetExpression(const SecRequirement* requirement) {
  return requirement->expression;
}

OSStatus SecStaticCodeCheckValidity(const SecStaticCode* code, SecCSFlags flags,
                                    const SecRequirement* requirement, std::string* detail) {
  if (!hasOnly(flags, kSecCSCheckAllArchitectures | kSecCSDoNotValidateResources)) {
    return kSecStatusInvalidFlags;
  }
  if (code == nullptr) return kSecStatusMissingArgument;
  VerifyOptions options;
  options.allArchitectures = (flags & kSecCSCheckAllArchitectures) != 0;
  options.skipResources = (flags & kSecCSDoNotValidateResources) != 0;
  options.trust = code->trust;
  options.hashThreads = defaultHashThreads();
  const SignatureReport report = code->code->checkValidity(options);
  if (!report.status.ok()) {
    setDetail(detail, report.status.message);
    return statusFor(report.status);
  }
  if (report.slices.empty()) {
    setDetail(detail, "no slice was checked");
    return kSecStatusNotCode;
  }
  if (requirement == nullptr) return kSecStatusSuccess;
  for (const SliceReport& slice : report.slices) {
    if (!slice.status.ok()) {
      setDetail(detail, slice.status.message);
      return statusFor(slice.status);
    }
    const EvaluationResult result =
        evaluateRequirement(requirement->expression, evaluationContextOf(slice.info));
    if (result == EvaluationResult::kSatisfied) continue;
    setDetail(detail, sliceName(slice.info) +
                          (result == EvaluationResult::kUndecidable
                               ? ": the requirement holds a clause that cannot be decided here"
                               : ": the code does not satisfy the requirement"));
    return kSecStatusRequirementFailed;
  }
  return kSecStatusSuccess;
}

}  // namespace platform::security
