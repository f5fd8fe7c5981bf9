// The diagnostic status screen for the technician at the bench: version, branding, autostart,
// telemetry agent and whitelist. It only reads.
#pragma once

#include "trellax/context.h"

namespace trellax {

// Prints the screen on ctx.out with the branding of ctx.brand and the whitelist read anew.
void showDiagnosticStatus(const Context& ctx);

}  // namespace trellax
