// Test files for the signature check: Mach-O files signed by the committed
// test PKI.
#pragma once

#include <filesystem>
#include <string>

#include "tests/support/test-signer/signer/test_signer.h"

namespace validator::testing {

// A thin x86_64 program signed by `leaf` of the test PKI, whose team
// identifier is `teamId`.
test_signer::MachOOptions signedBy(const std::string& leaf,
                                   const std::string& teamId = test_signer::kDefaultTeamId);

// The team of the test PKI's foreign maker (leaf-foreign,
// leaf-under-accepted-name).
inline constexpr char kForeignTeamId[] = "F0RE1GN7QZ";

// Builds the file and writes it at `path`, making the parent folders; an
// empty text on success, else what failed.
std::string writeSignedFile(const std::filesystem::path& path,
                            const test_signer::MachOOptions& options);

// The committed PKI's file NAME.pem.
std::string testPkiCertificate(const std::string& name);

}  // namespace validator::testing
