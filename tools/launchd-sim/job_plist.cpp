#include "tools/launchd-sim/job_plist.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "vocabulary/hex_text.h"

namespace launchd_sim {
namespace {

constexpr std::string_view kBinaryMagic = "bplist00";

bool looksLikeXml(std::string_view bytes) {
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  const auto start = bytes.find_first_not_of(" \t\r\n");
  return start != std::string_view::npos && bytes.substr(start).starts_with("<");
}

bool boolValue(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_BOOLEAN) return false;
  uint8_t value = 0;
  plist_get_bool_val(node, &value);
  return value != 0;
}

std::vector<std::string> stringArray(plist_t node) {
  std::vector<std::string> items;
  if (node == nullptr || plist_get_node_type(node) != PLIST_ARRAY) return items;
  const uint32_t count = plist_array_get_size(node);
  for (uint32_t i = 0; i < count; ++i) {
    items.push_back(plistString(plist_array_get_item(node, i)).value_or(""));
  }
  return items;
}

}  // namespace

std::optional<std::string> plistString(plist_t node) {
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return std::nullopt;
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr) return std::nullopt;
  std::string value(text, length);
  if (value.find('\0') != std::string::npos) return std::nullopt;
  return value;
}

PlistPtr parsePlistBytes(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > UINT32_MAX) return nullptr;
  plist_t root = nullptr;
  const auto length = static_cast<uint32_t>(bytes.size());
  if (bytes.starts_with(kBinaryMagic)) {
    plist_from_bin(bytes.data(), length, &root);
  } else if (looksLikeXml(bytes)) {
    plist_from_xml(bytes.data(), length, &root);
  }
  return PlistPtr(root);
}

std::string JobDefinition::executablePath() const {
  if (!program.empty()) return program;
  return programArguments.empty() ? std::string() : programArguments.front();
}

JobPlistResult parseJobPlist(std::string_view bytes) {
  const PlistPtr root = parsePlistBytes(bytes);
  if (!root || plist_get_node_type(root.get()) != PLIST_DICT) {
    return {std::nullopt, JobPlistProblem::kInvalid};
  }
  const auto label = plistString(plist_dict_get_item(root.get(), "Label"));
  if (!label || label->empty()) return {std::nullopt, JobPlistProblem::kNoLabel};

  JobDefinition job;
  job.label = *label;
  job.program = plistString(plist_dict_get_item(root.get(), "Program")).value_or("");
  job.programArguments = stringArray(plist_dict_get_item(root.get(), "ProgramArguments"));
  job.runAtLoad = boolValue(plist_dict_get_item(root.get(), "RunAtLoad"));
  plist_t keepAlive = plist_dict_get_item(root.get(), "KeepAlive");
  job.keepAlive = boolValue(keepAlive) ||
                  (keepAlive != nullptr && plist_get_node_type(keepAlive) == PLIST_DICT);
  job.disabled = boolValue(plist_dict_get_item(root.get(), "Disabled"));
  job.userName = plistString(plist_dict_get_item(root.get(), "UserName")).value_or("");
  job.snapshotHash = sha256Hex(bytes);
  return {std::move(job), std::nullopt};
}

std::string sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
    return {};
  }
  return validator::hexText(std::span<const std::uint8_t>(digest, length));
}

}  // namespace launchd_sim
