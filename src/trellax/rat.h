// Remote-access tools a scammer talks a victim into running: the table of known tools, how a
// process search names them, and the scan that deals with every running one the shop's
// whitelist does not allow (attended at the console, unattended in the daemon).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "trellax/brand.h"
#include "trellax/context.h"
#include "trellax/remote_tools.h"
#include "trellax/whitelist.h"

namespace trellax {

struct RatSignature {
  std::string_view ProcessName;  // searched among the running processes
  std::string_view DisplayName;  // shown to the user and logged
  std::string_view BundleID;     // compared with the whitelist
  std::string_view AppPath;      // the fixed install place, removed by an uninstall
};

inline constexpr std::array<RatSignature, 13> KnownRats = {{
    {"AnyDesk", "AnyDesk", "com.philandro.anydesk", "/Applications/AnyDesk.app"},
    {"TeamViewer", "TeamViewer", "com.teamviewer.TeamViewer", "/Applications/TeamViewer.app"},
    {"rustdesk", "RustDesk", "com.carriez.rustdesk", "/Applications/RustDesk.app"},
    {"Splashtop", "Splashtop SOS", "com.splashtop.Splashtop-Streamer",
     "/Applications/Splashtop SOS.app"},
    {"ScreenConnect", "ScreenConnect Client", "com.screenconnect.client",
     "/Applications/ScreenConnect Client.app"},
    {"Support-LogMeInRescue", "LogMeIn Rescue", "com.logmein.rescue",
     "/Applications/Support-LogMeInRescue.app"},
    {"UltraViewer", "UltraViewer", "com.ultraviewer.client", "/Applications/UltraViewer.app"},
    {"ZohoAssist", "Zoho Assist", "com.zoho.assist", "/Applications/Zoho Assist.app"},
    {"remoting_me2me_host", "Chrome Remote Desktop", "org.chromium.chromoting",
     "/Library/PrivilegedHelperTools/remoting_me2me_host"},
    {"hoptodesk", "HopToDesk", "com.hoptodesk.HopToDesk", "/Applications/HopToDesk.app"},
    {"HelpWire", "HelpWire", "com.electronic.helpwire", "/Applications/HelpWire.app"},
    {"AeroAdmin", "AeroAdmin", "com.aeroadmin.AeroAdmin", "/Applications/AeroAdmin.app"},
    {"Supremo", "Supremo", "com.nanosystems.supremo", "/Applications/Supremo.app"},
}};

// The kernel keeps at most this many bytes of a process's name (macOS; Linux keeps 15).
inline constexpr std::size_t kStoredProcessNameBytes = 16;

// The name to hand to pgrep for `processName`: its first 16 bytes when it is longer, since
// pgrep matches only the stored name and would never find the full one.
std::string_view ProcessSearchName(std::string_view processName);

// What scans in one process remember of each other: the signers already read, how many new
// ones one scan may read, and the catalogue problem already logged (logged once, not per scan).
struct RemoteToolMemory {
  SignerCache signers;
  std::size_t signer_checks_per_scan = kSignerChecksPerCycle;
  Error logged_catalogue_problem;
  // Processes that could not be stopped and were reported once: not alerted again while the
  // search keeps finding them, forgotten at the first scan that does not. Never more entries
  // than tools running.
  std::set<std::string> unstoppable;
};

// Searches every known tool the whitelist does not allow, then matches one process listing
// against the catalogue (remote_tools.h) for the tools the searches cannot see. Attended:
// reports each process on ctx.out and asks on ctx.in whether to terminate, allow, uninstall or
// skip it. Unattended: kills each at once, mutes the speakers, logs and shows an alert naming
// the shop; it never reads ctx.in nor writes ctx.out. The daemon passes its memory from cycle
// to cycle; the console's form keeps its own for one scan, without a limit on signer checks.
void ScanRunningRATs(const Context& ctx, bool attended);
void ScanRunningRATs(const Context& ctx, bool attended, RemoteToolMemory& memory);

// The process identifiers the search for `rat` finds (pgrep -i with its ProcessSearchName), as
// text, in output order. A failing search, which includes "nothing matched", finds nothing.
std::vector<std::string> FindToolProcesses(const RatSignature& rat);

// Whether the whitelist allows the row: by its process name or bundle identifier, or by the
// Team ID of the catalogue entry with the same bundle identifier.
bool RowAllowed(const RatSignature& rat, const RatWhitelist& whitelist,
                const RemoteToolCatalogue& catalogue);

// Stops the process with `kill -9 <pid>`. SIGKILL cannot be caught, so an exit status of 0 means
// stopped; otherwise the error is kill's reason (the first line of what it printed).
Error StopProcess(const std::string& pid);

}  // namespace trellax
