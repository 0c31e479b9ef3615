#pragma once

#include <cstdint>
#include <optional>

#include "platform/security/byte_view.h"
#include "platform/security/code_directory.h"
#include "platform/security/code_signing.h"

namespace platform::security {

// Hashes every code page of `slice` covered by `cd` (the last one short)
// and compares it with its code slot. Answers the lowest page whose hash
// differs, or nullopt when all match. `threads` > 1 spreads the pages over
// that many threads; the answer is the same.
std::optional<std::uint32_t> firstMismatchingPage(const CodeDirectory& cd, ByteView slice,
                                                  unsigned threads);

}  // namespace platform::security
