// Finishes a thin 64-bit Mach-O executable the way Apple's linker leaves
// one that was linked with an export list, for a linker that cannot take
// one (zig 0.11's):
//   - the export trie names only what an executable must export, _main and
//     __mh_execute_header; every other global becomes a private extern
//     local of the image (N_PEXT), as ld64 makes a symbol an export list
//     leaves out;
//   - __DATA_CONST is marked SG_READ_ONLY, which ld64 sets and after which
//     dyld makes the segment read-only once its pointers are bound;
//   - an ad hoc signature's page hashes are made again over the changed
//     bytes, so the linker's signature stays intact.
// Anything it cannot finish soundly it refuses, leaving the bytes as they
// were: a signature with a signer, weak definitions that dyld coalesces at
// load time, chained fixups or an LC_DYLD_EXPORTS_TRIE, a malformed file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace macho_link_finish {

struct FinishReport {
  std::size_t exportsBefore = 0;  // symbols in the export trie
  std::size_t exportsAfter = 0;
  std::size_t symbolsMadeLocal = 0;
  bool dataConstMadeReadOnly = false;
  std::size_t pagesRehashed = 0;  // over every CodeDirectory
};

// The symbols an executable keeps exporting: its entry point and the
// header symbol that dyld and the runtime look up by name.
const std::vector<std::string>& keptExports();

// Finishes `image` in place. On refusal answers why and leaves it unchanged.
std::optional<std::string> finishExecutable(std::vector<std::uint8_t>& image, FinishReport& report);

// The export trie for (name, offset from the image's start) pairs, every
// entry a regular export, padded with zeros to a multiple of eight bytes as
// ld64 pads it.
std::vector<std::uint8_t> buildExportTrie(
    const std::vector<std::pair<std::string, std::uint64_t>>& exports);

// The (name, offset) pairs of an export trie; nullopt when malformed.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> readExportTrie(
    const std::vector<std::uint8_t>& trie);

}  // namespace macho_link_finish
