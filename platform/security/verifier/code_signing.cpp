#include "platform/security/verifier/code_signing.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "platform/security/verifier/cms.h"
#include "platform/security/verifier/code_directory.h"
#include "platform/security/verifier/code_pages.h"
#include "platform/security/verifier/macho.h"
#include "platform/security/verifier/mapped_file.h"
#include "platform/security/verifier/resource_seal.h"
#include "platform/security/verifier/superblob.h"
#include "platform/security/verifier/verify.h"

namespace platform::security {

namespace {

// Special slots whose blob lives inside the SuperBlob (not a bundle file).
bool isEmbeddedSpecialSlot(std::uint32_t number) {
  return number != kSlotInfoPlist && number != kSlotResourceDirectory;
}

Status problem(SignatureError error, std::string message, std::optional<std::uint32_t> slot = {}) {
  Status status;
  status.error = error;
  status.message = std::move(message);
  status.slot = slot;
  return status;
}

std::string slotName(std::uint32_t slot) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", slot);
  return text;
}

// Everything known about one slice's signature while it is being checked.
struct SliceSignature {
  SuperBlob superBlob;
  std::vector<CodeDirectory> codeDirectories;  // slot order, primary first
};

Status readCodeDirectories(const MachOSlice& slice, SliceSignature& signature) {
  const Blob* primary = signature.superBlob.find(kSlotCodeDirectory);
  if (primary == nullptr) {
    return problem(SignatureError::kMalformedSignature, "no CodeDirectory in slot 0", 0);
  }
  for (std::uint32_t slot = kSlotCodeDirectory; slot < kSlotAlternateCodeDirectoryLimit;
       slot = slot == 0 ? kSlotFirstAlternateCodeDirectory : slot + 1) {
    const Blob* blob = signature.superBlob.find(slot);
    if (blob == nullptr) continue;
    CodeDirectory cd;
    auto status = parseCodeDirectory(*blob, slice.signature->dataOffset, cd);
    if (!status.ok()) return status;
    signature.codeDirectories.push_back(cd);
  }
  const CodeDirectory& first = signature.codeDirectories.front();
  for (const auto& cd : signature.codeDirectories) {
    if (cd.identifier != first.identifier || cd.teamId != first.teamId || cd.flags != first.flags ||
        cd.execSegFlags != first.execSegFlags) {
      return problem(SignatureError::kMalformedCodeDirectory,
                     "CodeDirectories disagree on identifier, team or flags", cd.slot);
    }
  }
  return Status::success();
}

void describeCodeDirectories(const SliceSignature& signature, SliceSigningInfo& info) {
  const CodeDirectory& primary = signature.codeDirectories.front();
  info.hasSignature = true;
  info.identifier = primary.identifier;
  info.teamId = primary.teamId;
  info.codeDirectoryFlags = primary.flags;
  info.codeDirectoryVersion = primary.version;
  const CodeDirectory* strongest = &primary;
  for (const auto& cd : signature.codeDirectories) {
    info.codeDirectories.push_back({cd.slot, cd.hashType, codeDirectoryDigest(cd)});
    if (hashStrength(cd.hashType) > hashStrength(strongest->hashType)) strongest = &cd;
  }
  info.hashType = strongest->hashType;
  auto digest = codeDirectoryDigest(*strongest);
  info.cdhash.assign(digest.begin(), digest.begin() + std::min<std::size_t>(20, digest.size()));
  if (const Blob* requirements = signature.superBlob.find(kSlotRequirements)) {
    info.requirementsBlob.assign(requirements->bytes.data(),
                                 requirements->bytes.data() + requirements->bytes.size());
  }
  if (const Blob* entitlements = signature.superBlob.find(kSlotEntitlements)) {
    info.entitlementsBlob.assign(entitlements->bytes.data(),
                                 entitlements->bytes.data() + entitlements->bytes.size());
  }
}

Status checkSpecialSlots(const CodeDirectory& cd, const SuperBlob& superBlob) {
  for (std::uint32_t number = 1; number <= cd.nSpecialSlots; ++number) {
    if (!isEmbeddedSpecialSlot(number)) continue;
    ByteView expected = cd.specialSlot(number);
    const Blob* blob = superBlob.find(number);
    if (blob == nullptr) {
      if (!expected.isAllZero()) {
        return problem(
            SignatureError::kMissingBlob,
            "special slot -" + std::to_string(number) + " is set but its blob is missing", number);
      }
      continue;
    }
    auto actual = digestOf(cd.hashType, blob->bytes);
    if (actual.size() != expected.size() ||
        !std::equal(actual.begin(), actual.end(), expected.data())) {
      return problem(SignatureError::kSpecialSlotMismatch,
                     "blob in slot " + std::to_string(number) + " does not match special slot -" +
                         std::to_string(number),
                     number);
    }
  }
  return Status::success();
}

// A blob in slots 1..0xfff that a CodeDirectory does not bind could be
// swapped freely; refuse it.
Status checkEveryBlobBound(const SliceSignature& signature) {
  for (const auto& blob : signature.superBlob.blobs) {
    if (blob.type == kSlotCodeDirectory || blob.type >= kSlotFirstAlternateCodeDirectory) continue;
    for (const auto& cd : signature.codeDirectories) {
      if (blob.type > cd.nSpecialSlots || cd.specialSlot(blob.type).isAllZero()) {
        return problem(SignatureError::kUnboundBlob,
                       "blob in slot " + std::to_string(blob.type) +
                           " is not bound by CodeDirectory " + slotName(cd.slot),
                       blob.type);
      }
    }
  }
  return Status::success();
}

// `pages` holds the page checks of the slice's CodeDirectories, in their
// order, from `firstJob` on.
Status checkCodeHashes(const MachOSlice& slice, const SliceSignature& signature,
                       const VerifyOptions& options, const std::string& path,
                       const PageCheck& pages, std::size_t firstJob) {
  for (std::size_t i = 0; i < signature.codeDirectories.size(); ++i) {
    const CodeDirectory& cd = signature.codeDirectories[i];
    if (auto page = pages.firstMismatch(firstJob + i)) {
      Status status = problem(SignatureError::kPageHashMismatch,
                              "page " + std::to_string(*page) + " hash mismatch", cd.slot);
      status.page = page;
      return status;
    }
    auto status = checkSpecialSlots(cd, signature.superBlob);
    if (!status.ok()) return status;
  }
  auto status = checkEveryBlobBound(signature);
  if (!status.ok()) return status;
  SealOptions seal;
  seal.skipBundleFiles = options.skipResources;
  seal.strict = options.strictValidation;
  seal.restrictSymlinks = options.restrictSymlinks;
  return checkResourceSeal(path, signature.codeDirectories, slice.embeddedInfoPlist, seal);
}

Status checkSigner(const SliceSignature& signature, const VerifyOptions& options,
                   SliceSigningInfo& info) {
  const CodeDirectory& primary = signature.codeDirectories.front();
  const Blob* cmsBlob = signature.superBlob.find(kSlotSignature);
  bool hasCms = cmsBlob != nullptr && cmsBlob->bytes.size() > 8;
  bool adHocFlag = (primary.flags & kFlagAdHoc) != 0;
  if (!hasCms) {
    info.adHoc = true;
    if (!adHocFlag) {
      return problem(SignatureError::kMalformedSignature,
                     "no CMS signature and the CodeDirectory is not ad hoc", kSlotSignature);
    }
    return problem(SignatureError::kAdHocSigned, "ad hoc signature (no signer)", kSlotSignature);
  }
  if (adHocFlag) {
    return problem(SignatureError::kMalformedSignature,
                   "CodeDirectory is marked ad hoc but carries a CMS signature", kSlotSignature);
  }
  if (cmsBlob->magic != kBlobWrapperMagic) {
    return problem(SignatureError::kMalformedCms, "signature slot holds no blob wrapper",
                   kSlotSignature);
  }
  std::vector<CodeDirectoryBinding> bindings;
  for (const auto& cd : info.codeDirectories)
    bindings.push_back({cd.slot, cd.hashType, cd.fullHash});
  CmsVerification cms = verifyCmsSignature(cmsBlob->payload(), primary.blob, bindings,
                                           options.trust, options.verificationTime);
  info.certificates = std::move(cms.chain);
  info.anchorIsApple = cms.anchorIsApple;
  info.anchorTrusted = cms.anchorTrusted;
  info.secureTimestamp = cms.secureTimestamp;
  info.signingTime = cms.signingTime;
  info.expirationTolerated = cms.expirationTolerated;
  if (!cms.status.ok()) return cms.status;
  if (primary.teamId && primary.teamId != cms.leafOrganizationalUnit) {
    Status status = problem(SignatureError::kTeamMismatch,
                            "team identifier differs from the signing certificate's OU", 0);
    status.certificateDepth = 0;
    return status;
  }
  // An expiry tolerated for want of a timestamp fails only when the caller
  // or the signer asks for expiration to count (StaticCode.cpp,
  // SecStaticCode::validateDirectory: kSecCSConsiderExpiration or
  // kSecCodeSignatureForceExpiration throw CSSMERR_TP_CERT_EXPIRED).
  if (info.expirationTolerated &&
      (options.considerExpiration || (primary.flags & kCodeDirectoryFlagForceExpiration) != 0)) {
    return problem(SignatureError::kCertificateExpired,
                   options.considerExpiration
                       ? "certificate chain: certificate has expired (no secure timestamp, "
                         "expiration considered)"
                       : "certificate chain: certificate has expired (no secure timestamp, "
                         "the signer forces expiration)",
                   kSlotSignature);
  }
  return Status::success();
}

// One slice through the check. The page hashes of every slice are taken
// by one set of threads while the caller checks the signers; the verdict
// is then put together in the order of the checks, so that it, and what
// the report shows of a slice that failed, do not depend on that overlap.
struct SliceCheck {
  const MachOSlice* slice = nullptr;
  SliceSigningInfo info;
  SliceSignature signature;
  Status status;  // a failure before any hash, or the verdict once known
  std::size_t firstJob = 0;
  Status signerStatus;
  SliceSigningInfo signerInfo;  // `info` as the signer's check left it
};

Status readSlice(const MachOSlice& slice, SliceSigningInfo& info, SliceSignature& signature) {
  info.architecture = architectureName(slice.cpuType);
  info.cpuType = slice.cpuType;
  info.cpuSubtype = slice.cpuSubtype;
  info.offset = slice.offset;
  info.size = slice.bytes.size();
  if (!slice.signature) return problem(SignatureError::kUnsigned, "code is not signed");
  auto area = *slice.bytes.sub(slice.signature->dataOffset, slice.signature->dataSize);
  auto status = parseSuperBlob(area, signature.superBlob);
  if (status.ok()) status = readCodeDirectories(slice, signature);
  if (!status.ok()) return status;
  describeCodeDirectories(signature, info);
  return Status::success();
}

// Strict validation: the code a CodeDirectory covers ends where the
// signature starts, so no byte of the slice before it goes unhashed.
Status checkCodeEndsAtSignature(const MachOSlice& slice, const SliceSignature& signature) {
  for (const auto& cd : signature.codeDirectories) {
    if (cd.codeLimit != slice.signature->dataOffset) {
      return problem(SignatureError::kMalformedCodeDirectory,
                     "CodeDirectory: code limit differs from the signature offset", cd.slot);
    }
  }
  return Status::success();
}

void examineSlices(std::vector<SliceCheck>& checks, const VerifyOptions& options, bool hashCode,
                   const std::string& path) {
  std::vector<PageCheck::Job> jobs;
  for (auto& check : checks) {
    check.status = readSlice(*check.slice, check.info, check.signature);
    if (check.status.ok() && options.strictValidation) {
      check.status = checkCodeEndsAtSignature(*check.slice, check.signature);
    }
    check.firstJob = jobs.size();
    if (!check.status.ok() || !hashCode) continue;
    for (const auto& cd : check.signature.codeDirectories) jobs.push_back({&cd, check.slice->bytes});
  }
  PageCheck pages(std::move(jobs), hashCode ? options.hashThreads : 1);
  for (auto& check : checks) {
    if (!check.status.ok()) continue;
    check.signerInfo = check.info;
    check.signerStatus = checkSigner(check.signature, options, check.signerInfo);
  }
  pages.finish();
  for (auto& check : checks) {
    if (!check.status.ok()) continue;
    if (hashCode) {
      check.status =
          checkCodeHashes(*check.slice, check.signature, options, path, pages, check.firstJob);
      if (!check.status.ok()) continue;
    }
    check.info = std::move(check.signerInfo);
    check.status = check.signerStatus;
  }
}

// The slice the running CPU would load: the first of its type, else the
// first of the file (macho++.cpp, Universal::bestNativeArch, whose
// NXFindBestFatArch match we take by CPU type).
std::size_t nativeSliceIndex(const std::vector<std::int32_t>& cpuTypes, std::int32_t native) {
  for (std::size_t i = 0; i < cpuTypes.size(); ++i) {
    if (cpuTypes[i] == native) return i;
  }
  return 0;
}

std::vector<std::size_t> selectSlices(const MachOContainer& container,
                                      const VerifyOptions& options) {
  std::vector<std::size_t> selected;
  if (options.allArchitectures || container.slices.size() <= 1) {
    for (std::size_t i = 0; i < container.slices.size(); ++i) selected.push_back(i);
    return selected;
  }
  std::vector<std::int32_t> cpuTypes;
  for (const auto& slice : container.slices) cpuTypes.push_back(slice.cpuType);
  return {nativeSliceIndex(cpuTypes, options.nativeCpuType)};
}

std::optional<std::size_t> primaryOf(const std::vector<SliceReport>& slices,
                                     std::int32_t nativeCpuType) {
  if (slices.empty()) return std::nullopt;
  std::vector<std::int32_t> cpuTypes;
  for (const auto& slice : slices) cpuTypes.push_back(slice.info.cpuType);
  return nativeSliceIndex(cpuTypes, nativeCpuType);
}

}  // namespace

