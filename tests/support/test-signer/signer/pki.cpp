#include "tests/support/test-signer/signer/pki.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <filesystem>

namespace test_signer {

namespace {

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

constexpr size_t kLongestChain = 8;

FilePtr openFile(const std::string& path) { return FilePtr(std::fopen(path.c_str(), "rb")); }

std::string pathOf(const std::string& directory, const std::string& name, const char* suffix) {
  return directory + "/" + name + suffix;
}

}  // namespace

std::string defaultPkiDirectory() { return TEST_SIGNER_PKI_DIR; }

Result<X509Ptr> loadCertificate(const std::string& directory, const std::string& name) {
  std::string path = pathOf(directory, name, ".pem");
  FilePtr file = openFile(path);
  if (!file) return Result<X509Ptr>::failure("cannot open " + path);
  X509Ptr certificate(PEM_read_X509(file.get(), nullptr, nullptr, nullptr));
  if (!certificate) return Result<X509Ptr>::failure("no PEM certificate in " + path);
  return {std::move(certificate), {}};
}

Result<Identity> loadIdentity(const std::string& directory, const std::string& name) {
  Result<X509Ptr> certificate = loadCertificate(directory, name);
  if (!certificate) return Result<Identity>::failure(certificate.error);
  std::string path = pathOf(directory, name, ".key");
  FilePtr file = openFile(path);
  if (!file) return Result<Identity>::failure("cannot open " + path);
  EvpPkeyPtr key(PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr));
  if (!key) return Result<Identity>::failure("no PEM private key in " + path);
  if (X509_check_private_key(certificate.value->get(), key.get()) != 1) {
    return Result<Identity>::failure(path + " does not belong to " + name + ".pem");
  }
  return {Identity{name, std::move(*certificate.value), std::move(key)}, {}};
}

Result<std::vector<std::string>> chainNames(const std::string& directory, const std::string& name) {
  std::vector<std::pair<std::string, X509Ptr>> all;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    if (entry.path().extension() != ".pem") continue;
    std::string stem = entry.path().stem().string();
    Result<X509Ptr> certificate = loadCertificate(directory, stem);
    if (certificate) all.emplace_back(stem, std::move(*certificate.value));
  }
  if (ec) return Result<std::vector<std::string>>::failure("cannot list " + directory);

  Result<X509Ptr> current = loadCertificate(directory, name);
  if (!current) return Result<std::vector<std::string>>::failure(current.error);
  std::vector<std::string> names{name};
  X509* at = current.value->get();
  while (X509_check_issued(at, at) != X509_V_OK) {
    X509* issuer = nullptr;
    for (const auto& [stem, candidate] : all) {
      if (X509_check_issued(candidate.get(), at) == X509_V_OK) {
        names.push_back(stem);
        issuer = candidate.get();
        break;
      }
    }
    if (issuer == nullptr) {
      return Result<std::vector<std::string>>::failure("no issuer of " + names.back() + " in " +
                                                       directory);
    }
    if (names.size() > kLongestChain) {
      return Result<std::vector<std::string>>::failure("issuer loop above " + name);
    }
    at = issuer;
  }
  return {std::move(names), {}};
}

Bytes derOf(const X509& certificate) {
  int n = i2d_X509(&certificate, nullptr);
  if (n <= 0) return {};
  Bytes out(static_cast<size_t>(n));
  uint8_t* cursor = out.data();
  i2d_X509(&certificate, &cursor);
  return out;
}

}  // namespace test_signer
