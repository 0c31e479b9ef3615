// The version text from macOS's version file, read with libplist (Linux).

#include <plist/plist.h>

#include <cstdlib>
#include <fstream>
#include <memory>

#include "platform/sysinfo/product_version.h"

namespace platform::sysinfo {
namespace {

// A version file is a few hundred bytes; anything much larger is not one.
constexpr std::size_t kMaxVersionFileSize = 1 << 20;

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};
using PlistPtr = std::unique_ptr<void, PlistDeleter>;

std::optional<std::string> readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes;
  char chunk[4096];
  while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
    bytes.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (bytes.size() > kMaxVersionFileSize) return std::nullopt;
  }
  return bytes;
}

}  // namespace

std::optional<std::string> productVersionText(const std::string& plistPath) {
  const std::optional<std::string> bytes = readSmallFile(plistPath);
  if (!bytes || bytes->empty()) return std::nullopt;
  plist_t root = nullptr;
  plist_from_memory(bytes->data(), static_cast<uint32_t>(bytes->size()), &root);
  const PlistPtr owner(root);
  if (root == nullptr || plist_get_node_type(root) != PLIST_DICT) return std::nullopt;
  plist_t item = plist_dict_get_item(root, "ProductVersion");
  if (item == nullptr || plist_get_node_type(item) != PLIST_STRING) return std::nullopt;
  char* text = nullptr;
  plist_get_string_val(item, &text);
  if (text == nullptr) return std::nullopt;
  std::string version(text);
  free(text);
  return version;
}

}  // namespace platform::sysinfo
