#include "platform/foundation/path.h"

#include <cstdint>
#include <vector>

namespace platform::foundation {
namespace {

// Decodes one code point at `pos`; false for any ill-formed sequence,
// including overlong forms, surrogates and values above U+10FFFF.
bool decodeCodePoint(std::string_view text, std::size_t& pos, char32_t& codePoint) {
  const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byteAt(pos);
  std::size_t length = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  if (lead < 0x80) {
    codePoint = lead;
    ++pos;
    return true;
  } else if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, value = lead & 0x1F, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, value = lead & 0x0F, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, value = lead & 0x07, minimum = 0x10000;
  } else {
    return false;
  }
  if (pos + length > text.size()) return false;
  for (std::size_t i = 1; i < length; ++i) {
    const unsigned char continuation = byteAt(pos + i);
    if ((continuation & 0xC0) != 0x80) return false;
    value = (value << 6) | (continuation & 0x3F);
  }
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  codePoint = value;
  pos += length;
  return true;
}

std::string collapseSlashes(std::string_view path) {
  std::string result;
  result.reserve(path.size());
  for (const char c : path) {
    if (c == '/' && !result.empty() && result.back() == '/') continue;
    result.push_back(c);
  }
  if (result.size() > 1 && result.back() == '/') result.pop_back();
  return result;
}

// The last component of an already collapsed path.
std::string_view lastComponentOf(std::string_view collapsed) {
  if (collapsed == "/") return collapsed;
  const std::size_t slash = collapsed.rfind('/');
  return slash == std::string_view::npos ? collapsed : collapsed.substr(slash + 1);
}

// Where the extension's dot sits in an already collapsed path, or npos when
// its last component has no extension ("." and ".." have none, nor has a
// name whose dot is its first character).
std::size_t extensionDotOf(std::string_view collapsed) {
  const std::string_view last = lastComponentOf(collapsed);
  if (last == "/" || last == "." || last == "..") return std::string_view::npos;
  const std::size_t dot = last.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::string_view::npos;
  return collapsed.size() - last.size() + dot;
}

std::vector<char16_t> toUtf16(std::string_view text) {
  std::vector<char16_t> units;
  units.reserve(text.size());
  std::size_t pos = 0;
  char32_t codePoint = 0;
  while (pos < text.size() && decodeCodePoint(text, pos, codePoint)) {
    if (codePoint < 0x10000) {
      units.push_back(static_cast<char16_t>(codePoint));
    } else {
      codePoint -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (codePoint >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (codePoint & 0x3FF)));
    }
  }
  return units;
}

}  // namespace

bool isValidUtf8(std::string_view text) {
  std::size_t pos = 0;
  char32_t ignored = 0;
  while (pos < text.size()) {
    if (!decodeCodePoint(text, pos, ignored)) return false;
  }
  return true;
}

std::optional<std::string> standardizeSlashes(std::string_view path) {
  if (!isValidUtf8(path)) return std::nullopt;
  return collapseSlashes(path);
}

std::optional<std::string> lastPathComponent(std::string_view path) {
  if (!isValidUtf8(path)) return std::nullopt;
  return std::string(lastComponentOf(collapseSlashes(path)));
}

std::optional<std::string> stringByDeletingLastPathComponent(std::string_view path) {
  if (!isValidUtf8(path)) return std::nullopt;
  std::string collapsed = collapseSlashes(path);
  if (collapsed == "/") return collapsed;
  const std::size_t slash = collapsed.rfind('/');
  if (slash == std::string::npos) return std::string();
  if (slash == 0) return std::string("/");
  collapsed.resize(slash);
  return collapsed;
}

std::optional<std::string> stringByAppendingPathComponent(std::string_view path,
                                                          std::string_view component) {
  if (!isValidUtf8(path) || !isValidUtf8(component)) return std::nullopt;
  if (path.empty()) return collapseSlashes(component);
  std::string joined(path);
  joined.push_back('/');
  joined.append(component);
  return collapseSlashes(joined);
}

std::optional<std::string> pathExtension(std::string_view path) {
  if (!isValidUtf8(path)) return std::nullopt;
  const std::string collapsed = collapseSlashes(path);
  const std::size_t dot = extensionDotOf(collapsed);
  if (dot == std::string::npos) return std::string();
  return collapsed.substr(dot + 1);
}

std::optional<std::string> stringByDeletingPathExtension(std::string_view path) {
  if (!isValidUtf8(path)) return std::nullopt;
  std::string collapsed = collapseSlashes(path);
  const std::size_t dot = extensionDotOf(collapsed);
  if (dot != std::string::npos) collapsed.resize(dot);
  return collapsed;
}

std::optional<std::string> stringByAppendingPathExtension(std::string_view path,
                                                          std::string_view extension) {
  if (!isValidUtf8(path) || !isValidUtf8(extension)) return std::nullopt;
  if (extension.find('/') != std::string_view::npos) return std::nullopt;
  std::string collapsed = collapseSlashes(path);
  if (collapsed.empty() || collapsed == "/") return std::nullopt;
  if (extension.empty()) return collapsed;
  collapsed.push_back('.');
  collapsed.append(extension);
  return collapsed;
}

std::optional<ComparisonResult> compare(std::string_view left, std::string_view right) {
  if (!isValidUtf8(left) || !isValidUtf8(right)) return std::nullopt;
  const std::vector<char16_t> a = toUtf16(left);
  const std::vector<char16_t> b = toUtf16(right);
  if (a < b) return ComparisonResult::kOrderedAscending;
  if (b < a) return ComparisonResult::kOrderedDescending;
  return ComparisonResult::kOrderedSame;
}

}  // namespace platform::foundation
