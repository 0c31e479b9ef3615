// The system's trust store behind "anchor trusted", as compiled into OpenSSL.
#pragma once

// The system's trust store behind "anchor trusted": the certificate file and
// folder compiled into OpenSSL. The SSL_CERT_FILE and SSL_CERT_DIR
// environment variables are never read: whoever starts a program that runs
// as root could point them at a root of their own.

#include <optional>
#include <string>

#include <openssl/x509.h>

namespace platform::security {

struct SystemTrustStoreLocations {
  std::string file;       // PEM bundle; empty for none
  std::string directory;  // hashed-name folder(s); empty for none
};

// The locations in use: OpenSSL's compiled-in defaults unless a test has
// replaced them.
SystemTrustStoreLocations systemTrustStoreLocations();

// Adds the system store's lookups to `store`. A missing file or folder adds
// no certificate; it is not an error.
void addSystemTrustStore(X509_STORE* store);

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
