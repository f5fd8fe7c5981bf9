// The two console menus, the main menu and technician bench mode, and the actions only they
// offer. Which key runs which action comes from the sentry's action table (cli.h).
#pragma once

#include "trellax/context.h"

namespace trellax {

// The main menu until the user leaves it (0, q, exit or the end of input).
void showInteractiveMenu(const Context& ctx);

// Technician bench mode until the user leaves it (0, q, exit or the end of input); its actions
// run as asked for by the technician.
void showTechMode(const Context& ctx);

// Opens the educational demo page below the program's root in the default browser.
void LaunchDemo(const Context& ctx);

// Disables autostart when the agent is loaded or running, else enables it, and says so.
void ToggleStartWithOS(const Context& ctx);

// The last sentinel log entries (up to 20 pieces of the file cut at line breaks).
void ShowRecentLogEntries(const Context& ctx);

// The names in the rescue vault, in byte order.
void InspectRescueVault(const Context& ctx);

}  // namespace trellax
