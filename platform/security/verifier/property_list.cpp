#include "platform/security/verifier/property_list.h"

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace platform::security {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

// Walks the markup of an XML document without interpreting its values.
class XmlShape {
 public:
  explicit XmlShape(std::string_view text) : text_(text) {}

  bool isOneDocument() {
    if (text_.substr(0, 3) == "\xEF\xBB\xBF") at_ = 3;
    if (!skipMisc(true)) return false;
    if (!startsWith("<") || !openElement()) return false;
    if (stack_.empty() || stack_.front() != "plist") return false;
    while (!stack_.empty()) {
      if (!step()) return false;
    }
    return skipMisc(false) && at_ == text_.size();
  }

 private:
  bool startsWith(std::string_view prefix) const {
    return text_.substr(at_, prefix.size()) == prefix;
  }

  // Skips past `terminator`; false when the text ends first.
  bool skipPast(std::string_view terminator) {
    auto end = text_.find(terminator, at_);
    if (end == std::string_view::npos) return false;
    at_ = end + terminator.size();
    return true;
  }

  // White space, comments and processing instructions; before the root
  // also the XML declaration and one DOCTYPE without an internal subset.
  bool skipMisc(bool beforeRoot) {
    bool doctypeSeen = false;
    while (at_ < text_.size()) {
      if (isSpace(text_[at_])) {
        ++at_;
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else if (beforeRoot && !doctypeSeen && startsWith("<!DOCTYPE")) {
        auto end = text_.find('>', at_);
        if (end == std::string_view::npos ||
            text_.substr(at_, end - at_).find('[') != std::string_view::npos) {
          return false;
        }
        at_ = end + 1;
        doctypeSeen = true;
      } else {
        return beforeRoot ? text_[at_] == '<' : false;
      }
    }
    return !beforeRoot;
  }

  std::string_view readName() {
    std::size_t start = at_;
    while (at_ < text_.size() && isNameCharacter(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  // At "<name ...>" or "<name .../>"; attribute values may hold '>'.
  bool openElement() {
    ++at_;
    std::string_view name = readName();
    if (name.empty()) return false;
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '"' || c == '\'') {
        auto end = text_.find(c, at_ + 1);
        if (end == std::string_view::npos) return false;
        at_ = end + 1;
      } else if (c == '>') {
        ++at_;
        stack_.emplace_back(name);
        return true;
      } else if (c == '/' && text_.substr(at_, 2) == "/>") {
        at_ += 2;
        return true;
      } else if (c == '<') {
        return false;
      } else {
        ++at_;
      }
    }
    return false;
  }

  bool closeElement() {
    at_ += 2;
    std::string_view name = readName();
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
    if (at_ >= text_.size() || text_[at_] != '>' || stack_.empty() || stack_.back() != name) {
      return false;
    }
    ++at_;
    stack_.pop_back();
    return true;
  }

  // One piece of content inside the root: text, a comment, CDATA, a
  // processing instruction, an element's start or its end.
  bool step() {
    auto next = text_.find('<', at_);
    if (next == std::string_view::npos) return false;
    at_ = next;
    if (startsWith("<!--")) return skipPast("-->");
    if (startsWith("<![CDATA[")) return skipPast("]]>");
    if (startsWith("<?")) return skipPast("?>");
    if (startsWith("</")) return closeElement();
    if (startsWith("<!")) return false;
    return openElement();
  }

  std::string_view text_;
  std::size_t at_ = 0;
  std::vector<std::string> stack_;
};

}  // namespace

PlistHandle readOnePropertyList(ByteView bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  const char* data = reinterpret_cast<const char*>(bytes.data());
  auto length = static_cast<std::uint32_t>(bytes.size());
  plist_t root = nullptr;
  if (plist_is_binary(data, length)) {
    plist_from_bin(data, length, &root);
  } else if (XmlShape(std::string_view(data, length)).isOneDocument()) {
    plist_from_xml(data, length, &root);
  }
  return PlistHandle(root);
}

}  // namespace platform::security
