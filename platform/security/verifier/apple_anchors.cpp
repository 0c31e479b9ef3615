#include "platform/security/verifier/apple_anchors.h"

#include <string>

namespace platform::security {

namespace {

// Apple Root CA; Apple Root CA - G2; Apple Root CA - G3.
constexpr std::string_view kDefaultAppleAnchors =
    "B0B1730ECBC7FF4505142C49F1295E6EDA6BCAED7E2C68C5BE91B5A11001F024;"
    "C2B9B042DD57830E7D117DAC55AC8AE19407D38E41D88F3215BC3A890444A050;"
    "63343ABFB89A6A03EBB57E9B3F5FA7BE7C4F5C756F3017B3A8C488C3653E9179";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::vector<Sha256Fingerprint> defaultAppleAnchorFingerprints() {
  return *parseSha256FingerprintList(kDefaultAppleAnchors);
}

std::optional<Sha256Fingerprint> parseSha256Fingerprint(std::string_view text) {
  Sha256Fingerprint fingerprint{};
  std::size_t nibbles = 0;
  for (char c : text) {
    if (c == ':') continue;
    int value = hexValue(c);
    if (value < 0 || nibbles >= 64) return std::nullopt;
    fingerprint[nibbles / 2] = static_cast<std::uint8_t>(fingerprint[nibbles / 2] << 4 | value);
    ++nibbles;
  }
  if (nibbles != 64) return std::nullopt;
  return fingerprint;
}

std::optional<std::vector<Sha256Fingerprint>> parseSha256FingerprintList(std::string_view text) {
  std::vector<Sha256Fingerprint> fingerprints;
  while (!text.empty()) {
    std::size_t end = text.find(';');
    std::string_view entry = text.substr(0, end);
    if (!entry.empty()) {
      auto fingerprint = parseSha256Fingerprint(entry);
      if (!fingerprint) return std::nullopt;
      fingerprints.push_back(*fingerprint);
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return fingerprints;
}

}  // namespace platform::security
