#include "trellax/automation.h"

#include "common/escape.h"

namespace trellax {

ConsentAnswer AskAutomationConsent(mac::Port& port, const BrowserQuery& query) {
  const mac::ConsentReply reply = port.AskAutomation(query.browser);
  switch (reply.consent) {
    case mac::Consent::kNotRunning:
      return {ConsentOutcome::kNotRunning, ""};
    case mac::Consent::kAllowed:
      return {ConsentOutcome::kAllowed, ""};
    case mac::Consent::kRefused:
      return {ConsentOutcome::kRefused, ""};
    case mac::Consent::kFailed:
      break;
  }
  // The system's text may not be ours: shown with its control characters escaped.
  return {ConsentOutcome::kFailed, escape::ForLine(reply.reason)};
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

void ReportAutomationConsent(mac::Port& port, std::ostream& out) {
  for (const BrowserQuery& query : kBrowserQueries) {
    // Each line goes out before the next browser is asked: the technician reads it while the
    // next consent prompt may be waiting.
    out << ConsentLine(query.label, AskAutomationConsent(port, query)) << "\n" << std::flush;
  }
}

}  // namespace trellax
