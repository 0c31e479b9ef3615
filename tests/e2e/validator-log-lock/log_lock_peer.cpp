// log-lock-peer: another local user of the run log's lock, as the end-to-end
// tests need one. It follows the lock's plain algorithm (attach, or create
// and set the lock to 1; count itself; take and give back with undo) and can
// misbehave the ways a user can.
//
//   log-lock-peer hold FILE READY        take the lock, create READY, hold it
//                                        until killed
//   log-lock-peer take-without-undo FILE take the lock without undo and end
//   log-lock-peer plain-create FILE      create the set, set the lock to 1, end
//   log-lock-peer join-in-window FILE GO wait for the set, count itself in it,
//                                        write a record under the lock; once GO
//                                        exists write a second one and leave
//   log-lock-peer stamp FILE             operate on the lock without changing it
//                                        (a wait for zero, which a held lock
//                                        passes) and end: the set then names
//                                        this dead process as the lock's last
//                                        operator
//   log-lock-peer count-in FILE          count itself into the existing set
//                                        without undo and end
//   log-lock-peer state FILE             print "no set" or "users N lock V"
//
// Exit 0 on success, 1 on a failed step, 2 on bad arguments, 3 when a record
// could not be written because the set was gone.
#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kProject = 11;
constexpr unsigned short kUsers = 0;
constexpr unsigned short kLock = 1;
// A hang guard only: every wait here ends on an event long before.
constexpr int kPollLimit = 120'000;  // of 1 ms

key_t keyOf(const char* file) {
  int fd = open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd != -1) {
    fchmod(fd, 0666);
    close(fd);
  }
  return ftok(file, kProject);
}

// The plain algorithm's create: attach, or create and set the lock to 1.
int attachOrCreate(key_t key) {
  int id = semget(key, 0, 0);
  if (id != -1) return id;
  id = semget(key, 2, IPC_CREAT | 0666);
  if (id != -1 && semctl(id, kLock, SETVAL, 1) == -1) return -1;
  return id;
}

bool operate(int id, unsigned short semaphore, short change, short flags) {
  sembuf operation{semaphore, change, flags};
  int result;
  do {
    result = semop(id, &operation, 1);
  } while (result == -1 && errno == EINTR);
  return result == 0;
}

bool countIn(int id) { return operate(id, kUsers, 1, IPC_NOWAIT); }

bool appendRecord(const char* file, const char* message) {
  std::string line = "12/24/26 00:00:00:000 | [INFO] |  |  |  | Peer |  |  | 1 | ";
  line += message;
  line += "\n";
  int fd = open(file, O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd == -1) return false;
  bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  close(fd);
  return written;
}

bool existsFile(const char* path) {
  struct stat status {};
  return stat(path, &status) == 0;
}

int hold(const char* file, const char* ready) {
  int id = attachOrCreate(keyOf(file));
  if (id == -1 || !countIn(id) || !operate(id, kLock, -1, SEM_UNDO)) return 1;
  int fd = open(ready, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd == -1) return 1;
  close(fd);
  for (;;) pause();
}

int takeWithoutUndo(const char* file) {
  int id = attachOrCreate(keyOf(file));
  return id != -1 && countIn(id) && operate(id, kLock, -1, 0) ? 0 : 1;
}

int plainCreate(const char* file) {
  int id = semget(keyOf(file), 2, IPC_CREAT | IPC_EXCL | 0666);
  return id != -1 && semctl(id, kLock, SETVAL, 1) == 0 ? 0 : 1;
}

// A record under the lock; 3 when the set is gone.
int recordUnderLock(int id, const char* file, const char* message) {
  if (!operate(id, kLock, -1, SEM_UNDO)) return errno == EIDRM || errno == EINVAL ? 3 : 1;
  bool written = appendRecord(file, message);
  operate(id, kLock, 1, SEM_UNDO);
  return written ? 0 : 1;
}

int joinInWindow(const char* file, const char* go) {
  int id = -1;
  for (int poll = 0; poll < kPollLimit && id == -1; ++poll) {
    key_t key = ftok(file, kProject);
    if (key != -1) id = semget(key, 0, 0);
    if (id == -1) usleep(1000);
  }
  if (id == -1 || !countIn(id)) return 1;
  int result = recordUnderLock(id, file, "peer record 1");
  if (result != 0) return result;
  for (int poll = 0; poll < kPollLimit && !existsFile(go); ++poll) usleep(1000);
  result = recordUnderLock(id, file, "peer record 2");
  if (result != 0) return result;
  if (!operate(id, kUsers, -1, IPC_NOWAIT)) return 1;
  if (semctl(id, kUsers, GETVAL) == 0) semctl(id, 0, IPC_RMID);
  return 0;
}

int existingSet(const char* file) {
  key_t key = ftok(file, kProject);
  return key == -1 ? -1 : semget(key, 0, 0);
}

int stamp(const char* file) {
  int id = existingSet(file);
  return id != -1 && operate(id, kLock, 0, IPC_NOWAIT) ? 0 : 1;
}

int countInExisting(const char* file) {
  int id = existingSet(file);
  return id != -1 && countIn(id) ? 0 : 1;
}

int state(const char* file) {
  int id = semget(ftok(file, kProject), 0, 0);
  if (id == -1) {
    std::printf("no set\n");
  } else {
    std::printf("users %d lock %d\n", semctl(id, kUsers, GETVAL), semctl(id, kLock, GETVAL));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "hold" && argc == 4) return hold(argv[2], argv[3]);
  if (command == "take-without-undo" && argc == 3) return takeWithoutUndo(argv[2]);
  if (command == "plain-create" && argc == 3) return plainCreate(argv[2]);
  if (command == "join-in-window" && argc == 4) return joinInWindow(argv[2], argv[3]);
  if (command == "stamp" && argc == 3) return stamp(argv[2]);
  if (command == "count-in" && argc == 3) return countInExisting(argv[2]);
  if (command == "state" && argc == 3) return state(argv[2]);
  std::fprintf(stderr, "usage: see the top of log_lock_peer.cpp\n");
  return 2;
}
