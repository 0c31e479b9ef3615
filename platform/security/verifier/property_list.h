#pragma once
// Reading one property list, XML or binary, from bytes a signature carries.
//
// The reader is our own, not a general library, because the bytes are an
// attacker's until the signature over them is checked, and often after: it
// stops at a fixed nesting depth, parses every object of a binary list once
// however often it is referenced, and so never needs more stack than the
// depth limit allows nor more memory than a small multiple of its input.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/security/verifier/byte_view.h"

namespace platform::security {

class PlistValue;
// Values are immutable and shared: a binary list may reference one object
// from many places, and each such place holds the one parsed value.
using PlistNode = std::shared_ptr<const PlistValue>;

// CoreFoundation's limit on nested arrays and dictionaries on macOS
// (_CFPropertyListMaxRecursionDepth, CFPropertyList_Internal.h), for both
// forms: deeper lists are not read at all.
inline constexpr std::size_t kPlistMaxDepth = 512;

class PlistValue {
 public:
  enum class Type { kDictionary, kArray, kString, kData, kBoolean, kInteger, kReal, kDate, kUid };

  Type type() const { return type_; }
  bool is(Type type) const { return type_ == type; }

  // kString: UTF-8 text; kData: the bytes; kDate: the text or an empty string.
  const std::string& text() const { return text_; }
  bool boolean() const { return boolean_; }
  // kInteger and kUid. A value beyond the signed 64-bit range (a binary
  // list's 16-byte integer, a long XML one) has `integerFits` false.
  std::int64_t integer() const { return integer_; }
  bool integerFits() const { return integerFits_; }
  double real() const { return real_; }
  bool isNumber() const { return type_ == Type::kInteger || type_ == Type::kReal; }

  const std::vector<PlistNode>& items() const { return items_; }
  // Sorted by key; a key given twice keeps its last value, as
  // CFDictionarySetValue does when the XML parser adds each pair.
  const std::vector<std::pair<std::string, PlistNode>>& entries() const { return entries_; }
  // The value under `key` in a dictionary; null when absent or not a dictionary.
  const PlistValue* find(std::string_view key) const;

  // Construction, for the readers.
  static std::shared_ptr<PlistValue> make(Type type);
  std::string& mutableText() { return text_; }
  void setBoolean(bool value) { boolean_ = value; }
  void setInteger(std::int64_t value, bool fits) { integer_ = value, integerFits_ = fits; }
  void setReal(double value) { real_ = value; }
  std::vector<PlistNode>& mutableItems() { return items_; }
  void addEntry(std::string key, PlistNode value) {
    entries_.emplace_back(std::move(key), std::move(value));
  }
  // Sorts the entries once all are added; later duplicates win.
  void sealEntries();

 private:
  explicit PlistValue(Type type) : type_(type) {}

  Type type_;
  bool boolean_ = false;
  bool integerFits_ = true;
  std::int64_t integer_ = 0;
  double real_ = 0;
  std::string text_;
  std::vector<PlistNode> items_;
  std::vector<std::pair<std::string, PlistNode>> entries_;
};

// The property list `bytes` hold, when they hold exactly one well-formed
// document: binary ("bplist0?", its trailer at the very end), or XML whose
// root element is <plist>, every element closed, and nothing after it but
// white space, comments and processing instructions. XML may start with a
// byte order mark and be UTF-8, UTF-16 or UTF-32, as CoreFoundation's
// encodingForXMLData (CFPropertyList.c) reads it. Null otherwise, and for
// anything nested deeper than kPlistMaxDepth or a binary object that
// contains itself.
PlistNode readOnePropertyList(ByteView bytes);

}  // namespace platform::security
