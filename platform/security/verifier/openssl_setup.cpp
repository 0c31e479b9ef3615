#include "platform/security/verifier/openssl_setup.h"

#include <openssl/conf.h>
#include <openssl/crypto.h>

#include <string>

namespace platform::security {

bool initializeOpenSslFromSystemConfiguration() {
  const std::string file = std::string(OPENSSL_info(OPENSSL_INFO_CONFIG_DIR)) + "/openssl.cnf";
  OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
  if (settings == nullptr) return false;
  OPENSSL_INIT_set_config_filename(settings, file.c_str());
  const int initialised = OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
  OPENSSL_INIT_free(settings);
  return initialised == 1;
}

}  // namespace platform::security
