// What a requirement is evaluated against for a verified slice, and the slice's own designated requirement.
#pragma once

#include <optional>
#include <string>

#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/requirement.h"

namespace platform::security {

// What the evaluation of a requirement is given about a slice whose validity
// check succeeded. Borrows the slice's certificates.
EvaluationContext evaluationContextOf(const SliceSigningInfo& verifiedSlice);

// The slice's designated requirement (slot 2, type 3), printed; none when the
// slice carries none or its requirement set does not decode.
std::optional<std::string> designatedRequirementOf(const SliceSigningInfo& slice);

}  // namespace platform::security
