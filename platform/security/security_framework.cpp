// Linux implementation of the Security framework subset in include/Security/Security.h,
// on the OpenSSL verifier beneath (verifier/).

#include <Security/Security.h>

#include <openssl/x509.h>
#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/corefoundation/cf_object.h"
#include "platform/foundation/path.h"
#include "platform/security/framework_trust.h"
#include "platform/security/testing/certificates.h"
#include "platform/security/verifier/certificate_names.h"
#include "platform/security/verifier/openssl_handles.h"
#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/requirement.h"
#include "platform/security/verifier/slice_requirements.h"

namespace cf = platform::corefoundation;
namespace sec = platform::security;

namespace {

CFTypeID staticCodeTypeId() {
  static const CFTypeID id = cf::newTypeId();
  return id;
}
CFTypeID requirementTypeId() {
  static const CFTypeID id = cf::newTypeId();
  return id;
}
CFTypeID certificateTypeId() {
  static const CFTypeID id = cf::newTypeId();
  return id;
}

}  // namespace

// A file opened for checking, with the trust it is checked against. A file
// that is no Mach-O has no `code`: like the framework, which takes any file
// as code of unknown form, it is a code object that carries no signature.
struct SecStaticCodeOpaque final : cf::Object {
  SecStaticCodeOpaque(std::unique_ptr<sec::StaticCode> opened, sec::TrustSettings settings,
                      std::int32_t runningCpu)
      : Object(staticCodeTypeId()),
        code(std::move(opened)),
        trust(std::move(settings)),
        nativeCpuType(runningCpu) {}
  const std::unique_ptr<sec::StaticCode> code;
  const sec::TrustSettings trust;
  const std::int32_t nativeCpuType;  // the modelled Mac's, when the code was opened
};

struct SecRequirementOpaque final : cf::Object {
  explicit SecRequirementOpaque(sec::RequirementExpression tree)
      : Object(requirementTypeId()), expression(std::move(tree)) {}
  const sec::RequirementExpression expression;
};

struct SecCertificateOpaque final : cf::Object {
  explicit SecCertificateOpaque(const sec::CertificateInfo& info)
      : Object(certificateTypeId()), certificate(info.certificate), commonName(info.commonName) {}
  SecCertificateOpaque(sec::SharedCertificate parsed, std::optional<std::string> name)
      : Object(certificateTypeId()), certificate(std::move(parsed)), commonName(std::move(name)) {}
  const sec::SharedCertificate certificate;
  const std::optional<std::string> commonName;
};

namespace {

bool hasOnly(SecCSFlags flags, SecCSFlags allowed) { return (flags & ~allowed) == 0; }

// The documented result codes for what the verifier found.
OSStatus statusFor(const sec::Status& status) {
  using sec::SignatureError;
  switch (status.error) {
    case SignatureError::kNone:
      return errSecSuccess;
    case SignatureError::kFileUnreadable:
      return errSecCSStaticCodeNotFound;
    case SignatureError::kNotMachO:
    case SignatureError::kMalformedContainer:
    case SignatureError::kArchitectureNotFound:
      return errSecCSBadObjectFormat;
    case SignatureError::kUnsigned:
      return errSecCSUnsigned;
    // The trust evaluation's own result, passed on (StaticCode.cpp,
    // SecStaticCode::verifySignature and validateDirectory).
    case SignatureError::kCertificateExpired:
      return CSSMERR_TP_CERT_EXPIRED;
    case SignatureError::kCertificateNotYetValid:
      return CSSMERR_TP_CERT_NOT_VALID_YET;
    case SignatureError::kUntrustedChain:
    case SignatureError::kUnhandledCriticalExtension:
    case SignatureError::kNotCodeSigningCertificate:
      return errSecCSSignatureUntrusted;
    default:
      return errSecCSSignatureFailed;
  }
}

template <typename T>
const T* as(CFTypeRef object) {
  return dynamic_cast<const T*>(cf::objectOf(object));
}

std::mutex trustMutex;
std::optional<sec::TrustSettings> trustForTesting;
std::optional<std::int32_t> cpuForTesting;

}  // namespace

