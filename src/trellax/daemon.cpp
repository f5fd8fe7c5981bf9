#include "trellax/daemon.h"

#include <sstream>

#include "common/escape.h"
#include "trellax/alerts.h"
#include "trellax/eventlog.h"
#include "trellax/lockup.h"
#include "trellax/panic.h"
#include "trellax/rat.h"
#include "trellax/system_actions.h"

namespace trellax {

void NoteAutomationRefusals(const Context& ctx, const LockupCheck& check, DaemonState& state) {
  for (size_t i = 0; i < kBrowserQueries.size(); ++i) {
    bool& logged = state.automation_denied_logged[i];
    if (check.answers[i] == BrowserAnswer::kRefused && !logged) {
      // A refusal hides that browser's scam pages for good; the technician must learn of it,
      // but once, not every cycle.
      LogEvent(ctx, "AUTOMATION_DENIED: " + std::string(kBrowserQueries[i].label) +
                        " refused Automation; scam pages there cannot be seen");
      logged = true;
    } else if (check.answers[i] == BrowserAnswer::kAnswered) {
      logged = false;
    }
  }
}

namespace {

void OpenScamAlert(const Context& ctx, DaemonState& state, ScamAlert::Stage stage,
                   std::set<std::string> logged);

// What the customer's answer at `stage` leads to; `answer` is the button chosen, or why there
// is none (the alert could not be shown, or ended otherwise), which counts as declining.
void Answered(const Context& ctx, DaemonState& state, ScamAlert::Stage stage,
              const Result<std::string>& answer, std::set<std::string> logged) {
  using Stage = ScamAlert::Stage;
  state.scam_alert.reset();
  std::ostream& out = *ctx.out;
  const std::string said = answer.ok() ? escape::ForLine(answer.value)
                                       : "no answer (" + escape::ForLine(*answer.error) + ")";
  auto chose = [&](std::string_view button) {
    return answer.ok() && answer.value.find(button) != std::string::npos;
  };
  switch (stage) {
    case Stage::kReassurance:
    case Stage::kSafetyCheck: {
      const bool first = stage == Stage::kReassurance;
      out << "  " << (first ? "Scam alert" : "Safety check") << " answered: " << said << "\n";
      LogEvent(ctx, std::string(first ? "SCAM_ALERT_ANSWER: " : "SAFETY_CHECK_ANSWER: ") + said);
      if (chose(first ? kReclaimAnswer : kDefuseAnswer)) {
        RunPanicDefusal(ctx, PanicEnding::kCallerReassures);
        OpenScamAlert(ctx, state, Stage::kClosing, std::move(logged));
      } else if (first) {
        OpenScamAlert(ctx, state, Stage::kSafetyCheck, std::move(logged));
      }
      // Declined twice: the next cycle that still finds the page alerts again.
      return;
    }
    case Stage::kClosing:
      // Reassurance only, as at the console: a decline brings the safety check, and neither
      // answer starts anything.
      if (!chose(kReclaimAnswer))
        OpenScamAlert(ctx, state, Stage::kClosingCheck, std::move(logged));
      return;
    case Stage::kClosingCheck:
      return;
  }
}

void OpenScamAlert(const Context& ctx, DaemonState& state, ScamAlert::Stage stage,
                   std::set<std::string> logged) {
  using Stage = ScamAlert::Stage;
  const bool check = stage == Stage::kSafetyCheck || stage == Stage::kClosingCheck;
  const Result<mac::AlertId> opened =
      ctx.port->OpenAlert(check ? AntiCoachingAlert(ctx.brand) : ReassuranceAlert(ctx.brand));
  if (!opened.ok()) {
    // Not shown: as a declined alert, which leads to the safety check once.
    Answered(ctx, state, stage, Fail<std::string>(*opened.error), std::move(logged));
    return;
  }
  *ctx.out << "  " << (check ? "Safety check" : "Scam alert") << " shown; the watch goes on.\n";
  state.scam_alert = ScamAlert{stage, opened.value, std::move(logged)};
}

// Collects the open scam alert's answer, when the customer has closed it, and acts on it.
void FollowScamAlert(const Context& ctx, DaemonState& state) {
  if (!state.scam_alert) return;
  const std::optional<Result<std::string>> answer = ctx.port->AlertAnswer(state.scam_alert->id);
  if (!answer) return;  // still open
  ScamAlert closed = std::move(*state.scam_alert);
  Answered(ctx, state, closed.stage, *answer, std::move(closed.logged));
}

// A scam page found: mute, log, alert, unless an alert stands already; then a detection it
// was not opened for is logged once, and nothing piles on the screen.
void ReactToLockup(const Context& ctx, DaemonState& state, const std::string& description) {
  if (state.scam_alert && state.scam_alert->logged.count(description) != 0) return;
  IgnoreError(MuteSystemAudio(*ctx.port),
              "the daemon claims no silence; its alert follows either way");
  *ctx.out << "  \u26A0\uFE0F  DETECTED FRAUD LOCKUP: " << description << "\n";
  LogEvent(ctx, "SCAM_LOCKUP_DETECTED: " + description);
  if (state.scam_alert) {
    state.scam_alert->logged.insert(description);
    return;
  }
  OpenScamAlert(ctx, state, ScamAlert::Stage::kReassurance, {description});
}

}  // namespace

void RunDaemonCycle(const Context& ctx, DaemonState& state) {
  // The customer's answer first: a defusal they asked for runs before anything else is looked
  // at, and the cycle's snapshot then shows what it left running.
  FollowScamAlert(ctx, state);
  // One process snapshot serves the cycle: which browsers to ask, which tools run.
  const Result<std::vector<mac::Process>> snapshot = ctx.port->Processes();
  const LockupCheck lockup =
      CheckActiveLockups(*ctx.port, RunningBrowsers(snapshot), &state.text_verdicts);
  NoteAutomationRefusals(ctx, lockup, state);
  for (const SkippedTitle& skipped : lockup.skipped) {
    // A vendor's help page may stay open for hours: one line a page and run, not one a cycle.
    if (state.logged_skips.size() >= kMaxLoggedSkips) break;
    const std::string key = skipped.browser + '\n' + skipped.address;
    if (state.logged_skips.insert(key).second) {
      LogEvent(ctx, "LOCKUP_SKIPPED: " + skipped.browser + " on " + skipped.host);
    }
  }
  if (lockup.found) ReactToLockup(ctx, state, lockup.description);
  // Nothing above waited for a person: the snapshot is still this cycle's.
  ScanRunningRATs(ctx, false, state.remote_tools, snapshot);
}

void runDaemonWatchdog(const Context& ctx) {
  // Nobody sits at the daemon's keyboard: whatever is called gets an input that is always at
  // its end. Output goes to the daemon's log file, kept current after every cycle.
  std::istringstream no_input;
  Context daemon_ctx = ctx;
  daemon_ctx.in = &no_input;

  LogEvent(ctx, "TRELLAX_DAEMON_START: Background watchdog loop engaged.");
  DaemonState state;
  for (;;) {
    RunDaemonCycle(daemon_ctx, state);
    daemon_ctx.out->flush();
    ctx.port->Sleep(ctx.daemon_pause);
  }
}

}  // namespace trellax
