// Our declarations of the part of CoreFoundation the validator calls, written from Apple's CoreFoundation reference; on macOS the SDK's header is used instead.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Base types and memory management: the Create/Copy functions hand their
// caller one reference, which it gives back with CFRelease; Get functions
// hand out a reference they keep. CFRelease of NULL is a fault, as on macOS.
// https://developer.apple.com/documentation/corefoundation/cftype
// https://developer.apple.com/library/archive/documentation/CoreFoundation/Conceptual/CFMemoryMgmt/Concepts/Ownership.html
typedef const void* CFTypeRef;
typedef unsigned long CFTypeID;
typedef long CFIndex;
typedef unsigned long CFOptionFlags;
typedef unsigned char Boolean;
typedef uint8_t UInt8;
typedef uint32_t UInt32;

CFTypeRef CFRetain(CFTypeRef cf);
void CFRelease(CFTypeRef cf);
CFTypeID CFGetTypeID(CFTypeRef cf);

// Allocators: only the default one.
// https://developer.apple.com/documentation/corefoundation/cfallocator
typedef const struct CFAllocatorOpaque* CFAllocatorRef;
extern const CFAllocatorRef kCFAllocatorDefault;

// Strings.
// https://developer.apple.com/documentation/corefoundation/cfstring
typedef const struct CFStringOpaque* CFStringRef;
typedef UInt32 CFStringEncoding;
typedef CFOptionFlags CFStringCompareFlags;
typedef CFIndex CFComparisonResult;
enum { kCFStringEncodingUTF8 = 0x08000100 };
enum { kCFCompareLessThan = -1, kCFCompareEqualTo = 0, kCFCompareGreaterThan = 1 };

// NULL when `cStr` is not valid in `encoding`.
CFStringRef CFStringCreateWithCString(CFAllocatorRef alloc, const char* cStr,
                                      CFStringEncoding encoding);
CFComparisonResult CFStringCompare(CFStringRef theString1, CFStringRef theString2,
                                   CFStringCompareFlags compareOptions);

// URLs of files.
// https://developer.apple.com/documentation/corefoundation/cfurl
typedef const struct CFURLOpaque* CFURLRef;
typedef CFIndex CFURLPathStyle;
enum { kCFURLPOSIXPathStyle = 0 };

CFURLRef CFURLCreateWithFileSystemPath(CFAllocatorRef allocator, CFStringRef filePath,
                                       CFURLPathStyle pathStyle, Boolean isDirectory);

// Arrays.
// https://developer.apple.com/documentation/corefoundation/cfarray
typedef const struct CFArrayOpaque* CFArrayRef;

CFTypeID CFArrayGetTypeID(void);
CFIndex CFArrayGetCount(CFArrayRef theArray);
const void* CFArrayGetValueAtIndex(CFArrayRef theArray, CFIndex idx);

// Dictionaries.
// https://developer.apple.com/documentation/corefoundation/cfdictionary
typedef const struct CFDictionaryOpaque* CFDictionaryRef;

Boolean CFDictionaryContainsKey(CFDictionaryRef theDict, const void* key);
const void* CFDictionaryGetValue(CFDictionaryRef theDict, const void* key);

#ifdef __cplusplus
}
#endif
