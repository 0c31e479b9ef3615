// Stored records come from a file anyone with access to the client's folder
// may have written: reading one must never crash, and Base64 must round-trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "validator/analytics/base64.h"
#include "validator/analytics/record_text.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const validator::StoredRecord record = validator::readStoredRecord(bytes);
  if (record.error == validator::StoredRecordError::kNone) {
    (void)validator::prettyRecordJson(record.json);
  }
  const auto decoded = validator::decodeBase64(validator::encodeBase64(bytes));
  if (!decoded || *decoded != bytes) std::abort();
  return 0;
}
