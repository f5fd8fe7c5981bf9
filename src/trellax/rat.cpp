#include "trellax/rat.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <istream>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/escape.h"
#include "common/fsutil.h"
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
  mac::Process process;
  std::string pid;   // the process's PID as shown
  std::string name;  // DisplayName, or the tool's Name
  std::string path;  // shown, and removed by an uninstall (a Mac path)
  std::string how;   // empty for a row; "by name", "by signer <Team ID>", ... for the catalogue
  bool fixed_place = false;  // `path` is a row's fixed install place, not one a process named
  AuthorizedTool approval;   // what the allow action adds to the whitelist
  // Where the process's program lies inside the bundle `path` names, the device and inode of
  // that file as the scan found it; an uninstall removes the bundle only while it still holds
  // that very file. Empty when the program is not inside `path` (a row's fixed place for a copy
  // run from elsewhere) or the scan was not attended.
  std::optional<std::pair<dev_t, ino_t>> program_file;
  bool program_unreadable = false;  // inside a bundle found by its path, but not readable
};

std::string Today() { return timefmt::LocalDateTime(std::time(nullptr)).substr(0, 10); }

Finding RowFinding(const RatSignature& rat, const mac::Process& process) {
  Finding finding;
  finding.process = process;
  finding.pid = std::to_string(process.pid);
  finding.name = Text(rat.DisplayName);
  finding.path = Text(rat.AppPath);
  finding.fixed_place = true;
  // The entry that makes a technician's approval last beyond this scan.
  finding.approval.Name = finding.name;
  finding.approval.BundleID = Text(rat.BundleID);
  finding.approval.ProcessNames = {Text(rat.ProcessName)};
  finding.approval.Reason = "Approved by a technician at the TRELLAX console on " + Today();
  return finding;
}

