// The version text as the macOS kernel gives it (kern.osproductversion), a
// thin call in place of the deprecated Gestalt selectors.

#include <sys/sysctl.h>

#include <cstring>
#include <string>

#include "platform/sysinfo/product_version.h"

namespace platform::sysinfo {

std::optional<std::string> productVersionText(const std::string&) {
  char text[64] = {};
  std::size_t length = sizeof text;
  if (::sysctlbyname("kern.osproductversion", text, &length, nullptr, 0) != 0 || length == 0 ||
      length > sizeof text) {
    return std::nullopt;
  }
  return std::string(text, ::strnlen(text, length));
}

}  // namespace platform::sysinfo
