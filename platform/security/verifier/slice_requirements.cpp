#include "platform/security/verifier/slice_requirements.h"

namespace platform::security {

EvaluationContext evaluationContextOf(const SliceSigningInfo& info) {
  EvaluationContext context;
  context.identifier = info.identifier;
  context.cdhash.assign(info.cdhash.begin(), info.cdhash.end());
  for (const CertificateInfo& certificate : info.certificates) {
    context.chain.push_back(certificate.certificate.get());
  }
  // Called only for slices that passed the validity check, whose chain the
  // verifier has built and checked up to its anchor.
  context.chainVerified = !context.chain.empty();
  context.anchorIsApple = info.anchorIsApple;
  context.anchorIsTrusted = info.anchorTrusted;
  return context;
}

std::optional<std::string> designatedRequirementOf(const SliceSigningInfo& info) {
  if (info.requirementsBlob.empty()) return std::nullopt;
  const RequirementSetParse set = decodeRequirementSet(info.requirementsBlob);
  if (!set.entries) return std::nullopt;
  for (const RequirementSetEntry& entry : *set.entries) {
    if (entry.type == kDesignatedRequirementType) return printRequirement(entry.expression);
  }
  return std::nullopt;
}

}  // namespace platform::security
