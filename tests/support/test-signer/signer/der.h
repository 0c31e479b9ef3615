// A small DER writer: the CMS signatures are put together by hand because
// OpenSSL sorts the values of a multi-valued attribute when it encodes them,
// and the signatures under test must keep the order they are given.
#pragma once

#include <ctime>
#include <initializer_list>

#include "tests/support/test-signer/signer/bytes.h"

namespace test_signer::der {

// Tag, definite length, content.
Bytes tlv(uint8_t tag, std::span<const uint8_t> content);

// The concatenation of the parts, in the order given.
Bytes join(std::initializer_list<Bytes> parts);

Bytes sequence(std::initializer_list<Bytes> parts);
// A SET whose members stay in the given order (DER would sort them).
Bytes setInOrder(std::initializer_list<Bytes> parts);
Bytes setInOrder(const std::vector<Bytes>& parts);
// [n] around the content, constructed.
Bytes contextTag(uint8_t n, std::span<const uint8_t> content);

// An OBJECT IDENTIFIER from dotted text; empty when the text is no OID.
Bytes oid(const char* dotted);
Bytes integer(uint64_t value);
Bytes null();
Bytes octetString(std::span<const uint8_t> content);
Bytes utcTime(std::time_t at);
Bytes generalizedTime(std::time_t at);
// AlgorithmIdentifier { oid, NULL }.
Bytes algorithm(const char* dotted);

// The same element in BER with indefinite lengths for the constructed
// elements of the outer `levels` levels; deeper ones stay as they are.
// Expects DER with single-byte tags; returns it unchanged where it is not.
Bytes withIndefiniteLengths(std::span<const uint8_t> der, int levels);

}  // namespace test_signer::der
