// analytics-dump [PATH]: prints the analytics record (by default the one the
// validator writes) as readable JSON. Exit status 0 when it was a record,
// 1 when it could not be read or was not one, 2 for a usage error.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "validator/analytics/analytics.h"
#include "validator/analytics/record_text.h"

namespace {

constexpr int kExitRecordShown = 0;
constexpr int kExitNotARecord = 1;
constexpr int kExitUsage = 2;

const char* describe(validator::StoredRecordError error) {
  switch (error) {
    case validator::StoredRecordError::kNotBase64:
      return "is not Base64 text";
    case validator::StoredRecordError::kNotJson:
      return "does not decode to JSON";
    case validator::StoredRecordError::kNotExpectedObject:
      return "does not decode to the expected object (validator, currentServiceStatus, "
             "isValidVESK, isValidCustomHookPackage)";
    case validator::StoredRecordError::kNone:
      break;
  }
  return "is a record";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fprintf(stderr, "usage: analytics-dump [PATH]\n");
    return kExitUsage;
  }
  const std::string path = argc == 2 ? argv[1] : validator::getAnalyticsFilePath();
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "analytics-dump: %s: cannot be read: %s\n", path.c_str(),
                 std::strerror(errno));
    return kExitNotARecord;
  }
  const std::string content(std::istreambuf_iterator<char>(in), {});
  const validator::StoredRecord record = validator::readStoredRecord(content);
  if (record.error != validator::StoredRecordError::kNone) {
    std::fprintf(stderr, "analytics-dump: %s: %s\n", path.c_str(), describe(record.error));
    return kExitNotARecord;
  }
  std::printf("%s\n", validator::prettyRecordJson(record.json).c_str());
  return kExitRecordShown;
}
