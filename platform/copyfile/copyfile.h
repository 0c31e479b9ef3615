// Stand-in for the system's copyfile(3), reduced to what the validator asks
// of it: a file's data and its extended attributes, with a fresh state.
// Mode, owner and times of the source are never copied.
#pragma once

#include <cstdint>

namespace platform {

using copyfile_flags_t = std::uint32_t;

inline constexpr copyfile_flags_t COPYFILE_XATTR = 1u << 2;
inline constexpr copyfile_flags_t COPYFILE_DATA = 1u << 3;

// Opaque copy state. Owned by the caller: allocated by copyfile_state_alloc,
// released by copyfile_state_free.
struct CopyfileState;
using copyfile_state_t = CopyfileState*;

copyfile_state_t copyfile_state_alloc();
// Null is ignored. Always 0.
int copyfile_state_free(copyfile_state_t state);

// Copies `from` onto `to`. Answers 0 with errno 0 on success, -1 with errno
// set on failure. `state` may be null. Flags other than COPYFILE_DATA and
// COPYFILE_XATTR are refused with EINVAL.
//
// - A new destination is created with the source's permission bits plus
//   owner write, filtered by the umask; set-id bits are not carried over.
// - An existing destination is truncated in place (same inode) and gets its
//   previous mode and owner back afterwards; a symbolic link there is
//   followed, a dangling one fails with ENOENT. An owner that cannot be put
//   back does not fail the copy, but then the mode comes back without its
//   set-user-id and set-group-id bits.
// - A source that is not a regular file is refused (a folder with EISDIR,
//   anything else with ENOTSUP) before anything is read from it or the
//   destination is touched; a FIFO is not waited on.
// - Source and destination being the same file is a success that changes
//   nothing.
// - Extended attributes of the user and trusted namespaces are copied after
//   those on the destination were removed. Kernel-managed namespaces
//   (system: ACLs, security: labels and capabilities) are left alone: no
//   ACL copy is asked for, and capabilities must never travel with a copy.
// - The quarantine (quarantine.h) is no attribute to that copy: it is
//   neither removed from the destination nor copied with the others. The
//   source's quarantine is put on the destination whatever the flags, so a
//   copy of a quarantined file is always quarantined, and a destination
//   that carries one keeps it when the source is clean. A quarantine that
//   cannot be put on the destination fails the copy.
// - A failed data copy removes the destination path; a failed attribute
//   copy leaves the created or truncated destination behind.
int copyfile(const char* from, const char* to, copyfile_state_t state, copyfile_flags_t flags);

// The same copy between two open descriptors: `from` must be a regular file
// open for reading, `to` open for writing. The source's quarantine goes onto
// `to` as above, the other attributes on `to` are replaced by those of
// `from`, then the data of `from`, from its current
// offset, is written at `to`'s offset. Nothing is created, truncated,
// removed or given another mode or owner: the caller owns both files.
// Answers as copyfile does; a failure leaves whatever was written so far.
int fcopyfile(int from, int to, copyfile_state_t state, copyfile_flags_t flags);

}  // namespace platform