namespace platform::security {

TrustSettings frameworkTrustSettings() {
  {
    const std::lock_guard<std::mutex> lock(trustMutex);
    if (trustForTesting) return *trustForTesting;
  }
  static const TrustSettings fromBuild = buildTrustSettings();
  return fromBuild;
}

std::int32_t frameworkNativeCpuType() {
  const std::lock_guard<std::mutex> lock(trustMutex);
  return cpuForTesting.value_or(modelledMacCpuType());
}

ScopedFrameworkCpuForTesting::ScopedFrameworkCpuForTesting(std::int32_t cpuType) {
  const std::lock_guard<std::mutex> lock(trustMutex);
  previous_ = cpuForTesting;
  cpuForTesting = cpuType;
}

ScopedFrameworkCpuForTesting::~ScopedFrameworkCpuForTesting() {
  const std::lock_guard<std::mutex> lock(trustMutex);
  cpuForTesting = previous_;
}

ScopedFrameworkTrustForTesting::ScopedFrameworkTrustForTesting(TrustSettings trust) {
  const std::lock_guard<std::mutex> lock(trustMutex);
  previous_ = std::move(trustForTesting);
  trustForTesting = std::move(trust);
}

ScopedFrameworkTrustForTesting::~ScopedFrameworkTrustForTesting() {
  const std::lock_guard<std::mutex> lock(trustMutex);
  trustForTesting = std::move(previous_);
}

SecCertificateRef testing::createCertificateForTesting(const std::vector<std::uint8_t>& der) {
  const unsigned char* cursor = der.data();
  X509Handle parsed(d2i_X509(nullptr, &cursor, static_cast<long>(der.size())));
  if (!parsed || cursor != der.data() + der.size()) return nullptr;
  std::optional<std::string> commonName = commonNameOf(parsed.get());
  return new SecCertificateOpaque(SharedCertificate(parsed.release(), X509_free),
                                  std::move(commonName));
}

}  // namespace platform::security

