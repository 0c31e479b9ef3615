// Where the operating system's version text comes from: macOS's version file on Linux (played by the sandbox), the kernel's answer on macOS.
#pragma once

#include <optional>
#include <string>

namespace platform::sysinfo {

// The product version, e.g. "10.15.7"; none when it is unknown. On Linux it
// is "ProductVersion" of the property list at `plistPath` (none when the
// file, the key or its text is missing). On macOS it is the kernel's
// kern.osproductversion, which Apple gives in place of the deprecated
// Gestalt selectors; `plistPath` is not read there.
std::optional<std::string> productVersionText(const std::string& plistPath);

}  // namespace platform::sysinfo
