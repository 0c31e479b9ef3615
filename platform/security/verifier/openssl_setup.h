// OpenSSL's start-up for a root program: no configuration or providers chosen by others.
#pragma once

// OpenSSL's start-up for a program that runs as root but is started by
// others. OpenSSL reads its configuration file, which can load provider
// modules and decide which implementations answer every digest and
// signature check, from the OPENSSL_CONF environment variable when it is
// set. Here the environment does not choose: only the file in OpenSSL's own
// directory, which root controls, is read.

namespace platform::security {

// Loads the configuration from OpenSSL's compiled-in directory. Takes effect
// only before OpenSSL has initialised itself, so this library calls it while
// the program starts; calling it again does nothing. True when OpenSSL
// initialised (a missing file is not an error).
bool initializeOpenSslFromSystemConfiguration();

}  // namespace platform::security
