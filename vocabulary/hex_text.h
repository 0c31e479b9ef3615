// Bytes spelt in lower-case hexadecimal, two digits a byte: how hashes are
// printed and compared as text.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace validator {

inline std::string hexText(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xf];
  }
  return text;
}

}  // namespace validator
