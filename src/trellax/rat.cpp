#include "trellax/rat.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/fsutil.h"
#include "common/process.h"
#include "common/sysroot.h"
#include "common/timefmt.h"
#include "common/unicode.h"
#include "trellax/eventlog.h"
#include "trellax/system_actions.h"
#include "trellax/whitelist.h"

namespace trellax {
namespace {

std::string Text(std::string_view view) { return std::string(view); }

// One whole line (a last line without a line break counts; at the end of input, whatever was
// read, possibly nothing), lower-cased and trimmed.
std::string ReadAnswer(std::istream& in) {
  std::string line;
  std::getline(in, line);
  return unicode::TrimSpace(unicode::ToLower(line));
}

// One process to deal with: a row of KnownRats or a catalogue tool.
struct Finding {
  std::string pid;
  std::string name;  // DisplayName, or the tool's Name
  std::string path;  // shown, and removed by an uninstall (a Mac path)
  std::string how;   // empty for a row; "by name", "by signer <Team ID>", ... for the catalogue
  AuthorizedTool approval;  // what the allow action adds to the whitelist
};

std::string Today() { return timefmt::LocalDateTime(std::time(nullptr)).substr(0, 10); }

Finding RowFinding(const RatSignature& rat, const std::string& pid) {
  Finding finding;
  finding.pid = pid;
  finding.name = Text(rat.DisplayName);
  finding.path = Text(rat.AppPath);
  // The entry that makes a technician's approval last beyond this scan.
  finding.approval.Name = finding.name;
  finding.approval.BundleID = Text(rat.BundleID);
  finding.approval.ProcessNames = {Text(rat.ProcessName)};
  finding.approval.Reason = "Approved by a technician at the TRELLAX console on " + Today();
  return finding;
}

Finding CatalogueFinding(const CatalogueHit& hit, const RemoteToolCatalogue& catalogue) {
  Finding finding;
  finding.pid = hit.pid;
  finding.name = escape::ForLine(hit.name);
  finding.path = InstalledItemOf(hit.executable);
  finding.how = hit.how;
  finding.approval.Name = hit.name;
  for (const RemoteTool& tool : catalogue.Tools) {
    if (tool.Name != hit.name) continue;
    if (!tool.BundleIds.empty()) finding.approval.BundleID = tool.BundleIds.front();
    finding.approval.ProcessNames = tool.ProcessNames;
    finding.approval.TeamIds = tool.TeamIds;
    break;
  }
  finding.approval.Reason = "Approved by a technician at the TRELLAX console on " + Today();
  return finding;
}

// How a catalogue tool was recognised and where, for the log; nothing for a row.
std::string Recognised(const Finding& finding) {
  if (finding.how.empty()) return "";
  return " " + finding.how + " at " + escape::ForLine(finding.path);
}

// The console's line and the log's line for a process that is still running.
void ReportNotStopped(const Context& ctx, const Finding& finding, const std::string& reason) {
  const std::string shown = escape::ForLine(reason);
  *ctx.out << "  ✗ Could not stop " << finding.name << " (PID " << finding.pid << "): " << shown
           << "\n";
  LogEvent(ctx.layout, "RAT_KILL_FAILED: " + finding.name + " (PID " + finding.pid + "): " + shown);
}

// Removes the installed application; done only when nothing is left at its place. macOS 13 and
// later refuse to remove another developer's application unless the program doing it (for the
// console, the terminal it runs in) holds App Management or Full Disk Access: the reason says so.
Error RemoveApplication(const std::string& mac_path) {
  // The paths are the Mac's own; sysroot decides where they really are.
  const std::string path = sysroot::Path(mac_path);
  Error removed = fsutil::RemoveAll(path);
  struct stat info;
  if (lstat(path.c_str(), &info) != 0 && errno == ENOENT) return std::nullopt;
  std::string reason = removed ? *removed : "still present after removal";
  if (unicode::ToLower(reason).find("operation not permitted") != std::string::npos) {
    reason +=
        " (allow App Management or Full Disk Access for the app running TRELLAX in System "
        "Settings › Privacy & Security, then try again)";
  }
  return reason;
}

void HandleAttended(const Context& ctx, const Finding& finding) {
  std::ostream& out = *ctx.out;
  const std::string& pid = finding.pid;
  const std::string& name = finding.name;
  out << "\n"
      << "  ⚠️  UNAUTHORIZED REMOTE ACCESS TOOL DETECTED\n"
      << "  Application : " << name << " (PID: " << pid << ")\n"
      << "  Path        : " << escape::ForLine(finding.path) << "\n";
  if (!finding.how.empty()) out << "  Recognised  : " << finding.how << "\n";
  out << "\n"
      << "    [K] Terminate / Sever Connection (Immediate Defense)\n"
      << "    [A] Allow & Add to Whitelist     (Technician Approved)\n"
      << "    [U] Deep Uninstall & Purge\n"
      << "    [S] Skip\n"
      << "\n"
      << "  Select action [k/a/u/s]: ";
  out.flush();

  const std::string answer = ReadAnswer(*ctx.in);
  if (answer == "k") {
    if (Error not_stopped = StopProcess(pid)) {
      ReportNotStopped(ctx, finding, *not_stopped);
      return;
    }
    out << "  ✓ Process " << pid << " terminated. Remote session severed.\n";
    LogEvent(ctx.layout,
             "RAT_TERMINATED: Severed " + name + " (PID " + pid + ")" + Recognised(finding));
  } else if (answer == "a") {
    if (Error error = AddAuthorizedTool(ctx.layout, finding.approval)) {
      // Claiming success here would let the next scan find the tool again unannounced.
      out << "  ✗ Could not add " << name << " to whitelist: " << *error << "\n";
      LogEvent(ctx.layout, "RAT_WHITELIST_FAILED: Could not allow " + name + Recognised(finding) +
                               ": " + escape::ForLine(*error));
      return;
    }
    out << "  ✓ Added " << name << " to whitelist.\n";
    LogEvent(ctx.layout, "RAT_WHITELIST: Allowed " + name + Recognised(finding));
  } else if (answer == "u") {
    // Removed even when the process stays: it will not start again from there.
    const Error not_stopped = StopProcess(pid);
    if (not_stopped) ReportNotStopped(ctx, finding, *not_stopped);
    const std::string shown_path = escape::ForLine(finding.path);
    if (Error not_removed = RemoveApplication(finding.path)) {
      out << "  ✗ Could not remove " << shown_path << ": " << escape::ForLine(*not_removed) << "\n";
      LogEvent(ctx.layout, "RAT_UNINSTALL_FAILED: " + name + Recognised(finding) + ": " +
                               escape::ForLine(*not_removed));
      return;
    }
    if (not_stopped) {
      out << "  ✓ Application removed: " << shown_path << "\n";
    } else {
      out << "  ✓ Process killed and application removed: " << shown_path << "\n";
    }
    LogEvent(ctx.layout, "RAT_UNINSTALLED: " + name + Recognised(finding));
  } else {
    out << "  Skipped.\n";
  }
}

// A critical alert; `message` is AppleScript string text already (its quotes and backslashes
// escaped), where the two characters \n make a line break. Modal: the daemon waits here until
// the user dismisses it.
void ShowCriticalAlert(std::string_view title, const std::string& message) {
  proc::Run(
      {"osascript", "-e",
       "display alert \"" + std::string(title) + "\" message \"" + message + "\" as critical"});
}

void HandleUnattended(const Context& ctx, const Finding& finding, RemoteToolMemory& memory) {
  const BrandConfig& brand = ctx.brand;
  if (Error not_stopped = StopProcess(finding.pid)) {
    // Said once: an alert every 1.5 seconds for a process nobody here can stop would teach the
    // user to click alerts away. The next scans try again, quietly.
    if (!memory.unstoppable.insert(finding.pid).second) return;
    IgnoreError(MuteSystemAudio(), "the alert claims no silence and follows either way");
    LogEvent(ctx.layout, "RAT_KILL_FAILED: " + finding.name + " (PID " + finding.pid +
                             "): " + escape::ForLine(*not_stopped));
    ShowCriticalAlert("⚠️ REMOTE ACCESS TOOL STILL RUNNING",
                      "TRELLAX RAT Watchdog detected an unauthorized remote access tool (" +
                          escapeAppleScript(finding.name) +
                          ") but could not stop it.\\n\\nDo not let anyone control this Mac or "
                          "type a password. Please call " +
                          escapeAppleScript(brand.ShopName) + " at " +
                          escapeAppleScript(brand.PhoneNumber) + " now.");
    return;
  }
  memory.unstoppable.erase(finding.pid);
  IgnoreError(MuteSystemAudio(), "the alert claims no silence and follows either way");
  LogEvent(ctx.layout, "RAT_DAEMON_SEVER: Automatically severed unauthorized " + finding.name +
                           " (PID " + finding.pid + ")" + Recognised(finding));
  ShowCriticalAlert("⚠️ REMOTE SESSION SEVERED",
                    "TRELLAX RAT Watchdog detected an unauthorized remote access tool (" +
                        escapeAppleScript(finding.name) +
                        ") and instantly terminated it to protect your privacy.\\n\\nIf you did "
                        "not authorize this session, please contact " +
                        escapeAppleScript(brand.ShopName) + " at " +
                        escapeAppleScript(brand.PhoneNumber) + ".");
}

}  // namespace

std::vector<std::string> FindToolProcesses(const RatSignature& rat) {
  return proc::ListedPids(
      proc::Run({"pgrep", "-i", Text(ProcessSearchName(rat.ProcessName))}, proc::Capture::kStdout));
}

Error StopProcess(const std::string& pid) {
  const proc::RunResult kill = proc::Run({"kill", "-9", pid}, proc::Capture::kSeparate);
  if (kill.Succeeded()) return std::nullopt;
  return proc::FailureReason(kill);
}

bool RowAllowed(const RatSignature& rat, const RatWhitelist& whitelist,
                const RemoteToolCatalogue& catalogue) {
  if (IsWhitelisted(rat.ProcessName, rat.BundleID, whitelist)) return true;
  for (const RemoteTool& tool : catalogue.Tools) {
    for (const std::string& bundle : tool.BundleIds) {
      if (bundle == rat.BundleID) return IsToolWhitelisted(tool, whitelist);
    }
  }
  return false;
}

std::string_view ProcessSearchName(std::string_view processName) {
  return processName.substr(0, kStoredProcessNameBytes);
}

void ScanRunningRATs(const Context& ctx, bool attended) {
  // The console's scan reads every signer it meets: someone is waiting for a thorough answer.
  RemoteToolMemory memory;
  memory.signer_checks_per_scan = SIZE_MAX;
  ScanRunningRATs(ctx, attended, memory);
}

void ScanRunningRATs(const Context& ctx, bool attended, RemoteToolMemory& memory) {
  const RatWhitelist whitelist = LoadRatWhitelist(ctx.layout);
  const LoadedRemoteTools tools = LoadRemoteTools(ctx.layout);
  if (tools.problem && tools.problem != memory.logged_catalogue_problem) {
    LogEvent(ctx.layout, "REMOTE_TOOLS_INVALID: Using the built-in catalogue; ignored " +
                             escape::ForLine(tools.path) + ": " + escape::ForLine(*tools.problem));
  }
  memory.logged_catalogue_problem = tools.problem;

  int handled = 0;
  std::set<std::string> handled_pids;
  auto handle = [&](const Finding& finding) {
    if (attended) {
      HandleAttended(ctx, finding);
    } else {
      HandleUnattended(ctx, finding, memory);
    }
    handled_pids.insert(finding.pid);
    ++handled;
  };
  for (const RatSignature& rat : KnownRats) {
    // An allowed tool is not even searched for.
    if (RowAllowed(rat, whitelist, tools.catalogue)) continue;
    for (const std::string& pid : FindToolProcesses(rat)) handle(RowFinding(rat, pid));
  }

  // One listing for the whole catalogue, rather than a search per tool.
  const proc::RunResult listing = proc::Run({"ps", "-axo", "pid=,comm="}, proc::Capture::kStdout);
  if (listing.Succeeded()) {
    const CatalogueScan scan =
        FindCatalogueTools(tools.catalogue, whitelist, ParseProcessListing(listing.output),
                           handled_pids, memory.signers, memory.signer_checks_per_scan);
    for (const CatalogueHit& hit : scan.hits) handle(CatalogueFinding(hit, tools.catalogue));
  }

  // A process that is no longer found is no longer remembered.
  std::erase_if(memory.unstoppable,
                [&](const std::string& pid) { return handled_pids.count(pid) == 0; });

  if (attended && handled == 0) {
    *ctx.out << "  ✓ No rogue remote access tools detected running.\n";
  }
}

}  // namespace trellax
