// The check of a bundle's resources against the seal in _CodeSignature/CodeResources.
#pragma once

#include <optional>
#include <string>

#include "platform/security/verifier/code_directory.h"
#include "platform/security/verifier/code_signing.h"

namespace platform::security {

// Checks what a CodeDirectory seals through special slots -1 (Info.plist)
// and -3 (the resource seal) for the executable at `executablePath`. Inside
// a bundle (.../Contents/MacOS/<name>): Contents/Info.plist,
// Contents/_CodeSignature/CodeResources, every file the seal lists and no
// file it does not cover; all skipped with `skipBundleFiles`. Outside a
// bundle: slot -1 binds `embeddedInfoPlist` (the __info_plist section),
// checked always; a set slot -3 fails unless bundle files are skipped.
// Zero slots seal nothing. Fails with kResourceSealBroken naming the file.
Status checkResourceSeal(const std::string& executablePath, const CodeDirectory& cd,
                         std::optional<ByteView> embeddedInfoPlist, bool skipBundleFiles);

}  // namespace platform::security
