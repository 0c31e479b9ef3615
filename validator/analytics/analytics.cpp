#include "validator/analytics/analytics.h"

#include "service/install_locations.h"
#include "service/permissions.h"
#include "service/run_log_line.h"
#include "validator/analytics/base64.h"
#include "validator/analytics/record_file.h"
#include "validator/analytics/record_text.h"

namespace validator {

namespace {

// The client must be able to read the record whoever it runs as.
constexpr mode_t kRecordOwnerBits = 0600;
constexpr mode_t kRecordGroupBits = 0040;
constexpr mode_t kRecordOtherBits = 0004;
constexpr mode_t kRecordMode = 0644;

void repairRecordPermissions(const std::string& path) {
  if (!checkFilePermissions(path, kRecordOwnerBits, kRecordGroupBits, kRecordOtherBits)) return;
  if (setFilePermissions(path, kRecordMode) != 0) logError("Unable to set analytics permission");
}

}  // namespace

std::string getAnalyticsFilePath() { return getKemClientFolderPath() + "/" + kAnalyticsFileName; }

void writeAnalyticsRecord(ValidatorAnalytics analytics) {
  logInfo("writing data to KEM started");
  const std::string encoded = encodeBase64(analyticsJson(analytics));
  const std::string path = getAnalyticsFilePath();
  // Repaired before the write, so that the new file takes over the
  // repaired mode.
  repairRecordPermissions(path);
  switch (replaceFileContents(path, encoded)) {
    case RecordFileOutcome::kWritten:
      logInfo("writing data to KEM ended");
      return;
    case RecordFileOutcome::kNotOpened:
      logError("failed to open file");
      return;
    case RecordFileOutcome::kNotWritten:
      logError("failed to write file, the previous record is kept");
      return;
  }
}

}  // namespace validator
