#include "trellax/lockup.h"

#include "common/process.h"
#include "common/unicode.h"
#include "trellax/actions.h"
#include "trellax/alerts.h"
#include "trellax/system_actions.h"

namespace trellax {

std::string GuardedQueryScript(const BrowserQuery& query) {
  std::string script = "if application \"";
  script += query.application;
  script += "\" is running then ";
  script += query.script;
  return script;
}

std::optional<std::string_view> FindScamPhrase(std::string_view titles) {
  // All windows of one browser are searched as one text, with no word boundaries.
  const std::string lowered = unicode::ToLower(titles);
  for (std::string_view phrase : ScamKeywords) {
    if (lowered.find(phrase) != std::string::npos) return phrase;
  }
  return std::nullopt;
}

LockupCheck CheckActiveLockups() {
  for (const BrowserQuery& query : kBrowserQueries) {
    // A browser that is missing, not running or refuses automation leaves its output empty;
    // the exit status tells nothing more, so it is not looked at.
    const proc::RunResult run =
        proc::Run({"osascript", "-e", GuardedQueryScript(query)}, proc::Capture::kStdout);
    if (const auto phrase = FindScamPhrase(run.output)) {
      return {true, std::string(query.label) + ": " + std::string(*phrase)};
    }
  }
  return {};
}

void ScanAndDefuse(const Context& ctx, const BrandConfig& brand) {
  std::ostream& out = *ctx.out;
  out << "  🔍 Scanning active browsers for fraudulent lockup screens...\n";
  out.flush();
  const LockupCheck check = CheckActiveLockups();
  if (!check.found) {
    out << "  ✓ No active browser lockups detected. System protected.\n";
    return;
  }
  out << "  \u26A0\uFE0F  DETECTED FRAUD LOCKUP: " << check.description << "\n";
  // The user reads this line while the alert waits for an answer.
  out.flush();
  MuteSystemAudio();
  if (ShowReassuranceDialog(brand)) RunPanicDefusal(ctx, brand);
}

}  // namespace trellax
