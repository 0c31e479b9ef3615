// Feeds the input to the text parser and to the blob decoders. Whatever
// parses must print, encode and parse back to the same tree.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "platform/security/verifier/requirement.h"

using platform::security::RequirementExpression;

namespace {

void requireRoundTrip(const RequirementExpression& expression) {
  const auto blob = platform::security::encodeRequirement(expression);
  const auto decoded = platform::security::decodeRequirement(blob);
  if (!decoded.expression || !(*decoded.expression == expression)) std::abort();
}

void fuzzText(std::string_view text) {
  const auto parsed = platform::security::parseRequirement(text);
  if (!parsed.expression) return;
  requireRoundTrip(*parsed.expression);
  const auto reparsed = platform::security::parseRequirement(
      platform::security::printRequirement(*parsed.expression));
  if (!reparsed.expression || !(*reparsed.expression == *parsed.expression)) std::abort();
}

void fuzzBlob(std::span<const std::uint8_t> bytes) {
  const auto decoded = platform::security::decodeRequirement(bytes);
  if (decoded.expression) {
    platform::security::printRequirement(*decoded.expression);
    const auto blob = platform::security::encodeRequirement(*decoded.expression);
    if (!std::equal(blob.begin(), blob.end(), bytes.begin(), bytes.end())) std::abort();
  }
  const auto set = platform::security::decodeRequirementSet(bytes);
  if (set.entries) {
    for (const auto& entry : *set.entries) platform::security::printRequirement(entry.expression);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzzText(std::string_view(reinterpret_cast<const char*>(data), size));
  fuzzBlob(std::span<const std::uint8_t>(data, size));
  return 0;
}
