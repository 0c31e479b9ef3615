#include "tests/support/test-signer/signer/test_signer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "tests/support/test-signer/signer/pki.h"

namespace test_signer {

namespace {

constexpr size_t kPageSize = 4096;
constexpr size_t kLinkeditDataSize = 512;   // stand-in symbol data before the signature
constexpr size_t kSignaturePadding = 1024;  // zero bytes after the SuperBlob, as signers leave
constexpr size_t kFirstPassReserve = 256 * 1024;
constexpr size_t kFatAlignLog2 = 14;
// What an unbound-entitlements fault embeds when the caller gave none.
constexpr const char* kPlaceholderEntitlements =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict/></plist>\n";

constexpr uint32_t kMachMagic64 = 0xfeedfacf;
constexpr uint32_t kFatMagic = 0xcafebabe;
constexpr uint32_t kFatMagic64 = 0xcafebabf;
constexpr uint32_t kLcSegment64 = 0x19;
constexpr uint32_t kLcCodeSignature = 0x1d;
constexpr uint32_t kLcMain = 0x80000028;
constexpr uint32_t kMhExecute = 2;
constexpr uint32_t kMhBundle = 8;
constexpr uint32_t kSegmentCommandSize = 72;
constexpr uint32_t kSectionSize = 80;

struct CpuCodes {
  uint32_t type;
  uint32_t subtype;
};

CpuCodes codesOf(Cpu cpu) {
  switch (cpu) {
    case Cpu::kArm64:
      return {0x0100000c, 0};
    case Cpu::kPpc64:
      return {0x01000012, 0};
    case Cpu::kX86_64:
      break;
  }
  return {0x01000007, 3};
}

// Header and load-command words in the slice's byte order: PowerPC is
// big-endian, the others little-endian.
struct SliceWriter {
  Bytes& image;
  bool bigEndian;

