#include "tools/launchd-sim/seeds.h"

#include <array>
#include <string_view>

namespace launchd_sim {
namespace {

// Background rows that make a system list look like a real one to grep.
constexpr std::array<std::string_view, 16> kBackgroundLabels = {
    "com.apple.mDNSResponder", "com.apple.securityd",      "com.apple.coreservicesd",
    "com.apple.notifyd",       "com.apple.syslogd",        "com.apple.configd",
    "com.apple.distnoted.xpc", "com.apple.opendirectoryd", "com.apple.powerd",
    "com.apple.kextd",         "com.apple.usbmuxd",        "com.apple.locationd",
    "com.apple.trustd",        "com.apple.logd",           "com.apple.diskarbitrationd",
    "com.apple.timed"};

}  // namespace

void applySeeds(Session& session) {
  const auto count = session.knobs.seedBackgroundJobs.find(session.domain);
  const int background = count == session.knobs.seedBackgroundJobs.end() ? 0 : count->second;
  auto addSeed = [&session](JobRecord job) {
    session.changes.push_back("seeded " + session.domain + " " + job.label);
    session.table.jobs.push_back(std::move(job));
  };
  for (int i = 0; i < background; ++i) {
    JobRecord job;
    const auto base = kBackgroundLabels[static_cast<size_t>(i) % kBackgroundLabels.size()];
    const auto round = static_cast<size_t>(i) / kBackgroundLabels.size();
    job.label = std::string(base) + (round == 0 ? "" : "." + std::to_string(round));
    job.plistPath = "/System/Library/LaunchDaemons/" + job.label + ".plist";
    // Every third background job is idle, as on a real system.
    if (i % 3 != 2) job.pid = takePid(session.table);
    addSeed(std::move(job));
  }
  const auto seeds = session.knobs.seedJobs.find(session.domain);
  if (seeds != session.knobs.seedJobs.end()) {
    for (const SeedJob& seed : seeds->second) {
      JobRecord job;
      job.label = seed.label;
      job.plistPath = seed.plistPath;
      job.program = seed.program;
      job.pid = seed.pid;
      job.lastExitStatus = seed.status;
      // A seeded job that runs its program runs it from the file there now.
      if (job.pid && !job.program.empty()) {
        job.runningProgramFile = fileIdentity(job.program);
        job.runningProgramHash = contentHash(job.program);
      }
      addSeed(std::move(job));
    }
  }
  const auto preset = session.knobs.presetDisabled.find(session.domain);
  if (preset != session.knobs.presetDisabled.end()) {
    for (const auto& [label, disabled] : preset->second) setOverride(session, label, disabled);
  }
}

}  // namespace launchd_sim
