#include "service/run_log_line.h"

#include <string>

#include "runlog/run_log.h"
#include "runlog/zun_facade.h"

namespace validator {

void logLine(int level, std::string_view text) {
  const std::string message(text);
  ZUNLog(runLogService, kRunLogComponent, level, "%s", message.c_str());
}

}  // namespace validator
