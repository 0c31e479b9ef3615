// Our CoreFoundation on Linux: reference counts, the Create/Get rule of the
// containers, and the string and URL rules the product relies on.

#include <CoreFoundation/CoreFoundation.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "platform/corefoundation/cf_object.h"

namespace {

namespace cf = platform::corefoundation;

CFStringRef utf8(const char* text) {
  return CFStringCreateWithCString(kCFAllocatorDefault, text, kCFStringEncodingUTF8);
}

TEST(CoreFoundationTest, LastReleaseDestroysAndRetainKeepsAlive) {
  const long before = cf::liveObjectCount();
  CFStringRef text = utf8("signer");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(cf::retainCountOf(text), 1);
  EXPECT_EQ(CFRetain(text), text);
  EXPECT_EQ(cf::retainCountOf(text), 2);
  CFRelease(text);
  EXPECT_EQ(cf::liveObjectCount(), before + 1);
  EXPECT_EQ(cf::textOf(text), "signer");
  CFRelease(text);
  EXPECT_EQ(cf::liveObjectCount(), before);
}

TEST(CoreFoundationTest, ContainersHoldTheirOwnReferencesAndGetHandsOutBorrowedOnes) {
  const long before = cf::liveObjectCount();
  CFStringRef key = utf8("certificates");
  CFStringRef value = utf8("leaf");
  CFArrayRef array = cf::createArray({value});
  CFDictionaryRef dictionary = cf::createDictionary({{key, array}});
  CFRelease(array);
  CFRelease(value);
  CFRelease(key);

  CFStringRef sameText = utf8("certificates");
  CFStringRef otherText = utf8("Certificates");
  EXPECT_TRUE(CFDictionaryContainsKey(dictionary, sameText));
  EXPECT_FALSE(CFDictionaryContainsKey(dictionary, otherText));
  EXPECT_EQ(CFDictionaryGetValue(dictionary, otherText), nullptr);
  const void* found = CFDictionaryGetValue(dictionary, sameText);
  ASSERT_NE(found, nullptr);
  ASSERT_EQ(CFGetTypeID(found), CFArrayGetTypeID());
  const auto* certificates = static_cast<CFArrayRef>(found);
  ASSERT_EQ(CFArrayGetCount(certificates), 1);
  EXPECT_EQ(cf::textOf(static_cast<CFStringRef>(CFArrayGetValueAtIndex(certificates, 0))), "leaf");
  EXPECT_EQ(cf::retainCountOf(found), 1);  // a Get gives no reference
  CFRelease(sameText);
  CFRelease(otherText);

  CFRelease(dictionary);  // takes the array and its string with it
  EXPECT_EQ(cf::liveObjectCount(), before);
}

TEST(CoreFoundationTest, StringsAreMadeOnlyOfWellFormedUtf8) {
  EXPECT_EQ(utf8("\xC3\x28"), nullptr);
  EXPECT_EQ(utf8("\xED\xA0\x80"), nullptr);  // a UTF-16 surrogate
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "x", 0x0600), nullptr);
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, nullptr, kCFStringEncodingUTF8),
            nullptr);
  CFStringRef empty = utf8("");
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(cf::textOf(empty), "");
  CFRelease(empty);
}

TEST(CoreFoundationTest, LiteralComparisonIsExactAndOrdersByUtf16Units) {
  struct Case {
    const char* left;
    const char* right;
    CFComparisonResult expected;
  };
  const Case cases[] = {
      {"Tarvo Inc.", "Tarvo Inc.", kCFCompareEqualTo},
      {"Tarvo Inc.", "tarvo inc.", kCFCompareLessThan},
      {"Tarvo", "Tarvo Inc.", kCFCompareLessThan},
      {"e\xCC\x81", "\xC3\xA9", kCFCompareLessThan},  // no normalisation
      // U+FF61 against U+1F600: in UTF-16 the surrogate 0xD83D comes first.
      {"\xEF\xBD\xA1", "\xF0\x9F\x98\x80", kCFCompareGreaterThan},
  };
  for (const Case& c : cases) {
    CFStringRef left = utf8(c.left);
    CFStringRef right = utf8(c.right);
    EXPECT_EQ(CFStringCompare(left, right, 0), c.expected) << c.left << " / " << c.right;
    EXPECT_EQ(CFStringCompare(right, left, 0), -c.expected) << c.left << " / " << c.right;
    CFRelease(left);
    CFRelease(right);
  }
}

TEST(CoreFoundationTest, FileUrlKeepsAnAbsolutePathAndResolvesARelativeOne) {
  CFStringRef absolutePath = utf8("/Library/Application Support/Tarvo/VESKService");
  CFURLRef url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, absolutePath,
                                               kCFURLPOSIXPathStyle, false);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(cf::pathOf(url), "/Library/Application Support/Tarvo/VESKService");
  EXPECT_EQ(CFGetTypeID(url), cf::urlTypeId());
  CFRelease(url);
  CFRelease(absolutePath);

  char folder[4096];
  ASSERT_NE(::getcwd(folder, sizeof folder), nullptr);
  CFStringRef relativePath = utf8("bin/VESKService");
  url = CFURLCreateWithFileSystemPath(kCFAllocatorDefault, relativePath, kCFURLPOSIXPathStyle,
                                      false);
  ASSERT_NE(url, nullptr);
  const std::string base(folder);
  EXPECT_EQ(cf::pathOf(url), base + (base == "/" ? "" : "/") + "bin/VESKService");
  CFRelease(url);
  CFRelease(relativePath);
  EXPECT_EQ(CFURLCreateWithFileSystemPath(kCFAllocatorDefault, nullptr, kCFURLPOSIXPathStyle,
                                          false),
            nullptr);
}

TEST(CoreFoundationDeathTest, ReleasingNullOrReadingPastTheEndStopsTheProgram) {
  EXPECT_DEATH(CFRelease(nullptr), "CFRelease\\(NULL\\)");
  CFArrayRef array = cf::createArray({});
  EXPECT_DEATH(CFArrayGetValueAtIndex(array, 0), "out of range");
  CFRelease(array);
}

TEST(CoreFoundationTest, ImmortalConstantsIgnoreRetainAndRelease) {
  const long before = cf::liveObjectCount();
  static CFStringRef constant = cf::createImmortalString("certificates");
  CFRetain(constant);
  CFRelease(constant);
  CFRelease(constant);
  EXPECT_EQ(cf::textOf(constant), "certificates");
  EXPECT_EQ(cf::liveObjectCount(), before);
}

}  // namespace
