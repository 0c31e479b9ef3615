// Base64 both ways (RFC 4648 standard alphabet, padded, one line): the
// record is stored as the Base64 of its JSON text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace validator {

std::string encodeBase64(std::string_view bytes);
// The bytes of strict padded Base64 (standard alphabet, no line breaks, no
// whitespace, zero bits under the padding); nullopt for anything else.
std::optional<std::string> decodeBase64(std::string_view text);

}  // namespace validator
