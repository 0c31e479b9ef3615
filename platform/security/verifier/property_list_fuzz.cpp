// Feeds the input to the property list reader as it is, and as the binary
// form's object table with a trailer made to fit, so that the fuzzer reaches
// the object graph (shared and nested references) as well as the XML.
// Whatever it reads must stay within the depth limit, and its reading must
// never cost more nodes than the input has bytes.

#include <cstdint>
#include <cstdlib>
#include <unordered_set>
#include <vector>

#include "platform/security/verifier/property_list.h"

using platform::security::PlistValue;

namespace {

// Distinct nodes and the deepest nesting of what was read.
void measure(const PlistValue& value, std::size_t depth, std::unordered_set<const void*>& seen,
             std::size_t& deepest) {
  if (!seen.insert(&value).second) return;
  deepest = std::max(deepest, depth);
  for (const auto& item : value.items()) measure(*item, depth + 1, seen, deepest);
  for (const auto& entry : value.entries()) measure(*entry.second, depth + 1, seen, deepest);
}

void read(const std::vector<std::uint8_t>& bytes) {
  auto root = platform::security::readOnePropertyList(
      platform::security::ByteView(bytes.data(), bytes.size()));
  if (!root) return;
  std::unordered_set<const void*> seen;
  std::size_t deepest = 0;
  measure(*root, 1, seen, deepest);
  if (deepest > platform::security::kPlistMaxDepth + 1 || seen.size() > bytes.size()) std::abort();
}

// "bplist00", the input as objects, one-byte offsets to every 4th byte and
// a trailer with one-byte references.
std::vector<std::uint8_t> asBinary(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> out = {'b', 'p', 'l', 'i', 's', 't', '0', '0'};
  std::size_t objects = std::min<std::size_t>(size, 240);
  out.insert(out.end(), data, data + objects);
  std::size_t table = out.size();
  std::size_t count = (objects + 3) / 4;
  for (std::size_t i = 0; i < count; ++i) out.push_back(static_cast<std::uint8_t>(8 + 4 * i));
  std::vector<std::uint8_t> trailer(32, 0);
  trailer[6] = 1;
  trailer[7] = 1;
  trailer[15] = static_cast<std::uint8_t>(count);
  trailer[31] = static_cast<std::uint8_t>(table);
  out.insert(out.end(), trailer.begin(), trailer.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read(std::vector<std::uint8_t>(data, data + size));
  if (size > 0) read(asBinary(data, size));
  return 0;
}