std::int32_t modelledMacCpuType() {
  constexpr std::string_view kConfigured = PLATFORM_SECURITY_MAC_CPU;
  return kConfigured == "x86_64" ? kCpuTypeX86_64 : kCpuTypeArm64;
}

const char* signatureErrorName(SignatureError error) {
  switch (error) {
    case SignatureError::kNone:
      return "valid";
    case SignatureError::kFileUnreadable:
      return "file unreadable";
    case SignatureError::kNotMachO:
      return "not Mach-O";
    case SignatureError::kMalformedContainer:
      return "malformed container";
    case SignatureError::kArchitectureNotFound:
      return "architecture not found";
    case SignatureError::kUnsigned:
      return "not signed";
    case SignatureError::kMalformedSignature:
      return "malformed signature";
    case SignatureError::kMalformedCodeDirectory:
      return "malformed CodeDirectory";
    case SignatureError::kPageHashMismatch:
      return "page hash mismatch";
    case SignatureError::kSpecialSlotMismatch:
      return "special slot mismatch";
    case SignatureError::kMissingBlob:
      return "missing blob";
    case SignatureError::kUnboundBlob:
      return "unbound blob";
    case SignatureError::kAdHocSigned:
      return "ad hoc signature";
    case SignatureError::kMalformedCms:
      return "malformed CMS";
    case SignatureError::kSignatureInvalid:
      return "signature invalid";
    case SignatureError::kCodeDirectoryHashesMismatch:
      return "CodeDirectory hashes mismatch";
    case SignatureError::kUntrustedChain:
      return "untrusted chain";
    case SignatureError::kCertificateExpired:
      return "certificate expired";
    case SignatureError::kCertificateNotYetValid:
      return "certificate not yet valid";
    case SignatureError::kUnhandledCriticalExtension:
      return "unhandled critical extension";
    case SignatureError::kNotCodeSigningCertificate:
      return "not a code-signing certificate";
    case SignatureError::kTeamMismatch:
      return "team mismatch";
    case SignatureError::kResourceSealBroken:
      return "resource seal broken";
  }
  return "unknown";
}

