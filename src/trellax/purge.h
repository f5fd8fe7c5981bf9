// The forensic purge after a remote-access scam: sever the unauthorised tools that run, disable
// the startup entries that would bring them back, switch off web proxies set on the network
// services, reset the browsers' lockout traps, and leave an incident report in the logs folder.
#pragma once

#include <array>
#include <ctime>
#include <string>
#include <string_view>

#include "trellax/brand.h"
#include "trellax/context.h"
#include "trellax/layout.h"

namespace trellax {

// Lower-case parts of startup entry names that belong to remote-access tools, tested in this
// order. Deliberately apart from KnownRats and from the whitelist: an allowed tool's startup
// entries are disabled too.
inline constexpr std::array<std::string_view, 10> kPersistencePatterns = {
    "anydesk", "teamviewer",  "rustdesk", "splashtop", "screenconnect",
    "logmein", "ultraviewer", "zoho",     "hopto",     "remoting",
};

// Appended to a startup entry's name so that launchd no longer loads it.
inline constexpr std::string_view kDisabledSuffix = ".disabled_by_trellax";

// UserLogsDir/incident_report_YYYYMMDD_HHMMSS.txt for a purge started at `started` (local time).
std::string IncidentReportPath(const Layout& layout, std::time_t started);

// The four stages, printed on ctx.out as they go; never prompts, never stops on a failure, and
// writes the report (named and dated by the start time) at the end as a new file: at
// IncidentReportPath, or when that name is taken the first free of
// incident_report_<stamp>-2.txt, -3, ...; the path printed is the one made. Uses ShopName and
// PhoneNumber.
void RunForensicPurge(const Context& ctx);
void RunForensicPurgeAt(const Context& ctx, std::time_t started);

}  // namespace trellax