extern "C" {

const CFStringRef kSecCodeInfoCertificates = cf::createImmortalString("certificates");

// diskrep.cpp, DiskRep::bestGuess: a folder is taken for a bundle, which
// this stand-in does not read from its folder (BundleDiskRep refuses what it
// cannot read as one); an empty file, like any file that is no Mach-O, is a
// plain file (FileDiskRep), code that carries no signature.
OSStatus SecStaticCodeCreateWithPath(CFURLRef path, SecCSFlags flags,
                                     SecStaticCodeRef* staticCode) {
  if (flags != kSecCSDefaultFlags) return errSecCSInvalidFlags;
  if (path == nullptr || staticCode == nullptr) return errSecCSObjectRequired;
  const std::string location = cf::pathOf(path);
  struct stat status {};
  if (::stat(location.c_str(), &status) != 0) return errSecCSStaticCodeNotFound;
  if (S_ISDIR(status.st_mode)) return errSecCSBadBundleFormat;
  std::unique_ptr<sec::StaticCode> opened;
  const bool plainFile = S_ISREG(status.st_mode) && status.st_size == 0;
  if (!plainFile) {
    const sec::Status opening = sec::StaticCode::createWithPath(location, opened);
    if (opening.error != sec::SignatureError::kNotMachO) {
      if (!opening.ok()) return statusFor(opening);
      if (!opened) return errSecCSStaticCodeNotFound;
    }
  }
  *staticCode = new SecStaticCodeOpaque(std::move(opened), sec::frameworkTrustSettings(),
                                        sec::frameworkNativeCpuType());
  return errSecSuccess;
}

OSStatus SecCodeCopySigningInformation(SecStaticCodeRef code, SecCSFlags flags,
                                       CFDictionaryRef* information) {
  if (!hasOnly(flags, kSecCSSigningInformation)) return errSecCSInvalidFlags;
  if (code == nullptr || information == nullptr) return errSecCSObjectRequired;
  if (!code->code) {
    *information = cf::createDictionary({});
    return errSecSuccess;
  }
  sec::VerifyOptions options;
  options.allArchitectures = false;
  options.nativeCpuType = code->nativeCpuType;
  options.trust = code->trust;
  const sec::SignatureReport report = code->code->signingInformation(options);
  if (!report.primarySlice) {
    return report.status.ok() ? errSecCSBadObjectFormat : statusFor(report.status);
  }
  const sec::SliceSigningInfo& slice = report.slices[*report.primarySlice].info;

  // The entry is there only when asked for and the code carries a chain.
  std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
  CFArrayRef array = nullptr;
  if ((flags & kSecCSSigningInformation) != 0 && !slice.certificates.empty()) {
    std::vector<CFTypeRef> certificates;
    for (const sec::CertificateInfo& certificate : slice.certificates) {
      certificates.push_back(new SecCertificateOpaque(certificate));
    }
    array = cf::createArray(certificates);
    for (CFTypeRef certificate : certificates) CFRelease(certificate);
    entries.emplace_back(kSecCodeInfoCertificates, array);
  }
  *information = cf::createDictionary(entries);
  if (array != nullptr) CFRelease(array);
  return errSecSuccess;
}

// SecCertificate.c, SecCertificateCopyCommonName: no certificate is a bad
// parameter; a subject without a common name (or with one that is no text)
// is an internal error; otherwise the last of its common names.
OSStatus SecCertificateCopyCommonName(SecCertificateRef certificate, CFStringRef* commonName) {
  const auto* held = as<SecCertificateOpaque>(certificate);
  if (held == nullptr) return errSecParam;
  if (!held->commonName || !platform::foundation::isValidUtf8(*held->commonName)) {
    return errSecInternal;
  }
  if (commonName != nullptr) *commonName = cf::createString(*held->commonName);
  return errSecSuccess;
}

OSStatus SecRequirementCreateWithString(CFStringRef text, SecCSFlags flags,
                                        SecRequirementRef* requirement) {
  if (flags != kSecCSDefaultFlags) return errSecCSInvalidFlags;
  if (text == nullptr || requirement == nullptr) return errSecCSObjectRequired;
  sec::RequirementParse parsed = sec::parseRequirement(cf::textOf(text));
  if (!parsed.expression) return errSecCSReqInvalid;
  *requirement = new SecRequirementOpaque(std::move(*parsed.expression));
  return errSecSuccess;
}

OSStatus SecStaticCodeCheckValidity(SecStaticCodeRef staticCode, SecCSFlags flags,
                                    SecRequirementRef requirement) {
  if (!hasOnly(flags, kSecCSCheckAllArchitectures | kSecCSDoNotValidateResources |
                         kSecCSConsiderExpiration)) {
    return errSecCSInvalidFlags;
  }
  if (staticCode == nullptr) return errSecCSObjectRequired;
  if (!staticCode->code) return errSecCSUnsigned;
  sec::VerifyOptions options;
  options.allArchitectures = (flags & kSecCSCheckAllArchitectures) != 0;
  options.considerExpiration = (flags & kSecCSConsiderExpiration) != 0;
  options.nativeCpuType = staticCode->nativeCpuType;
  options.skipResources = (flags & kSecCSDoNotValidateResources) != 0;
  options.trust = staticCode->trust;
  options.hashThreads = sec::defaultHashThreads();
  const sec::SignatureReport report = staticCode->code->checkValidity(options);
  // An ad hoc signature whose hashes hold is valid, as on macOS: it has no
  // signer, so only a requirement can refuse it.
  const auto valid = [](const sec::Status& status) {
    return status.ok() || status.error == sec::SignatureError::kAdHocSigned;
  };
  if (!valid(report.status)) return statusFor(report.status);
  if (report.slices.empty()) return errSecCSBadObjectFormat;
  for (const sec::SliceReport& slice : report.slices) {
    if (!valid(slice.status)) return statusFor(slice.status);
  }
  if (requirement == nullptr) return errSecSuccess;
  for (const sec::SliceReport& slice : report.slices) {
    switch (sec::evaluateRequirement(requirement->expression,
                                     sec::evaluationContextOf(slice.info))) {
      case sec::EvaluationResult::kSatisfied:
        continue;
      case sec::EvaluationResult::kUndecidable:
        return errSecCSReqUnsupported;
      default:
        return errSecCSReqFailed;
    }
  }
  return errSecSuccess;
}

}  // extern "C"