  void u32(size_t at, uint32_t v) const {
    bigEndian ? putU32BE(image, at, v) : putU32LE(image, at, v);
  }
  void u64(size_t at, uint64_t v) const {
    if (bigEndian) {
      putU32BE(image, at, static_cast<uint32_t>(v >> 32));
      putU32BE(image, at + 4, static_cast<uint32_t>(v));
    } else {
      putU64LE(image, at, v);
    }
  }
};

size_t roundUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

void putName16(Bytes& to, size_t at, const char* name) {
  std::memcpy(to.data() + at, name, std::min<size_t>(std::strlen(name), 16));
}

// Where the parts of one slice go; offsets relative to the slice.
struct SliceGeometry {
  bool executable;
  bool signedSlice;
  size_t textSize;
  size_t codeLimit;  // == dataoff of LC_CODE_SIGNATURE
  size_t signatureSize;
  size_t total;
  uint64_t vmBase;
};

SliceGeometry geometryOf(const SliceOptions& options, size_t signatureSize) {
  SliceGeometry g{};
  g.executable = options.fileType == FileType::kExecute;
  g.signedSlice = options.sign.kind != SignatureKind::kUnsigned;
  g.textSize = std::max<size_t>(options.codePages, 1) * kPageSize;
  g.codeLimit = g.textSize + kLinkeditDataSize;
  g.signatureSize = g.signedSlice ? signatureSize : 0;
  g.total = g.codeLimit + g.signatureSize;
  g.vmBase = g.executable ? 0x100000000ull : 0;
  return g;
}

// Appends a segment_command_64 (and its sections) at `at`; returns its size.
size_t putSegment(const SliceWriter& out, size_t at, const char* name, uint64_t vmaddr,
                  uint64_t vmsize, uint64_t fileoff, uint64_t filesize, uint32_t prot,
                  uint32_t nsects) {
  uint32_t size = kSegmentCommandSize + nsects * kSectionSize;
  out.u32(at, kLcSegment64);
  out.u32(at + 4, size);
  putName16(out.image, at + 8, name);
  out.u64(at + 24, vmaddr);
  out.u64(at + 32, vmsize);
  out.u64(at + 40, fileoff);
  out.u64(at + 48, filesize);
  out.u32(at + 56, prot);
  out.u32(at + 60, prot);
  out.u32(at + 64, nsects);
  return size;
}

// Deterministic filler that gives every page its own hash.
void fillCode(Bytes& image, size_t from, size_t to, uint32_t seed) {
  uint32_t state = seed * 2654435761u + 12345u;
  for (size_t i = from; i < to; ++i) {
    state = state * 1103515245u + 12345u;
    image[i] = static_cast<uint8_t>(state >> 16);
  }
}

// The slice with headers and content but without signature bytes (the
// signature area, if any, stays zero).
Bytes unsignedImage(const SliceOptions& options, const SliceGeometry& g) {
  Bytes image(g.total, 0);
  const CpuCodes cpu = codesOf(options.cpu);
  const SliceWriter out{image, options.cpu == Cpu::kPpc64};
  size_t at = 32;
  uint32_t ncmds = 0;
  if (g.executable) {
    at += putSegment(out, at, "__PAGEZERO", 0, g.vmBase, 0, 0, 0, 0);
    ++ncmds;
  }
  const size_t textSegment = at;
  at += putSegment(out, at, "__TEXT", g.vmBase, g.textSize, 0, g.textSize, 5, 1);
  ++ncmds;
  const size_t linkeditSize = g.total - g.textSize;
  at += putSegment(out, at, "__LINKEDIT", g.vmBase + g.textSize, roundUp(linkeditSize, kPageSize),
                   g.textSize, linkeditSize, 1, 0);
  ++ncmds;
  size_t mainCommand = 0;
  if (g.executable) {
    mainCommand = at;
    out.u32(at, kLcMain);
    out.u32(at + 4, 24);
    at += 24;
    ++ncmds;
  }
  if (g.signedSlice) {
    out.u32(at, kLcCodeSignature);
    out.u32(at + 4, 16);
    out.u32(at + 8, static_cast<uint32_t>(g.codeLimit));
    out.u32(at + 12, static_cast<uint32_t>(g.signatureSize));
    at += 16;
    ++ncmds;
  }
  const size_t codeStart = roundUp(at, 16);
  // The __text section of __TEXT: from the end of the load commands.
  size_t section = textSegment + kSegmentCommandSize;
  putName16(image, section, "__text");
  putName16(image, section + 16, "__TEXT");
  out.u64(section + 32, g.vmBase + codeStart);
  out.u64(section + 40, g.textSize - codeStart);
  out.u32(section + 48, static_cast<uint32_t>(codeStart));
  out.u32(section + 52, 4);           // align 2^4
  out.u32(section + 64, 0x80000400);  // pure instructions, some instructions
  if (mainCommand != 0) out.u64(mainCommand + 8, codeStart);

  out.u32(0, kMachMagic64);
  out.u32(4, cpu.type);
  out.u32(8, cpu.subtype);
  out.u32(12, g.executable ? kMhExecute : kMhBundle);
  out.u32(16, ncmds);
  out.u32(20, static_cast<uint32_t>(at - 32));
  out.u32(24, g.executable ? 0x00200085 : 0x00000085);  // NOUNDEFS|DYLDLINK|TWOLEVEL(|PIE)

  fillCode(image, codeStart, g.codeLimit, static_cast<uint32_t>(cpu.type ^ options.codePages));
  return image;
}

// The identities and certificates of the PKI that one signature needs.
struct SigningMaterial {
  Identity signer;
  std::vector<X509Ptr> certificates;
  std::optional<Identity> authority;
  std::vector<X509Ptr> authorityCertificates;
};

Result<std::vector<X509Ptr>> loadAll(const std::string& dir,
                                     const std::vector<std::string>& names) {
  std::vector<X509Ptr> out;
  for (const std::string& name : names) {
    Result<X509Ptr> certificate = loadCertificate(dir, name);
    if (!certificate) return Result<std::vector<X509Ptr>>::failure(certificate.error);
    out.push_back(std::move(*certificate.value));
  }
  return {std::move(out), {}};
}

Result<std::vector<std::string>> embeddedNames(const std::string& dir, const std::string& signer,
                                               const std::vector<std::string>& chosen,
                                               bool leafLast) {
  if (!chosen.empty()) return {chosen, {}};
  Result<std::vector<std::string>> chain = chainNames(dir, signer);
  if (!chain || !leafLast) return chain;
  std::vector<std::string> names(chain.value->begin() + 1, chain.value->end());
  names.push_back(chain.value->front());
  return {std::move(names), {}};
}

Result<SigningMaterial> loadMaterial(const std::string& dir, const SignOptions& sign) {
  using R = Result<SigningMaterial>;
  Result<Identity> signer = loadIdentity(dir, sign.signer);
  if (!signer) return R::failure(signer.error);
  Result<std::vector<std::string>> names = embeddedNames(dir, sign.signer, sign.certificates, true);
  if (!names) return R::failure(names.error);
  Result<std::vector<X509Ptr>> certificates = loadAll(dir, *names.value);
  if (!certificates) return R::failure(certificates.error);
  SigningMaterial material{std::move(*signer.value), std::move(*certificates.value), {}, {}};
  if (sign.timestamp) {
    const TimestampOptions& ts = *sign.timestamp;
    Result<Identity> authority = loadIdentity(dir, ts.authority);
    if (!authority) return R::failure(authority.error);
    Result<std::vector<std::string>> tsNames =
        embeddedNames(dir, ts.authority, ts.certificates, false);
    if (!tsNames) return R::failure(tsNames.error);
    Result<std::vector<X509Ptr>> tsCertificates = loadAll(dir, *tsNames.value);
    if (!tsCertificates) return R::failure(tsCertificates.error);
    material.authority = std::move(*authority.value);
    material.authorityCertificates = std::move(*tsCertificates.value);
  }
  return {std::move(material), {}};
}

std::vector<const X509*> viewOf(const std::vector<X509Ptr>& certificates) {
  std::vector<const X509*> out;
  for (const X509Ptr& certificate : certificates) out.push_back(certificate.get());
  return out;
}

struct SignedParts {
  Bytes superBlob;
  std::vector<Bytes> cdHashes;
};

uint32_t alternateSlot(size_t index) {
  return kSlotAlternateCodeDirectories + static_cast<uint32_t>(index - 1);
}

CodeDirectoryInput codeDirectoryInput(const SliceOptions& options, const SliceGeometry& g,
                                      std::span<const uint8_t> code, const std::string& teamId,
                                      const std::map<uint32_t, Bytes>& specialSlots) {
  const SignOptions& sign = options.sign;
  CodeDirectoryInput input;
  input.version = sign.codeDirectoryVersion;
  input.flags = sign.flags;
  if (sign.kind == SignatureKind::kAdhoc || sign.faults.adhocFlagWithSignature) {
    input.flags |= kFlagAdhoc;
  }
  input.identifier = sign.identifier;
  input.teamId = teamId;
  input.code = code;
  input.specialSlotContent = specialSlots;
  input.execSegLimit = g.textSize;
  input.execSegFlags = g.executable ? kExecSegMainBinary : 0;
  input.runtime = (sign.flags & kFlagRuntime) ? 0x000f0000 : 0;  // SDK 15.0
  return input;
}

std::string organizationalUnitOf(const X509& certificate) {
  char text[256] = {};
  int n = X509_NAME_get_text_by_NID(X509_get_subject_name(&certificate), NID_organizationalUnitName,
                                    text, sizeof text);
  return n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
}

// The team the CodeDirectories name: the chosen one, else the signer's.
std::string teamIdOf(const SignOptions& sign, const SigningMaterial* material) {
  if (sign.kind == SignatureKind::kAdhoc) return {};
  if (sign.teamId) return *sign.teamId;
  return material == nullptr ? std::string() : organizationalUnitOf(*material->signer.certificate);
}

// The blobs other than CodeDirectories and CMS, and what each special slot binds.
struct EmbeddedBlobs {
  std::vector<SlotBlob> blobs;
  std::map<uint32_t, Bytes> specialSlots;
};

EmbeddedBlobs embeddedBlobs(const SignOptions& sign, const std::string& teamId) {
  EmbeddedBlobs out;
  auto add = [&out](uint32_t slot, Bytes bytes, bool bound) {
    if (bound) out.specialSlots[slot] = bytes;
    out.blobs.push_back({slot, std::move(bytes)});
  };
  if (sign.requirements) {
    add(kSlotRequirements, *sign.requirements, true);
  } else if (sign.withRequirements && sign.kind == SignatureKind::kSigned) {
    add(kSlotRequirements, requirement::developerIdDesignated(sign.identifier, teamId), true);
  }
  if (sign.entitlementsXml || sign.faults.unboundEntitlements) {
    Bytes xml = sign.entitlementsXml.value_or(bytesOf(kPlaceholderEntitlements));
    add(kSlotEntitlements, blob(kEntitlementsMagic, xml), !sign.faults.unboundEntitlements);
  }
  if (sign.entitlementsDer) {
    add(kSlotDerEntitlements, blob(kDerEntitlementsMagic, *sign.entitlementsDer), true);
  }
  for (const auto& [slot, constraint] : sign.launchConstraints) {
    add(slot, blob(kLaunchConstraintMagic, constraint), true);
  }
  if (sign.infoPlist) out.specialSlots[kSlotInfoPlist] = *sign.infoPlist;
  if (sign.codeResources) out.specialSlots[kSlotResources] = *sign.codeResources;
  return out;
}

Result<Bytes> cmsBlob(const SignOptions& sign, const SigningMaterial& material,
                      const std::vector<SignedCodeDirectory>& bound) {
  CmsRequest request;
  request.signer = &material.signer;
  request.certificates = viewOf(material.certificates);
  request.content = bound.front().bytes;
  request.signedAttributes = sign.signedAttributes;
  request.signingTime = sign.signingTime;
  if (!sign.faults.omitCdHashAttributes) request.agility = bound;
  request.cdHashes2Order = sign.cdHashes2Order;
  request.wrongMessageDigest = sign.faults.wrongMessageDigest;
  request.corruptSignatureValue = sign.faults.corruptSignatureValue;
  request.rewriteCdHashes = sign.faults.rewriteCdHashes;
  if (sign.faults.encapsulatedContentType) {
    request.encapsulatedContentType = *sign.faults.encapsulatedContentType;
  }
  request.padding = sign.padding;
  request.declaredAlgorithm = sign.declaredAlgorithm;
  request.indefiniteLength = sign.berIndefiniteLength;
  if (sign.timestamp) {
    TimestampRequest ts;
    ts.authority = &*material.authority;
    ts.certificates = viewOf(material.authorityCertificates);
    ts.genTime = sign.timestamp->genTime;
    ts.imprintOverOtherData = sign.timestamp->imprintOverOtherData;
    request.timestamp = ts;
  }
  Result<Bytes> cms = buildCmsSignature(request);
  if (!cms) return cms;
  return {blob(kBlobWrapperMagic, *cms.value), {}};
}

// A fault that the requested signature has no place for is an error: a
// silently missing fault would make a test pass for the wrong reason.
std::string unusableFault(const SignOptions& sign) {
  const Faults& f = sign.faults;
  bool signatureFault = f.forgedAlternateCodeDirectory || f.wrongMessageDigest ||
                        f.omitCdHashAttributes || f.corruptSignatureValue ||
                        f.adhocFlagWithSignature || f.unboundEntitlements || f.tamperedPage ||
                        f.tamperedBlobSlot || f.rewriteCdHashes || f.encapsulatedContentType;
  for (const auto& entry : sign.launchConstraints) {
    if (entry.first < kSlotFirstLaunchConstraint || entry.first > kSlotLastLaunchConstraint) {
      return "launch constraints go in slots 8 to 11";
    }
  }
  if (sign.kind == SignatureKind::kUnsigned && signatureFault) {
    return "an unsigned slice has no signature to break";
  }
  bool cmsFault = f.wrongMessageDigest || f.corruptSignatureValue || f.adhocFlagWithSignature ||
                  f.omitCdHashAttributes || f.rewriteCdHashes || f.encapsulatedContentType;
  if (sign.kind == SignatureKind::kAdhoc && cmsFault) {
    return "an ad hoc signature has no CMS to break";
  }
  if (!sign.signedAttributes &&
      (f.wrongMessageDigest || f.omitCdHashAttributes || f.rewriteCdHashes)) {
    return "without signed attributes there is no messageDigest or CDHashes to break";
  }
  return {};
}

Result<SignedParts> signSlice(const SliceOptions& options, const SliceGeometry& g,
                              std::span<const uint8_t> code, const std::string& pkiDir) {
  using R = Result<SignedParts>;
  const SignOptions& sign = options.sign;
  if (sign.hashTypes.empty()) return R::failure("no hash type for the CodeDirectory");
  std::optional<SigningMaterial> material;
  if (sign.kind == SignatureKind::kSigned) {
    Result<SigningMaterial> loaded = loadMaterial(pkiDir, sign);
    if (!loaded) return R::failure(loaded.error);
    material = std::move(*loaded.value);
  }
  const std::string teamId = teamIdOf(sign, material ? &*material : nullptr);
  EmbeddedBlobs embedded = embeddedBlobs(sign, teamId);
  std::vector<SlotBlob>& blobs = embedded.blobs;

  CodeDirectoryInput input = codeDirectoryInput(options, g, code, teamId, embedded.specialSlots);
  std::vector<SignedCodeDirectory> bound;
  for (size_t i = 0; i < sign.hashTypes.size(); ++i) {
    input.hashType = sign.hashTypes[i];
    bound.push_back({input.hashType, buildCodeDirectory(input)});
    blobs.push_back({i == 0 ? kSlotCodeDirectory : alternateSlot(i), bound.back().bytes});
  }
  if (sign.faults.forgedAlternateCodeDirectory) {
    input.hashType = *sign.faults.forgedAlternateCodeDirectory;
    blobs.push_back({alternateSlot(sign.hashTypes.size()), buildCodeDirectory(input)});
  }

  if (material) {
    Result<Bytes> cms = cmsBlob(sign, *material, bound);
    if (!cms) return R::failure(cms.error);
    blobs.push_back({kSlotSignature, std::move(*cms.value)});
  } else if (sign.adhocEmptySignatureBlob) {
    blobs.push_back({kSlotSignature, blob(kBlobWrapperMagic, {})});
  }

  SignedParts parts;
  for (const SignedCodeDirectory& cd : bound) parts.cdHashes.push_back(cdHash(cd.type, cd.bytes));
  parts.superBlob = superBlob(std::move(blobs));
  return {std::move(parts), {}};
}

uint32_t readU32BE(std::span<const uint8_t> bytes, size_t at) {
  return uint32_t(bytes[at]) << 24 | uint32_t(bytes[at + 1]) << 16 | uint32_t(bytes[at + 2]) << 8 |
         bytes[at + 3];
}

std::vector<BlobLocation> blobsOf(std::span<const uint8_t> superBlobBytes, size_t base) {
  std::vector<BlobLocation> out;
  uint32_t count = readU32BE(superBlobBytes, 8);
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t slot = readU32BE(superBlobBytes, 12 + 8 * i);
    uint32_t offset = readU32BE(superBlobBytes, 16 + 8 * i);
    out.push_back({slot, base + offset, readU32BE(superBlobBytes, offset + 4)});
  }
  return out;
}

struct BuiltSlice {
  Bytes bytes;
  SliceLayout layout;  // offsets relative to the slice until placed
};

Result<BuiltSlice> buildSlice(const SliceOptions& options, const std::string& pkiDir) {
  using R = Result<BuiltSlice>;
  if (std::string why = unusableFault(options.sign); !why.empty()) return R::failure(why);
  SliceGeometry g = geometryOf(options, kFirstPassReserve);
  BuiltSlice built;
  built.layout = SliceLayout{options.cpu, 0, 0, 0, 0, 0, {}, {}};
  if (!g.signedSlice) {
    built.bytes = unsignedImage(options, g);
    built.layout.size = built.bytes.size();
    return {std::move(built), {}};
  }
  // The reserved size is part of the hashed header, so sign once to learn
  // how large the signature is, then again with the final reservation.
  Bytes image = unsignedImage(options, g);
  Result<SignedParts> parts = signSlice(options, g, std::span(image).first(g.codeLimit), pkiDir);
  if (!parts) return R::failure(parts.error);
  g = geometryOf(options, roundUp(parts.value->superBlob.size() + kSignaturePadding, 16));
  image = unsignedImage(options, g);
  parts = signSlice(options, g, std::span(image).first(g.codeLimit), pkiDir);
  if (!parts) return R::failure(parts.error);
  const Bytes& signature = parts.value->superBlob;
  if (signature.size() > g.signatureSize) return R::failure("signature outgrew its reservation");
  std::copy(signature.begin(), signature.end(), image.begin() + static_cast<long>(g.codeLimit));

  built.layout.size = image.size();
  built.layout.codeLimit = g.codeLimit;
  built.layout.signatureOffset = g.codeLimit;
  built.layout.signatureSize = g.signatureSize;
  built.layout.blobs = blobsOf(signature, g.codeLimit);
  built.layout.cdHashes = parts.value->cdHashes;
  built.bytes = std::move(image);
  return {std::move(built), {}};
}

Result<bool> applyFaults(const Faults& faults, BuiltSlice& slice) {
  using R = Result<bool>;
  if (faults.tamperedPage) {
    size_t at = *faults.tamperedPage * kPageSize + kPageSize / 2;
    if (slice.layout.codeLimit == 0 || *faults.tamperedPage * kPageSize >= slice.layout.codeLimit) {
      return R::failure("no code page " + std::to_string(*faults.tamperedPage) + " to tamper with");
    }
    slice.bytes[std::min(at, slice.layout.codeLimit - 1)] ^= 0x01;
  }
  if (faults.tamperedBlobSlot) {
    const BlobLocation* found = nullptr;
    for (const BlobLocation& location : slice.layout.blobs) {
      if (location.slot == *faults.tamperedBlobSlot) found = &location;
    }
    if (found == nullptr || found->length <= 8) {
      return R::failure("no blob in slot " + std::to_string(*faults.tamperedBlobSlot));
    }
    // The last byte: a hash, a string or the signature value, never a length.
    slice.bytes[found->offset + found->length - 1] ^= 0x01;
  }
  return {true, {}};
}

void placeLayout(SliceLayout& layout, size_t offset) {
  layout.offset = offset;
  if (layout.signatureSize != 0) layout.signatureOffset += offset;
  for (BlobLocation& location : layout.blobs) location.offset += offset;
}

Bytes fatHeader(const std::vector<BuiltSlice>& slices, const std::vector<size_t>& offsets,
                const MachOOptions& options) {
  Bytes out;
  appendU32BE(out, options.fat64 ? kFatMagic64 : kFatMagic);
  appendU32BE(out, static_cast<uint32_t>(slices.size()));
  for (size_t i = 0; i < slices.size(); ++i) {
    CpuCodes cpu = codesOf(slices[i].layout.cpu);
    appendU32BE(out, cpu.type);
    appendU32BE(out, options.fatEntryMismatch ? cpu.subtype ^ 1 : cpu.subtype);
    if (options.fat64) {
      appendU64BE(out, offsets[i]);
      appendU64BE(out, slices[i].bytes.size());
      appendU32BE(out, kFatAlignLog2);
      appendU32BE(out, 0);
    } else {
      appendU32BE(out, static_cast<uint32_t>(offsets[i]));
      appendU32BE(out, static_cast<uint32_t>(slices[i].bytes.size()));
      appendU32BE(out, kFatAlignLog2);
    }
  }
  return out;
}

}  // namespace

