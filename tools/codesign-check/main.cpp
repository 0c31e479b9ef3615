#include <iostream>

#include "tools/codesign-check/codesign_check.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  return codesign_check::run(arguments, std::cout, std::cerr);
}
