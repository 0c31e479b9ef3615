// The committed test PKI: each entry NAME is NAME.pem (certificate) and
// NAME.key (private key) in one folder. Test data only.
#pragma once

#include "tests/support/test-signer/signer/bytes.h"

namespace test_signer {

// The folder of the committed test PKI of this source tree.
std::string defaultPkiDirectory();

struct Identity {
  std::string name;
  X509Ptr certificate;
  EvpPkeyPtr key;
};

Result<X509Ptr> loadCertificate(const std::string& directory, const std::string& name);
Result<Identity> loadIdentity(const std::string& directory, const std::string& name);

// Names of the entry NAME and of its issuers up to a self-signed root,
// found by issuer/subject match among the folder's certificates: leaf first.
Result<std::vector<std::string>> chainNames(const std::string& directory, const std::string& name);

// DER bytes of a certificate.
Bytes derOf(const X509& certificate);

}  // namespace test_signer
