#include "tools/launchd-sim/journal.h"

#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void writeString(Writer& writer, std::string_view text) {
  writer.String(text.data(), static_cast<rapidjson::SizeType>(text.size()));
}

void writeStrings(Writer& writer, const std::vector<std::string>& items) {
  writer.StartArray();
  for (const auto& item : items) writeString(writer, item);
  writer.EndArray();
}

// The member's value, or null. Takes a const object so that both iterators
// are const ones.
const rapidjson::Value* findMember(const rapidjson::Value& object, const char* key) {
  const auto it = object.FindMember(key);
  return it == object.MemberEnd() ? nullptr : &it->value;
}

bool readString(const rapidjson::Value& object, const char* key, std::string& out) {
  const rapidjson::Value* value = findMember(object, key);
  if (value == nullptr || !value->IsString()) return false;
  out.assign(value->GetString(), value->GetStringLength());
  return true;
}

bool readStrings(const rapidjson::Value& object, const char* key, std::vector<std::string>& out) {
  const rapidjson::Value* value = findMember(object, key);
  if (value == nullptr || !value->IsArray()) return false;
  for (const auto& item : value->GetArray()) {
    if (!item.IsString()) return false;
    out.emplace_back(item.GetString(), item.GetStringLength());
  }
  return true;
}

}  // namespace

std::string formatJournalLine(const JournalEntry& entry) {
  rapidjson::StringBuffer buffer;
  Writer writer(buffer);
  writer.StartObject();
  writer.Key("euid");
  writer.Uint(entry.euid);
  writer.Key("profile");
  writeString(writer, entry.profile);
  writer.Key("domain");
  writeString(writer, entry.domain);
  writer.Key("argv");
  writeStrings(writer, entry.argv);
  writer.Key("stdout");
  writeString(writer, entry.stdoutText);
  writer.Key("stderr");
  writeString(writer, entry.stderrText);
  writer.Key("exit");
  writer.Int(entry.exitStatus);
  writer.Key("changes");
  writeStrings(writer, entry.changes);
  writer.Key("at");
  writer.Int64(entry.atNanoseconds);
  writer.EndObject();
  return std::string(buffer.GetString(), buffer.GetSize()) + "\n";
}

std::optional<JournalEntry> parseJournalLine(std::string_view line) {
  rapidjson::Document document;
  document.Parse(line.data(), line.size());
  if (document.HasParseError() || !document.IsObject()) return std::nullopt;
  JournalEntry entry;
  const rapidjson::Value* euid = findMember(document, "euid");
  const rapidjson::Value* status = findMember(document, "exit");
  if (euid == nullptr || !euid->IsUint() || status == nullptr || !status->IsInt() ||
      !readString(document, "profile", entry.profile) ||
      !readString(document, "domain", entry.domain) || !readStrings(document, "argv", entry.argv) ||
      !readString(document, "stdout", entry.stdoutText) ||
      !readString(document, "stderr", entry.stderrText) ||
      !readStrings(document, "changes", entry.changes)) {
    return std::nullopt;
  }
  entry.euid = euid->GetUint();
  entry.exitStatus = status->GetInt();
  const rapidjson::Value* at = findMember(document, "at");
  if (at != nullptr && !at->IsInt64()) return std::nullopt;
  if (at != nullptr) entry.atNanoseconds = at->GetInt64();
  return entry;
}

std::vector<JournalEntry> parseJournal(std::string_view text, size_t* badLines) {
  std::vector<JournalEntry> entries;
  size_t bad = 0;
  for (const std::string_view line : splitLines(text)) {
    auto entry = parseJournalLine(line);
    if (entry)
      entries.push_back(std::move(*entry));
    else
      ++bad;
  }
  if (badLines) *badLines = bad;
  return entries;
}

}  // namespace launchd_sim
