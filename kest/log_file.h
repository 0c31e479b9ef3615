// A log file opened by descriptor. Log files live in folders that others can
// write to (the run log sits in /tmp) while the writer is root, so a file is
// never reached through a final symbolic link, only regular files with no
// other name (no hard link) are used, and the mode of a new file is set on
// its descriptor, never by path.
//
// State works like a stream's: a failed open, write, mode change or close
// sets the fail state (a failed write also the bad state); a successful open
// clears it. The object owns its descriptor and closes it when destroyed.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <string_view>

namespace kest {

class LogFile {
 public:
  // Permissions asked for when a file is created (the umask still applies;
  // setMode makes them exact).
  static constexpr mode_t kCreationMode = 0666;

  LogFile() = default;
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  // Opens `path` for writing at its end, creating it when missing. Closes a
  // file already open first. Refuses a final symbolic link, a regular file
  // with a second name (a hard link), and anything that is not a regular
  // file (a FIFO, a device, a folder). Returns good().
  bool openForAppend(const std::string& path);
  // As openForAppend, but empties the file once it is known to be a regular
  // file of its own.
  bool openForTruncation(const std::string& path);
  // Creates `path` as a new file and opens it for writing; fails (EEXIST)
  // when anything is at the path already, a link included, so the file is
  // this process's own and nobody else's content is in it. Returns good().
  bool createNew(const std::string& path);

  bool is_open() const { return descriptor_ >= 0; }
  // Whether the last successful open created the file.
  bool wasCreated() const { return created_; }

  // Sets the permission bits of the open file. False (fail state) when no
  // file is open or the change is refused; errno tells why.
  bool setMode(mode_t mode);

  // Writes `text` and "\n" at the end of the file in one write, repeated
  // only for what a short write left. Nothing is written in a failed state.
  // Returns good().
  bool writeLine(std::string_view text);
  // Writes all of `bytes` at the current position (the end, after
  // openForAppend), repeating only for what a short write left. Nothing is
  // written in a failed state. Returns good().
  bool write(std::string_view bytes) {
    if (!is_open() || !good()) {
      bad_ = true;
      return false;
    }
    if (bytes.empty()) return true;
    // A regular file takes a line in one write: that case returns from the
    // kernel straight into the caller.
    const ssize_t written = ::write(descriptor_, bytes.data(), bytes.size());
    return written == static_cast<ssize_t>(bytes.size()) || writeRest(bytes, written);
  }
  // Appends `line` (a whole record line, its line end included) in one
  // write, whatever became of earlier writes: a write that failed (a full
  // volume) costs its own line only, and the state is cleared first. After
  // a write of this file that failed, and first after opening a file that
  // was there already, the line starts on a line of its own unless the file
  // ends with a line end: a torn line never has another glued onto it.
  // Returns good().
  bool appendLine(std::string_view line) {
    if (!is_open()) {
      bad_ = true;
      return false;
    }
    if (!good() || mayEndMidLine_) [[unlikely]] {
      return appendAfterFailure(line);
    }
    const ssize_t written = ::write(descriptor_, line.data(), line.size());
    return written == static_cast<ssize_t>(line.size()) || finishLine(line, written);
  }
  // Writes are unbuffered: nothing to flush. Returns good().
  bool flush() const { return good(); }

  // Closes the file. Closing a file that is not open, or a failed close,
  // sets the fail state.
  void close();

  bool good() const { return !fail_ && !bad_; }
  bool fail() const { return fail_ || bad_; }
  bool bad() const { return bad_; }
  void clear() { fail_ = bad_ = false; }

  // The open descriptor, or -1. Still owned by this object.
  int descriptor() const { return descriptor_; }

 private:
  bool open(const std::string& path, bool truncate);
  bool adopt(int fd, bool created, bool truncate);
  // What the first write of `bytes` left (it wrote `written` bytes, or
  // failed with -1): retried after an interruption, continued after a short
  // write. Returns good().
  bool writeRest(std::string_view bytes, ssize_t written);
  // appendLine's cases past the common one.
  bool appendAfterFailure(std::string_view line);
  bool finishLine(std::string_view line, ssize_t written);
  // Whether the file ends with a line end; nothing when it cannot be read.
  std::optional<bool> endsWithLineEnd() const;

  int descriptor_ = -1;
  bool created_ = false;
  bool fail_ = false;
  bool bad_ = false;
  // A write failed since the last line written whole, or nothing was
  // written since a file that existed was opened: the file may end in the
  // middle of a line.
  bool mayEndMidLine_ = false;
  // A write of this object's failed since its last line written whole.
  bool failedSinceLastLine_ = false;
};

// What a copy of held data did.
struct HeldDataCopy {
  bool complete = false;    // every byte asked for was read and written
  long long copied = 0;     // bytes written to the destination
  bool cutAtLimit = false;  // the source held more than the limit allowed
};

// Appends to `destination` the bytes that `source` (a regular file) really
// holds, in order from its start, at most `limit` of them. Holes are left
// out: a range never written reads as zeros but takes no space, so copying it
// would cost the disk what the source never did (a file anyone may write can
// be made to look a terabyte long in an instant). Where the file system
// cannot tell holes, the whole file counts as held. Reads from the source's
// offsets, not its position.
HeldDataCopy copyHeldData(int source, int destination, long long limit);

}  // namespace kest
