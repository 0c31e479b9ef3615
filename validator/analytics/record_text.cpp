#include "validator/analytics/record_text.h"

#include <rapidjson/document.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstring>

namespace validator {

namespace {

constexpr char kKeyValidator[] = "validator";
constexpr char kKeyCurrentServiceStatus[] = "currentServiceStatus";
constexpr char kKeyIsValidVESK[] = "isValidVESK";
constexpr char kKeyIsValidCustomHookPackage[] = "isValidCustomHookPackage";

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
  if (!document.IsObject() || document.MemberCount() != 4) return false;
  const auto has = [&](const char* key, bool (rapidjson::Value::*isType)() const) {
    const auto member = document.FindMember(key);
    return member != document.MemberEnd() && (member->value.*isType)();
  };
  return has(kKeyValidator, &rapidjson::Value::IsString) &&
         has(kKeyCurrentServiceStatus, &rapidjson::Value::IsString) &&
         has(kKeyIsValidVESK, &rapidjson::Value::IsInt) &&
         has(kKeyIsValidCustomHookPackage, &rapidjson::Value::IsInt);
}

}  // namespace

std::string analyticsJson(const ValidatorAnalytics& analytics) {
  rapidjson::Document document;
  document.SetObject();
  auto& allocator = document.GetAllocator();
  addCopiedString(document, kKeyValidator, analytics.validator);
  addCopiedString(document, kKeyCurrentServiceStatus, analytics.currentServiceStatus);
  document.AddMember(rapidjson::StringRef(kKeyIsValidVESK), analytics.isValidVESK, allocator);
  document.AddMember(rapidjson::StringRef(kKeyIsValidCustomHookPackage),
                     analytics.isValidCustomHookPackage, allocator);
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

std::string prettyRecordJson(std::string_view json) {
  rapidjson::Document document;
  document.Parse(json.data(), json.size());
  rapidjson::StringBuffer buffer;
  rapidjson::PrettyWriter<rapidjson::StringBuffer> writer(buffer);
  document.Accept(writer);
  return std::string(buffer.GetString(), buffer.GetSize());
}

}  // namespace validator
