#include "platform/security/verifier/property_list.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <unordered_map>
#include <unordered_set>

namespace platform::security {

std::shared_ptr<PlistValue> PlistValue::make(Type type) {
  return std::shared_ptr<PlistValue>(new PlistValue(type));
}

const PlistValue* PlistValue::find(std::string_view key) const {
  if (type_ != Type::kDictionary) return nullptr;
  auto at = std::lower_bound(entries_.begin(), entries_.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (at == entries_.end() || at->first != key) return nullptr;
  return at->second.get();
}

void PlistValue::sealEntries() {
  std::stable_sort(entries_.begin(), entries_.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  // Of equal keys, the last added stays.
  std::vector<std::pair<std::string, PlistNode>> unique;
  unique.reserve(entries_.size());
  for (auto& entry : entries_) {
    if (!unique.empty() && unique.back().first == entry.first) {
      unique.back().second = std::move(entry.second);
    } else {
      unique.push_back(std::move(entry));
    }
  }
  entries_ = std::move(unique);
}

namespace {

using Type = PlistValue::Type;

void appendUtf8(std::string& out, std::uint32_t code) {
  if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) code = 0xFFFD;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// UTF-16 code units to UTF-8; a lone surrogate becomes U+FFFD.
template <typename UnitAt>
std::string utf16ToUtf8(std::size_t count, UnitAt unitAt) {
  std::string out;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint32_t unit = unitAt(i);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count) {
      std::uint32_t low = unitAt(i + 1);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        ++i;
        continue;
      }
    }
    appendUtf8(out, unit);
  }
  return out;
}

// ---------------------------------------------------------------------------
// Binary form, read as CoreFoundation's CFBinaryPList.c reads it
// (__CFBinaryPlistGetTopLevelInfo, __CFBinaryPlistCreateObjectFiltered):
// the trailer's sizes checked against the data, every object inside the
// object area, each object created once and found again by its offset, an
// object that contains itself refused.

class BinaryReader {
 public:
  explicit BinaryReader(ByteView bytes) : bytes_(bytes) {}

  PlistNode read() {
    if (!readTrailer()) return nullptr;
    auto top = offsetOfObject(topObject_);
    if (!top || *top < 8) return nullptr;
    return object(*top, 0);
  }

 private:
  // The last `width` bytes of a big-endian integer of `width` bytes (CF
  // keeps only the low 64 bits).
  std::uint64_t sizedInt(std::uint64_t at, std::uint64_t width) const {
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < width; ++i) value = (value << 8) | bytes_.data()[at + i];
    return value;
  }

  bool readTrailer() {
    constexpr std::uint64_t kTrailer = 32;
    if (bytes_.size() < kTrailer + 8 + 1) return false;
    if (std::memcmp(bytes_.data(), "bplist0", 7) != 0) return false;
    std::uint64_t at = bytes_.size() - kTrailer;
    offsetIntSize_ = bytes_.data()[at + 6];
    refSize_ = bytes_.data()[at + 7];
    numObjects_ = *bytes_.readU64BE(at + 8);
    topObject_ = *bytes_.readU64BE(at + 16);
    tableOffset_ = *bytes_.readU64BE(at + 24);
    constexpr std::uint64_t kLongMax = INT64_MAX;
    if (numObjects_ > kLongMax || tableOffset_ > kLongMax) return false;
    if (numObjects_ < 1 || topObject_ >= numObjects_) return false;
    if (tableOffset_ < 9 || tableOffset_ >= bytes_.size() - kTrailer) return false;
    if (offsetIntSize_ < 1 || offsetIntSize_ > 8 || refSize_ < 1 || refSize_ > 8) return false;
    // The offset table fills exactly the space between the objects and the trailer.
    if (numObjects_ > (bytes_.size() - kTrailer - tableOffset_) / offsetIntSize_) return false;
    if (tableOffset_ + numObjects_ * offsetIntSize_ + kTrailer != bytes_.size()) return false;
    if (refSize_ < 8 && (std::uint64_t{1} << (8 * refSize_)) <= numObjects_) return false;
    if (offsetIntSize_ < 8 && (std::uint64_t{1} << (8 * offsetIntSize_)) <= tableOffset_) {
      return false;
    }
    for (std::uint64_t i = 0; i < numObjects_; ++i) {
      if (sizedInt(tableOffset_ + i * offsetIntSize_, offsetIntSize_) >= tableOffset_) return false;
    }
    return true;
  }

