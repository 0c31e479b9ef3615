#include "platform/security/verifier/mapped_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform::security {

namespace {

std::string describe(const char* call, const std::string& path, int errorNumber) {
  return std::string(call) + "(" + path + "): " + std::strerror(errorNumber);
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path, std::string& error) {
  // Non-blocking: opening a named pipe for reading would otherwise wait for a
  // writer. It changes nothing for a regular file, the only kind mapped.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    error = describe("open", path, errno);
    return nullptr;
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    error = describe("fstat", path, errno);
    ::close(fd);
    return nullptr;
  }
  if (!S_ISREG(info.st_mode)) {
    error = path + ": not a regular file";
    ::close(fd);
    return nullptr;
  }
  if (info.st_size == 0) {
    error = path + ": empty file";
    ::close(fd);
    return nullptr;
  }
  auto size = static_cast<std::size_t>(info.st_size);
  void* data = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  int mapError = errno;
  // The mapping keeps the file's pages reachable; the descriptor is no
  // longer needed.
  ::close(fd);
  if (data == MAP_FAILED) {
    error = describe("mmap", path, mapError);
    return nullptr;
  }
  return std::unique_ptr<MappedFile>(new MappedFile(static_cast<const std::uint8_t*>(data), size));
}

MappedFile::~MappedFile() { ::munmap(const_cast<std::uint8_t*>(data_), size_); }

}  // namespace platform::security
