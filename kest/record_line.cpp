#include "kest/record_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kest {

bool carriesAccessToken(std::string_view message) {
  std::size_t start = message.find("eyJ");
  return start != std::string_view::npos && message.find(".eyJ", start) != std::string_view::npos;
}

void RecordLineBuffer::appendText(const char* text) {
  if (text == nullptr) return;
  // Fields are a few bytes long: copied as they are read, without first
  // measuring them.
  char* at = bytes_.data() + used_;
  char* end = bytes_.data() + bytes_.size();
  for (; *text != '\0'; ++text) {
    if (at == end) {
      used_ = static_cast<std::size_t>(at - bytes_.data());
      grow(1);
      at = bytes_.data() + used_;
      end = bytes_.data() + bytes_.size();
    }
    *at++ = *text;
  }
  used_ = static_cast<std::size_t>(at - bytes_.data());
}

void RecordLineBuffer::grow(std::size_t count) {
  constexpr std::size_t kFirstCapacity = 512;
  bytes_.resize(std::max({kFirstCapacity, bytes_.size() * 2, used_ + count}));
}

namespace {

// Room for the label and the six texts that a line first tries with: their
// lengths are known only by reading them, and they are short.
constexpr std::size_t kShortTextsRoom = 512;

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
  char* put(char* at) const {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
  }
};

// Copies a zero-terminated text (null: nothing) as long as `room` lasts;
// null when it did not.
char* copyText(char* at, std::size_t& room, const char* text) {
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
  std::memcpy(at, threadId.data(), threadId.size());
  at = separator.put(at + threadId.size());
  std::memcpy(at, message.data(), message.size());
  return at + message.size();
}

char* writeFields(char* at, std::size_t textRoom, const char* label, const RecordTexts& texts,
                  std::string_view threadId, std::string_view message,
                  std::string_view separator) {
  if (separator == kRecordSeparator) {
    return writeFields(at, textRoom, label, texts, threadId, message,
                       FixedSeparator<kRecordSeparator.size()>{kRecordSeparator.data()});
  }
  return writeFields(at, textRoom, label, texts, threadId, message, AnySeparator{separator});
}

std::size_t textLength(const char* text) { return text == nullptr ? 0 : std::strlen(text); }

}  // namespace

void appendRecordFields(RecordLineBuffer& line, const char* label, const RecordTexts& texts,
                        std::string_view threadId, std::string_view message,
                        std::string_view separator) {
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

void appendRecordLine(std::string& line, std::string_view timeStamp, const char* label,
                      const RecordTexts& texts, std::string_view threadId, std::string_view message,
                      std::string_view separator) {
  RecordLineBuffer fields;
  fields.append(timeStamp);
  appendRecordFields(fields, label, texts, threadId, message, separator);
  line.append(fields.view());
}

namespace {
// "%x %X" in the POSIX locale: "03/07/21 14:05:09".
constexpr std::size_t kUsualStampLength = 32;
}  // namespace

std::size_t TimeStampFormatter::format(std::time_t seconds, long milliseconds, char* buffer) {
  if (!cached_ || seconds != cachedSecond_) {
    std::tm local{};
    cached_ = localtime_r(&seconds, &local) != nullptr;
    cachedLength_ = cached_ ? std::strftime(cachedText_, sizeof cachedText_, "%x %X", &local) : 0;
    cachedSecond_ = seconds;
    if (!cached_) {
      buffer[0] = '\0';
      return 0;
    }
  }
  if (milliseconds < 0 || milliseconds > 999 || cachedLength_ + 5 > kTimeStampBufferSize) {
    int written = std::snprintf(buffer, kTimeStampBufferSize, "%.*s:%.3ld",
                                static_cast<int>(cachedLength_), cachedText_, milliseconds);
    return written < 0 ? 0 : std::min<std::size_t>(written, kTimeStampBufferSize - 1);
  }
  // The common case, without a printf per record; a stamp as short as the
  // usual one is copied as one block of fixed size (both buffers hold it).
  if (cachedLength_ <= kUsualStampLength) {
    std::memcpy(buffer, cachedText_, kUsualStampLength);
  } else {
    std::memcpy(buffer, cachedText_, cachedLength_);
  }
  char* digits = buffer + cachedLength_;
  digits[0] = ':';
  digits[1] = static_cast<char>('0' + milliseconds / 100);
  digits[2] = static_cast<char>('0' + milliseconds / 10 % 10);
  digits[3] = static_cast<char>('0' + milliseconds % 10);
  digits[4] = '\0';
  return cachedLength_ + 4;
}

}  // namespace kest
