// Test-only: service-probe OPERATION runs one operation of the service
// environment with the run log open and prints its answer on standard
// output. Exit status 0, or 2 for an unknown operation.
#include <cstdio>
#include <functional>
#include <map>
#include <string>

#include "platform/copyfile/copyfile.h"
#include "runlog/run_log.h"
#include "service/hook_package.h"
#include "service/install_locations.h"
#include "service/launch_control.h"
#include "service/run_log_line.h"
#include "service/user_level_service_guard.h"

namespace {

std::string answer(bool value) { return value ? "true" : "false"; }

// The hook's program copied onto the installed one the way copyfile(3)
// does it onto an existing file: into that same file.
std::string copyHookProgramInPlace() {
  platform::copyfile_state_t state = platform::copyfile_state_alloc();
  const int status = platform::copyfile(validator::getCustomHookServicePath().c_str(),
                                        validator::getServiceExecutablePath().c_str(), state,
                                        platform::COPYFILE_DATA | platform::COPYFILE_XATTR);
  platform::copyfile_state_free(state);
  return std::to_string(status);
}

std::string allPaths() {
  return validator::getTarvoSupportFolderPath() + "\n" + validator::getKemClientFolderPath() +
         "\n" + validator::getServiceExecutablePath() + "\n" +
         validator::getCustomHookFolderPath() + "\n" + validator::getCustomHookPlistPath() + "\n" +
         validator::getCustomHookServicePath() + "\n" + validator::getServicePlistPath() + "\n" +
         answer(validator::serviceExecutableExists());
}

const std::map<std::string, std::function<std::string()>>& operations() {
  static const std::map<std::string, std::function<std::string()>> table = {
      {"paths", allPaths},
      {"copyHookProgramInPlace", copyHookProgramInPlace},
      {"reinstallFromCustomHook",
       [] { return std::string(validator::repairOutcomeText(validator::reinstallFromCustomHook())); }},
      {"isServiceUnloaded", [] { return answer(validator::isServiceUnloaded()); }},
      {"setPlistOwnerToRoot",
       [] {
         validator::setPlistOwnerToRoot();
         return std::string("done");
       }},
      {"loadService", [] { return std::to_string(validator::loadService()); }},
      {"unloadService", [] { return std::to_string(validator::unloadService()); }},
      {"isUserLevelServiceUnloaded",
       [] { return answer(validator::isUserLevelServiceUnloaded()); }},
      {"unloadUserLevelService",
       [] { return std::to_string(validator::unloadUserLevelService()); }},
      {"guard",
       [] {
         { validator::UserLevelServiceGuard guard; }
         validator::logInfo("after the guard");
         return std::string("done");
       }},
  };
  return table;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || operations().count(argv[1]) == 0) {
    std::fprintf(stderr, "usage: service-probe OPERATION\n");
    return 2;
  }
  openRunLog();
  const std::string result = operations().at(argv[1])();
  closeRunLog();
  std::printf("%s\n", result.c_str());
  return 0;
}
