// The sentinel log: one time-stamped line per notable event, each handed on to the telemetry
// agent when one is installed. Starting the agent is the only link between the two programs.
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "common/sharedtree.h"
#include "mac/port.h"
#include "trellax/context.h"
#include "trellax/layout.h"

namespace trellax {

inline constexpr const char* kSentinelLogName = "trellax_sentinel.log";

// The account's sentinel log: UserLogsDir/trellax_sentinel.log.
std::string SentinelLogPath(const Layout& layout);

// Where the agent may be installed, in the order searched.
std::vector<std::string> agentCandidatePaths(const Layout& layout);

// The agent to start: the first candidate where something exists and that is trusted (owned by
// root or the running user, as is every folder above it, none open to others' writes). An
// untrusted candidate counts as absent and is reported. Empty when there is none.
std::string FindAgent(const Layout& layout);

// Writes "UNTRUSTED_FILE: <path> owned by uid N" to the sentinel log, once per path and run,
// without a hand-off to the agent.
void ReportUntrusted(const Layout& layout, const sharedtree::Untrusted& untrusted);

// Appends "[YYYY-MM-DD HH:MM:SS] message\n" to the sentinel log in one write (only to a regular
// file with one name, owned by root or the running user; a missing one is made new), then starts
// the agent found first with -event LocalSentryAlert -alert <message>, without waiting for it.
// Never fails as far as the caller knows.
void LogEvent(mac::Port& port, const Layout& layout, std::string_view message);
void LogEventAt(mac::Port& port, const Layout& layout, std::string_view message, std::time_t now);
// The same through the context's port and layout.
void LogEvent(const Context& ctx, std::string_view message);

}  // namespace trellax
