// Object identifiers in requirement text and in requirement blobs.
#pragma once

// Object identifiers as requirements carry them: dotted text in the language,
// DER content bytes (no tag, no length) in blobs.

#include <optional>
#include <string>
#include <string_view>

namespace platform::security {

// "1.2.840.113635.100.6.2.6" to its DER content bytes; nothing when the text
// is not a numeric OID.
std::optional<std::string> oidBytesFromText(std::string_view text);

// DER content bytes to dotted text; nothing when the bytes are no valid OID.
std::optional<std::string> oidTextFromBytes(std::string_view bytes);

}  // namespace platform::security
