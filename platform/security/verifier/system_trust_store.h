// The modelled Mac's system anchors behind "anchor trusted": a store fixed when the project is configured.
#pragma once

// The modelled Mac's system anchors, which "anchor trusted" counts as roots
// beside the build's own (reqinterp.cpp, Requirement::Interpreter::
// trustSetting consults the system's default anchor set for the anchor):
// a PEM bundle or a hashed-name folder named when the project is configured
// (VALIDATOR_SYSTEM_TRUST_STORE), which root controls. The SSL_CERT_FILE and
// SSL_CERT_DIR environment variables are never read: whoever starts a
// program that runs as root could point them at a root of their own.

#include <optional>
#include <string>

#include <openssl/x509.h>

namespace platform::security {

struct SystemTrustStoreLocations {
  std::string file;       // PEM bundle; empty for none
  std::string directory;  // hashed-name folder(s); empty for none
};

// The locations in use: the configured store unless a test has replaced
// them.
SystemTrustStoreLocations systemTrustStoreLocations();

// Adds the system store's lookups to `store`. A missing file or folder adds
// no certificate; it is not an error.
void addSystemTrustStore(X509_STORE* store);

// Whether `certificate` itself is one of the system's anchors.
bool isSystemAnchor(X509* certificate);

// Test seam: replaces the locations for the whole process until the object
// is destroyed. Not for product code; not safe while checks run on other
// threads.
class ScopedSystemTrustStoreForTesting {
 public:
  explicit ScopedSystemTrustStoreForTesting(SystemTrustStoreLocations locations);
  ~ScopedSystemTrustStoreForTesting();
  ScopedSystemTrustStoreForTesting(const ScopedSystemTrustStoreForTesting&) = delete;
  ScopedSystemTrustStoreForTesting& operator=(const ScopedSystemTrustStoreForTesting&) = delete;

 private:
  std::optional<SystemTrustStoreLocations> previous_;
};

}  // namespace platform::security
