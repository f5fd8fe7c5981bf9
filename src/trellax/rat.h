// Remote-access tools a scammer talks a victim into running: the table of known tools, how a
// process search names them, and the scan that deals with every running one the shop's
// whitelist does not allow (attended at the console, unattended in the daemon).
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mac/port.h"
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

// The name a search compares for `processName`: its first 16 bytes, since the kernel keeps no
// more of a process's name.
std::string_view ProcessSearchName(std::string_view processName);

// How often one tool of one account is alerted at most, however often it restarts.
inline constexpr std::chrono::hours kOtherAccountAlertEvery{1};

// What scans in one process remember of each other: the signers already read, how many new
// ones one scan may read, and the catalogue problem already logged (logged once, not per scan).
struct RemoteToolMemory {
  SignerCache signers;
  ProcessVerdicts verdicts;
  std::size_t signer_checks_per_scan = kSignerChecksPerCycle;
  Error logged_catalogue_problem;
  // Processes that could not be stopped and were reported once: not alerted again while the
  // search keeps finding them, forgotten at the first scan that does not. Never more entries
  // than tools running.
  std::set<int> unstoppable;
  // Tools of other accounts (root's services, another user's session), by tool and uid: each
  // logged once a run. Bounded by the tools and accounts there are.
  std::set<std::pair<std::string, uid_t>> other_account_logged;
  // The unattended scan's alert stays open while the watch goes on (it is never waited for):
  // the one open now, if any, and when each tool and account was last alerted. At most one
  // alert stands at a time and one per tool and account an hour, so that a tool restarted under
  // new PIDs piles no windows on the screen. Bounded by the tools and accounts there are.
  std::optional<mac::AlertId> open_alert;
  std::map<std::pair<std::string, uid_t>, mac::Clock::time_point> alerted;
  bool listing_failure_logged = false;
};

// Searches every known tool the whitelist does not allow, then matches one process listing
// against the catalogue (remote_tools.h) for the tools the searches cannot see. Attended:
// reports each process on ctx.out and asks on ctx.in whether to terminate, allow, uninstall or
// skip it. Unattended: kills each at once, mutes the speakers, logs and opens an alert naming
// the shop without waiting for it (see RemoteToolMemory); it never reads ctx.in nor writes
// ctx.out. The daemon passes its memory from cycle
// to cycle; the console's form keeps its own for one scan, without a limit on signer checks.
void ScanRunningRATs(const Context& ctx, bool attended);
void ScanRunningRATs(const Context& ctx, bool attended, RemoteToolMemory& memory);
// The same on a snapshot already taken (the daemon's cycle takes one for all its checks).
void ScanRunningRATs(const Context& ctx, bool attended, RemoteToolMemory& memory,
                     const Result<std::vector<mac::Process>>& snapshot);

// The processes of `snapshot` the row names, in PID order: those whose short name contains the
// row's ProcessSearchName, letter case ignored (what `pgrep -i` finds).
std::vector<mac::Process> FindToolProcesses(const RatSignature& rat,
                                            const std::vector<mac::Process>& snapshot);

// Whether the whitelist allows the row: by its process name or bundle identifier, or by the
// Team ID of the catalogue entry with the same bundle identifier.
bool RowAllowed(const RatSignature& rat, const RatWhitelist& whitelist,
                const RemoteToolCatalogue& catalogue);

// Stops `process` through the port. A process of another account is stopped only when this
// program runs as root (a technician with sudo, who confirmed it); otherwise the error says
// whose it is and nothing is attempted.
Error StopProcess(const Context& ctx, const mac::Process& process);

}  // namespace trellax
