// The blobs of an embedded signature (big-endian) and the binary form of
// code requirements.
#pragma once

#include "tests/support/test-signer/signer/bytes.h"

namespace test_signer {

constexpr uint32_t kEmbeddedSignatureMagic = 0xfade0cc0;
constexpr uint32_t kRequirementSetMagic = 0xfade0c01;
constexpr uint32_t kRequirementMagic = 0xfade0c00;
constexpr uint32_t kEntitlementsMagic = 0xfade7171;
constexpr uint32_t kDerEntitlementsMagic = 0xfade7172;
constexpr uint32_t kLaunchConstraintMagic = 0xfade8181;
constexpr uint32_t kBlobWrapperMagic = 0xfade0b01;

constexpr uint32_t kSlotCodeDirectory = 0;
constexpr uint32_t kSlotInfoPlist = 1;
constexpr uint32_t kSlotRequirements = 2;
constexpr uint32_t kSlotResources = 3;
constexpr uint32_t kSlotEntitlements = 5;
constexpr uint32_t kSlotDerEntitlements = 7;
constexpr uint32_t kSlotFirstLaunchConstraint = 8;  // self; then parent, responsible, library
constexpr uint32_t kSlotLastLaunchConstraint = 11;
constexpr uint32_t kSlotAlternateCodeDirectories = 0x1000;
constexpr uint32_t kSlotSignature = 0x10000;

// {magic, length including this header, payload}.
Bytes blob(uint32_t magic, std::span<const uint8_t> payload);

struct SlotBlob {
  uint32_t slot;
  Bytes bytes;  // the whole blob, header included
};

// An embedded-signature SuperBlob with the blobs in slot order.
Bytes superBlob(std::vector<SlotBlob> blobs);

// Requirement expressions in their binary prefix form.
namespace requirement {

constexpr uint32_t kDesignated = 3;
constexpr int32_t kLeaf = 0;
constexpr int32_t kRoot = -1;

Bytes always();
Bytes identifier(std::string_view id);
Bytes anchorAppleGeneric();
// certificate SLOT[field.OID] exists
Bytes certificateFieldExists(int32_t slot, const char* dottedOid);
// certificate SLOT[KEY] = VALUE, e.g. KEY "subject.OU" or "subject.CN"
Bytes certificateFieldEquals(int32_t slot, std::string_view key, std::string_view value);
Bytes allOf(std::initializer_list<Bytes> terms);
Bytes anyOf(std::initializer_list<Bytes> terms);
Bytes negation(const Bytes& term);

// A requirement blob (kind 1, expression form) around the expression.
Bytes blobOf(const Bytes& expression);
// A requirement set of {type, requirement blob}.
Bytes setOf(const std::vector<std::pair<uint32_t, Bytes>>& requirements);
// The designated requirement a Developer ID signature carries.
Bytes developerIdDesignated(std::string_view id, std::string_view teamId);

}  // namespace requirement

}  // namespace test_signer
