// The C calls of include/copyfile.h on Linux: each hands on to the stand-in
// in copyfile.h, which holds the behaviour.

#include <copyfile.h>

#include "platform/copyfile/copyfile.h"

static_assert(COPYFILE_XATTR == platform::COPYFILE_XATTR && COPYFILE_DATA == platform::COPYFILE_DATA,
              "flags are handed on unchanged");

struct CopyfileStateOpaque {
  platform::copyfile_state_t state;
};

extern "C" {

copyfile_state_t copyfile_state_alloc(void) {
  return new CopyfileStateOpaque{platform::copyfile_state_alloc()};
}

int copyfile_state_free(copyfile_state_t state) {
  if (state == nullptr) return 0;
  const int status = platform::copyfile_state_free(state->state);
  delete state;
  return status;
}

int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags) {
  return platform::fcopyfile(from, to, state == nullptr ? nullptr : state->state, flags);
}

}  // extern "C"
