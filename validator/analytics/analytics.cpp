#include "validator/analytics/analytics.h"

#include <sys/stat.h>

#include "service/fixed_places.h"
#include "service/install_locations.h"
#include "service/run_log_line.h"
#include "service/trusted_folders.h"
#include "validator/analytics/base64.h"
#include "validator/analytics/record_file.h"
#include "validator/analytics/record_text.h"

namespace validator {

namespace {

// The client must be able to read the record whoever it runs as; the new
// record gets this mode whatever the replaced file had.
constexpr mode_t kRecordMode = 0644;

}  // namespace

std::string getAnalyticsFilePath() { return kAnalyticsFilePath.str(); }

void writeAnalyticsRecord(ValidatorAnalytics analytics) {
  logInfo("writing data to KEM started");
  const std::string encoded = encodeBase64(analyticsJson(analytics));
  const std::string path = getAnalyticsFilePath();
  // The permissions check of the old record only looks now: the new record
  // is a new file with its own mode, so the file at the name (perhaps a
  // second name of another file) is never chmod-ed.
  logInfo("Checking permissions of the file at path " + path);
  // Only into the KemClient folder as it was verified (taken back at the
  // start of the run where it had to be): a folder others may change, or a
  // link in its place, gets no record of root's.
  const FolderChainLook folder = lookAtFolderChain(getKemClientFolderPath());
  if (!folder.trusted()) {
    logError("failed to open file");
    return;
  }
  switch (replaceFileContentsAt(folder.folder.get(), kAnalyticsFileName, encoded, kRecordMode)) {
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
