#include "tools/codesign-check/codesign_check.h"

#include <openssl/pem.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/security/verifier/code_signing.h"
#include "platform/security/verifier/slice_requirements.h"
#include "validator_version.h"
#include "vocabulary/hex_text.h"

namespace codesign_check {

namespace {

using platform::security::SignatureError;
using platform::security::SignatureReport;
using platform::security::SliceReport;
using platform::security::StaticCode;
using platform::security::VerifyOptions;

constexpr const char* kUsage =
    "usage: codesign-check [options] PATH...\n"
    "Verifies the embedded code signature of each Mach-O file.\n"
    "\n"
    "  --all-architectures     check every slice of a universal file (default)\n"
    "  --one-architecture      check only the slice the modelled Mac's CPU runs\n"
    "                          (arm64 unless configured otherwise), else the first\n"
    "  --skip-resources        do not check bundle resources\n"
    "  --strict                also apply the platform's strict validation: nothing\n"
    "                          after a slice's last segment, zero fat gaps, nothing\n"
    "                          after the last slice, code limit at the signature;\n"
    "                          bundles: no weak resource rules or version 1 seal,\n"
    "                          nothing unsealed beside Contents or in\n"
    "                          _CodeSignature, no FIFOs, sockets or devices\n"
    "                          (default: the validator's own rules only)\n"
    "  --restrict-symlinks     with --strict: sealed links must stay inside the\n"
    "                          bundle, or lead into /System/ or /Library/\n"
    "  --anchor FILE           also trust the root certificate in FILE (PEM or DER)\n"
    "  --anchor-sha256 HEX     also trust a root of the signature with this SHA-256\n"
    "  --no-system-store       do not trust the system's certificate store\n"
    "  --at YYYY-MM-DD         check the chain at midnight UTC of that day when the\n"
    "                          signature has no valid secure timestamp\n"
    "  --consider-expiration   a chain expired at that time is invalid even without a\n"
    "                          secure timestamp (default: such expiry is tolerated)\n"
    "  --threads N             hash code pages with N threads (default 1)\n"
    "  -R REQUIREMENT          also require every checked slice to satisfy this\n"
    "                          code requirement (text form)\n"
    "  --help                  show this text\n"
    "  --version               show the version\n"
    "\n"
    "Exit status: 0 all valid, 1 some invalid, 2 usage error or unreadable file.\n";

struct Invocation {
  VerifyOptions options;
  std::optional<platform::security::RequirementExpression> requirement;
  std::vector<std::string> paths;
  bool help = false;
  bool version = false;
};

std::optional<std::int64_t> parseDay(const std::string& text) {
  struct tm parts {};
  int year = 0, month = 0, day = 0;
  char trailing = 0;
  if (text.size() != 10 ||
      std::sscanf(text.c_str(), "%4d-%2d-%2d%c", &year, &month, &day, &trailing) != 3 ||
      month < 1 || month > 12 || day < 1 || day > 31) {
    return std::nullopt;
  }
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  std::int64_t seconds = timegm(&parts);
  // timegm normalises 2027-02-30 to March; such a day is not a date.
  if (parts.tm_mday != day || parts.tm_mon != month - 1) return std::nullopt;
  return seconds;
}

platform::security::SharedCertificate readCertificate(const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return nullptr;
  X509* certificate = PEM_read_X509(file, nullptr, nullptr, nullptr);
  if (certificate == nullptr) {
    std::rewind(file);
    certificate = d2i_X509_fp(file, nullptr);
  }
  std::fclose(file);
  if (certificate == nullptr) return nullptr;
  return platform::security::SharedCertificate(certificate, X509_free);
}

// Options that take a value. Answers false with a message on a bad value.
bool applyValueOption(const std::string& name, const std::string& value, Invocation& invocation,
                      std::ostream& err) {
  auto& options = invocation.options;
  if (name == "--anchor") {
    auto certificate = readCertificate(value);
    if (!certificate) {
      err << "codesign-check: cannot read a certificate from " << value << "\n";
      return false;
    }
    options.trust.extraAnchors.push_back(certificate);
  } else if (name == "--anchor-sha256") {
    auto fingerprint = platform::security::parseSha256Fingerprint(value);
    if (!fingerprint) {
      err << "codesign-check: not a SHA-256 fingerprint: " << value << "\n";
      return false;
    }
    options.trust.extraAnchorFingerprints.push_back(*fingerprint);
  } else if (name == "--at") {
    auto time = parseDay(value);
    if (!time) {
      err << "codesign-check: not a date (YYYY-MM-DD): " << value << "\n";
      return false;
    }
    options.verificationTime = time;
  } else if (name == "--threads") {
    unsigned threads = 0;
    char trailing = 0;
    if (std::sscanf(value.c_str(), "%u%c", &threads, &trailing) != 1 || threads == 0 ||
        threads > 256) {
      err << "codesign-check: not a thread count: " << value << "\n";
      return false;
    }
    options.hashThreads = threads;
  } else if (name == "-R") {
    auto parsed = platform::security::parseRequirement(value);
    if (!parsed.expression) {
      err << "codesign-check: invalid requirement: " << parsed.error.describe() << "\n";
      return false;
    }
    invocation.requirement = std::move(parsed.expression);
  }
  return true;
}

bool takesValue(const std::string& name) {
  return name == "--anchor" || name == "--anchor-sha256" || name == "--at" || name == "--threads" ||
         name == "-R";
}

bool applyFlag(const std::string& name, Invocation& invocation) {
  auto& options = invocation.options;
  if (name == "--help") {
    invocation.help = true;
  } else if (name == "--version") {
    invocation.version = true;
  } else if (name == "--all-architectures") {
    options.allArchitectures = true;
  } else if (name == "--one-architecture") {
    options.allArchitectures = false;
  } else if (name == "--skip-resources") {
    options.skipResources = true;
  } else if (name == "--strict") {
    options.strictValidation = true;
  } else if (name == "--restrict-symlinks") {
    options.restrictSymlinks = true;
  } else if (name == "--no-system-store") {
    options.trust.useSystemTrustStore = false;
  } else if (name == "--consider-expiration") {
    options.considerExpiration = true;
  } else {
    return false;
  }
  return true;
}

bool parseArguments(const std::vector<std::string>& arguments, Invocation& invocation,
                    std::ostream& err) {
  bool optionsEnded = false;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument.empty() || argument[0] != '-') {
      invocation.paths.push_back(argument);
    } else if (argument == "--") {
      optionsEnded = true;
    } else if (takesValue(argument)) {
      if (i + 1 == arguments.size()) {
        err << "codesign-check: " << argument << " needs a value\n";
        return false;
      }
      if (!applyValueOption(argument, arguments[++i], invocation, err)) return false;
    } else if (!applyFlag(argument, invocation)) {
      err << "codesign-check: unknown option " << argument << "\n";
      return false;
    }
  }
  return true;
}

