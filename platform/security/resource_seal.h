#pragma once

#include <string>

#include "platform/security/code_directory.h"
#include "platform/security/code_signing.h"

namespace platform::security {

// Checks the bundle files a CodeDirectory seals through special slots -1
// (Contents/Info.plist) and -3 (Contents/_CodeSignature/CodeResources), and
// every file the resource seal lists, for the main executable at
// `executablePath` (.../Contents/MacOS/<name>). Slots that are zero seal
// nothing. Fails with kResourceSealBroken naming the file.
Status checkResourceSeal(const std::string& executablePath, const CodeDirectory& cd);

}  // namespace platform::security
