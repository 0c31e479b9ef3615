// libFuzzer entry over the signature parsers. The first byte picks what the
// rest is read as: a whole code file, an embedded-signature SuperBlob, or a
// CMS signature blob payload.

#include <cstddef>
#include <cstdint>

#include "platform/security/verifier/cms.h"
#include "platform/security/verifier/code_directory.h"
#include "platform/security/verifier/superblob.h"
#include "platform/security/verifier/verify.h"

namespace {

using namespace platform::security;

VerifyOptions fuzzOptions() {
  VerifyOptions options;
  options.trust.useSystemTrustStore = false;
  options.skipResources = true;  // never touch the file system
  return options;
}

void fuzzCodeFile(ByteView bytes) {
  static const VerifyOptions options = fuzzOptions();
  examineCode(bytes, "fuzz", options, true);
}

void fuzzSuperBlob(ByteView bytes) {
  SuperBlob superBlob;
  if (!parseSuperBlob(bytes, superBlob).ok()) return;
  for (const auto& blob : superBlob.blobs) {
    CodeDirectory cd;
    if (blob.magic == kCodeDirectoryMagic &&
        parseCodeDirectory(blob, blob.bytes.readU32BE(32).value_or(0), cd).ok()) {
      codeDirectoryDigest(cd);
    }
  }
}

void fuzzCms(ByteView bytes) {
  static const std::vector<std::uint8_t> codeDirectory(64, 0x5a);
  static const VerifyOptions options = fuzzOptions();
  ByteView cd(codeDirectory.data(), codeDirectory.size());
  std::vector<CodeDirectoryBinding> bindings = {
      {0, kHashTypeSha256, digestOf(kHashTypeSha256, cd)}};
  verifyCmsSignature(bytes, cd, bindings, options.trust, std::nullopt);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  ByteView rest(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      fuzzCodeFile(rest);
      break;
    case 1:
      fuzzSuperBlob(rest);
      break;
    default:
      fuzzCms(rest);
      break;
  }
  return 0;
}
