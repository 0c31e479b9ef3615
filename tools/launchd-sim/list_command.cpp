// `list` and `list <label>`: the caller's domain as launchd shows it.

#include <cstdint>

#include "tools/launchd-sim/commands.h"
#include "tools/launchd-sim/faults.h"

namespace launchd_sim {
namespace {

// Answers one list call by appending text to the session. runList first settles on a mode from the
// domain's knob and the faults; an error mode ends the call, a label gets one job's dictionary,
// and otherwise listText builds the table and may spoil it on purpose. advanceLags runs only once
// that text exists, so a call shows the countdowns as they stood before it.
constexpr std::string_view kListHeader = "PID\tStatus\tLabel\n";

// The seed is fixed, so each call gives the same 256 bytes. Tabs are dropped, so no line of them
// can split into a row's three columns.
std::string garbageBytes() {
  std::string bytes;
  uint32_t state = 2463534242u;
  while (bytes.size() < 256) {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    const char byte = static_cast<char>(state & 0xFF);
    if (byte != '\t' && byte != '\0') bytes += byte;
  }
  return bytes;
}

// Depends on the label alone, so a job shows the same number in each list. The remainder is 0 to
// 29999, giving 100 to 30099.
int64_t stablePid(std::string_view label) {
  uint32_t hash = 2166136261u;
  for (const char c : label) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  return 100 + static_cast<int64_t>(hash % 30000);
}

std::string listRow(const Session& session, const JobRecord& job) {
  constexpr int64_t kNoPid = -1;
  int64_t pid = job.pid && job.listsUntilStarted == 0 ? *job.pid : kNoPid;
  int64_t status = job.lastExitStatus;
  const auto state = session.knobs.jobState.find(job.label);
  if (state != session.knobs.jobState.end()) {
    const JobState& forced = state->second;
    const bool running = forced.kind == JobState::Kind::kRunning;
    // A job forced to run keeps a pid that is already visible and gets a derived one otherwise,
    // even during its start lag.
    pid = running ? (pid == kNoPid ? stablePid(job.label) : pid) : kNoPid;
    if (forced.kind == JobState::Kind::kExited) status = forced.value;
    if (forced.kind == JobState::Kind::kSignalled) status = -forced.value;
  }
  return (pid == kNoPid ? std::string("-") : std::to_string(pid)) + "\t" + std::to_string(status) +
         "\t" + job.label + "\n";
}

std::string listText(const Session& session, const ListMode& mode) {
  using Kind = ListMode::Kind;
  if (mode.kind == Kind::kEmpty) return {};
  if (mode.kind == Kind::kGarbage) return garbageBytes();
  std::string text(kListHeader);
  if (mode.kind == Kind::kHeaderOnly) return text;
  for (const auto& job : session.table.jobs) {
    const std::string row = listRow(session, job);
    text += row;
    if (mode.kind == Kind::kDuplicateRows) text += row;
  }
  if (mode.kind == Kind::kTruncated) {
    // Cuts the last line in half; the search starts before the final newline, or it would find
    // that one. A last row "-\t0\ta.b\n" has 8 characters and keeps "-\t0\t". With no jobs the
    // header itself is cut.
    const size_t lastStart = text.rfind('\n', text.size() - 2);
    const size_t start = lastStart == std::string::npos ? 0 : lastStart + 1;
    text.resize(start + (text.size() - start) / 2);
  }
  return text;
}

std::string jobDictionary(const JobRecord& job) {
  std::string text = "{\n\t\"Label\" = \"" + job.label + "\";\n";
  text += "\t\"LastExitStatus\" = " + std::to_string(job.lastExitStatus) + ";\n";
  if (job.pid) text += "\t\"PID\" = " + std::to_string(*job.pid) + ";\n";
  if (!job.program.empty()) text += "\t\"Program\" = \"" + job.program + "\";\n";
  if (!job.programArguments.empty()) {
    text += "\t\"ProgramArguments\" = (\n";
    for (const auto& argument : job.programArguments) text += "\t\t\"" + argument + "\";\n";
    text += "\t);\n";
  }
  return text + "};\n";
}

// Counts one `list` call down on the lag knobs' counters.
void advanceLags(Session& session) {
  auto& jobs = session.table.jobs;
  for (auto job = jobs.begin(); job != jobs.end();) {
    if (job->listsUntilStarted > 0) --job->listsUntilStarted;
    // Zero means no removal is pending. A job unloaded with a lag of 2 still shows in two lists
    // and is erased at the end of the second.
    if (job->listsUntilGone > 0 && --job->listsUntilGone == 0) {
      session.changes.push_back("removed " + session.domain + " " + job->label);
      job = jobs.erase(job);
    } else {
      ++job;
    }
  }
}

}  // namespace

void runList(Session& session, const std::vector<std::string>& argv) {
  if (argv.size() > 3) {
    session.err += usageText("list");
    session.exitStatus = kExitUsage;
    return;
  }
  ListMode persistent;
  const auto knob = session.knobs.listMode.find(session.domain);
  if (knob != session.knobs.listMode.end()) persistent = knob->second;
  const auto mode = listModeFromFaults(session, persistent);
  if (!mode) return;
  // The answer is what the table holds now; the pause comes once the
  // table's lock is given back, so a slow list holds up no other call.
  if (mode->kind == ListMode::Kind::kSlow) session.secondsBeforeAnswer = mode->seconds;
  if (mode->kind == ListMode::Kind::kStderrError) {
    session.err += mode->errorText + "\n";
    session.exitStatus = mode->exitStatus;
    return;
  }
  if (argv.size() == 3) {
    const JobRecord* job = session.table.find(argv[2]);
    if (job == nullptr) {
      session.err += "Could not find service \"" + argv[2] + "\" in domain for port\n";
      session.exitStatus = kExitNoSuchService;
      return;
    }
    session.out += jobDictionary(*job);
    return;
  }
  session.out += listText(session, *mode);
  // Reached by the full listing alone: looking up a label or answering with an error moves no
  // countdown.
  advanceLags(session);
}

}  // namespace launchd_sim
