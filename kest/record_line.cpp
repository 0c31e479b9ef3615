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

void appendRecordLine(std::string& line, std::string_view timeStamp, const char* label,
                      const RecordTexts& texts, std::string_view threadId, std::string_view message,
                      std::string_view separator) {
  RecordLineBuffer fields;
  fields.append(timeStamp);
  appendRecordFields(fields, label, texts, threadId, message, separator);
  line.append(fields.view());
}

std::size_t TimeStampFormatter::formatAnew(std::time_t seconds, long milliseconds, char* buffer) {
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
  // Converted now: the usual case goes on inline; any other is printed.
  if (milliseconds >= 0 && milliseconds <= 999 && cachedLength_ <= kUsualStampLength) {
    return format(seconds, milliseconds, buffer);
  }
  int written = std::snprintf(buffer, kTimeStampBufferSize, "%.*s:%.3ld",
                              static_cast<int>(cachedLength_), cachedText_, milliseconds);
  return written < 0 ? 0 : std::min<std::size_t>(written, kTimeStampBufferSize - 1);
}

}  // namespace kest
