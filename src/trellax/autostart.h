// The per-user LaunchAgent that starts the sentry daemon at login and keeps it running: its
// property list, the program copy in BinDir that it runs, and launchctl to load, unload and
// list it. None of these prompts or prints; the callers show the results.
#pragma once

#include <string>

#include "common/error.h"
#include "trellax/context.h"

namespace trellax {

// home/Library/LaunchAgents/<AgentLabel>.plist, or the empty string when the home folder is
// unknown (empty).
std::string getAgentPlistPath(const std::string& home);

// "RUNNING (PID: <pid>)" or "LOADED (Idle)" from the first line of `launchctl list` that
// contains the label; otherwise "INSTALLED (Disabled)" when the property list exists, else
// "NOT INSTALLED".
std::string GetAutostartStatus(const Context& ctx);

// Copies the running program to BinDir/trellax (mode 0755) unless it already runs from there,
// writes the property list, unloads then loads the agent and logs AUTOSTART_ENABLED. Fails only
// for an unknown home folder or a property list that cannot be written.
Error EnableAutostart(const Context& ctx);

// Unloads the agent, deletes its property list and logs AUTOSTART_DISABLED; the program copy
// and the daemon's output files stay. Fails only for an unknown home folder.
Error DisableAutostart(const Context& ctx);

}  // namespace trellax
