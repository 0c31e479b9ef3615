// The text of one log record line, as pure functions of the record: the file
// target feeds them the clock, the thread id and its own buffers.
#pragma once

#include <cstddef>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>

namespace kest {

inline constexpr std::string_view kRecordSeparator = " | ";
inline constexpr std::string_view kTokenNotice = "Found access/device token. Log skipped.";
// The level shown on a line whose message was replaced by kTokenNotice.
inline constexpr int kTokenNoticeLevel = 40;
// Size of the buffer a time stamp is written into.
inline constexpr std::size_t kTimeStampBufferSize = 256;

// True when the message holds "eyJ" and, from there on, ".eyJ": the shape of
// an encoded access or device token, which must never reach the file.
bool carriesAccessToken(std::string_view message);

// The six texts of a record after the time stamp and level; null prints empty.
struct RecordTexts {
  const char* context1 = nullptr;
  const char* context2 = nullptr;
  const char* context3 = nullptr;
  const char* component = nullptr;
  const char* detail1 = nullptr;
  const char* detail2 = nullptr;
};

// A line's bytes, in a buffer kept from one line to the next: after the
// first few lines, building one costs no allocation and no length pass over
// the short texts, only the copying. Writing past what the buffer holds grows
// it.
class RecordLineBuffer {
 public:
  void clear() { used_ = 0; }
  std::string_view view() const { return {bytes_.data(), used_}; }
  std::size_t size() const { return used_; }

  void append(std::string_view bytes) {
    char* at = reserve(bytes.size());
    if (!bytes.empty()) std::memcpy(at, bytes.data(), bytes.size());
    used_ += bytes.size();
  }
  // A zero-terminated text; null appends nothing.
  void appendText(const char* text);
  void push_back(char byte) { *reserve(1) = byte; ++used_; }

  // Room for `count` more bytes at the end, written by the caller, who then
  // commits how many of them the line keeps.
  char* reserve(std::size_t count) {
    if (bytes_.size() - used_ < count) grow(count);
    return bytes_.data() + used_;
  }
  void commit(std::size_t count) { used_ += count; }

 private:
  void grow(std::size_t count);

  std::string bytes_;  // its size is the capacity; only used_ bytes are the line
  std::size_t used_ = 0;
};

// Appends what follows the time stamp, without a line end: the separator,
// "[label]", the six texts, the thread id and the message, with the separator
// after each but the last. The caller has already chosen the label and
// message (redaction included).
void appendRecordFields(RecordLineBuffer& line, const char* label, const RecordTexts& texts,
                        std::string_view threadId, std::string_view message,
                        std::string_view separator = kRecordSeparator);

// The whole line, time stamp first, appended to `line`.
void appendRecordLine(std::string& line, std::string_view timeStamp, const char* label,
                      const RecordTexts& texts, std::string_view threadId, std::string_view message,
                      std::string_view separator = kRecordSeparator);

// Formats local time as "%x %X" in the process's locale followed by ":" and
// the milliseconds in at least three digits, as in "03/07/21 14:05:09:123".
// The conversion of the seconds, the costly part, is done once per second:
// one formatter serves one writer at a time (the file target holds its lock).
class TimeStampFormatter {
 public:
  // Writes the zero-terminated stamp into buffer (kTimeStampBufferSize bytes)
  // and returns its length (0 when the seconds could not be converted).
  std::size_t format(std::time_t seconds, long milliseconds, char* buffer);

 private:
  bool cached_ = false;
  std::time_t cachedSecond_ = 0;
  std::size_t cachedLength_ = 0;
  char cachedText_[kTimeStampBufferSize] = {};
};

}  // namespace kest
