#pragma once
// A second reading of signed Mach-O files, sharing no code with the
// verifier, for the differential fuzzer: its own container and SuperBlob
// walk, every page and special-slot hash recomputed, the CMS checked by
// OpenSSL's own CMS_verify.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace platform::security::testing {

// A byte range of the file, [begin, end).
struct Range {
  std::size_t begin = 0;
  std::size_t end = 0;
};

struct JudgedBlob {
  std::uint32_t slot = 0;
  Range bytes;  // the whole blob, magic and length included
};

struct JudgedCodeDirectory {
  std::uint32_t slot = 0;
  Range bytes;  // the blob as its own length field gives it
  std::uint8_t hashType = 0;
  std::uint8_t hashSize = 0;
  std::uint8_t pageSizeLog2 = 0;
  std::uint32_t nSpecialSlots = 0;
  std::uint32_t nCodeSlots = 0;
  std::uint32_t codeLimit = 0;
  std::uint32_t hashOffset = 0;  // of code slot 0, from the CodeDirectory start
  // The header, identifier and team: everything before the special slots.
  Range fields;
  Range hashSlots;    // special slots then code slots
  bool sane = false;  // the fields describe hashes that fit the blob and the slice
};

struct JudgedSlice {
  Range bytes;
  Range commands;                 // header end to the end of the load commands
  std::uint64_t linkEditEnd = 0;  // relative to the slice
  bool signedSlice = false;
  Range superBlob;                                   // empty when unsigned
  std::vector<JudgedBlob> blobs;                     // index order
  std::vector<JudgedCodeDirectory> codeDirectories;  // slot 0 first, then 0x1000...
};

struct Layout {
  bool sound = false;
  std::string why;  // when not sound: the rule the bytes break
  bool fat = false;
  Range fatTable;
  std::vector<JudgedSlice> slices;  // file order
};

// The container, load commands and SuperBlob of `file` by this reader's
// own rules. Little-endian 64-bit slices only (what the fuzzer's seeds are);
// anything else is not sound.
Layout readLayout(std::span<const std::uint8_t> file);

// Stores each code slot and bound special slot of every sane CodeDirectory
// of `file` from the bytes they cover, in place.
void rehashCodeDirectories(std::vector<std::uint8_t>& file, const Layout& layout);

enum class Verdict { kValid, kInvalid, kUndecided };

struct Judgement {
  Verdict verdict = Verdict::kUndecided;
  std::string why;
};

// What this reader says of `file`, a mutation of the soundly signed
// `seed`. Invalid: a rule every verifier must apply is broken (container,
// load commands, SuperBlob, a hash that does not match, the CMS signature).
// Valid: every check holds and the file differs from the seed only in code
// pages, hash slots, the payload of bound blobs, a CMS equal to the seed's or
// to one of `resignedCms`, and the unused space after the SuperBlob. Undecided
// otherwise: a rule of the verifier's own that this reader does not model.
// With `inBundle` special slots 1 and 3 are left to judgeBundle.
Judgement judge(std::span<const std::uint8_t> file, std::span<const std::uint8_t> seed,
                const std::vector<std::vector<std::uint8_t>>& resignedCms, bool inBundle = false);

// The bundle whose Contents/ folder is `contents` and whose main executable
// is MacOS/`executableName`, walked on its own as the platform's code
// states it (resources.cpp, StaticCode.cpp, bundlediskrep.cpp): slots 1 and
// 3 of the executable's first CodeDirectory against Info.plist and
// _CodeSignature/CodeResources; the seal's sections and rules as the
// platform reads them; every file or link the rules cover sealed as what
// it is by every hash type of the first slice's CodeDirectories, found
// without following any link; every sealed entry met or optional. Never
// undecided.
Judgement judgeBundle(const std::string& contents, const std::string& executableName,
                      std::span<const std::uint8_t> executable);

}  // namespace platform::security::testing
