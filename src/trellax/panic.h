// The panic defusal: silence the Mac, set the browsers' session state aside, kill every browser,
// remove their reload traps, record the event and reassure the user.
#pragma once

#include <array>
#include <string_view>

#include "trellax/brand.h"
#include "trellax/context.h"

namespace trellax {

// Process names as killall matches them (exactly, letter case included), killed in this order.
inline constexpr std::array<std::string_view, 13> BrowserProcessNames = {
    "Safari", "Google Chrome", "Microsoft Edge", "Brave Browser", "firefox",  "Firefox",   "Opera",
    "Arc",    "Orion",         "Vivaldi",        "Floorp",        "Waterfox", "LibreWolf",
};

// killall for every name, a 50 ms grace, then killall -9 for every name; outcomes ignored.
void TerminateAllBrowsers(mac::Port& port);

// How the defusal ends: by showing the scam alert once more and waiting for it (its answer is not
// used), or by leaving that alert to the caller (the daemon, which never waits for an alert).
enum class PanicEnding { kReassureAndWait, kCallerReassures };

// Mute, stage the rescue vault, terminate the browsers, reset their lockouts (removing only the
// session state the vault saved whole), log PANIC_DEFUSAL (or PANIC_DEFUSAL_INCOMPLETE naming
// the failed steps), print the results and, as `ending` says, show the scam alert once more.
// Nothing stops the sequence.
void RunPanicDefusal(const Context& ctx, PanicEnding ending);
// The console's defusal: it ends by waiting for the alert.
void RunPanicDefusal(const Context& ctx);

}  // namespace trellax
