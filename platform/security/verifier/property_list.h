#pragma once
// Reading one property list, XML or binary, from bytes a signature carries.

#include <plist/plist.h>

#include <memory>

#include "platform/security/verifier/byte_view.h"

namespace platform::security {

struct PlistDeleter {
  void operator()(plist_t plist) const { plist_free(plist); }
};
using PlistHandle = std::unique_ptr<void, PlistDeleter>;

// The property list `bytes` hold, when they hold exactly one well-formed
// document: binary ("bplist00"), or XML whose root element is <plist>, every
// element closed, and nothing after it but white space, comments and
// processing instructions. Null otherwise. The platform reads both forms;
// the XML parser underneath stops at the first complete value and forgives
// missing end tags, so the document's shape is checked here first.
PlistHandle readOnePropertyList(ByteView bytes);

}  // namespace platform::security
