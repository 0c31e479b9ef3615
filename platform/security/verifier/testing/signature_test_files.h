// Test-only: temporary folders and edited copies of the real signed fixtures.
#pragma once

// Test-only helpers: temporary folders and edited copies of the real
// signed fixtures (vocabulary/testing/fixture_file.h finds them), with the
// offsets of their signature parts.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security::testing {

std::vector<std::uint8_t> readFile(const std::string& path);
std::string readFileText(const std::string& path);
void writeFile(const std::string& path, const std::vector<std::uint8_t>& bytes);

// The validity report of the file at `path`; the opening failure as the
// report's status when it cannot be opened.
SignatureReport checkValidityOf(const std::string& path, const VerifyOptions& options);

// Where the parts of one slice's signature lie, as file offsets.
struct SignatureLayout {
  std::uint64_t sliceOffset = 0;
  std::uint64_t superBlobOffset = 0;
  std::uint64_t codeDirectoryOffset = 0;
  std::uint32_t codeDirectoryLength = 0;
  std::uint64_t requirementsOffset = 0;
  std::uint64_t cmsBlobOffset = 0;  // blob wrapper header
  std::uint32_t cmsBlobLength = 0;
  std::uint32_t identOffset = 0;  // within the CodeDirectory
  std::uint32_t hashOffset = 0;   // within the CodeDirectory
};

// Layout of slice `index` of `file`; fails the test when the file does not parse.
SignatureLayout layoutOf(const std::vector<std::uint8_t>& file, std::size_t index);

// The file with the CMS timestamp token of slice `index` removed (the CMS
// re-encoded, the blob and SuperBlob lengths adjusted, the rest zeroed).
std::vector<std::uint8_t> withoutTimestamp(const std::vector<std::uint8_t>& file,
                                           std::size_t index);

}  // namespace platform::security::testing
