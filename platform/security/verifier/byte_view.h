// A bounds-checked view of bytes in a signed file, read big- or little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace platform::security {

// A bounds-checked, non-owning view over bytes. Every read names its byte
// order and answers nullopt instead of reading past the end; sub-ranges fail
// on any overflow of offset + length.
class ByteView {
 public:
  ByteView() = default;
  ByteView(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  explicit ByteView(std::span<const std::uint8_t> bytes)
      : data_(bytes.data()), size_(bytes.size()) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  bool isAllZero() const {
    for (std::size_t i = 0; i < size_; ++i) {
      if (data_[i] != 0) return false;
    }
    return true;
  }

  bool contains(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }

  std::optional<ByteView> sub(std::uint64_t offset, std::uint64_t length) const {
    if (!contains(offset, length)) return std::nullopt;
    return ByteView(data_ + offset, static_cast<std::size_t>(length));
  }
  std::optional<ByteView> from(std::uint64_t offset) const {
    if (offset > size_) return std::nullopt;
    return ByteView(data_ + offset, size_ - static_cast<std::size_t>(offset));
  }

  std::optional<std::uint8_t> readU8(std::uint64_t offset) const {
    if (!contains(offset, 1)) return std::nullopt;
    return data_[offset];
  }
  std::optional<std::uint32_t> readU32BE(std::uint64_t offset) const {
    return read<4, true, std::uint32_t>(offset);
  }
  std::optional<std::uint32_t> readU32LE(std::uint64_t offset) const {
    return read<4, false, std::uint32_t>(offset);
  }
  std::optional<std::uint64_t> readU64BE(std::uint64_t offset) const {
    return read<8, true, std::uint64_t>(offset);
  }
  std::optional<std::uint64_t> readU64LE(std::uint64_t offset) const {
    return read<8, false, std::uint64_t>(offset);
  }

 private:
  template <std::size_t N, bool kBigEndian, typename T>
  std::optional<T> read(std::uint64_t offset) const {
    if (!contains(offset, N)) return std::nullopt;
    T value = 0;
    for (std::size_t i = 0; i < N; ++i) {
      std::size_t index = kBigEndian ? i : N - 1 - i;
      value = static_cast<T>((value << 8) | data_[offset + index]);
    }
    return value;
  }

  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace platform::security
