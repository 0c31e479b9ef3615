#include "platform/security/verifier/openssl_handles.h"

namespace platform::security {

SharedCertificate shareCertificate(X509* certificate) {
  if (certificate == nullptr || X509_up_ref(certificate) != 1) return nullptr;
  return SharedCertificate(certificate, X509_free);
}

}  // namespace platform::security
