#include <string>

#include "validator/argument.h"
#include "validator/run_result.h"

int main(int argc, char** argv) {
  validator::RunResult result = validator::kResultUsageOrKemClientFolder;
  if (argc == 2) {
    // An argument too short to hold a value is a usage error like a wrong
    // count, and the workflow does not run for it.
    const auto value = validator::extractValidatorValue(argv[1]);
    (void)value;
  }
  return result;
}
