// A holder of one CoreFoundation reference that a Create or Copy call handed out: it calls CFRelease when it goes, on every path.
#pragma once

#include <CoreFoundation/CoreFoundation.h>

namespace validator {

template <typename Ref>
class CFOwned {
 public:
  CFOwned() = default;
  explicit CFOwned(Ref ref) : ref_(ref) {}
  ~CFOwned() {
    if (ref_ != nullptr) CFRelease(ref_);
  }
  CFOwned(CFOwned&& other) noexcept : ref_(other.ref_) { other.ref_ = nullptr; }
  CFOwned(const CFOwned&) = delete;
  CFOwned& operator=(const CFOwned&) = delete;
  CFOwned& operator=(CFOwned&&) = delete;

  Ref get() const { return ref_; }
  explicit operator bool() const { return ref_ != nullptr; }
  // Where a Create or Copy call stores what it hands out; only while empty.
  Ref* out() { return &ref_; }

 private:
  Ref ref_ = nullptr;
};

// A platform string of UTF-8 text; empty when the text is not UTF-8.
inline CFOwned<CFStringRef> utf8String(const char* text) {
  return CFOwned<CFStringRef>(
      CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8));
}

}  // namespace validator