  std::optional<std::uint64_t> offsetOfObject(std::uint64_t index) const {
    if (index >= numObjects_) return std::nullopt;
    return sizedInt(tableOffset_ + index * offsetIntSize_, offsetIntSize_);
  }

  // The object the reference at `at` (inside the object area) names.
  std::optional<std::uint64_t> offsetOfRef(std::uint64_t at) const {
    return offsetOfObject(sizedInt(at, refSize_));
  }

  // True when [at, at + length) lies inside the object area.
  bool inObjects(std::uint64_t at, std::uint64_t length) const {
    return at <= tableOffset_ && length <= tableOffset_ - at;
  }

  // The count in a marker's low nibble, or the integer object after it
  // when the nibble is 0xf; `at` moves past what was read.
  std::optional<std::uint64_t> count(std::uint8_t marker, std::uint64_t& at) const {
    std::uint64_t value = marker & 0x0f;
    if (value != 0x0f) return value;
    if (!inObjects(at, 1)) return std::nullopt;
    std::uint8_t intMarker = bytes_.data()[at];
    if ((intMarker & 0xf0) != 0x10) return std::nullopt;
    std::uint64_t width = std::uint64_t{1} << (intMarker & 0x0f);
    if (width > 16 || !inObjects(at + 1, width)) return std::nullopt;
    value = sizedInt(at + 1 + (width > 8 ? width - 8 : 0), std::min<std::uint64_t>(width, 8));
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    at += 1 + width;
    return value;
  }

  PlistNode object(std::uint64_t offset, std::size_t depth) {
    if (depth > kPlistMaxDepth) return nullptr;
    if (auto done = done_.find(offset); done != done_.end()) return done->second;
    if (offset < 8 || offset >= tableOffset_) return nullptr;
    if (!inProgress_.insert(offset).second) return nullptr;  // contains itself
    PlistNode made = create(offset, depth);
    inProgress_.erase(offset);
    if (made) done_.emplace(offset, made);
    return made;
  }

  PlistNode create(std::uint64_t offset, std::size_t depth) {
    std::uint8_t marker = bytes_.data()[offset];
    std::uint64_t at = offset + 1;
    switch (marker & 0xf0) {
      case 0x00:
        if (marker == 0x08 || marker == 0x09) {
          auto value = PlistValue::make(Type::kBoolean);
          value->setBoolean(marker == 0x09);
          return value;
        }
        return nullptr;
      case 0x10:
        return integer(marker, at, Type::kInteger);
      case 0x20:
        return real(marker, at);
      case 0x30: {
        if (marker != 0x33 || !inObjects(at, 8)) return nullptr;
        return PlistValue::make(Type::kDate);
      }
      case 0x40:
      case 0x50:
      case 0x60:
        return textual(marker, at);
      case 0x80:
        return uid(marker, at);
      case 0xA0:
        return array(marker, at, depth);
      case 0xD0:
        return dictionary(marker, at, depth);
      default:
        return nullptr;
    }
  }

  PlistNode integer(std::uint8_t marker, std::uint64_t at, Type type) const {
    std::uint64_t width = std::uint64_t{1} << (marker & 0x0f);
    if (width > 16 || !inObjects(at, width)) return nullptr;
    std::uint64_t low =
        sizedInt(at + (width > 8 ? width - 8 : 0), std::min<std::uint64_t>(width, 8));
    auto value = PlistValue::make(type);
    // 1, 2 and 4 bytes are unsigned, 8 signed, 16 an unsigned 128-bit value
    // of which only the low 64 bits count.
    if (width == 8) {
      value->setInteger(static_cast<std::int64_t>(low), true);
    } else {
      value->setInteger(static_cast<std::int64_t>(low),
                        low <= static_cast<std::uint64_t>(INT64_MAX));
    }
    return value;
  }

  PlistNode uid(std::uint8_t marker, std::uint64_t at) const {
    std::uint64_t width = (marker & 0x0f) + 1u;
    if (width > 8 || !inObjects(at, width)) return nullptr;
    auto value = PlistValue::make(Type::kUid);
    value->setInteger(static_cast<std::int64_t>(sizedInt(at, width)), true);
    return value;
  }

