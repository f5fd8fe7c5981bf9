// Automation consent. macOS lets a program send Apple Events to a browser only after the user
// allowed that pair once; a refusal makes every later browser query fail with error -1743, and a
// sentry that reads no titles sees no scam page. The consent is asked at the bench, right after
// autostart is enabled, so that the technician answers the prompts, not the customer.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include "trellax/lockup.h"

namespace trellax {

enum class ConsentOutcome { kNotRunning, kAllowed, kRefused, kFailed };

struct ConsentAnswer {
  ConsentOutcome outcome = ConsentOutcome::kFailed;
  std::string reason;  // for kFailed: why, its control characters escaped
};

// Asks one browser in the foreground; the first time, macOS shows its consent prompt during this
// call and the call waits for the answer.
ConsentAnswer AskAutomationConsent(mac::Port& port, const BrowserQuery& query);

// The line printed for one browser's answer.
std::string ConsentLine(std::string_view label, const ConsentAnswer& answer);

// Asks each browser once, in the order of the lockup check, and prints one line for each.
void ReportAutomationConsent(mac::Port& port, std::ostream& out);

}  // namespace trellax