Finding CatalogueFinding(const CatalogueHit& hit, const RemoteToolCatalogue& catalogue) {
  Finding finding;
  finding.process = hit.process;
  finding.pid = std::to_string(hit.process.pid);
  finding.name = escape::ForLine(hit.name);
  finding.path = InstalledItemOf(hit.executable);
  finding.how = hit.how;
  finding.approval.Name = hit.name;
  for (const RemoteTool& tool : catalogue.Tools) {
    if (tool.Name != hit.name) continue;
    // A shop's catalogue may name install places outside /Applications; one of those is a
    // place an uninstall may remove, like a row's.
    for (const std::string& place : tool.AppPaths) {
      if (unicode::EqualFold(place, finding.path)) finding.fixed_place = true;
    }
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
  LogEvent(ctx, "RAT_KILL_FAILED: " + finding.name + " (PID " + finding.pid + "): " + shown);
}

// Where an uninstall may remove a bundle: the fixed install place of a known tool, an
// application directly in /Applications, or an application the user owns in their own home
// (scammers have customers run tools from ~/Downloads). Nothing else: a path a process reports is
// its owner's text, and a folder in the shared tree may be another account's.
struct RemovalPlace {
  std::string mac_path;  // as shown and logged
  std::string real;      // where it is for this build
  bool in_home = false;  // must then be the user's own
};

// True when `path` names something inside the folder `folder` (not the folder itself).
bool IsInside(std::string_view path, std::string_view folder) {
  return !folder.empty() && path.size() > folder.size() + 1 && path.starts_with(folder) &&
         path[folder.size()] == '/';
}

std::optional<RemovalPlace> PlaceToRemove(const Context& ctx, const Finding& finding) {
  const std::string& path = finding.path;
  if (finding.fixed_place) return RemovalPlace{path, sysroot::Path(path), false};
  if (!IsCleanAbsolute(path) || path.size() <= 4 ||
      !unicode::EqualFold(std::string_view(path).substr(path.size() - 4), ".app")) {
    return std::nullopt;
  }
  if (fsutil::Dir(path) == "/Applications") return RemovalPlace{path, sysroot::Path(path), false};
  const std::string& home = ctx.home;
  if (IsCleanAbsolute(home) && IsInside(path, home)) {
    // The home folder comes from HOME and is where it says, also in tests.
    return RemovalPlace{path, path, true};
  }
  return std::nullopt;
}

// Where a Mac path lies for this build: a path in the user's home is where it says (also in
// tests), a fixed machine path goes through sysroot.
std::string RealPath(const Context& ctx, const std::string& path) {
  return IsInside(path, ctx.home) ? path : sysroot::Path(path);
}

// The device and inode of the file at the clean absolute `real` path, every folder on the way
// opened without following a link; nothing when it cannot be looked at.
std::optional<std::pair<dev_t, ino_t>> FileIdentity(const std::string& real) {
  Result<fsutil::UniqueFd> folder = fsutil::OpenFolderNoFollow(fsutil::Dir(real));
  if (!folder.ok()) return std::nullopt;
  struct stat info;
  if (fstatat(folder.value.get(), fsutil::Base(real).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  return std::pair{info.st_dev, info.st_ino};
}

// Notes which file the process runs when it lies inside the bundle an uninstall would remove.
void NoteProgramFile(const Context& ctx, Finding& finding) {
  const std::string& program = finding.process.path;
  if (!IsCleanAbsolute(program) || !IsCleanAbsolute(finding.path) ||
      !IsInside(program, finding.path)) {
    return;
  }
  finding.program_file = FileIdentity(RealPath(ctx, program));
  // A known tool's own install place is removed also when its program could not be looked at;
  // a bundle found from a process's path only when its program could be.
  finding.program_unreadable = !finding.program_file && !finding.fixed_place;
}

// Removes the installed application; done only when nothing is left at its place. The folders
// on the way are opened from "/" down without following a link, so a folder swapped for a link
// after the scan cannot send the removal elsewhere. macOS 13 and later refuse to remove another
// developer's application unless the program doing it (for the console, the terminal it runs in)
// holds App Management or Full Disk Access: the reason says so.
Error RemoveApplication(const Context& ctx, const RemovalPlace& place) {
  const std::string name = fsutil::Base(place.real);
  int open_error = 0;
  Result<fsutil::UniqueFd> parent =
      fsutil::OpenFolderNoFollow(fsutil::Dir(place.real), &open_error);
  // Nothing there: nothing is left to remove.
  if (!parent.ok()) return open_error == ENOENT ? Error() : parent.error;
  struct stat info;
  if (fstatat(parent.value.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Error() : Error(fsutil::ErrnoText("stat", place.mac_path, errno));
  }
  if (S_ISLNK(info.st_mode)) return "it is a link, not the application itself";
  if (place.in_home && info.st_uid != ctx.port->User()) {
    return "it belongs to another account (uid " + std::to_string(info.st_uid) + ")";
  }
  Error removed = fsutil::RemoveAllAt(parent.value.get(), name, place.mac_path);
  if (fstatat(parent.value.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT) {
    return std::nullopt;
  }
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
    if (Error not_stopped = StopProcess(ctx, finding.process)) {
      ReportNotStopped(ctx, finding, *not_stopped);
      return;
    }
    out << "  ✓ Process " << pid << " terminated. Remote session severed.\n";
    LogEvent(ctx, "RAT_TERMINATED: Severed " + name + " (PID " + pid + ")" + Recognised(finding));
  } else if (answer == "a") {
    if (Error error = AddAuthorizedTool(ctx.layout, finding.approval)) {
      // Claiming success here would let the next scan find the tool again unannounced.
      out << "  ✗ Could not add " << name << " to whitelist: " << *error << "\n";
      LogEvent(ctx, "RAT_WHITELIST_FAILED: Could not allow " + name + Recognised(finding) + ": " +
                        escape::ForLine(*error));
      return;
    }
    out << "  ✓ Added " << name << " to whitelist.\n";
    LogEvent(ctx, "RAT_WHITELIST: Allowed " + name + Recognised(finding));
  } else if (answer == "u") {
    const std::string shown_path = escape::ForLine(finding.path);
    const uid_t user = ctx.port->User();
    if (finding.process.uid != user && user != 0) {
      out << "  ✗ Not removed: " << name << " (PID " << pid << ") belongs to another account (uid "
          << finding.process.uid << "); only a technician using sudo may remove it.\n";
      return;
    }
    const std::optional<RemovalPlace> place = PlaceToRemove(ctx, finding);
    if (!place) {
      out << "  ✗ Not removed: " << shown_path
          << " is not an application in /Applications or in your home folder.\n";
      LogEvent(ctx, "RAT_UNINSTALL_FAILED: " + name + Recognised(finding) +
                        ": not an application this scan removes");
      return;
    }
    // The bundle must still hold the program the scan found running: one swapped meanwhile (or
    // a folder on the way replaced) is not the tool that ran.
    if (finding.program_unreadable ||
        (finding.program_file &&
         FileIdentity(RealPath(ctx, finding.process.path)) != finding.program_file)) {
      out << "  ✗ Not removed: " << shown_path
          << " no longer holds the program that was found running.\n";
      LogEvent(ctx, "RAT_UNINSTALL_FAILED: " + name + Recognised(finding) +
                        ": the application changed since the scan");
      return;
    }
    // Removed even when the process stays: it will not start again from there.
    const Error not_stopped = StopProcess(ctx, finding.process);
    if (not_stopped) ReportNotStopped(ctx, finding, *not_stopped);
    if (Error not_removed = RemoveApplication(ctx, *place)) {
      out << "  ✗ Could not remove " << shown_path << ": " << escape::ForLine(*not_removed) << "\n";
      LogEvent(ctx, "RAT_UNINSTALL_FAILED: " + name + Recognised(finding) + ": " +
                        escape::ForLine(*not_removed));
      return;
    }
    if (not_stopped) {
      out << "  ✓ Application removed: " << shown_path << "\n";
    } else {
      out << "  ✓ Process killed and application removed: " << shown_path << "\n";
    }
    LogEvent(ctx, "RAT_UNINSTALLED: " + name + Recognised(finding));
  } else {
    out << "  Skipped.\n";
  }
}

// Collects the answer of the scan's open alert once the user has closed it (nobody waits for
// it: the answer carries nothing).
void ReapToolAlert(const Context& ctx, RemoteToolMemory& memory) {
  if (memory.open_alert && ctx.port->AlertAnswer(*memory.open_alert)) memory.open_alert.reset();
}

// Whether `finding` may be alerted now: no other remote-tool alert stands and its tool and
// account were not alerted within the hour (a clock set back counts the hour as over).
bool ToolAlertDue(const Context& ctx, RemoteToolMemory& memory, const Finding& finding) {
  ReapToolAlert(ctx, memory);
  if (memory.open_alert) return false;
  const mac::Clock::time_point now = ctx.port->Now();
  auto alerted = memory.alerted.find({finding.name, finding.process.uid});
  return alerted == memory.alerted.end() || now - alerted->second >= kOtherAccountAlertEvery ||
         now < alerted->second;
}

// Opens a critical alert with the system's single button for `finding`, when one is due, and
// goes on at once.
void OfferToolAlert(const Context& ctx, RemoteToolMemory& memory, const Finding& finding,
                    std::string title, std::vector<std::string> lines) {
  if (!ToolAlertDue(ctx, memory, finding)) return;
  memory.alerted[{finding.name, finding.process.uid}] = ctx.port->Now();
  mac::Alert alert;
  alert.title = std::move(title);
  alert.lines = std::move(lines);
  Result<mac::AlertId> opened = ctx.port->OpenAlert(alert);
  if (opened.ok()) memory.open_alert = opened.value;
}

void AlertStillRunning(const Context& ctx, RemoteToolMemory& memory, const Finding& finding) {
  OfferToolAlert(ctx, memory, finding, "⚠️ REMOTE ACCESS TOOL STILL RUNNING",
                 {"TRELLAX RAT Watchdog detected an unauthorized remote access tool (" +
                      finding.name + ") but could not stop it.",
                  "",
                  "Do not let anyone control this Mac or type a password. Please call " +
                      ctx.brand.ShopName + " at " + ctx.brand.PhoneNumber + " now."});
}

// A tool another account runs (root's service, another user's session) is not ours to stop:
// never a kill attempt, logged once a run and alerted at most once an hour per tool and account,
// so that nobody can hold the watch still by restarting a tool the daemon cannot touch.
void HandleOtherAccount(const Context& ctx, const Finding& finding, RemoteToolMemory& memory) {
  const std::pair<std::string, uid_t> key{finding.name, finding.process.uid};
  if (memory.other_account_logged.insert(key).second) {
    LogEvent(ctx, "RAT_OTHER_ACCOUNT: " + finding.name + " (PID " + finding.pid + ", uid " +
                      std::to_string(finding.process.uid) + ")");
  }
  if (!ToolAlertDue(ctx, memory, finding)) return;
  IgnoreError(MuteSystemAudio(*ctx.port), "the alert claims no silence and follows either way");
  AlertStillRunning(ctx, memory, finding);
}

void HandleUnattended(const Context& ctx, const Finding& finding, RemoteToolMemory& memory) {
  const BrandConfig& brand = ctx.brand;
  if (finding.process.uid != ctx.port->User()) {
    HandleOtherAccount(ctx, finding, memory);
    return;
  }
  if (Error not_stopped = StopProcess(ctx, finding.process)) {
    // Said once: an alert every 1.5 seconds for a process nobody here can stop would teach the
    // user to click alerts away. The next scans try again, quietly.
    if (!memory.unstoppable.insert(finding.process.pid).second) return;
    IgnoreError(MuteSystemAudio(*ctx.port), "the alert claims no silence and follows either way");
    LogEvent(ctx, "RAT_KILL_FAILED: " + finding.name + " (PID " + finding.pid +
                      "): " + escape::ForLine(*not_stopped));
    AlertStillRunning(ctx, memory, finding);
    return;
  }
  memory.unstoppable.erase(finding.process.pid);
  IgnoreError(MuteSystemAudio(*ctx.port), "the alert claims no silence and follows either way");
  LogEvent(ctx, "RAT_DAEMON_SEVER: Automatically severed unauthorized " + finding.name + " (PID " +
                    finding.pid + ")" + Recognised(finding));
  OfferToolAlert(ctx, memory, finding, "⚠️ REMOTE SESSION SEVERED",
                 {"TRELLAX RAT Watchdog detected an unauthorized remote access tool (" +
                      finding.name + ") and instantly terminated it to protect your privacy.",
                  "",
                  "If you did not authorize this session, please contact " + brand.ShopName +
                      " at " + brand.PhoneNumber + "."});
}

}  // namespace

std::vector<mac::Process> FindToolProcesses(const RatSignature& rat,
                                            const std::vector<mac::Process>& snapshot) {
  std::vector<mac::Process> found;
  for (const mac::Process& process : snapshot) {
    if (mac::NameContains(process, ProcessSearchName(rat.ProcessName))) found.push_back(process);
  }
  return found;
}

Error StopProcess(const Context& ctx, const mac::Process& process) {
  const uid_t user = ctx.port->User();
  if (process.uid != user && user != 0) {
    return "it belongs to another account (uid " + std::to_string(process.uid) +
           "); only a technician using sudo may stop it";
  }
  return ctx.port->Stop(process);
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
  return mac::StoredName(processName);
}

void ScanRunningRATs(const Context& ctx, bool attended) {
  // The console's scan reads every signer it meets: someone is waiting for a thorough answer.
  RemoteToolMemory memory;
  memory.signer_checks_per_scan = SIZE_MAX;
  ScanRunningRATs(ctx, attended, memory);
}

void ScanRunningRATs(const Context& ctx, bool attended, RemoteToolMemory& memory) {
  ScanRunningRATs(ctx, attended, memory, ctx.port->Processes());
}

void ScanRunningRATs(const Context& ctx, bool attended, RemoteToolMemory& memory,
                     const Result<std::vector<mac::Process>>& snapshot) {
  if (!attended) ReapToolAlert(ctx, memory);
  const RatWhitelist whitelist = LoadRatWhitelist(ctx.layout);
  const LoadedRemoteTools tools = LoadRemoteTools(ctx.layout);
  if (tools.problem && tools.problem != memory.logged_catalogue_problem) {
    LogEvent(ctx, "REMOTE_TOOLS_INVALID: Using the built-in catalogue; ignored " +
                      escape::ForLine(tools.path) + ": " + escape::ForLine(*tools.problem));
  }
  memory.logged_catalogue_problem = tools.problem;

  if (!snapshot.ok()) {
    const std::string reason = escape::ForLine(*snapshot.error);
    if (attended) {
      *ctx.out << "  ✗ Could not list the running processes: " << reason << "\n";
    } else if (!memory.listing_failure_logged) {
      LogEvent(ctx, "RAT_SCAN_FAILED: " + reason);
    }
    memory.listing_failure_logged = true;
    return;
  }
  memory.listing_failure_logged = false;

  // Everything found in this snapshot first, then each dealt with in turn.
  std::vector<Finding> findings;
  std::set<int> handled_pids;
  for (const RatSignature& rat : KnownRats) {
    // An allowed tool is not even searched for.
    if (RowAllowed(rat, whitelist, tools.catalogue)) continue;
    for (const mac::Process& process : FindToolProcesses(rat, snapshot.value)) {
      findings.push_back(RowFinding(rat, process));
      handled_pids.insert(process.pid);
    }
  }
  const CatalogueScan scan =
      FindCatalogueTools(*ctx.port, tools.catalogue, whitelist, snapshot.value, handled_pids,
                         memory.signers, memory.signer_checks_per_scan, &memory.verdicts);
  for (const CatalogueHit& hit : scan.hits) {
    findings.push_back(CatalogueFinding(hit, tools.catalogue));
    handled_pids.insert(hit.process.pid);
  }

  const std::size_t handled = findings.size();
  for (Finding& finding : findings) {
    if (attended) {
      // Read as the scan found it, before any key press gives time to swap the files.
      NoteProgramFile(ctx, finding);
    }
  }
  for (const Finding& finding : findings) {
    if (attended) {
      HandleAttended(ctx, finding);
    } else {
      HandleUnattended(ctx, finding, memory);
    }
  }

  // A process that is no longer found is no longer remembered.
  std::erase_if(memory.unstoppable, [&](int pid) { return handled_pids.count(pid) == 0; });

  if (attended && handled == 0) {
    *ctx.out << "  ✓ No rogue remote access tools detected running.\n";
  }
}

}  // namespace trellax
