#include "trellax/automation.h"

#include "common/escape.h"
#include "common/process.h"
#include "common/unicode.h"

namespace trellax {

std::string ConsentQueryScript(const BrowserQuery& query) {
  std::string script = "if application \"";
  script += query.application;
  script += "\" is running then tell application \"";
  script += query.application;
  script += "\" to count windows";
  return script;
}

ConsentAnswer AskAutomationConsent(const BrowserQuery& query) {
  const proc::RunResult run =
      proc::Run({"osascript", "-e", ConsentQueryScript(query)}, proc::Capture::kSeparate);
  if (run.Succeeded()) {
    // A running browser answers with its window count, even when that is 0.
    if (unicode::TrimSpace(run.output).empty()) return {ConsentOutcome::kNotRunning, ""};
    return {ConsentOutcome::kAllowed, ""};
  }
  if (IsAutomationRefusal(run)) return {ConsentOutcome::kRefused, ""};
  // osascript may repeat text that is not ours: shown with its control characters escaped.
  return {ConsentOutcome::kFailed, escape::ForLine(proc::FailureReason(run))};
}

std::string ConsentLine(std::string_view label, const ConsentAnswer& answer) {
  const std::string name(label);
  switch (answer.outcome) {
    case ConsentOutcome::kAllowed:
      return "  ✓ " + name + ": window titles readable";
    case ConsentOutcome::kRefused:
      return "  ✗ " + name +
             ": Automation refused – allow TRELLAX under Privacy & Security › Automation";
    case ConsentOutcome::kNotRunning:
      return "  • " + name + " not running: open it and enable again to ask now";
    case ConsentOutcome::kFailed:
      break;
  }
  return "  ✗ " + name + ": could not be asked – " + answer.reason;
}

void ReportAutomationConsent(std::ostream& out) {
  for (const BrowserQuery& query : kBrowserQueries) {
    // Each line goes out before the next browser is asked: the technician reads it while the
    // next consent prompt may be waiting.
    out << ConsentLine(query.label, AskAutomationConsent(query)) << "\n" << std::flush;
  }
}

}  // namespace trellax
