#include "trellax/daemon.h"

#include <sstream>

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

void RunDaemonCycle(const Context& ctx, DaemonState& state) {
  // One process snapshot serves the cycle: which browsers to ask, which tools run. A lockup
  // still on screen is handled again in full every cycle, until the user accepts.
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
  if (lockup.found) {
    IgnoreError(MuteSystemAudio(*ctx.port),
                "the daemon claims no silence; its alert follows either way");
    LogEvent(ctx, "SCAM_LOCKUP_DETECTED: " + lockup.description);
    if (ShowReassuranceDialog(*ctx.port, ctx.brand)) RunPanicDefusal(ctx);
  }
  if (lockup.found) {
    // The dialogs may have stood open for minutes: a tool started meanwhile is dealt with now.
    ScanRunningRATs(ctx, false, state.remote_tools);
  } else {
    ScanRunningRATs(ctx, false, state.remote_tools, snapshot);
  }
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
