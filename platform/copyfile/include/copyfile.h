// Our declarations of the copyfile(3) calls the validator makes, written from Apple's manual page; on macOS the system's <copyfile.h> is used instead.
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// https://developer.apple.com/library/archive/documentation/System/Conceptual/ManPages_iPhoneOS/man3/copyfile.3.html
typedef uint32_t copyfile_flags_t;
typedef struct CopyfileStateOpaque* copyfile_state_t;

// Enumerators rather than the manual's macros, so that the names stay free
// for the stand-in's own C++ declarations (copyfile.h in this folder).
enum {
  COPYFILE_XATTR = 1u << 2,  // the extended attributes
  COPYFILE_DATA = 1u << 3,   // the data
};

copyfile_state_t copyfile_state_alloc(void);
int copyfile_state_free(copyfile_state_t state);
int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags);

#ifdef __cplusplus
}
#endif
