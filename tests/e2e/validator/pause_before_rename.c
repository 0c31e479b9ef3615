/* Test-only, preloaded into the validator by the end-to-end tests: the
 * first rename whose source name starts with $PAUSE_BEFORE_RENAME writes the
 * process's pid into the new file $PAUSE_MARKER and waits until that file is
 * removed, then renames. A test kills the process there: between a new
 * file written in full and its rename into place. Without both variables,
 * or for any other name, it renames at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int paused_once;

static const char* last_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

static void pause_if_named(const char* source) {
  const char* prefix = getenv("PAUSE_BEFORE_RENAME");
  const char* marker = getenv("PAUSE_MARKER");
  if (paused_once || !prefix || !*prefix || !marker || !*marker) return;
  if (strncmp(last_name(source), prefix, strlen(prefix)) != 0) return;
  paused_once = 1;
  const int fd = open(marker, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  char pid[32];
  const int length = snprintf(pid, sizeof pid, "%d\n", (int)getpid());
  const int written = write(fd, pid, (size_t)length) == length;
  close(fd);
  if (!written) return;
  struct stat status;
  while (lstat(marker, &status) == 0) usleep(10000);
}

/* The next definition of `name`, into the function pointer at `real` (a
 * copy of its bytes: ISO C has no conversion from an object pointer). */
static void next_definition(const char* name, void* real, size_t size) {
  void* symbol = dlsym(RTLD_NEXT, name);
  memcpy(real, &symbol, size);
}

int rename(const char* source, const char* destination) {
  int (*real)(const char*, const char*);
  next_definition("rename", &real, sizeof real);
  pause_if_named(source);
  return real(source, destination);
}

int renameat(int sourceFolder, const char* source, int destinationFolder, const char* destination) {
  int (*real)(int, const char*, int, const char*);
  next_definition("renameat", &real, sizeof real);
  pause_if_named(source);
  return real(sourceFolder, source, destinationFolder, destination);
}

int renameat2(int sourceFolder, const char* source, int destinationFolder, const char* destination,
              unsigned int flags) {
  int (*real)(int, const char*, int, const char*, unsigned int);
  next_definition("renameat2", &real, sizeof real);
  pause_if_named(source);
  return real(sourceFolder, source, destinationFolder, destination, flags);
}
