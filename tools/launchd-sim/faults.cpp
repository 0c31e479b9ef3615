#include "tools/launchd-sim/faults.h"

#include <fcntl.h>
#include <unistd.h>

#include <vector>

#include "tools/launchd-sim/session.h"
#include "tools/launchd-sim/state_files.h"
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

ForcedAnswer answerOfKind(ForcedAnswer::Kind kind) {
  ForcedAnswer answer;
  answer.kind = kind;
  return answer;
}

constexpr std::string_view kExitAction = "exit:";
constexpr std::string_view kRewriteAction = "rewrite:";

std::optional<ForcedAnswer> parseExit(std::string_view action) {
  if (!action.starts_with(kExitAction)) return std::nullopt;
  const auto status = parseInteger(action.substr(kExitAction.size()));
  if (!status || *status < 0 || *status > 255) return std::nullopt;
  auto answer = answerOfKind(ForcedAnswer::Kind::kExit);
  answer.exitStatus = static_cast<int>(*status);
  return answer;
}

std::optional<ForcedAnswer> parseRewrite(std::string_view action) {
  if (!action.starts_with(kRewriteAction)) return std::nullopt;
  const auto parts = splitOnce(action.substr(kRewriteAction.size()), '|');
  if (!parts || parts->first.empty() || parts->second.empty()) return std::nullopt;
  auto answer = answerOfKind(ForcedAnswer::Kind::kRewrite);
  answer.rewriteTarget = std::string(parts->first);
  answer.rewriteSource = std::string(parts->second);
  return answer;
}

void reportBadFault(Session& session, std::string_view action) {
  session.err = "launchd-sim: bad fault action: " + std::string(action) + "\n";
  session.exitStatus = kExitStateUnreadable;
}

// This domain's next one-shot answer for `subcommand`, if it has one. A
// mistyped action fails the call loudly instead of standing in for some
// other answer: `bad` is set and nullopt returned.
std::optional<ForcedAnswer> takeForcedAnswer(Session& session, std::string_view subcommand,
                                             bool* bad) {
  *bad = false;
  const auto faults = LockedFile::open(domainFaultsPath(session.caller.stateDir, session.domain),
                                       0644, nullptr, session.caller.euid);
  auto text = faults ? faults->readAll() : std::nullopt;
  const auto action = text ? takeFault(*text, session.domain, subcommand) : std::nullopt;
  if (!action) return std::nullopt;
  faults->replace(*text);
  auto answer = parseForcedAnswer(subcommand, *action);
  if (!answer) {
    *bad = true;
    reportBadFault(session, *action);
    return std::nullopt;
  }
  answer->action = *action;
  return answer;
}

// The target file gets the source's bytes written into it (the same file,
// truncated), as someone with access to it might do between two looks of a
// program that trusts it.
bool rewriteInPlace(Session& session, const ForcedAnswer& answer) {
  bool missing = false;
  const auto bytes = readWholeFile(answer.rewriteSource, &missing);
  if (!bytes) return false;
  const int fd = open(answer.rewriteTarget.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written =
      write(fd, bytes->data(), bytes->size()) == static_cast<ssize_t>(bytes->size());
  const bool closed = close(fd) == 0;
  if (written && closed) session.changes.push_back("rewrote " + answer.rewriteTarget);
  return written && closed;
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

std::optional<ForcedAnswer> parseForcedAnswer(std::string_view subcommand,
                                              std::string_view action) {
  if (subcommand == "list") {
    if (auto rewrite = parseRewrite(action)) return rewrite;
    const auto mode = parseListMode(action);
    if (!mode) return std::nullopt;
    auto answer = answerOfKind(ForcedAnswer::Kind::kListMode);
    answer.listMode = *mode;
    return answer;
  }
  if (subcommand == "load" || subcommand == "unload") {
    if (auto exit = parseExit(action)) return exit;
    const auto failure = parseFailureId(action);
    if (!failure) return std::nullopt;
    auto answer = answerOfKind(ForcedAnswer::Kind::kFailure);
    answer.failure = *failure;
    return answer;
  }
  return std::nullopt;
}

bool answerPathFromFaults(Session& session, Subcommand subcommand, std::string_view shownPath,
                          std::string_view label) {
  bool bad = false;
  const auto answer =
      takeForcedAnswer(session, subcommand == Subcommand::kLoad ? "load" : "unload", &bad);
  if (!answer) return bad;
  if (answer->kind == ForcedAnswer::Kind::kExit) {
    session.exitStatus = answer->exitStatus;
  } else {
    session.printErr(failureLines(session.messages(subcommand), answer->failure, shownPath, label));
  }
  return true;
}

std::optional<ListMode> listModeFromFaults(Session& session, const ListMode& mode) {
  bool bad = false;
  const auto answer = takeForcedAnswer(session, "list", &bad);
  if (bad) return std::nullopt;
  if (!answer) return mode;
  if (answer->kind == ForcedAnswer::Kind::kListMode) return answer->listMode;
  if (rewriteInPlace(session, *answer)) return mode;
  reportBadFault(session, answer->action);
  return std::nullopt;
}

}  // namespace launchd_sim