  PlistNode real(std::uint8_t marker, std::uint64_t at) const {
    auto value = PlistValue::make(Type::kReal);
    if (marker == 0x22 && inObjects(at, 4)) {
      auto bits = static_cast<std::uint32_t>(sizedInt(at, 4));
      float f = 0;
      std::memcpy(&f, &bits, 4);
      value->setReal(f);
      return value;
    }
    if (marker == 0x23 && inObjects(at, 8)) {
      std::uint64_t bits = sizedInt(at, 8);
      double d = 0;
      std::memcpy(&d, &bits, 8);
      value->setReal(d);
      return value;
    }
    return nullptr;
  }

  PlistNode textual(std::uint8_t marker, std::uint64_t at) const {
    auto length = count(marker, at);
    if (!length) return nullptr;
    const auto* start = bytes_.data() + at;
    if ((marker & 0xf0) == 0x60) {
      if (*length > tableOffset_ / 2 || !inObjects(at, *length * 2)) return nullptr;
      auto value = PlistValue::make(Type::kString);
      value->mutableText() = utf16ToUtf8(static_cast<std::size_t>(*length), [start](std::size_t i) {
        return (std::uint32_t{start[2 * i]} << 8) | start[2 * i + 1];
      });
      return value;
    }
    if (!inObjects(at, *length)) return nullptr;
    bool isData = (marker & 0xf0) == 0x40;
    // CF creates ASCII strings with kCFStringEncodingASCII, which refuses
    // any byte above 0x7f.
    if (!isData && std::any_of(start, start + *length, [](std::uint8_t c) { return c > 0x7f; })) {
      return nullptr;
    }
    auto value = PlistValue::make(isData ? Type::kData : Type::kString);
    value->mutableText().assign(reinterpret_cast<const char*>(start),
                                static_cast<std::size_t>(*length));
    return value;
  }

  // Reads `n` references starting at `at` into `out`.
  bool references(std::uint64_t at, std::uint64_t n, std::size_t depth,
                  std::vector<PlistNode>& out) {
    if (n > tableOffset_ / refSize_ || !inObjects(at, n * refSize_)) return false;
    out.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto target = offsetOfRef(at + i * refSize_);
      if (!target) return false;
      PlistNode child = object(*target, depth + 1);
      if (!child) return false;
      out.push_back(std::move(child));
    }
    return true;
  }

  PlistNode array(std::uint8_t marker, std::uint64_t at, std::size_t depth) {
    auto n = count(marker, at);
    if (!n) return nullptr;
    auto value = PlistValue::make(Type::kArray);
    if (!references(at, *n, depth, value->mutableItems())) return nullptr;
    return value;
  }

  PlistNode dictionary(std::uint8_t marker, std::uint64_t at, std::size_t depth) {
    auto n = count(marker, at);
    if (!n || *n > tableOffset_ / 2) return nullptr;
    std::vector<PlistNode> keys;
    std::vector<PlistNode> values;
    if (!references(at, *n, depth, keys)) return nullptr;
    if (!references(at + *n * refSize_, *n, depth, values)) return nullptr;
    auto value = PlistValue::make(Type::kDictionary);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      // Keys that are not strings cannot name anything a signature seals.
      if (!keys[i]->is(Type::kString)) return nullptr;
      value->addEntry(keys[i]->text(), std::move(values[i]));
    }
    value->sealEntries();
    return value;
  }

  ByteView bytes_;
  std::uint64_t offsetIntSize_ = 0;
  std::uint64_t refSize_ = 0;
  std::uint64_t numObjects_ = 0;
  std::uint64_t topObject_ = 0;
  std::uint64_t tableOffset_ = 0;
  std::unordered_map<std::uint64_t, PlistNode> done_;
  std::unordered_set<std::uint64_t> inProgress_;
};

// ---------------------------------------------------------------------------
// XML form, as CoreFoundation's CFPropertyList.c reads it: one <plist>
// element holding one value, every element closed, entities and CDATA in
// text, comments and processing instructions between elements.

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-' || c == '.' || c == ':';
}

// The values of CF's dataDecodeTable: the base64 alphabet, '=' as a zero
// digit whose count drops the last bytes; other ASCII characters are
// skipped, anything above ASCII refuses the data.
int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  if (c == '=') return 0;
  return -1;
}