StaticCode::StaticCode(std::string path, std::unique_ptr<MappedFile> file)
    : path_(std::move(path)), file_(std::move(file)) {}

StaticCode::~StaticCode() = default;

Status StaticCode::createWithPath(const std::string& path, std::unique_ptr<StaticCode>& code) {
  code.reset();
  std::string error;
  auto file = MappedFile::open(path, error);
  if (!file) return problem(SignatureError::kFileUnreadable, error);
  MachOContainer container;
  auto status = parseContainer(file->bytes(), container);
  if (!status.ok()) return status;
  code.reset(new StaticCode(path, std::move(file)));
  return Status::success();
}

SignatureReport StaticCode::signingInformation(const VerifyOptions& options) const {
  return examine(options, false);
}

SignatureReport StaticCode::checkValidity(const VerifyOptions& options) const {
  return examine(options, true);
}

SignatureReport StaticCode::examine(const VerifyOptions& options, bool hashCode) const {
  return examineCode(file_->bytes(), path_, options, hashCode);
}

SignatureReport examineCode(ByteView file, const std::string& path, const VerifyOptions& options,
                            bool hashCode) {
  SignatureReport report;
  MachOContainer container;
  report.status = parseContainer(file, container);
  if (report.status.ok() && options.strictValidation) {
    report.status = checkStrictLayout(file, container);
  }
  if (!report.status.ok()) return report;
  report.format = containerFormat(container);
  auto selected = selectSlices(container, options);
  if (selected.empty()) {
    report.status = problem(SignatureError::kArchitectureNotFound, "no slice");
    return report;
  }
  std::vector<SliceCheck> checks(selected.size());
  for (std::size_t i = 0; i < selected.size(); ++i) checks[i].slice = &container.slices[selected[i]];
  examineSlices(checks, options, hashCode, path);
  for (auto& check : checks) {
    SliceReport slice;
    slice.info = std::move(check.info);
    slice.status = std::move(check.status);
    slice.status.architecture = slice.info.architecture;
    if (!slice.status.ok() && report.status.ok()) {
      report.status = slice.status;
      report.status.message = slice.info.architecture + ": " + slice.status.message;
    }
    report.slices.push_back(std::move(slice));
  }
  report.primarySlice = primaryOf(report.slices, options.nativeCpuType);
  return report;
}

}  // namespace platform::security
