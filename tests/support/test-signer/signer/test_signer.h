// Builds small Mach-O files (thin or fat, 64-bit, x86_64, arm64 or ppc64,
// executable or bundle) and signs them with the committed test PKI: unsigned,
// ad hoc, or with a CMS signature by a chosen leaf, optionally timestamped,
// with one or more CodeDirectories. Fault hooks make the broken signatures a
// verifier must reject. Test-only: nothing here is part of the product.
#pragma once

#include <ctime>
#include <functional>
#include <map>

#include "tests/support/test-signer/signer/blobs.h"
#include "tests/support/test-signer/signer/cms_signature.h"
#include "tests/support/test-signer/signer/code_directory.h"

namespace test_signer {

enum class Cpu { kX86_64, kArm64, kPpc64 };  // ppc64: a big-endian slice
enum class FileType { kExecute, kBundle };
enum class SignatureKind { kUnsigned, kAdhoc, kSigned };

constexpr const char* kDefaultLeaf = "leaf-tarvo";
constexpr const char* kDefaultTimestampAuthority = "test-tsa";
constexpr const char* kDefaultTeamId = "T4RV0K3M9Q";     // the default leaf's team
constexpr std::time_t kDefaultSigningTime = 1766404800;  // 2025-12-22 12:00:00 UTC

struct TimestampOptions {
  std::string authority = kDefaultTimestampAuthority;
  std::time_t genTime = kDefaultSigningTime + 1;
  // Embedded certificates in this order; empty: the authority's chain, signer first.
  std::vector<std::string> certificates;
  bool imprintOverOtherData = false;
};

// Faults a verifier must catch. Each one leaves the rest of the file sound;
// one the signature has no place for (a CMS fault on an ad hoc signature,
// any fault on an unsigned slice) makes buildMachO fail.
struct Faults {
  // An extra CodeDirectory of this type after the others, which neither
  // CDHashes nor CDHashes2 lists.
  std::optional<HashType> forgedAlternateCodeDirectory;
  bool wrongMessageDigest = false;
  // Neither CDHashes nor CDHashes2, even with alternate CodeDirectories.
  bool omitCdHashAttributes = false;
  bool corruptSignatureValue = false;
  // The adhoc flag set in a CodeDirectory that a CMS signs.
  bool adhocFlagWithSignature = false;
  // An entitlements blob (the given one, else an empty dictionary) whose
  // special slot stays zero.
  bool unboundEntitlements = false;
  // A code page changed after signing (its page index).
  std::optional<size_t> tamperedPage;
  // One byte inside the blob of this slot changed after signing.
  std::optional<uint32_t> tamperedBlobSlot;
  // Makes the CDHashes attribute's value out of the plist of the hashes.
  std::function<Bytes(const Bytes&)> rewriteCdHashes;
  // The SignedData's eContentType (dotted OID) in place of id-data.
  std::optional<std::string> encapsulatedContentType;
};

struct SignOptions {
  SignatureKind kind = SignatureKind::kSigned;
  std::string identifier = "com.tarvo.vesk";
  // The team the CodeDirectories and the designated requirement name; unset:
  // the signing leaf's subject OU (so a foreign leaf gets its own team);
  // empty: none. Ad hoc signatures never name one.
  std::optional<std::string> teamId;
  // One CodeDirectory per entry: the first in slot 0, the others from 0x1000.
  std::vector<HashType> hashTypes = {HashType::kSha256};
  uint32_t codeDirectoryVersion = 0x20500;
  uint32_t flags = kFlagRuntime;  // kAdhoc adds the adhoc flag itself
  // Slot 2: the Developer ID designated requirement unless `requirements`
  // gives another set, or none when `withRequirements` is false.
  bool withRequirements = true;
  std::optional<Bytes> requirements;
  std::optional<Bytes> entitlementsXml;  // slot 5
  std::optional<Bytes> entitlementsDer;  // slot 7, the DER form of the entitlements
  // Launch-constraint blobs by slot: 8 self, 9 parent, 10 responsible
  // process, 11 libraries; each is the given DER wrapped in a blob.
  std::map<uint32_t, Bytes> launchConstraints;
  std::optional<Bytes> infoPlist;        // hashed into special slot 1
  std::optional<Bytes> codeResources;    // hashed into special slot 3
  // An empty CMS wrapper blob for ad hoc signatures, as the platform's
  // signer writes; without it the signature looks linker-made.
  bool adhocEmptySignatureBlob = false;

  std::string signer = kDefaultLeaf;
  // Embedded certificates, by PKI name, in this order; empty: the platform's
  // order (issuers from the leaf's upward, root last of them, then the leaf).
  std::vector<std::string> certificates;
  bool signedAttributes = true;
  std::time_t signingTime = kDefaultSigningTime;
  CdHashes2Order cdHashes2Order = CdHashes2Order::kStrongestFirst;
  RsaPadding padding = RsaPadding::kPkcs1;
  DeclaredAlgorithm declaredAlgorithm = DeclaredAlgorithm::kAsSigned;
  std::optional<TimestampOptions> timestamp;
  bool berIndefiniteLength = false;  // the CMS in BER with indefinite lengths
  Faults faults;
};

struct SliceOptions {
  Cpu cpu = Cpu::kX86_64;
  FileType fileType = FileType::kExecute;
  size_t codePages = 3;  // pages of __TEXT, the Mach-O header included
  SignOptions sign;
};

struct MachOOptions {
  std::vector<SliceOptions> slices = {SliceOptions{}};
  // A fat file even for one slice; several slices always make one.
  bool fat = false;
  bool fat64 = false;
  // The fat table names another cpusubtype than the slice's own header.
  bool fatEntryMismatch = false;
  std::string pkiDirectory;  // empty: defaultPkiDirectory()
};

struct BlobLocation {
  uint32_t slot;
  size_t offset;  // from the start of the file
  size_t length;
};

struct SliceLayout {
  Cpu cpu;
  size_t offset;  // of the slice in the file
  size_t size;
  size_t codeLimit;        // relative to the slice; 0 when unsigned
  size_t signatureOffset;  // from the start of the file; 0 when unsigned
  size_t signatureSize;    // bytes reserved for the signature
  std::vector<BlobLocation> blobs;
  std::vector<Bytes> cdHashes;  // of the bound CodeDirectories, in slot order
};

struct MachOFile {
  Bytes bytes;
  std::vector<SliceLayout> slices;
};

Result<MachOFile> buildMachO(const MachOOptions& options);

// Writes the bytes to `path` (mode 0755), replacing what is there.
Result<bool> writeFile(const std::string& path, std::span<const uint8_t> bytes);

}  // namespace test_signer
