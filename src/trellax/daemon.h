// The sentry daemon: started at login by the LaunchAgent, it checks the browsers for a scam
// lockup and the processes for unauthorised remote-access tools, reacts, pauses, for ever.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>

#include "trellax/context.h"
#include "trellax/lockup.h"
#include "trellax/rat.h"

namespace trellax {

inline constexpr std::size_t kMaxLoggedSkips = 1024;

// The scam alert in front of the customer. The daemon never waits for it: the watch goes on at
// its pace, and each cycle collects the answer once the customer has closed the alert and acts
// on it then, in the order the console would have.
struct ScamAlert {
  enum class Stage {
    kReassurance,  // the first alert, offering to reclaim the Mac
    kSafetyCheck,  // after the first was declined: did someone on the phone say to ignore it?
    kClosing,      // the first alert once more, after a defusal; its answer is not used
    kClosingCheck  // the safety check after the closing alert was declined; not used either
  };
  Stage stage = Stage::kReassurance;
  mac::AlertId id = 0;
  // The detections already logged while it stands: a scam still on screen is logged once, not
  // alerted again. Bounded by the four browsers' descriptions.
  std::set<std::string> logged;
};

// What the daemon remembers from one cycle to the next, so that a lasting condition is reported
// once instead of every 1.5 seconds, for the whole run and nothing longer.
struct DaemonState {
  // Per browser, in the order of the lockup queries: its Automation refusal is already in the
  // sentinel log. Cleared once the browser answers again.
  std::array<bool, kBrowserQueries.size()> automation_denied_logged{};
  // The signers already read (bounded), the catalogue problem already logged.
  RemoteToolMemory remote_tools;
  // Vendor pages passed over and logged (browser, address): each is logged once a run, and
  // past kMaxLoggedSkips of them no more, so a run of months stays bounded.
  std::set<std::string> logged_skips;
  // What the page texts read in recent cycles decided.
  TextVerdicts text_verdicts;
  // The scam alert or safety check open now, if any: at most one at a time.
  std::optional<ScamAlert> scam_alert;
};

// One cycle without the pause: the answer of the scam alert collected if the customer closed it
// (and the defusal run when asked for), lockup check, lockup reaction (mute, log, the alert
// opened, never waited for), unattended remote-access scan. It never waits for a person.
void RunDaemonCycle(const Context& ctx, DaemonState& state);

// Logs AUTOMATION_DENIED for each browser of the check that refused Automation and was not
// reported since it last answered; a browser that answered is forgotten.
void NoteAutomationRefusals(const Context& ctx, const LockupCheck& check, DaemonState& state);

// Logs the start, then runs cycles for ever with ctx.daemon_pause after each. It never reads
// ctx.in; what the cycles print goes to ctx.out, flushed after every cycle.
[[noreturn]] void runDaemonWatchdog(const Context& ctx);

}  // namespace trellax
