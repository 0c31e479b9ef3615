// The custom hook package: the spare copy of the service's program and
// property list that a repair installs from.
#pragma once

#include <string>

#include "service/repair_outcome.h"

namespace validator {

// What the look at the package found, first failure first.
enum class HookAnswer {
  kUsable,
  kPlistMissing,       // no plist, or its folder is missing
  kPlistUntrusted,     // the plist or its folder is not one only root could have written
  kProgramMissing,     // no program, or its folder is missing
  kProgramUntrusted,   // the program or its folder is not one only root could have written
  kProgramNotSigned,   // the program carries no valid signature
};

struct HookLook {
  HookAnswer answer = HookAnswer::kUsable;
  std::string file;  // the file the answer is about (empty when usable)
  std::string why;   // why that file is not usable ("writable by group or others", ...)
};

// Looks at both files, each reached through its verified folder and judged
// by fstat on the descriptor it is then read from: regular, root's, not
// writable by group or others. A second name for a file only root may write
// does not count against it. Changes nothing and logs nothing.
HookLook lookAtCustomHookPackage(const std::string& hookPlistPath,
                                 const std::string& hookServicePath);
// The look's line for the run log, for a file that is there but not
// trusted; empty otherwise.
std::string hookLookLine(const HookLook& look);

// Hook program, then hook plist, into place; stops at the first that fails.
// The program is installed root's and only root's, and only when the copy
// written is validly signed: the bytes installed are the bytes checked, not
// what the hook's file held when the package was judged. Both are copied
// from descriptors judged as the look judges them. The KemClient folder
// must be trusted by now (takeBackServiceFolders).
RepairOutcome reinstallFromCustomHook();

}  // namespace validator
