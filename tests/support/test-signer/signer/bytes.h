// The signer's byte buffers, results, OpenSSL handles and big- and
// little-endian writers.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace test_signer {

using Bytes = std::vector<uint8_t>;

// A value or the text of what went wrong; `value` is empty exactly when
// `error` says why.
template <class T>
struct Result {
  std::optional<T> value;
  std::string error;

  // Leaves `value` empty, which is what the bool conversion tests.
  static Result failure(std::string why) { return Result{std::nullopt, std::move(why)}; }
  explicit operator bool() const { return value.has_value(); }
};

struct X509Deleter {
  void operator()(X509* p) const { X509_free(p); }
};
struct EvpPkeyDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using X509Ptr = std::unique_ptr<X509, X509Deleter>;
using EvpPkeyPtr = std::unique_ptr<EVP_PKEY, EvpPkeyDeleter>;

// `from` must not view `to` itself, since the insertion may reallocate the buffer being read.
inline void append(Bytes& to, std::span<const uint8_t> from) {
  to.insert(to.end(), from.begin(), from.end());
}

// Most significant byte first: 0x01020304 appends 01 02 03 04. The shift is signed so that the
// loop can end below zero.
inline void appendU32BE(Bytes& to, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) to.push_back(static_cast<uint8_t>(v >> shift));
}

inline void appendU64BE(Bytes& to, uint64_t v) {
  appendU32BE(to, static_cast<uint32_t>(v >> 32));
  appendU32BE(to, static_cast<uint32_t>(v));
}

// Overwrites without growing: `to` must already hold at least at + 4 bytes.
inline void putU32BE(Bytes& to, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) to[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

// Least significant byte first: 0x01020304 is stored as 04 03 02 01, under the same size
// precondition.
inline void putU32LE(Bytes& to, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) to[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

// The low half goes first; needs at + 8 bytes present.
inline void putU64LE(Bytes& to, size_t at, uint64_t v) {
  putU32LE(to, at, static_cast<uint32_t>(v));
  putU32LE(to, at + 4, static_cast<uint32_t>(v >> 32));
}

// Copies the characters alone, with no terminating zero.
inline Bytes bytesOf(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace test_signer
