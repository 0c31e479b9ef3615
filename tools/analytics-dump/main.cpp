// analytics-dump [--] [PATH]: prints the analytics record (by default the one
// the validator writes) as readable JSON. Exit status 0 when it was a record,
// 1 when it could not be read or was not one, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "validator/analytics/analytics.h"
#include "validator/analytics/record_text.h"
#include "validator_version.h"

namespace {

constexpr int kExitRecordShown = 0;
constexpr int kExitNotARecord = 1;
constexpr int kExitUsage = 2;

constexpr char kUsage[] =
    "usage: analytics-dump [--] [PATH]\n"
    "Prints the analytics record in PATH (default: the one the validator writes)\n"
    "decoded, as readable JSON.\n"
    "\n"
    "  --help     show this text\n"
    "  --version  show the version\n"
    "  --         the next argument is the path, even if it begins with '-'\n"
    "\n"
    "Exit status: 0 a record, 1 unreadable or not a record, 2 usage error.\n";

std::string describe(validator::StoredRecordError error) {
  switch (error) {
    case validator::StoredRecordError::kNotBase64:
      return "is not Base64 text";
    case validator::StoredRecordError::kNotJson:
      return "does not decode to JSON";
    case validator::StoredRecordError::kNotExpectedObject:
      return "does not decode to the expected object (" + validator::recordMemberKeys() + ")";
    case validator::StoredRecordError::kNone:
      break;
  }
  return "is a record";
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  if (argc > 1) {
    const std::string_view option = argv[1];
    if (option == "--help") {
      std::fputs(kUsage, stdout);
      return kExitRecordShown;
    }
    if (option == "--version") {
      std::printf("analytics-dump %s\n", validator::kProjectVersion);
      return kExitRecordShown;
    }
    if (option == "--") {
      first = 2;
    } else if (option.size() > 1 && option[0] == '-') {
      std::fprintf(stderr, "analytics-dump: unknown option %s\n%s", argv[1], kUsage);
      return kExitUsage;
    }
  }
  if (argc - first > 1) {
    std::fputs(kUsage, stderr);
    return kExitUsage;
  }
  const std::string path = argc > first ? argv[first] : validator::getAnalyticsFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "analytics-dump: %s: cannot be read: %s\n", path.c_str(),
                 std::strerror(errno));
    return kExitNotARecord;
  }
  const std::string content(std::istreambuf_iterator<char>(in), {});
  const validator::StoredRecord record = validator::readStoredRecord(content);
  if (record.error != validator::StoredRecordError::kNone) {
    std::fprintf(stderr, "analytics-dump: %s: %s\n", path.c_str(), describe(record.error).c_str());
    return kExitNotARecord;
  }
  std::printf("%s\n", validator::prettyRecordJson(record.json).c_str());
  return kExitRecordShown;
}
