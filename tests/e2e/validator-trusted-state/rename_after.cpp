// A local user's move in a race with root: waits until a file named NAME
// is renamed into FOLDER (root's install), then at once renames the user's
// own FOLDER/SOURCE over it, and prints "renamed" or "refused: <reason>".
// Touches READY once it watches, so that the race is set up before root
// starts; prints "never renamed" when nothing came within a generous time.
//
//   rename-after FOLDER NAME SOURCE READY

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

namespace {

constexpr int kGiveUpAfterMs = 120 * 1000;

bool eventNames(const char* buffer, ssize_t length, const std::string& name) {
  for (ssize_t at = 0; at < length;) {
    const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
    if (event->len > 0 && name == event->name) return true;
    at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: rename-after FOLDER NAME SOURCE READY\n", stderr);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string name = argv[2];
  const int watcher = inotify_init1(IN_CLOEXEC);
  if (watcher < 0 || inotify_add_watch(watcher, folder.c_str(), IN_MOVED_TO) < 0) {
    std::printf("cannot watch: %s\n", std::strerror(errno));
    return 1;
  }
  std::ofstream(argv[4]) << "watching\n";
  alignas(inotify_event) char buffer[4096];
  for (;;) {
    pollfd wait{watcher, POLLIN, 0};
    if (poll(&wait, 1, kGiveUpAfterMs) <= 0) {
      std::puts("never renamed");
      return 0;
    }
    const ssize_t got = read(watcher, buffer, sizeof buffer);
    if (got > 0 && eventNames(buffer, got, name)) break;
  }
  const std::string source = folder + "/" + argv[3];
  const std::string target = folder + "/" + name;
  if (std::rename(source.c_str(), target.c_str()) == 0) {
    std::puts("renamed");
  } else {
    std::printf("refused: %s\n", std::strerror(errno));
  }
  return 0;
}
