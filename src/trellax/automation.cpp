#include "trellax/automation.h"

#include "common/process.h"
#include "common/unicode.h"

namespace trellax {
namespace {

// The first line of a command's error output, trimmed, with control characters shown as "?":
// osascript may repeat text that is not ours.
std::string FirstLine(std::string_view text) {
  const std::string line = unicode::TrimSpace(text.substr(0, text.find('\n')));
  std::string shown;
  for (char c : line) {
    const auto byte = static_cast<unsigned char>(c);
    shown += byte < 0x20 || byte == 0x7f ? '?' : c;
  }
  return shown;
}

}  // namespace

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
  std::string reason = FirstLine(run.error_output);
  if (reason.empty()) reason = run.error.empty() ? "no answer" : run.error;
  return {ConsentOutcome::kFailed, reason};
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
