// The text of one log record line, as pure functions of the record: the file
// target feeds them the clock, the thread id and its own buffers.
#pragma once

#include <cstddef>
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

// Appends, without a line end: time stamp, "[label]", the six texts, the
// thread id and the message, with the separator after each but the last. The
// caller has already chosen the label and message (redaction included).
void appendRecordLine(std::string& line, std::string_view timeStamp, std::string_view label,
                      const RecordTexts& texts, std::string_view threadId, std::string_view message,
                      std::string_view separator = kRecordSeparator);

// The fields between the time stamp and the message ("[label]", the six
// texts and the thread id, each followed by the separator) seldom change
// between one writer's records: kept from the previous record and built
// again only when one of them differs.
class RecordMiddleCache {
 public:
  std::string_view fields(std::string_view label, const RecordTexts& texts,
                          std::string_view threadId, std::string_view separator);

 private:
  static constexpr std::size_t kParts = 9;
  bool valid_ = false;
  std::string parts_[kParts];
  std::string text_;
};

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
