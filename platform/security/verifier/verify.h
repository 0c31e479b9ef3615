// The examination of one file's signature, shared by the static-code calls.
#pragma once

#include <string>

#include "platform/security/verifier/byte_view.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security {

// Checks the code image `file` (the bytes of the file at `path`; the path
// only locates bundle resources). With `hashCode` false the page and
// special-slot hashes and the resource seal are skipped. What
// StaticCode::checkValidity and signingInformation answer.
SignatureReport examineCode(ByteView file, const std::string& path, const VerifyOptions& options,
                            bool hashCode);

}  // namespace platform::security
