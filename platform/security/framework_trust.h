// Which roots our Security framework on Linux trusts and counts as Apple's: fixed for each program by its build, replaceable by a test for a scope.
#pragma once

#include "platform/security/verifier/code_signing.h"

namespace platform::security {

// Defined once in every program that links our Security framework, by the
// library that platform_security_trust_library (CMakeLists.txt) makes from a
// build setting: nothing a user writes can change what it trusts.
TrustSettings buildTrustSettings();

// The settings that code objects created now are checked with: the build's,
// unless a test has put others in place.
TrustSettings frameworkTrustSettings();

// Puts `trust` in place of the build's settings for the lifetime of this
// object. For tests only; not to be nested across threads.
class ScopedFrameworkTrustForTesting {
 public:
  explicit ScopedFrameworkTrustForTesting(TrustSettings trust);
  ~ScopedFrameworkTrustForTesting();
  ScopedFrameworkTrustForTesting(const ScopedFrameworkTrustForTesting&) = delete;
  ScopedFrameworkTrustForTesting& operator=(const ScopedFrameworkTrustForTesting&) = delete;

 private:
  std::optional<TrustSettings> previous_;
};

// The running CPU of the modelled Mac that code objects created now read
// the native slice for: the build's (modelledMacCpuType), unless a test has
// put another in place.
std::int32_t frameworkNativeCpuType();

// Puts `cpuType` in place of the build's CPU for the lifetime of this
// object. For tests only.
class ScopedFrameworkCpuForTesting {
 public:
  explicit ScopedFrameworkCpuForTesting(std::int32_t cpuType);
  ~ScopedFrameworkCpuForTesting();
  ScopedFrameworkCpuForTesting(const ScopedFrameworkCpuForTesting&) = delete;
  ScopedFrameworkCpuForTesting& operator=(const ScopedFrameworkCpuForTesting&) = delete;

 private:
  std::optional<std::int32_t> previous_;
};

}  // namespace platform::security
