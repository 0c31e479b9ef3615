// The program's one argument, -validator=<value>, and the value taken from
// it.
#pragma once

#include <optional>
#include <string>

namespace validator {

// The validator value: the argument with as many leading characters removed
// as kValidatorArgumentPrefix has, whatever those characters are. Bytes, not
// code points, are counted. An argument shorter than the prefix has no value.
std::optional<std::string> extractValidatorValue(const std::string& argument);

}  // namespace validator
