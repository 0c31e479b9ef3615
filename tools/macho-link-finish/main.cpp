// macho-link-finish FILE: finishes a thin Mach-O executable as the macOS
// cross-build's linker cannot (see link_finish.h), in place. Prints what it
// changed; exits 1, leaving FILE as it was, when it refuses.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "tools/macho-link-finish/link_finish.h"
#include "validator_version.h"

namespace {

// Loads the whole file into one byte vector, lets finishExecutable change that copy, and has
// replace put it on disk only when nothing was refused. A refusal therefore happens before any
// write. The exit status is 0 when the file was finished or help or the version was printed, 1
// when it could not be read, finished or written, and 2 for a wrong command line.
constexpr const char* kUsage =
    "usage: macho-link-finish FILE\n"
    "Finishes the thin Mach-O executable FILE in place: exports only _main and\n"
    "__mh_execute_header, marks __DATA_CONST read-only after binding, and makes\n"
    "an ad hoc signature's page hashes again. Refuses (exit 1, FILE unchanged)\n"
    "what it cannot finish soundly.\n";

// An empty file counts as read and gives an empty vector; judging the content is left to
// finishExecutable.
bool readAll(const std::string& path, std::vector<std::uint8_t>& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Writes beside the file and renames over it: a reader sees the linked
// program or the finished one, never a part.
bool replace(const std::string& path, const std::vector<std::uint8_t>& bytes, std::string& error) {
  struct stat original {};
  if (stat(path.c_str(), &original) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Sharing the directory keeps the rename within one file system. mkstemp overwrites the six X's
  // in this string, which rename and unlink use later.
  std::string temporary = path + ".finish-XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  // mkstemp creates the file with mode 0600, so without this the program would lose its execute
  // bits; 0100755 & 07777 gives 0755.
  bool written = fchmod(fd, original.st_mode & 07777) == 0;
  // write may take fewer bytes than asked: if 4096 of 10000 are taken, the next call starts at
  // 4096 with 5904 left.
  for (std::size_t done = 0; written && done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    written = n > 0;
    if (written) done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the final name is not given to data still waiting to be
  // written.
  written = written && fsync(fd) == 0;
  if (close(fd) != 0) written = false;
  if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
    // Taken before unlink, which may change errno.
    error = std::strerror(errno);
    unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string first = argc > 1 ? argv[1] : "";
  if (first == "--help") {
    std::cout << kUsage;
    return 0;
  }
  if (first == "--version") {
    std::cout << "macho-link-finish " << validator::kProjectVersion << "\n";
    return 0;
  }
  // A file whose name begins with a dash has to be given as ./-name.
  if (argc != 2 || first.empty() || first[0] == '-') {
    std::cerr << kUsage;
    return 2;
  }
  std::vector<std::uint8_t> image;
  if (!readAll(first, image)) {
    std::cerr << "macho-link-finish: cannot read " << first << "\n";
    return 1;
  }
  macho_link_finish::FinishReport report;
  if (auto refused = macho_link_finish::finishExecutable(image, report)) {
    std::cerr << "macho-link-finish: " << first << " left as it is: " << *refused << "\n";
    return 1;
  }
  std::string error;
  if (!replace(first, image, error)) {
    std::cerr << "macho-link-finish: cannot write " << first << ": " << error << "\n";
    return 1;
  }
  std::cout << "macho-link-finish: " << first << ": exports " << report.exportsBefore << " -> "
            << report.exportsAfter << ", " << report.symbolsMadeLocal << " symbols made local, "
            << (report.dataConstMadeReadOnly ? "__DATA_CONST read-only after binding"
                                             : "__DATA_CONST as it was")
            << ", " << report.pagesRehashed << " page hashes made again\n";
  return 0;
}
