// The sentry daemon: started at login by the LaunchAgent, it checks the browsers for a scam
// lockup and the processes for unauthorised remote-access tools, reacts, pauses, for ever.
#pragma once

#include "trellax/brand.h"
#include "trellax/context.h"

namespace trellax {

// One cycle without the pause: lockup check, lockup reaction (mute, log, dialogs, the defusal
// when accepted), unattended remote-access scan.
void RunDaemonCycle(const Context& ctx, const BrandConfig& brand);

}  // namespace trellax
