// Feeds arbitrary bytes to the path operations and checks the properties
// every result must have: no crash, valid text in gives valid text out, no
// doubled or trailing slash, and a last component without a slash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/path.h"

namespace {

using namespace platform::foundation;

void require(bool condition) {
  if (!condition) std::abort();
}

void checkStandardForm(const std::optional<std::string>& result) {
  if (!result) return;
  require(isValidUtf8(*result));
  require(result->find("//") == std::string::npos);
  require(result->size() <= 1 || result->back() != '/');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view path = input.substr(0, split);
  const std::string_view argument =
      split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  const bool valid = isValidUtf8(path) && isValidUtf8(argument);

  const std::optional<std::string> standard = standardizeSlashes(path);
  require(standard.has_value() == isValidUtf8(path));
  checkStandardForm(standard);
  if (standard) require(standardizeSlashes(*standard) == standard);

  const std::optional<std::string> last = lastPathComponent(path);
  if (last && *last != "/") require(last->find('/') == std::string::npos);

  checkStandardForm(stringByDeletingLastPathComponent(path));
  const std::optional<std::string> joined = stringByAppendingPathComponent(path, argument);
  require(joined.has_value() == valid);
  checkStandardForm(joined);
  checkStandardForm(stringByDeletingPathExtension(path));
  checkStandardForm(stringByAppendingPathExtension(path, argument));
  const std::optional<std::string> extension = pathExtension(path);
  if (extension) require(extension->find('/') == std::string::npos);
  const std::optional<ComparisonResult> order = compare(path, argument);
  require(order.has_value() == valid);
  if (order && *order == ComparisonResult::kOrderedSame) require(path == argument);
  return 0;
}
