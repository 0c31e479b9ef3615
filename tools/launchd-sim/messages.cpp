#include "tools/launchd-sim/messages.h"

#include <array>
#include <cstdlib>

namespace launchd_sim {
namespace {

struct FailureText {
  Failure failure;
  std::string_view id;
  // P2's reason after "<path>: ".
  std::string_view reason;
  // The error code and its text in the "Load failed: <code>: <text>" line.
  int code;
  std::string_view codeText;
};

constexpr FailureText kMissingFileText{Failure::kMissingFile, "missing-file",
                                       "No such file or directory", 2, "No such file or directory"};
constexpr FailureText kBadOwnershipText{Failure::kBadOwnership, "ownership",
                                        "Path had bad ownership/permissions", 122,
                                        "Path had bad ownership/permissions"};
constexpr FailureText kBadPermissionsText{Failure::kBadPermissions, "permissions",
                                          "Path had bad ownership/permissions", 122,
                                          "Path had bad ownership/permissions"};
constexpr FailureText kInvalidPlistText{Failure::kInvalidPlist, "invalid-plist",
                                        "Invalid property list", 109, "Invalid property list"};
constexpr FailureText kNoLabelText{Failure::kNoLabel, "no-label",
                                   "Invalid or missing service identifier", 110,
                                   "Invalid or missing service identifier"};
constexpr FailureText kNoProgramText{Failure::kNoProgram, "no-program",
                                     "Invalid or missing Program/ProgramArguments", 111,
                                     "Invalid or missing Program/ProgramArguments"};
constexpr FailureText kAlreadyLoadedText{Failure::kAlreadyLoaded, "already-loaded",
                                         "service already loaded", 37,
                                         "Operation already in progress"};
constexpr FailureText kNotLoadedText{Failure::kNotLoaded, "not-loaded",
                                     "Could not find specified service", 113,
                                     "Could not find specified service"};
constexpr FailureText kInputOutputText{Failure::kInputOutput, "eio", "Input/output error", 5,
                                       "Input/output error"};

// The rows whose ids the fault knobs may name.
constexpr std::array<FailureText, 9> kFailureTexts = {
    kMissingFileText, kBadOwnershipText,  kBadPermissionsText, kInvalidPlistText, kNoLabelText,
    kNoProgramText,   kAlreadyLoadedText, kNotLoadedText,      kInputOutputText};

// Every failure is named, with no default: a new failure does not build until
// it has a row of its own, so it can never print another failure's text.
constexpr const FailureText& textOf(Failure failure) {
  switch (failure) {
    case Failure::kMissingFile:
      return kMissingFileText;
    case Failure::kBadOwnership:
      return kBadOwnershipText;
    case Failure::kBadPermissions:
      return kBadPermissionsText;
    case Failure::kInvalidPlist:
      return kInvalidPlistText;
    case Failure::kNoLabel:
      return kNoLabelText;
    case Failure::kNoProgram:
      return kNoProgramText;
    case Failure::kAlreadyLoaded:
      return kAlreadyLoadedText;
    case Failure::kNotLoaded:
      return kNotLoadedText;
    case Failure::kInputOutput:
      return kInputOutputText;
  }
  // Only a value outside the enumeration gets here.
  std::abort();
}

constexpr bool everyRowIsItsFailures() {
  for (const FailureText& text : kFailureTexts) {
    if (textOf(text.failure).id != text.id) return false;
  }
  return true;
}
static_assert(everyRowIsItsFailures(), "a failure shares another failure's row");

std::string_view verb(Subcommand subcommand) {
  return subcommand == Subcommand::kLoad ? "Load" : "Unload";
}

std::string_view modernSubcommand(Subcommand subcommand) {
  return subcommand == Subcommand::kLoad ? "bootstrap" : "bootout";
}

std::string failedLine(Subcommand subcommand, int code, std::string_view codeText) {
  return std::string(verb(subcommand)) + " failed: " + std::to_string(code) + ": " +
         std::string(codeText);
}

std::vector<std::string> launchd1Lines(Subcommand subcommand, Failure failure,
                                       std::string_view path, std::string_view label) {
  const std::string p(path);
  const std::string l(label);
  switch (failure) {
    case Failure::kMissingFile:
      return {"launchctl: Couldn't stat(\"" + p + "\"): No such file or directory"};
    case Failure::kBadOwnership:
      return {"launchctl: Dubious ownership on file (skipping): " + p};
    case Failure::kBadPermissions:
      return {"launchctl: Dubious permissions on file (skipping): " + p};
    case Failure::kInvalidPlist:
      return {"launchctl: no plist was returned for: " + p};
    // No public record of these two texts: a marked placeholder.
    case Failure::kNoLabel:
      return {"launchctl: (sim) no Label in " + p};
    case Failure::kNoProgram:
      return {"launchctl: (sim) no Program in " + p};
    case Failure::kAlreadyLoaded:
      return {l + ": Already loaded"};
    case Failure::kNotLoaded:
      return {"launchctl: Error unloading: " + l};
    case Failure::kInputOutput:
      break;
  }
  return {"launchctl: Error " +
          std::string(subcommand == Subcommand::kLoad ? "loading" : "unloading") + ": " + l};
}

std::vector<std::string> genericLines(const MessageContext& context) {
  std::vector<std::string> lines = {failedLine(context.subcommand, 5, "Input/output error")};
  if (context.profile != Profile::kBigSur) {
    lines.push_back("Try running `launchctl " + std::string(modernSubcommand(context.subcommand)) +
                    "` as root for richer errors.");
  }
  return lines;
}

}  // namespace

std::optional<Profile> parseProfile(std::string_view text) {
  struct Name {
    std::string_view id;
    std::string_view name;
    Profile profile;
  };
  constexpr std::array<Name, 6> kNames = {{{"P1", "launchd1", Profile::kLaunchd1},
                                           {"P2", "xpc", Profile::kXpc},
                                           {"P3", "bigsur", Profile::kBigSur},
                                           {"P4", "monterey", Profile::kMonterey},
                                           {"P5", "current", Profile::kCurrent},
                                           {"P6", "macos27", Profile::kMacOS27}}};
  for (const auto& name : kNames) {
    if (text == name.id || text == name.name) return name.profile;
  }
  return std::nullopt;
}

std::string_view profileId(Profile profile) {
  switch (profile) {
    case Profile::kLaunchd1:
      return "P1";
    case Profile::kXpc:
      return "P2";
    case Profile::kBigSur:
      return "P3";
    case Profile::kMonterey:
      return "P4";
    case Profile::kCurrent:
      return "P5";
    case Profile::kMacOS27:
      break;
  }
  return "P6";
}

std::optional<Failure> parseFailureId(std::string_view id) {
  for (const auto& text : kFailureTexts) {
    if (text.id == id) return text.failure;
  }
  return std::nullopt;
}

std::vector<std::string> failureLines(const MessageContext& context, Failure failure,
                                      std::string_view path, std::string_view label) {
  if (context.profile == Profile::kLaunchd1) {
    return launchd1Lines(context.subcommand, failure, path, label);
  }
  const FailureText& text = textOf(failure);
  const std::string perPath = std::string(path) + ": " + std::string(text.reason);
  if (context.profile == Profile::kXpc) return {perPath};

  const bool specific =
      context.asRoot &&
      (context.profile == Profile::kBigSur || context.profile == Profile::kMonterey ||
       (isAtLeast(context.profile, Profile::kCurrent) && context.specificErrorsInCurrent));
  if (!specific || failure == Failure::kInputOutput) return genericLines(context);
  return {perPath, failedLine(context.subcommand, text.code, text.codeText)};
}

std::vector<std::string> warningLines(const MessageContext& context, std::string_view path) {
  if (!isAtLeast(context.profile, Profile::kMonterey)) return {};
  const std::string alternative = "`launchctl " +
                                  std::string(modernSubcommand(context.subcommand)) +
                                  "` is a recommended alternative.";
  if (context.asRoot && path.find("/LaunchAgents/") != std::string_view::npos) {
    return {
        "Warning: Expecting a LaunchDaemons path since the command was ran as root. Got "
        "LaunchAgents instead.",
        alternative};
  }
  if (!context.asRoot && path.find("/LaunchDaemons/") != std::string_view::npos) {
    return {
        "Warning: Expecting a LaunchAgents path since the command was ran as user. Got "
        "LaunchDaemons instead.",
        alternative};
  }
  return {};
}

std::string nothingFoundLine(Subcommand subcommand) {
  return subcommand == Subcommand::kLoad ? "nothing found to load" : "nothing found to unload";
}

}  // namespace launchd_sim
