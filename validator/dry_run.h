// `kem-validator --dry-run -validator=<value>`: the run's own decision,
// taken against the installed service as it is, with every step that would
// change something written down instead of taken. The workflow that decides
// is the one the run uses (workflow.h); only its primitives differ.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "validator/analytics/analytics.h"
#include "validator/workflow.h"
#include "vocabulary/run_result.h"

namespace validator {

inline constexpr char kDryRunOption[] = "--dry-run";

// One question the workflow asked and the answer it got, in asking order.
struct DryRunFact {
  std::string question;
  std::string answer;
};

// One change the run would make: what, and the files and command lines it
// touches.
struct DryRunStep {
  std::string change;
  std::vector<std::string> details;
};

struct DryRunLine {
  int level = 0;
  std::string text;
};

struct DryRunReport {
  std::vector<DryRunFact> facts;
  std::vector<DryRunStep> steps;
  std::vector<DryRunLine> lines;  // the workflow's own run-log lines
  std::optional<ValidatorAnalytics> record;
  // Where the run would ask again after a change and could find otherwise
  // than the answers given now.
  std::vector<std::string> caveats;
  // The run result the run would end with when every change it tries
  // succeeds; a failure the facts alone decide (11, 15) is foretold as such.
  RunResult result = kResultUsageOrKemClientFolder;
};

// The workflow against `queries`, whose questions are asked and answered as
// they are, while every change is noted and reported as done, followed by
// the steps the program takes after the workflow (the record it writes, the
// user-level cleanup). Only the questions of `queries` are called: no
// change, no record, no log line. runDryRun (service_environment.h) runs it
// against the installed service.
DryRunReport dryRunWorkflow(const std::string& validatorValue, WorkflowPrimitives& queries);

// The report as the program prints it.
std::string formatDryRunReport(const DryRunReport& report);

}  // namespace validator
