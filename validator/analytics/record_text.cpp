#include "validator/analytics/record_text.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstring>
#include <iterator>

#include "validator/analytics/base64.h"

namespace validator {

namespace {

// The text up to its first zero byte, as a C string would be read.
rapidjson::SizeType lengthToFirstZero(const std::string& text) {
  return static_cast<rapidjson::SizeType>(std::strlen(text.c_str()));
}

void addCopiedString(rapidjson::Document& document, const char* key, const std::string& text) {
  auto& allocator = document.GetAllocator();
  rapidjson::Value value;
  value.SetString(text.c_str(), lengthToFirstZero(text), allocator);
  document.AddMember(rapidjson::StringRef(key), value, allocator);
}

bool isExpectedObject(const rapidjson::Document& document) {
  if (!document.IsObject() || document.MemberCount() != std::size(kRecordMembers)) return false;
  for (const RecordMember& expected : kRecordMembers) {
    const auto member = document.FindMember(expected.key);
    if (member == document.MemberEnd()) return false;
    if (!(expected.text != nullptr ? member->value.IsString() : member->value.IsInt())) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string analyticsJson(const ValidatorAnalytics& analytics) {
  rapidjson::Document document;
  document.SetObject();
  for (const RecordMember& member : kRecordMembers) {
    if (member.text != nullptr) {
      addCopiedString(document, member.key, analytics.*member.text);
    } else {
      document.AddMember(rapidjson::StringRef(member.key), analytics.*member.number,
                         document.GetAllocator());
    }
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

StoredRecord readStoredRecord(std::string_view fileContent) {
  const auto json = decodeBase64(fileContent);
  if (!json) return {StoredRecordError::kNotBase64, {}};
  rapidjson::Document document;
  document.Parse(json->data(), json->size());
  if (document.HasParseError()) return {StoredRecordError::kNotJson, {}};
  if (!isExpectedObject(document)) return {StoredRecordError::kNotExpectedObject, {}};
  return {StoredRecordError::kNone, *json};
}

std::string recordMemberKeys() {
  std::string keys;
  for (const RecordMember& member : kRecordMembers) {
    if (!keys.empty()) keys += ", ";
    keys += member.key;
  }
  return keys;
}

std::string prettyRecordJson(std::string_view json) {
  rapidjson::Document document;
  document.Parse(json.data(), json.size());
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace validator
