// Linux implementation of the CoreFoundation subset in
// include/CoreFoundation/CoreFoundation.h.

#include <CoreFoundation/CoreFoundation.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/corefoundation/cf_object.h"
#include "platform/foundation/path.h"

namespace platform::corefoundation {
namespace {

enum : CFTypeID {
  kStringTypeId = 7,
  kDictionaryTypeId = 18,
  kArrayTypeId = 19,
  kUrlTypeId = 29,
  kFirstFreeTypeId = 100,
};

std::atomic<long> liveObjects{0};
std::atomic<CFTypeID> nextTypeId{kFirstFreeTypeId};

// What macOS does with a call it cannot serve (a null object, an index out
// of range): the program stops, so a fault in product code shows in tests.
[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "CoreFoundation: %s\n", what);
  std::abort();
}

const Object& objectOrFault(CFTypeRef cf, const char* function) {
  if (cf == nullptr) fault(function);
  return *objectOf(cf);
}

template <typename T>
const T& as(CFTypeRef cf, const char* function) {
  const T* typed = dynamic_cast<const T*>(&objectOrFault(cf, function));
  if (typed == nullptr) fault(function);
  return *typed;
}

bool sameKey(CFTypeRef a, CFTypeRef b) {
  if (a == b) return true;
  const auto* left = dynamic_cast<const CFStringOpaque*>(objectOf(a));
  const auto* right = dynamic_cast<const CFStringOpaque*>(objectOf(b));
  return left != nullptr && right != nullptr && left->utf8 == right->utf8;
}

const CFTypeRef* findValue(CFDictionaryRef dictionary, const void* key, const char* function) {
  for (const auto& [entryKey, value] : as<CFDictionaryOpaque>(dictionary, function).entries) {
    if (sameKey(entryKey, key)) return &value;
  }
  return nullptr;
}

// The UTF-16 code units of well-formed UTF-8: a literal comparison of
// CoreFoundation strings orders by them.
std::u16string utf16Of(std::string_view utf8) {
  std::u16string units;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t point = length == 1 ? lead : length == 2 ? lead & 0x1F : length == 3 ? lead & 0x0F
                                                                                   : lead & 0x07;
    for (std::size_t k = 1; k < length && i + k < utf8.size(); ++k) {
      point = (point << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    if (point >= 0x10000) {
      point -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (point >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (point & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(point));
    }
    i += length;
  }
  return units;
}

std::string absolute(std::string path) {
  if (path.empty() || path.front() == '/') return path;
  std::string folder(4096, '\0');
  if (::getcwd(folder.data(), folder.size()) == nullptr) return path;
  folder.resize(std::char_traits<char>::length(folder.c_str()));
  return folder + (folder.back() == '/' ? "" : "/") + path;
}

}  // namespace

Object::Object(CFTypeID type, Lifetime lifetime) : type_(type), lifetime_(lifetime) {
  if (lifetime_ == Lifetime::kCounted) ++liveObjects;
}

Object::~Object() {
  if (lifetime_ == Lifetime::kCounted) --liveObjects;
}

void Object::retain() const {
  if (lifetime_ == Lifetime::kCounted) references_.fetch_add(1, std::memory_order_relaxed);
}

bool Object::release() const {
  if (lifetime_ == Lifetime::kImmortal) return false;
  return references_.fetch_sub(1, std::memory_order_acq_rel) == 1;
}

long Object::retainCount() const { return references_.load(std::memory_order_relaxed); }

CFTypeID newTypeId() { return nextTypeId++; }
CFTypeID stringTypeId() { return kStringTypeId; }
CFTypeID urlTypeId() { return kUrlTypeId; }
CFTypeID dictionaryTypeId() { return kDictionaryTypeId; }

const Object* objectOf(CFTypeRef cf) { return static_cast<const Object*>(cf); }

long liveObjectCount() { return liveObjects.load(); }

long retainCountOf(CFTypeRef cf) { return objectOrFault(cf, "retain count of NULL").retainCount(); }

CFStringRef createString(std::string utf8) {
  return new CFStringOpaque(std::move(utf8), Object::Lifetime::kCounted);
}

CFStringRef createImmortalString(std::string utf8) {
  return new CFStringOpaque(std::move(utf8), Object::Lifetime::kImmortal);
}

const std::string& textOf(CFStringRef string) {
  static const std::string empty;
  return string == nullptr ? empty : as<CFStringOpaque>(string, "text of a non-string").utf8;
}

const std::string& pathOf(CFURLRef url) {
  static const std::string empty;
  return url == nullptr ? empty : as<CFURLOpaque>(url, "path of a non-URL").path;
}

CFArrayRef createArray(const std::vector<CFTypeRef>& values) {
  for (CFTypeRef value : values) CFRetain(value);
  return new CFArrayOpaque(values);
}

CFDictionaryRef createDictionary(const std::vector<std::pair<CFTypeRef, CFTypeRef>>& entries) {
  for (const auto& [key, value] : entries) {
    CFRetain(key);
    CFRetain(value);
  }
  return new CFDictionaryOpaque(entries);
}

}  // namespace platform::corefoundation

namespace cf = platform::corefoundation;

CFArrayOpaque::CFArrayOpaque(std::vector<CFTypeRef> retainedValues)
    : Object(cf::kArrayTypeId), values(std::move(retainedValues)) {}

CFArrayOpaque::~CFArrayOpaque() {
  for (CFTypeRef value : values) CFRelease(value);
}

CFDictionaryOpaque::CFDictionaryOpaque(std::vector<std::pair<CFTypeRef, CFTypeRef>> retainedEntries)
    : Object(cf::kDictionaryTypeId), entries(std::move(retainedEntries)) {}

CFDictionaryOpaque::~CFDictionaryOpaque() {
  for (const auto& [key, value] : entries) {
    CFRelease(key);
    CFRelease(value);
  }
}

extern "C" {

const CFAllocatorRef kCFAllocatorDefault = nullptr;

CFTypeRef CFRetain(CFTypeRef object) {
  cf::objectOrFault(object, "CFRetain(NULL)").retain();
  return object;
}

void CFRelease(CFTypeRef object) {
  const cf::Object& held = cf::objectOrFault(object, "CFRelease(NULL)");
  if (held.release()) delete &held;
}

CFTypeID CFGetTypeID(CFTypeRef object) {
  return cf::objectOrFault(object, "CFGetTypeID(NULL)").type();
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef, const char* cStr, CFStringEncoding encoding) {
  if (cStr == nullptr || encoding != kCFStringEncodingUTF8) return nullptr;
  std::string text(cStr);
  if (!platform::foundation::isValidUtf8(text)) return nullptr;
  return cf::createString(std::move(text));
}

CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions) {
  // Only the literal comparison is served: no caller asks for another.
  if (compareOptions != 0) cf::fault("CFStringCompare: options are not supported here");
  const std::u16string left = cf::utf16Of(cf::as<CFStringOpaque>(theString1, "CFStringCompare").utf8);
  const std::u16string right =
      cf::utf16Of(cf::as<CFStringOpaque>(theString2, "CFStringCompare").utf8);
  const int order = left.compare(right);
  return order < 0 ? kCFCompareLessThan : order > 0 ? kCFCompareGreaterThan : kCFCompareEqualTo;
}

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean) {
  if (filePath == nullptr || pathStyle != kCFURLPOSIXPathStyle) return nullptr;
  return new CFURLOpaque(cf::absolute(cf::textOf(filePath)));
}

CFTypeID CFArrayGetTypeID(void) { return cf::kArrayTypeId; }

CFIndex CFArrayGetCount(CFArrayRef theArray) {
  return static_cast<CFIndex>(cf::as<CFArrayOpaque>(theArray, "CFArrayGetCount").values.size());
}

const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx) {
  const auto& values = cf::as<CFArrayOpaque>(theArray, "CFArrayGetValueAtIndex").values;
  if (idx < 0 || static_cast<std::size_t>(idx) >= values.size()) {
    cf::fault("CFArrayGetValueAtIndex: index out of range");
  }
  return values[static_cast<std::size_t>(idx)];
}

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key) {
  return cf::findValue(theDict, key, "CFDictionaryContainsKey") != nullptr;
}

const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key) {
  const CFTypeRef* value = cf::findValue(theDict, key, "CFDictionaryGetValue");
  return value == nullptr ? nullptr : *value;
}

}  // extern "C"
