#include "tools/kest-log/kest_log_options.h"

#include <charconv>
#include <climits>

namespace kest_log {

namespace {

bool parseThreshold(std::string_view text, int& threshold) {
  long long value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return false;
  if (value < INT_MIN || value > INT_MAX) return false;
  threshold = static_cast<int>(value);
  return true;
}

ParsedArguments failure(std::string error) {
  ParsedArguments parsed;
  parsed.error = std::move(error);
  return parsed;
}

// Applies one option and its value; an empty text on success.
std::string applyOption(char option, std::string_view value, Options& options) {
  switch (option) {
    case 'f':
      options.file = value;
      return {};
    case 'c':
      options.component = value;
      return {};
    case 'l':
      options.level = levelFromName(value);
      if (options.level == 0) return "unknown level '" + std::string(value) + "'";
      return {};
    case 't':
      if (!parseThreshold(value, options.threshold)) {
        return "threshold is not a whole number: '" + std::string(value) + "'";
      }
      return {};
    default:
      return "unknown option '-" + std::string(1, option) + "'";
  }
}

bool takesValue(char option) {
  return option == 'f' || option == 'c' || option == 'l' || option == 't';
}

}  // namespace

int levelFromName(std::string_view name) {
  constexpr std::pair<std::string_view, int> kLevels[] = {
      {"trace", 10}, {"debug", 20}, {"info", 30}, {"warn", 40}, {"error", 50}, {"fatal", 60}};
  for (const auto& [levelName, level] : kLevels) {
    if (name == levelName) return level;
  }
  return 0;
}

ParsedArguments parseArguments(int argc, const char* const* argv) {
  ParsedArguments parsed;
  int index = 1;
  for (; index < argc; ++index) {
    std::string_view argument = argv[index];
    if (argument == "--help" || argument == "--version") {
      parsed.options.help = argument == "--help";
      parsed.options.version = argument == "--version";
      parsed.ok = true;
      return parsed;
    }
    if (argument == "--") {
      ++index;
      break;
    }
    if (argument.size() < 2 || argument[0] != '-') break;
    char option = argument[1];
    if (!takesValue(option)) return failure("unknown option '" + std::string(argument) + "'");
    std::string_view value = argument.substr(2);
    if (value.empty()) {
      if (index + 1 >= argc)
        return failure("option '-" + std::string(1, option) + "' needs a value");
      value = argv[++index];
    }
    std::string error = applyOption(option, value, parsed.options);
    if (!error.empty()) return failure(error);
  }
  for (; index < argc; ++index) parsed.options.message.emplace_back(argv[index]);
  if (parsed.options.file.empty()) return failure("no log file given (-f FILE)");
  parsed.ok = true;
  return parsed;
}

std::string usageText() {
  return "usage: kest-log -f FILE [-c COMPONENT] [-l trace|debug|info|warn|error|fatal]\n"
         "                [-t THRESHOLD] [MESSAGE...]\n"
         "Writes MESSAGE, or else each line of standard input, as one record into FILE,\n"
         "under the lock that every writer of FILE shares.\n"
         "  -f FILE       the log file (created with mode 0666 when missing)\n"
         "  -c COMPONENT  the component field of the record (default empty)\n"
         "  -l LEVEL      the record's level (default info)\n"
         "  -t THRESHOLD  the lowest level written (default 0: every record)\n"
         "  --help        show this text\n"
         "  --version     show the version\n"
         "Exit status: 0 written, 1 a record could not be written, 2 usage error or\n"
         "a log file that cannot be used.\n";
}

}  // namespace kest_log