std::optional<std::string> decodeBase64(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t accumulator = 0;
  std::size_t digits = 0;
  int equals = 0;
  for (unsigned char c : text) {
    if (c >= 128) return std::nullopt;
    if (c == '=') {
      ++equals;
    } else if (!isSpace(static_cast<char>(c))) {
      equals = 0;
    }
    int value = base64Value(c);
    if (value < 0) continue;
    accumulator = (accumulator << 6) | static_cast<std::uint32_t>(value);
    if (++digits % 4 == 0) {
      out.push_back(static_cast<char>((accumulator >> 16) & 0xff));
      if (equals < 2) out.push_back(static_cast<char>((accumulator >> 8) & 0xff));
      if (equals < 1) out.push_back(static_cast<char>(accumulator & 0xff));
    }
  }
  return out;
}

// parseIntegerTag: optional sign, decimal or 0x hexadecimal, at most 64
// bits of magnitude; a negative value at least INT64_MIN.
PlistNode parseInteger(std::string_view text) {
  std::size_t at = 0;
  auto skipSpace = [&] {
    while (at < text.size() && isSpace(text[at])) ++at;
  };
  skipSpace();
  bool negative = false;
  if (at < text.size() && (text[at] == '-' || text[at] == '+')) {
    negative = text[at] == '-';
    ++at;
    skipSpace();
  }
  unsigned base = 10;
  if (text.substr(at, 2) == "0x" || text.substr(at, 2) == "0X") {
    base = 16;
    at += 2;
  }
  if (at >= text.size()) return nullptr;
  std::uint64_t magnitude = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    unsigned digit = 0;
    if (c >= '0' && c <= '9') {
      digit = static_cast<unsigned>(c - '0');
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = static_cast<unsigned>(c - 'a' + 10);
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return nullptr;
    }
    if (magnitude > (UINT64_MAX - digit) / base) return nullptr;
    magnitude = magnitude * base + digit;
  }
  if (negative && magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return nullptr;
  auto value = PlistValue::make(Type::kInteger);
  if (negative) {
    value->setInteger(static_cast<std::int64_t>(0 - magnitude), true);
  } else {
    value->setInteger(static_cast<std::int64_t>(magnitude),
                      magnitude <= static_cast<std::uint64_t>(INT64_MAX));
  }
  return value;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// parseRealTag: the special names, else a double that uses the whole text.
PlistNode parseReal(const std::string& text) {
  auto value = PlistValue::make(Type::kReal);
  for (std::string_view name : {"nan"}) {
    if (equalsIgnoringCase(text, name)) {
      value->setReal(std::nan(""));
      return value;
    }
  }
  for (std::string_view name : {"+infinity", "infinity", "inf", "+inf"}) {
    if (equalsIgnoringCase(text, name)) {
      value->setReal(HUGE_VAL);
      return value;
    }
  }
  for (std::string_view name : {"-infinity", "-inf"}) {
    if (equalsIgnoringCase(text, name)) {
      value->setReal(-HUGE_VAL);
      return value;
    }
  }
  if (text.empty() || isSpace(text.front())) return nullptr;
  char* end = nullptr;
  double number = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return nullptr;
  value->setReal(number);
  return value;
}

class XmlReader {
 public:
  explicit XmlReader(std::string_view text) : text_(text) {}

  PlistNode document() {
    if (!skipMisc(true)) return nullptr;
    auto root = openTag();
    if (!root || root->name != "plist" || root->empty) return nullptr;
    if (!skipBetween() || startsWith("</")) return nullptr;
    auto tag = openTag();
    if (!tag) return nullptr;
    PlistNode value = element(*tag, 1);
    if (!value || !skipBetween() || !closeTag("plist")) return nullptr;
    if (!skipMisc(false) || at_ != text_.size()) return nullptr;
    return value;
  }

 private:
  struct Tag {
    std::string_view name;
    bool empty = false;  // <name/>
  };

  bool startsWith(std::string_view prefix) const {
    return text_.substr(at_, prefix.size()) == prefix;
  }

  bool skipPast(std::string_view terminator) {
    auto end = text_.find(terminator, at_);
    if (end == std::string_view::npos) return false;
    at_ = end + terminator.size();
    return true;
  }

  // White space, comments and processing instructions; before the root
  // also one DOCTYPE without an internal subset. False on an unterminated
  // one; stops at anything else.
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

  // Between the elements of a container: white space, comments and
  // processing instructions, and then the next '<'.
  bool skipBetween() {
    for (;;) {
      while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
      if (startsWith("<!--")) {
        if (!skipPast("-->")) return false;
      } else if (startsWith("<?")) {
        if (!skipPast("?>")) return false;
      } else {
        return at_ < text_.size() && text_[at_] == '<';
      }
    }
  }

  std::string_view readName() {
    std::size_t start = at_;
    while (at_ < text_.size() && isNameCharacter(text_[at_])) ++at_;
    return text_.substr(start, at_ - start);
  }

  // At "<name ...>" or "<name .../>"; attribute values may hold '>'.
  std::optional<Tag> openTag() {
    if (!startsWith("<") || startsWith("</") || startsWith("<!")) return std::nullopt;
    ++at_;
    Tag tag;
    tag.name = readName();
    if (tag.name.empty()) return std::nullopt;
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '"' || c == '\'') {
        auto end = text_.find(c, at_ + 1);
        if (end == std::string_view::npos) return std::nullopt;
        at_ = end + 1;
      } else if (c == '>') {
        ++at_;
        return tag;
      } else if (c == '/' && text_.substr(at_, 2) == "/>") {
        at_ += 2;
        tag.empty = true;
        return tag;
      } else if (c == '<') {
        return std::nullopt;
      } else {
        ++at_;
      }
    }
    return std::nullopt;
  }

  bool closeTag(std::string_view name) {
    if (!startsWith("</")) return false;
    at_ += 2;
    if (readName() != name) return false;
    while (at_ < text_.size() && isSpace(text_[at_])) ++at_;
    if (at_ >= text_.size() || text_[at_] != '>') return false;
    ++at_;
    return true;
  }

  bool appendEntity(std::string& out) {
    auto end = text_.find(';', at_);
    if (end == std::string_view::npos || end - at_ > 12) return false;
    std::string_view name = text_.substr(at_ + 1, end - at_ - 1);
    at_ = end + 1;
    if (name == "lt") return out.push_back('<'), true;
    if (name == "gt") return out.push_back('>'), true;
    if (name == "amp") return out.push_back('&'), true;
    if (name == "quot") return out.push_back('"'), true;
    if (name == "apos") return out.push_back('\''), true;
    if (name.size() < 2 || name[0] != '#') return false;
    bool hex = name[1] == 'x';
    std::string_view digits = name.substr(hex ? 2 : 1);
    if (digits.empty()) return false;
    std::uint32_t code = 0;
    for (char c : digits) {
      int digit = (c >= '0' && c <= '9')             ? c - '0'
                  : (hex && c >= 'a' && c <= 'f')    ? c - 'a' + 10
                  : (hex && c >= 'A' && c <= 'F')    ? c - 'A' + 10
                                                     : -1;
      if (digit < 0) return false;
      code = code * (hex ? 16 : 10) + static_cast<std::uint32_t>(digit);
      if (code > 0x10FFFF) return false;
    }
    appendUtf8(out, code);
    return true;
  }

  // The text of an element up to its end tag: entities resolved, CDATA
  // taken as it is, comments skipped; a nested element refuses it.
  std::optional<std::string> textUntilClose(std::string_view name) {
    std::string out;
    while (at_ < text_.size()) {
      char c = text_[at_];
      if (c == '&') {
        if (!appendEntity(out)) return std::nullopt;
      } else if (c != '<') {
        auto next = text_.find_first_of("<&", at_);
        if (next == std::string_view::npos) return std::nullopt;
        out.append(text_.substr(at_, next - at_));
        at_ = next;
      } else if (startsWith("<![CDATA[")) {
        auto end = text_.find("]]>", at_);
        if (end == std::string_view::npos) return std::nullopt;
        out.append(text_.substr(at_ + 9, end - at_ - 9));
        at_ = end + 3;
      } else if (startsWith("<!--")) {
        if (!skipPast("-->")) return std::nullopt;
      } else if (startsWith("</")) {
        if (!closeTag(name)) return std::nullopt;
        return out;
      } else {
        return std::nullopt;
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> text(const Tag& tag) {
    if (tag.empty) return std::string();
    return textUntilClose(tag.name);
  }

  PlistNode element(const Tag& tag, std::size_t depth) {
    if (depth > kPlistMaxDepth) return nullptr;
    if (tag.name == "dict") return dictionary(tag, depth);
    if (tag.name == "array") return array(tag, depth);
    if (tag.name == "true" || tag.name == "false") {
      if (!tag.empty && !closeTag(tag.name)) return nullptr;
      auto value = PlistValue::make(Type::kBoolean);
      value->setBoolean(tag.name == "true");
      return value;
    }
    auto content = text(tag);
    if (!content) return nullptr;
    if (tag.name == "string") {
      auto value = PlistValue::make(Type::kString);
      value->mutableText() = std::move(*content);
      return value;
    }
    if (tag.name == "data") {
      auto bytes = decodeBase64(*content);
      if (!bytes) return nullptr;
      auto value = PlistValue::make(Type::kData);
      value->mutableText() = std::move(*bytes);
      return value;
    }
    if (tag.name == "integer") return parseInteger(*content);
    if (tag.name == "real") return parseReal(*content);
    if (tag.name == "date") {
      auto value = PlistValue::make(Type::kDate);
      value->mutableText() = std::move(*content);
      return value;
    }
    return nullptr;
  }

  PlistNode array(const Tag& tag, std::size_t depth) {
    auto value = PlistValue::make(Type::kArray);
    if (tag.empty) return value;
    for (;;) {
      if (!skipBetween()) return nullptr;
      if (startsWith("</")) return closeTag("array") ? value : nullptr;
      auto child = openTag();
      if (!child) return nullptr;
      PlistNode item = element(*child, depth + 1);
      if (!item) return nullptr;
      value->mutableItems().push_back(std::move(item));
    }
  }

  PlistNode dictionary(const Tag& tag, std::size_t depth) {
    auto value = PlistValue::make(Type::kDictionary);
    if (tag.empty) return value;
    for (;;) {
      if (!skipBetween()) return nullptr;
      if (startsWith("</")) {
        if (!closeTag("dict")) return nullptr;
        value->sealEntries();
        return value;
      }
      auto keyTag = openTag();
      if (!keyTag || keyTag->name != "key") return nullptr;
      auto key = text(*keyTag);
      if (!key || !skipBetween()) return nullptr;
      auto child = openTag();
      if (!child) return nullptr;
      PlistNode item = element(*child, depth + 1);
      if (!item) return nullptr;
      value->addEntry(std::move(*key), std::move(item));
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

// The document as UTF-8, by its byte order mark as encodingForXMLData
// (CFPropertyList.c) finds it: UTF-32 and UTF-16 of either order are
// converted, a UTF-8 mark is dropped. Nullopt for a truncated code unit.
std::optional<std::string> xmlAsUtf8(ByteView bytes) {
  const std::uint8_t* b = bytes.data();
  std::size_t n = bytes.size();
  auto unit16 = [b](std::size_t i, bool big) -> std::uint32_t {
    return big ? (std::uint32_t{b[i]} << 8) | b[i + 1] : (std::uint32_t{b[i + 1]} << 8) | b[i];
  };
  if (n > 4 && ((b[0] == 0 && b[1] == 0 && b[2] == 0xFE && b[3] == 0xFF) ||
                (b[0] == 0xFF && b[1] == 0xFE && b[2] == 0 && b[3] == 0))) {
    bool big = b[0] == 0;
    if ((n - 4) % 4 != 0) return std::nullopt;
    std::string out;
    for (std::size_t i = 4; i < n; i += 4) {
      std::uint32_t code = big ? (std::uint32_t{b[i]} << 24) | (std::uint32_t{b[i + 1]} << 16) |
                                     (std::uint32_t{b[i + 2]} << 8) | b[i + 3]
                               : (std::uint32_t{b[i + 3]} << 24) | (std::uint32_t{b[i + 2]} << 16) |
                                     (std::uint32_t{b[i + 1]} << 8) | b[i];
      appendUtf8(out, code);
    }
    return out;
  }
  if (n > 3 && b[0] == 0xEF && b[1] == 0xBB && b[2] == 0xBF) {
    return std::string(reinterpret_cast<const char*>(b) + 3, n - 3);
  }
  if (n > 2 && ((b[0] == 0xFF && b[1] == 0xFE) || (b[0] == 0xFE && b[1] == 0xFF))) {
    bool big = b[0] == 0xFE;
    if ((n - 2) % 2 != 0) return std::nullopt;
    return utf16ToUtf8((n - 2) / 2, [&](std::size_t i) { return unit16(2 + 2 * i, big); });
  }
  return std::string(reinterpret_cast<const char*>(b), n);
}

}  // namespace

PlistNode readOnePropertyList(ByteView bytes) {
  if (bytes.empty()) return nullptr;
  if (bytes.size() >= 7 && std::memcmp(bytes.data(), "bplist0", 7) == 0) {
    return BinaryReader(bytes).read();
  }
  auto text = xmlAsUtf8(bytes);
  if (!text) return nullptr;
  return XmlReader(*text).document();
}

}  // namespace platform::security
