#include "validator/analytics/base64.h"

#include <array>
#include <cstdint>

namespace validator {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPadding = '=';

void appendQuantum(std::string& out, std::uint8_t b0, std::uint8_t b1, std::uint8_t b2,
                   std::size_t charactersToEmit) {
  const std::array<std::uint8_t, 4> indices = {
      static_cast<std::uint8_t>(b0 >> 2),
      static_cast<std::uint8_t>(((b0 & 0x03) << 4) | (b1 >> 4)),
      static_cast<std::uint8_t>(((b1 & 0x0F) << 2) | (b2 >> 6)),
      static_cast<std::uint8_t>(b2 & 0x3F),
  };
  for (std::size_t i = 0; i < charactersToEmit; ++i) out.push_back(kAlphabet[indices[i]]);
}

// -1 for a byte outside the alphabet.
int alphabetIndex(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string encodeBase64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  const auto byteAt = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[i]); };
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3)
    appendQuantum(out, byteAt(i), byteAt(i + 1), byteAt(i + 2), 4);
  const std::size_t remainder = bytes.size() - i;
  if (remainder > 0) {
    appendQuantum(out, byteAt(i), remainder == 2 ? byteAt(i + 1) : 0, 0, remainder + 1);
    out.append(3 - remainder, kPadding);
  }
  return out;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool lastQuantum = i + 4 == text.size();
    std::size_t padding = 0;
    if (lastQuantum) {
      if (text[i + 3] == kPadding) padding = text[i + 2] == kPadding ? 2 : 1;
    }
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 4; ++k) {
      int index = 0;
      if (k < 4 - padding) {
        index = alphabetIndex(text[i + k]);
        if (index < 0) return std::nullopt;
      }
      bits = (bits << 6) | static_cast<std::uint32_t>(index);
    }
    // Bits that padding hides must be zero, or two texts would decode alike.
    if ((padding == 1 && (bits & 0xFF) != 0) || (padding == 2 && (bits & 0xFFFF) != 0)) {
      return std::nullopt;
    }
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

}  // namespace validator
