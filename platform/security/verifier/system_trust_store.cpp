#include "platform/security/verifier/system_trust_store.h"

#include <openssl/err.h>
#include <sys/stat.h>

#include "platform/security/verifier/openssl_handles.h"

namespace platform::security {

namespace {

std::optional<SystemTrustStoreLocations>& replacedLocations() {
  static std::optional<SystemTrustStoreLocations> locations;
  return locations;
}

// The configured path names a bundle or a folder; nothing there, no anchors.
SystemTrustStoreLocations configuredLocations() {
  const std::string path = PLATFORM_SECURITY_SYSTEM_TRUST_STORE;
  struct stat status {};
  if (!path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
    return {"", path};
  }
  return {path, ""};
}

}  // namespace

SystemTrustStoreLocations systemTrustStoreLocations() {
  if (replacedLocations()) return *replacedLocations();
  return configuredLocations();
}

void addSystemTrustStore(X509_STORE* store) {
  const SystemTrustStoreLocations locations = systemTrustStoreLocations();
  if (!locations.file.empty()) {
    X509_LOOKUP* file = X509_STORE_add_lookup(store, X509_LOOKUP_file());
    if (file != nullptr) X509_LOOKUP_load_file(file, locations.file.c_str(), X509_FILETYPE_PEM);
  }
  if (!locations.directory.empty()) {
    X509_LOOKUP* directory = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    if (directory != nullptr) {
      X509_LOOKUP_add_dir(directory, locations.directory.c_str(), X509_FILETYPE_PEM);
    }
  }
  ERR_clear_error();  // a missing file or folder is an empty store
}

// The certificate alone, as a partial chain, verifies only when the store
// holds it: a self-signed certificate that is not there has no issuer there.
bool isSystemAnchor(X509* certificate) {
  X509StoreHandle store(X509_STORE_new());
  X509StoreCtxHandle verifier(X509_STORE_CTX_new());
  if (!store || !verifier) return false;
  addSystemTrustStore(store.get());
  X509_VERIFY_PARAM_set_flags(X509_STORE_get0_param(store.get()),
                              X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_NO_CHECK_TIME);
  bool anchor = false;
  if (X509_STORE_CTX_init(verifier.get(), store.get(), certificate, nullptr) == 1) {
    anchor = X509_verify_cert(verifier.get()) == 1 &&
             sk_X509_num(X509_STORE_CTX_get0_chain(verifier.get())) == 1;
  }
  ERR_clear_error();
  return anchor;
}

ScopedSystemTrustStoreForTesting::ScopedSystemTrustStoreForTesting(
    SystemTrustStoreLocations locations)
    : previous_(replacedLocations()) {
  replacedLocations() = std::move(locations);
}

ScopedSystemTrustStoreForTesting::~ScopedSystemTrustStoreForTesting() {
  replacedLocations() = previous_;
}

}  // namespace platform::security
