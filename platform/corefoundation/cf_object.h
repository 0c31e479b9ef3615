// The objects behind our CoreFoundation on Linux: one reference-counted base, the string, URL, array and dictionary types, and the constructors other stand-ins build their results with.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace platform::corefoundation {

// Every object starts with one reference, its creator's; the release that
// takes the count to zero destroys it. An immortal object ignores both, as
// the constants a framework exports do.
class Object {
 public:
  enum class Lifetime { kCounted, kImmortal };

  explicit Object(CFTypeID type, Lifetime lifetime = Lifetime::kCounted);
  virtual ~Object();
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  CFTypeID type() const { return type_; }
  void retain() const;
  // True when this release took the last reference.
  bool release() const;
  long retainCount() const;

 private:
  mutable std::atomic<long> references_{1};
  CFTypeID type_;
  Lifetime lifetime_;
};

// A type id of its own for a stand-in's object type (the ids of this file's
// types are fixed).
CFTypeID newTypeId();

CFTypeID stringTypeId();
CFTypeID urlTypeId();
CFTypeID dictionaryTypeId();

// The object behind a reference, or null when `cf` is null.
const Object* objectOf(CFTypeRef cf);

// Objects alive now that can still be released: tests use it to show that
// every path gave back what it was handed.
long liveObjectCount();

// The retain count, for tests of the ownership rules.
long retainCountOf(CFTypeRef cf);

}  // namespace platform::corefoundation

struct CFStringOpaque final : platform::corefoundation::Object {
  CFStringOpaque(std::string bytes, Lifetime lifetime)
      : Object(platform::corefoundation::stringTypeId(), lifetime), utf8(std::move(bytes)) {}
  const std::string utf8;
};

struct CFURLOpaque final : platform::corefoundation::Object {
  explicit CFURLOpaque(std::string fileSystemPath)
      : Object(platform::corefoundation::urlTypeId()), path(std::move(fileSystemPath)) {}
  const std::string path;
};

// Holds a reference to each value for as long as it lives.
struct CFArrayOpaque final : platform::corefoundation::Object {
  explicit CFArrayOpaque(std::vector<CFTypeRef> retainedValues);
  ~CFArrayOpaque() override;
  const std::vector<CFTypeRef> values;
};

// Holds a reference to each key and value. Keys that are strings are equal
// when their texts are; other keys when they are the same object.
struct CFDictionaryOpaque final : platform::corefoundation::Object {
  explicit CFDictionaryOpaque(std::vector<std::pair<CFTypeRef, CFTypeRef>> retainedEntries);
  ~CFDictionaryOpaque() override;
  const std::vector<std::pair<CFTypeRef, CFTypeRef>> entries;
};

namespace platform::corefoundation {

// A new string (one reference for the caller) of bytes already known to be
// well-formed UTF-8.
CFStringRef createString(std::string utf8);
// A string that is never destroyed, for exported constants.
CFStringRef createImmortalString(std::string utf8);
// The text of a string; empty for null.
const std::string& textOf(CFStringRef string);
// The file-system path of a file URL; empty for null.
const std::string& pathOf(CFURLRef url);
// A new array and dictionary; each retains what it holds.
CFArrayRef createArray(const std::vector<CFTypeRef>& values);
CFDictionaryRef createDictionary(const std::vector<std::pair<CFTypeRef, CFTypeRef>>& entries);

}  // namespace platform::corefoundation
