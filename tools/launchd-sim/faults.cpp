#include "tools/launchd-sim/faults.h"

#include <vector>

#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

struct FaultLine {
  std::string_view domain;
  std::string_view subcommand;
  std::string_view action;
  std::optional<int64_t> count;
};

std::optional<FaultLine> parseFaultLine(std::string_view line) {
  const auto first = splitOnce(line, ' ');
  if (!first) return std::nullopt;
  const auto second = splitOnce(first->second, ' ');
  if (!second || second->second.empty()) return std::nullopt;
  FaultLine fault{first->first, second->first, second->second, std::nullopt};
  const auto comma = fault.action.rfind(',');
  if (comma != std::string_view::npos) {
    const auto count = parseInteger(fault.action.substr(comma + 1));
    if (count && *count > 0) {
      fault.count = count;
      fault.action = fault.action.substr(0, comma);
    }
  }
  return fault;
}

}  // namespace

std::optional<std::string> takeFault(std::string& faultsText, std::string_view domain,
                                     std::string_view subcommand) {
  std::optional<std::string> taken;
  std::vector<std::string> kept;
  for (const std::string_view line : splitLines(faultsText)) {
    const auto fault = taken ? std::nullopt : parseFaultLine(line);
    if (!fault || fault->domain != domain || fault->subcommand != subcommand) {
      kept.emplace_back(line);
      continue;
    }
    taken = std::string(fault->action);
    if (fault->count && *fault->count > 1) {
      kept.push_back(std::string(fault->domain) + " " + std::string(fault->subcommand) + " " +
                     *taken + "," + std::to_string(*fault->count - 1));
    }
  }
  if (taken) faultsText = joinLines(kept);
  return taken;
}

}  // namespace launchd_sim
