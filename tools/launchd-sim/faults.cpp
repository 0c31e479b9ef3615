#include "tools/launchd-sim/faults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <utility>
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
constexpr std::string_view kPauseAction = "pause:";
// How often a paused call looks whether it may go on.
constexpr useconds_t kPausePollMicroseconds = 10000;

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

// A name, not a path: the file it names is always inside the state folder.
std::optional<ForcedAnswer> parsePause(std::string_view action) {
  if (!action.starts_with(kPauseAction)) return std::nullopt;
  const std::string_view name = action.substr(kPauseAction.size());
  const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
  });
  if (!plain) return std::nullopt;
  auto answer = answerOfKind(ForcedAnswer::Kind::kPause);
  answer.text = std::string(name);
  return answer;
}

// "exit:<label>:<status>"; the status follows the last ':'.
std::optional<ForcedAnswer> parseProcessExit(std::string_view action) {
  if (!action.starts_with(kExitAction)) return std::nullopt;
  const std::string_view rest = action.substr(kExitAction.size());
  const auto at = rest.rfind(':');
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const auto status = parseInteger(rest.substr(at + 1));
  if (!status || *status < -255 || *status > 255) return std::nullopt;
  auto answer = answerOfKind(ForcedAnswer::Kind::kProcessExit);
  answer.text = std::string(rest.substr(0, at));
  answer.exitStatus = static_cast<int>(*status);
  return answer;
}

std::optional<ForcedAnswer> parseStderr(std::string_view action) {
  const auto mode = parseListMode(action);
  if (!mode || mode->kind != ListMode::Kind::kStderrError) return std::nullopt;
  auto answer = answerOfKind(ForcedAnswer::Kind::kStderr);
  answer.text = mode->errorText;
  answer.exitStatus = mode->exitStatus;
  return answer;
}

void reportBadFault(Session& session, std::string_view action) {
  session.err = "launchd-sim: bad fault action: " + std::string(action) + "\n";
  session.exitStatus = kExitStateUnreadable;
}

// The first action of this domain's faults file for `subcommand`, taken out
// of it.
std::optional<std::string> takeAction(const Session& session, std::string_view subcommand) {
  const auto faults = LockedFile::open(domainFaultsPath(session.caller.stateDir, session.domain),
                                       0644, nullptr, session.caller.euid);
  auto text = faults ? faults->readAll() : std::nullopt;
  const auto action = text ? takeFault(*text, session.domain, subcommand) : std::nullopt;
  if (action) faults->replace(*text);
  return action;
}

std::optional<ForcedAnswer> takeParsed(Session& session, std::string_view subcommand, bool* bad) {
  *bad = false;
  const auto action = takeAction(session, subcommand);
  if (!action) return std::nullopt;
  auto answer = parseForcedAnswer(subcommand, *action);
  if (!answer) {
    *bad = true;
    reportBadFault(session, *action);
    return std::nullopt;
  }
  answer->action = *action;
  return answer;
}

// Says where it waits (its pid in "<name>.paused") and waits until that file
// is gone. A test that kills this call, or the program that made it, knows
// exactly where it stood.
void waitOutPause(const Session& session, const std::string& name) {
  const std::string marker = (session.caller.stateDir / (name + ".paused")).string();
  const int fd = open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string pid = std::to_string(getpid()) + "\n";
  const bool written = write(fd, pid.data(), pid.size()) == static_cast<ssize_t>(pid.size());
  close(fd);
  if (!written) return;
  struct stat info {};
  while (lstat(marker.c_str(), &info) == 0) usleep(kPausePollMicroseconds);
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
    if (auto pause = parsePause(action)) return pause;
    const auto mode = parseListMode(action);
    if (!mode) return std::nullopt;
    auto answer = answerOfKind(ForcedAnswer::Kind::kListMode);
    answer.listMode = *mode;
    return answer;
  }
  if (subcommand == "process") return parseProcessExit(action);
  const bool load = subcommand == "load" || subcommand == "unload";
  if (!load && subcommand != "kickstart") return std::nullopt;
  if (auto exit = parseExit(action)) return exit;
  if (auto pause = parsePause(action)) return pause;
  if (!load) return parseStderr(action);
  const auto failure = parseFailureId(action);
  if (!failure) return std::nullopt;
  auto answer = answerOfKind(ForcedAnswer::Kind::kFailure);
  answer.failure = *failure;
  return answer;
}

bool takeForcedAnswer(Session& session, std::string_view subcommand) {
  bool bad = false;
  session.forced = takeParsed(session, subcommand, &bad);
  if (bad) return false;
  if (session.forced && session.forced->kind == ForcedAnswer::Kind::kPause) {
    waitOutPause(session, session.forced->text);
    session.forced.reset();
  }
  return true;
}

bool exitProcessesFromFaults(Session& session) {
  bool bad = false;
  const auto answer = takeParsed(session, "process", &bad);
  if (!answer) return !bad;
  for (auto& job : session.table.jobs) {
    if (job.label != answer->text || !job.pid) continue;
    job.pid.reset();
    job.lastExitStatus = answer->exitStatus;
    job.runningProgramFile.clear();
    job.runningProgramHash.clear();
    session.changes.push_back("exited " + session.domain + " " + job.label + " status " +
                              std::to_string(answer->exitStatus));
  }
  return true;
}

bool answerPathFromFaults(Session& session, Subcommand subcommand, std::string_view shownPath,
                          std::string_view label) {
  const auto answer = std::exchange(session.forced, std::nullopt);
  if (!answer) return false;
  if (answer->kind == ForcedAnswer::Kind::kExit) {
    session.exitStatus = answer->exitStatus;
  } else {
    session.printErr(failureLines(session.messages(subcommand), answer->failure, shownPath, label));
  }
  return true;
}

bool answerKickstartFromFaults(Session& session) {
  const auto answer = std::exchange(session.forced, std::nullopt);
  if (!answer) return false;
  if (answer->kind == ForcedAnswer::Kind::kStderr) session.err += answer->text + "\n";
  session.exitStatus = answer->exitStatus;
  return true;
}

std::optional<ListMode> listModeFromFaults(Session& session, const ListMode& mode) {
  const auto answer = std::exchange(session.forced, std::nullopt);
  if (!answer) return mode;
  if (answer->kind == ForcedAnswer::Kind::kListMode) return answer->listMode;
  if (rewriteInPlace(session, *answer)) return mode;
  reportBadFault(session, answer->action);
  return std::nullopt;
}

}  // namespace launchd_sim
