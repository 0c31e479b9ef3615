#include "tests/support/codesign-files/code_signature_test_files.h"

#include "tests/support/test-signer/signer/pki.h"

namespace validator::testing {

test_signer::MachOOptions signedBy(const std::string& leaf, const std::string& teamId) {
  test_signer::MachOOptions options;
  options.slices.front().sign.signer = leaf;
  options.slices.front().sign.teamId = teamId;
  return options;
}

std::string writeSignedFile(const std::filesystem::path& path,
                            const test_signer::MachOOptions& options) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return "cannot make " + path.parent_path().string();
  test_signer::Result<test_signer::MachOFile> built = test_signer::buildMachO(options);
  if (!built) return built.error;
  test_signer::Result<bool> written = test_signer::writeFile(path.string(), built.value->bytes);
  return written ? std::string() : written.error;
}

std::string testPkiCertificate(const std::string& name) {
  return test_signer::defaultPkiDirectory() + "/" + name + ".pem";
}

}  // namespace validator::testing
