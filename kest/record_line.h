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
  void push_back(char byte) {
    *reserve(1) = byte;
    ++used_;
  }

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

namespace record_line_detail {

// Room for the label and the six texts that a line first tries with: their
// lengths are known only by reading them, and they are short.
inline constexpr std::size_t kShortTextsRoom = 512;

// An empty view may have no data at all, which memcpy must not be given.
inline char* copyBytes(char* at, std::string_view bytes) {
  if (bytes.empty()) return at;
  std::memcpy(at, bytes.data(), bytes.size());
  return at + bytes.size();
}

// The separator as the line writes it: a length known when compiled lets
// the copy be a few moves instead of a call, for the separator every target
// has; any other goes through memcpy.
template <std::size_t kLength>
struct FixedSeparator {
  const char* text;
  char* put(char* at) const {
    std::memcpy(at, text, kLength);
    return at + kLength;
  }
};

struct AnySeparator {
  std::string_view text;
  char* put(char* at) const { return copyBytes(at, text); }
};

// Copies a zero-terminated text (null: nothing) as long as `room` lasts;
// null when it did not.
inline char* copyText(char* at, std::size_t& room, const char* text) {
  if (text == nullptr) return at;
  for (; *text != '\0'; ++text) {
    if (room == 0) return nullptr;
    --room;
    *at++ = *text;
  }
  return at;
}

// Writes the fields after the time stamp from `at`, which has room for the
// parts of known length and `textRoom` more bytes; null when the label and
// texts needed more than that.
template <typename Separator>
char* writeFields(char* at, std::size_t textRoom, const char* label, const RecordTexts& texts,
                  std::string_view threadId, std::string_view message, Separator separator) {
  at = separator.put(at);
  *at++ = '[';
  if ((at = copyText(at, textRoom, label)) == nullptr) return nullptr;
  *at++ = ']';
  at = separator.put(at);
  for (const char* text : {texts.context1, texts.context2, texts.context3, texts.component,
                           texts.detail1, texts.detail2}) {
    if ((at = copyText(at, textRoom, text)) == nullptr) return nullptr;
    at = separator.put(at);
  }
  at = separator.put(copyBytes(at, threadId));
  return copyBytes(at, message);
}

inline char* writeFields(char* at, std::size_t textRoom, const char* label,
                         const RecordTexts& texts, std::string_view threadId,
                         std::string_view message, std::string_view separator) {
  if (separator == kRecordSeparator) {
    return writeFields(at, textRoom, label, texts, threadId, message,
                       FixedSeparator<kRecordSeparator.size()>{kRecordSeparator.data()});
  }
  return writeFields(at, textRoom, label, texts, threadId, message, AnySeparator{separator});
}

inline std::size_t textLength(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

}  // namespace record_line_detail

// Appends what follows the time stamp, without a line end: the separator,
// "[label]", the six texts, the thread id and the message, with the separator
// after each but the last. The caller has already chosen the label and
// message (redaction included).
// Inline, like the helpers above: it runs for every record, between two
// system calls, where every call and cache line costs.
inline void appendRecordFields(RecordLineBuffer& line, const char* label, const RecordTexts& texts,
                               std::string_view threadId, std::string_view message,
                               std::string_view separator = kRecordSeparator) {
  using namespace record_line_detail;
  constexpr std::size_t kSeparators = 9;
  constexpr std::size_t kBrackets = 2;
  const std::size_t known =
      kSeparators * separator.size() + kBrackets + threadId.size() + message.size();
  std::size_t textRoom = kShortTextsRoom;
  char* start = line.reserve(known + textRoom);
  char* end = writeFields(start, textRoom, label, texts, threadId, message, separator);
  if (end == nullptr) {  // long texts: measured, then written again
    textRoom = textLength(label);
    for (const char* text : {texts.context1, texts.context2, texts.context3, texts.component,
                             texts.detail1, texts.detail2}) {
      textRoom += textLength(text);
    }
    start = line.reserve(known + textRoom);
    end = writeFields(start, textRoom, label, texts, threadId, message, separator);
  }
  line.commit(static_cast<std::size_t>(end - start));
}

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
  std::size_t format(std::time_t seconds, long milliseconds, char* buffer) {
    // The usual case, inline: the second already converted and a stamp as
    // short as the usual one, copied as one block of fixed size (both
    // buffers hold it), then the three digits.
    if (cached_ && seconds == cachedSecond_ && milliseconds >= 0 && milliseconds <= 999 &&
        cachedLength_ <= kUsualStampLength) {
      std::memcpy(buffer, cachedText_, kUsualStampLength);
      char* digits = buffer + cachedLength_;
      digits[0] = ':';
      digits[1] = static_cast<char>('0' + milliseconds / 100);
      digits[2] = static_cast<char>('0' + milliseconds / 10 % 10);
      digits[3] = static_cast<char>('0' + milliseconds % 10);
      digits[4] = '\0';
      return cachedLength_ + 4;
    }
    return formatAnew(seconds, milliseconds, buffer);
  }

 private:
  // "%x %X" in the POSIX locale, "03/07/21 14:05:09", fits with room to spare.
  static constexpr std::size_t kUsualStampLength = 32;
  static_assert(kUsualStampLength + 5 <= kTimeStampBufferSize);

  std::size_t formatAnew(std::time_t seconds, long milliseconds, char* buffer);

  bool cached_ = false;
  std::time_t cachedSecond_ = 0;
  std::size_t cachedLength_ = 0;
  char cachedText_[kTimeStampBufferSize] = {};
};

}  // namespace kest