Result<MachOFile> buildMachO(const MachOOptions& options) {
  using R = Result<MachOFile>;
  if (options.slices.empty()) return R::failure("a Mach-O file needs at least one slice");
  const std::string pkiDir =
      options.pkiDirectory.empty() ? defaultPkiDirectory() : options.pkiDirectory;
  std::vector<BuiltSlice> slices;
  for (const SliceOptions& sliceOptions : options.slices) {
    Result<BuiltSlice> slice = buildSlice(sliceOptions, pkiDir);
    if (!slice) return R::failure(slice.error);
    Result<bool> faulted = applyFaults(sliceOptions.sign.faults, *slice.value);
    if (!faulted) return R::failure(faulted.error);
    slices.push_back(std::move(*slice.value));
  }

  MachOFile file;
  if (slices.size() == 1 && !options.fat) {
    file.bytes = std::move(slices.front().bytes);
    file.slices.push_back(std::move(slices.front().layout));
    return {std::move(file), {}};
  }
  const size_t alignment = size_t{1} << kFatAlignLog2;
  std::vector<size_t> offsets;
  size_t end = alignment;
  for (const BuiltSlice& slice : slices) {
    offsets.push_back(end);
    end = roundUp(end + slice.bytes.size(), alignment);
  }
  file.bytes = fatHeader(slices, offsets, options);
  for (size_t i = 0; i < slices.size(); ++i) {
    file.bytes.resize(offsets[i], 0);
    append(file.bytes, slices[i].bytes);
    placeLayout(slices[i].layout, offsets[i]);
    file.slices.push_back(std::move(slices[i].layout));
  }
  return {std::move(file), {}};
}

Result<bool> writeFile(const std::string& path, std::span<const uint8_t> bytes) {
  using R = Result<bool>;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0755);
  if (fd < 0) return R::failure("open " + path + ": " + std::strerror(errno));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::string why = std::strerror(errno);
      ::close(fd);
      return R::failure("write " + path + ": " + why);
    }
    done += static_cast<size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0 || ::close(fd) != 0) {
    return R::failure("finish " + path + ": " + std::strerror(errno));
  }
  return {true, {}};
}

}  // namespace test_signer
