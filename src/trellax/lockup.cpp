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

bool IsAutomationRefusal(const proc::RunResult& run) {
  if (!run.started || run.exit_code == 0) return false;
  const std::string_view text = run.error_output;
  return text.find("-1743") != std::string_view::npos ||
         text.find("Not authorized to send Apple events") != std::string_view::npos;
}

BrowserAnswer ClassifyBrowserAnswer(const proc::RunResult& run) {
  if (run.Succeeded())
    return run.output.empty() ? BrowserAnswer::kSilent : BrowserAnswer::kAnswered;
  return IsAutomationRefusal(run) ? BrowserAnswer::kRefused : BrowserAnswer::kFailed;
}

LockupCheck CheckActiveLockups() {
  LockupCheck check;
  for (size_t i = 0; i < kBrowserQueries.size(); ++i) {
    const BrowserQuery& query = kBrowserQueries[i];
    // Whatever arrived on standard output is searched, also after a failure (normally nothing);
    // standard error only tells why a browser gave nothing.
    const proc::RunResult run =
        proc::Run({"osascript", "-e", GuardedQueryScript(query)}, proc::Capture::kSeparate);
    check.answers[i] = ClassifyBrowserAnswer(run);
    if (const auto phrase = FindScamPhrase(run.output)) {
      check.found = true;
      check.description = std::string(query.label) + ": " + std::string(*phrase);
      return check;
    }
  }
  return check;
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
