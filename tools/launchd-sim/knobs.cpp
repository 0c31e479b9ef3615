#include "tools/launchd-sim/knobs.h"

#include "tools/launchd-sim/text.h"

namespace launchd_sim {
namespace {

std::optional<bool> parseSwitch(std::string_view text) {
  if (text == "on" || text == "1" || text == "true") return true;
  if (text == "off" || text == "0" || text == "false") return false;
  return std::nullopt;
}

std::optional<int> parseSmallInteger(std::string_view text) {
  const auto value = parseInteger(text);
  if (!value || *value < -1000000 || *value > 1000000) return std::nullopt;
  return static_cast<int>(*value);
}

// A key with a qualifier: "list_mode.system" gives "list_mode" and "system".
struct Key {
  std::string_view name;
  std::string_view qualifier;
};

Key splitKey(std::string_view key) {
  const auto parts = splitOnce(key, '.');
  if (!parts) return {key, {}};
  return {parts->first, parts->second};
}

bool isDomainName(std::string_view name) {
  if (name == "system") return true;
  const auto parts = splitOnce(name, '/');
  if (!parts || parts->first != "user") return false;
  const auto uid = parseInteger(parts->second);
  return uid && *uid > 0;
}

// Applies one `key=value` line; false when the key or value is not understood.
bool applyKnob(Knobs& knobs, Key key, std::string_view value) {
  if (key.qualifier.empty()) {
    if (key.name == "profile") {
      const auto profile = parseProfile(value);
      if (profile) knobs.profile = *profile;
      return profile.has_value();
    }
    if (key.name == "extra_stderr") {
      knobs.extraStderr = std::string(value);
      return true;
    }
    if (key.name == "hang") {
      const auto seconds = value == "forever" ? std::optional<int>(-1) : parseSmallInteger(value);
      if (seconds) knobs.hangSeconds = *seconds;
      return seconds.has_value();
    }
    if (key.name == "start_lag" || key.name == "unload_lag") {
      const auto lists = parseSmallInteger(value);
      if (!lists || *lists < 0) return false;
      (key.name == "start_lag" ? knobs.startLagLists : knobs.unloadLagLists) = *lists;
      return true;
    }
    if (key.name == "nonroot_domain") {
      if (value != "user" && value != "none") return false;
      knobs.nonrootHasDomain = value == "user";
      return true;
    }
    std::optional<bool> flag = parseSwitch(value);
    if (!flag) return false;
    if (key.name == "unload_checks_perms")
      knobs.unloadChecksPermissions = *flag;
    else if (key.name == "kill_rewritten_programs")
      knobs.killRewrittenPrograms = *flag;
    else if (key.name == "p5_specific_errors")
      knobs.p5SpecificErrors = *flag;
    else if (key.name == "state_corrupt")
      knobs.stateCorrupt = *flag;
    else if (key.name == "quarantined_programs")
      knobs.quarantinedPrograms = *flag;
    else if (key.name == "refuse_quarantined_plists")
      knobs.refuseQuarantinedPlists = *flag;
    else if (key.name == "unload_refuses_quarantined_plists")
      knobs.unloadRefusesQuarantinedPlists = *flag;
    else if (key.name == "respawn_kept_alive")
      knobs.respawnKeptAlive = *flag;
    else if (key.name == "btm_notify")
      knobs.btmNotify = *flag;
    else
      return false;
    return true;
  }
  const std::string qualifier(key.qualifier);
  if (key.name == "exit_override") {
    const auto code = parseSmallInteger(value);
    if (!code || (qualifier != "load" && qualifier != "unload" && qualifier != "list")) {
      return false;
    }
    knobs.exitOverride[qualifier] = *code;
    return true;
  }
  if (key.name == "btm_disposition") {
    if (value != "enabled" && value != "disabled") return false;
    knobs.btmDisabled[qualifier] = value == "disabled";
    return true;
  }
  if (key.name == "job_state") {
    const auto state = parseJobState(value);
    if (state) knobs.jobState[qualifier] = *state;
    return state.has_value();
  }
  if (!isDomainName(qualifier)) return false;
  if (key.name == "list_mode") {
    const auto mode = parseListMode(value);
    if (mode) knobs.listMode[qualifier] = *mode;
    return mode.has_value();
  }
  if (key.name == "seed_jobs") {
    const auto count = parseSmallInteger(value);
    if (!count || *count < 0 || *count > 10000) return false;
    knobs.seedBackgroundJobs[qualifier] = *count;
    return true;
  }
  if (key.name == "seed_job" || key.name == "seed_near_miss") {
    auto seed = parseSeedJob(value);
    if (!seed) return false;
    if (key.name == "seed_near_miss") seed->pid.reset();
    knobs.seedJobs[qualifier].push_back(std::move(*seed));
    return true;
  }
  if (key.name == "preset_disabled") {
    const auto parts = splitOnce(value, ':');
    const auto disabled = parts ? parseSwitch(parts->second) : std::nullopt;
    if (!disabled || parts->first.empty()) return false;
    knobs.presetDisabled[qualifier][std::string(parts->first)] = *disabled;
    return true;
  }
  return false;
}

}  // namespace

std::optional<ListMode> parseListMode(std::string_view text) {
  ListMode mode;
  using Kind = ListMode::Kind;
  if (text == "normal") return mode;
  if (text == "header-only")
    mode.kind = Kind::kHeaderOnly;
  else if (text == "empty")
    mode.kind = Kind::kEmpty;
  else if (text == "garbage")
    mode.kind = Kind::kGarbage;
  else if (text == "truncated")
    mode.kind = Kind::kTruncated;
  else if (text == "dup-rows")
    mode.kind = Kind::kDuplicateRows;
  else if (text.starts_with("slow:")) {
    const auto seconds = parseSmallInteger(text.substr(5));
    if (!seconds || *seconds < 0) return std::nullopt;
    mode.kind = Kind::kSlow;
    mode.seconds = *seconds;
  } else if (text.starts_with("stderr-error:")) {
    // The exit status follows the last ':', so the text may contain colons.
    const std::string_view rest = text.substr(13);
    const auto at = rest.rfind(':');
    if (at == std::string_view::npos) return std::nullopt;
    const auto status = parseSmallInteger(rest.substr(at + 1));
    if (!status) return std::nullopt;
    mode.kind = Kind::kStderrError;
    mode.errorText = std::string(rest.substr(0, at));
    mode.exitStatus = *status;
  } else {
    return std::nullopt;
  }
  return mode;
}

std::optional<JobState> parseJobState(std::string_view text) {
  if (text == "running") return JobState{};
  const auto parts = splitOnce(text, ':');
  if (!parts) return std::nullopt;
  const auto value = parseSmallInteger(parts->second);
  if (!value) return std::nullopt;
  if (parts->first == "exit") return JobState{JobState::Kind::kExited, *value};
  if (parts->first == "signal" && *value > 0) return JobState{JobState::Kind::kSignalled, *value};
  return std::nullopt;
}

std::optional<SeedJob> parseSeedJob(std::string_view text) {
  SeedJob seed;
  auto field = splitOnce(text, ';');
  seed.label = std::string(field ? field->first : text);
  if (seed.label.empty()) return std::nullopt;
  std::string_view rest = field ? field->second : std::string_view();
  while (!rest.empty()) {
    field = splitOnce(rest, ';');
    const std::string_view item = field ? field->first : rest;
    rest = field ? field->second : std::string_view();
    const auto pair = splitOnce(item, '=');
    if (!pair) return std::nullopt;
    if (pair->first == "pid" || pair->first == "status") {
      const auto number = parseInteger(pair->second);
      if (!number) return std::nullopt;
      if (pair->first == "pid")
        seed.pid = *number;
      else
        seed.status = *number;
    } else if (pair->first == "path") {
      seed.plistPath = std::string(pair->second);
    } else if (pair->first == "program") {
      seed.program = std::string(pair->second);
    } else {
      return std::nullopt;
    }
  }
  return seed;
}

// launchd refuses quarantined programs from 10.10 on (reported from 10.11
// to 13, never said to have changed); quarantined plists from macOS 27; the
// Background Task Management notices come with macOS 13.
bool refusesQuarantinedPrograms(const Knobs& knobs) {
  return knobs.quarantinedPrograms.value_or(isAtLeast(knobs.profile, Profile::kXpc));
}

bool refusesQuarantinedPlists(const Knobs& knobs) {
  return knobs.refuseQuarantinedPlists.value_or(isAtLeast(knobs.profile, Profile::kMacOS27));
}

bool notifiesBackgroundItems(const Knobs& knobs) {
  return knobs.btmNotify.value_or(isAtLeast(knobs.profile, Profile::kMonterey));
}

std::optional<Knobs> parseKnobs(std::string_view text, std::string* error) {
  Knobs knobs;
  for (const std::string_view line : splitLines(text)) {
    if (line.empty() || line.front() == '#') continue;
    const auto pair = splitOnce(line, '=');
    if (!pair || !applyKnob(knobs, splitKey(pair->first), pair->second)) {
      if (error) *error = "bad knob line: " + std::string(line);
      return std::nullopt;
    }
  }
  return knobs;
}

}  // namespace launchd_sim
