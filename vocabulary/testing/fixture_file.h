// The real macOS binaries that tests read, out of the folder the build names
// in VALIDATOR_FIXTURES_DIR (filled by scripts/fixtures; what each file is
// and where it comes from: tests/support/fixtures/README.md). Here, in the
// lowest room, so that a test of any room may use it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#ifndef VALIDATOR_FIXTURES_DIR
#error "VALIDATOR_FIXTURES_DIR names the fixture folder; validator_add_test defines it"
#endif

namespace validator::testing {

// The path of the fixture `name`. When no regular file is there, the running
// test fails, naming it: a file that is not there would otherwise pass every
// check that expects a refusal.
inline std::string fixtureFile(const std::string& name) {
  const std::string path = std::string(VALIDATOR_FIXTURES_DIR) + "/" + name;
  struct stat status {};
  if (stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
    ADD_FAILURE() << "fixture missing: " << path << " (scripts/fixtures fetches it)";
  }
  return path;
}

}  // namespace validator::testing
