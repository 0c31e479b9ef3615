// Test-only: building binary structures field by field.
#pragma once

// Test-only: builds binary structures byte by byte, in the byte order each
// call names, so that a test states the one field it breaks.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/security/verifier/byte_view.h"

namespace platform::security::testing {

class ByteBuilder {
 public:
  ByteBuilder& u8(std::uint8_t value) {
    bytes_.push_back(value);
    return *this;
  }
  ByteBuilder& u32be(std::uint32_t value) { return put(value, 4, true); }
  ByteBuilder& u32le(std::uint32_t value) { return put(value, 4, false); }
  ByteBuilder& u64be(std::uint64_t value) { return put(value, 8, true); }
  ByteBuilder& u64le(std::uint64_t value) { return put(value, 8, false); }
  ByteBuilder& text(const std::string& value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i) u8(i < value.size() ? value[i] : 0);
    return *this;
  }
  ByteBuilder& cString(const std::string& value) { return text(value, value.size() + 1); }
  ByteBuilder& bytes(const std::vector<std::uint8_t>& value) {
    bytes_.insert(bytes_.end(), value.begin(), value.end());
    return *this;
  }
  ByteBuilder& zeros(std::size_t count) { return bytes(std::vector<std::uint8_t>(count, 0)); }
  ByteBuilder& padTo(std::size_t size) {
    if (bytes_.size() < size) zeros(size - bytes_.size());
    return *this;
  }

  void setU32be(std::size_t at, std::uint32_t value) { set(at, value, 4, true); }
  void setU32le(std::size_t at, std::uint32_t value) { set(at, value, 4, false); }
  void setU64be(std::size_t at, std::uint64_t value) { set(at, value, 8, true); }

  std::size_t size() const { return bytes_.size(); }
  std::vector<std::uint8_t>& data() { return bytes_; }
  ByteView view() const { return ByteView(bytes_.data(), bytes_.size()); }

 private:
  ByteBuilder& put(std::uint64_t value, int width, bool bigEndian) {
    std::size_t at = bytes_.size();
    zeros(static_cast<std::size_t>(width));
    set(at, value, width, bigEndian);
    return *this;
  }
  void set(std::size_t at, std::uint64_t value, int width, bool bigEndian) {
    for (int i = 0; i < width; ++i) {
      int shift = 8 * (bigEndian ? width - 1 - i : i);
      bytes_[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> shift);
    }
  }

  std::vector<std::uint8_t> bytes_;
};

}  // namespace platform::security::testing
