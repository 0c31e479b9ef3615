#include "platform/security/verifier/system_trust_store.h"

#include <openssl/err.h>

namespace platform::security {

namespace {

std::optional<SystemTrustStoreLocations>& replacedLocations() {
  static std::optional<SystemTrustStoreLocations> locations;
  return locations;
}

}  // namespace

SystemTrustStoreLocations systemTrustStoreLocations() {
  if (replacedLocations()) return *replacedLocations();
  return {X509_get_default_cert_file(), X509_get_default_cert_dir()};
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

ScopedSystemTrustStoreForTesting::ScopedSystemTrustStoreForTesting(
    SystemTrustStoreLocations locations)
    : previous_(replacedLocations()) {
  replacedLocations() = std::move(locations);
}

ScopedSystemTrustStoreForTesting::~ScopedSystemTrustStoreForTesting() {
  replacedLocations() = previous_;
}

}  // namespace platform::security
