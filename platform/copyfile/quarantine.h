// The quarantine mark macOS puts on downloaded files and on what is unpacked
// or copied from them: an extended attribute, "com.apple.quarantine" on
// macOS and the same name in the user namespace on Linux.
#pragma once

#include <string>

namespace platform {

#if defined(__APPLE__)
inline constexpr char kQuarantineAttributeName[] = "com.apple.quarantine";
#else
inline constexpr char kQuarantineAttributeName[] = "user.com.apple.quarantine";
#endif

// The file the path names (a link followed) carries the quarantine. An
// attribute that cannot be read for another reason than its absence (or a
// file system without attributes) counts as carried, a missing file
// included: nobody can tell the file is clean.
bool pathIsQuarantined(const std::string& path);
// The same for an open file.
bool descriptorIsQuarantined(int fd);
// Takes the quarantine off an open file. True when the file carries none
// afterwards, also when it carried none before or its file system holds no
// attributes at all.
bool removeQuarantine(int fd);

}  // namespace platform
