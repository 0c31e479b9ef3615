// A file mapped read-only for the verifier.
#pragma once

#include <memory>
#include <string>

#include "platform/security/verifier/byte_view.h"

namespace platform::security {

// A regular file mapped read-only into memory for the lifetime of the
// object. The bytes are never copied.
class MappedFile {
 public:
  // Maps `path`. Null with `error` set (naming the call, the path and the
  // errno text) when the file is missing, unreadable, not a regular file or
  // empty.
  static std::unique_ptr<MappedFile> open(const std::string& path, std::string& error);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  ByteView bytes() const { return ByteView(data_, size_); }

 private:
  MappedFile(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  const std::uint8_t* data_;
  std::size_t size_;
};

}  // namespace platform::security
