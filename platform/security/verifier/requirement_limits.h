// Bounds shared by the parser, the decoder and the evaluator of requirements.
#pragma once

// Bounds shared by the parser, the decoder and the evaluator of requirements.

#include <cstddef>

namespace platform::security {

// Real requirements nest a few levels; the bound keeps recursion on hostile
// input far from the stack's end.
inline constexpr int kMaxRequirementDepth = 200;

// cdhashes and anchor hashes are 20 bytes.
inline constexpr std::size_t kRequirementHashBytes = 20;

}  // namespace platform::security