std::string utcText(std::int64_t seconds) {
  auto time = static_cast<std::time_t>(seconds);
  struct tm parts {};
  gmtime_r(&time, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

void printSlice(const SliceReport& slice, std::ostream& out) {
  const auto& info = slice.info;
  out << "  " << info.architecture << ": "
      << (slice.status.ok() ? "valid" : "invalid: " + slice.status.message) << "\n";
  if (!info.hasSignature) return;
  out << "    identifier: " << info.identifier << "\n";
  out << "    team: " << info.teamId.value_or("(none)") << "\n";
  out << "    cdhash: " << validator::hexText(info.cdhash) << "\n";
  char flags[16];
  std::snprintf(flags, sizeof flags, "0x%x", info.codeDirectoryFlags);
  out << "    flags: " << flags << "\n";
  for (std::size_t i = 0; i < info.certificates.size(); ++i) {
    out << "    certificate " << i << ": "
        << info.certificates[i].commonName.value_or("(no common name)") << "\n";
  }
  if (info.secureTimestamp) {
    out << "    timestamp: " << utcText(*info.secureTimestamp) << "\n";
  } else {
    out << "    timestamp: (none)\n";
  }
  if (info.expirationTolerated) out << "    expiry: expired, tolerated (no timestamp)\n";
  if (!info.certificates.empty() && slice.status.ok()) {
    out << "    anchor: "
        << (info.anchorIsApple   ? "Apple's"
            : info.anchorTrusted ? "trusted"
                                 : "neither Apple's nor trusted")
        << "\n";
  }
  out << "    designated requirement: "
      << platform::security::designatedRequirementOf(info).value_or("(none)") << "\n";
}

// Each valid slice's verdict on the requirement, as lines to print; the
// first failure, "<arch>: requirement not satisfied", in `failure`.
std::vector<std::string> checkRequirement(
    const SignatureReport& report, const platform::security::RequirementExpression& requirement,
    std::optional<std::string>& failure) {
  using platform::security::EvaluationResult;
  std::vector<std::string> lines;
  for (const auto& slice : report.slices) {
    if (!slice.status.ok()) continue;
    const EvaluationResult result = platform::security::evaluateRequirement(
        requirement, platform::security::evaluationContextOf(slice.info));
    std::string verdict = result == EvaluationResult::kSatisfied     ? "satisfied"
                          : result == EvaluationResult::kUndecidable ? "not satisfied (undecidable clause)"
                                                                     : "not satisfied";
    lines.push_back("  " + slice.info.architecture + ": requirement " + verdict);
    if (result != EvaluationResult::kSatisfied && !failure) {
      failure = slice.info.architecture + ": requirement " + verdict;
    }
  }
  return lines;
}

int checkFile(const std::string& path, const Invocation& invocation, std::ostream& out,
              std::ostream& err) {
  const VerifyOptions& options = invocation.options;
  std::unique_ptr<StaticCode> code;
  auto opened = StaticCode::createWithPath(path, code);
  if (!opened.ok()) {
    if (opened.error == SignatureError::kFileUnreadable) {
      err << "codesign-check: " << opened.message << "\n";
      return kExitUsage;
    }
    out << path << ": invalid: " << opened.message << "\n";
    return kExitInvalid;
  }
  SignatureReport report = code->checkValidity(options);
  // The first line is the verdict the exit status gives: a requirement
  // not satisfied makes the file invalid, and says so there.
  std::optional<std::string> failure;
  if (!report.status.ok()) failure = report.status.message;
  std::vector<std::string> requirementLines;
  if (report.status.ok() && invocation.requirement) {
    requirementLines = checkRequirement(report, *invocation.requirement, failure);
  }
  out << path << ": " << (failure ? "invalid: " + *failure : "valid") << "\n";
  if (!report.format.empty()) out << "  format: " << report.format << "\n";
  for (const auto& slice : report.slices) printSlice(slice, out);
  for (const auto& line : requirementLines) out << line << "\n";
  return failure ? kExitInvalid : kExitValid;
}

}  // namespace

int run(const std::vector<std::string>& arguments, std::ostream& out, std::ostream& err) {
  Invocation invocation;
  if (!parseArguments(arguments, invocation, err)) {
    err << kUsage;
    return kExitUsage;
  }
  if (invocation.help) {
    out << kUsage;
    return kExitValid;
  }
  if (invocation.version) {
    out << "codesign-check " << validator::kProjectVersion << "\n";
    return kExitValid;
  }
  if (invocation.paths.empty()) {
    err << kUsage;
    return kExitUsage;
  }
  int result = kExitValid;
  for (const auto& path : invocation.paths) {
    int fileResult = checkFile(path, invocation, out, err);
    if (fileResult == kExitUsage || result == kExitValid) result = std::max(result, fileResult);
  }
  return result;
}

}  // namespace codesign_check
