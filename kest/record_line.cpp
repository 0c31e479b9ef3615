#include "kest/record_line.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace kest {

bool carriesAccessToken(std::string_view message) {
  std::size_t start = message.find("eyJ");
  return start != std::string_view::npos && message.find(".eyJ", start) != std::string_view::npos;
}

namespace {

std::string_view textOrEmpty(const char* text) {
  return text == nullptr ? std::string_view() : text;
}

void appendMiddle(std::string& line, std::string_view label, const RecordTexts& texts,
                  std::string_view threadId, std::string_view separator) {
  line.append("[").append(label).append("]").append(separator);
  for (const char* text : {texts.context1, texts.context2, texts.context3, texts.component,
                           texts.detail1, texts.detail2}) {
    line.append(textOrEmpty(text)).append(separator);
  }
  line.append(threadId).append(separator);
}

}  // namespace

void appendRecordLine(std::string& line, std::string_view timeStamp, std::string_view label,
                      const RecordTexts& texts, std::string_view threadId, std::string_view message,
                      std::string_view separator) {
  line.append(timeStamp).append(separator);
  appendMiddle(line, label, texts, threadId, separator);
  line.append(message);
}

std::string_view RecordMiddleCache::fields(std::string_view label, const RecordTexts& texts,
                                           std::string_view threadId,
                                           std::string_view separator) {
  const std::string_view parts[kParts] = {
      label, textOrEmpty(texts.context1), textOrEmpty(texts.context2),
      textOrEmpty(texts.context3), textOrEmpty(texts.component), textOrEmpty(texts.detail1),
      textOrEmpty(texts.detail2), threadId, separator};
  bool same = valid_;
  for (std::size_t i = 0; same && i < kParts; ++i) same = parts_[i] == parts[i];
  if (!same) {
    for (std::size_t i = 0; i < kParts; ++i) parts_[i].assign(parts[i]);
    text_.clear();
    appendMiddle(text_, label, texts, threadId, separator);
    valid_ = true;
  }
  return text_;
}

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
  // The common case, without a printf per record.
  std::memcpy(buffer, cachedText_, cachedLength_);
  char* digits = buffer + cachedLength_;
  digits[0] = ':';
  digits[1] = static_cast<char>('0' + milliseconds / 100);
  digits[2] = static_cast<char>('0' + milliseconds / 10 % 10);
  digits[3] = static_cast<char>('0' + milliseconds % 10);
  digits[4] = '\0';
  return cachedLength_ + 4;
}

}  // namespace kest
