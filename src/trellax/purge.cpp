#include "trellax/purge.h"

#include <cerrno>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "common/escape.h"
#include "common/fsutil.h"
#include "common/identity.h"
#include "common/sharedtree.h"
#include "common/sysroot.h"
#include "common/timefmt.h"
#include "common/unicode.h"
#include "trellax/customer_home.h"
#include "trellax/eventlog.h"
#include "trellax/lockout_reset.h"
#include "trellax/rat.h"
#include "trellax/remote_tools.h"
#include "trellax/whitelist.h"

namespace trellax {
namespace {

const std::string kReportRule(69, '=');
constexpr const char* kReportExtension = ".txt";

std::string ReportStem(std::time_t started) {
  return "incident_report_" + timefmt::LocalStamp(started);
}

// The report grows entry by entry and is written once, when every stage is done.
struct Report {
  std::string text;
  int failures = 0;  // ✗ lines printed: steps that did not happen, each with its reason
  void Add(const std::string& line) { text += line + "\n"; }
};

void Stage(std::ostream& out, const char* line) {
  out << line << "\n";
  // Commands run between the stage lines; show progress as it happens, not at the end.
  out.flush();
}

void SeverRunningTools(const Context& ctx, Report& report) {
  std::ostream& out = *ctx.out;
  Stage(out, "  [1/4] Scanning & severing remote access processes...");
  // The scan's own filter and search, and a kill of exactly the processes it found: a name
  // search and a name kill could disagree on letter case or length.
  const RatWhitelist whitelist = LoadRatWhitelist(ctx.layout);
  const RemoteToolCatalogue catalogue = LoadRemoteTools(ctx.layout).catalogue;
  const Result<std::vector<mac::Process>> snapshot = ctx.port->Processes();
  if (!snapshot.ok()) {
    const std::string reason = escape::ForLine(*snapshot.error);
    out << "  ✗ Could not list the running processes: " << reason << "\n";
    report.Add("Could not list the running processes: " + reason);
    report.failures++;
    return;
  }
  for (const RatSignature& rat : KnownRats) {
    if (RowAllowed(rat, whitelist, catalogue)) continue;
    const std::string name(rat.DisplayName);
    std::string stopped;
    for (const mac::Process& process : FindToolProcesses(rat, snapshot.value)) {
      const std::string pid = std::to_string(process.pid);
      if (Error not_stopped = StopProcess(ctx, process)) {
        std::string what = name;  // as the scan says it: "<tool> (PID <pid>): <reason>"
        what.append(" (PID ").append(pid).append("): ").append(escape::ForLine(*not_stopped));
        out << "  ✗ Could not stop " << what << "\n";
        LogEvent(ctx, "RAT_KILL_FAILED: " + what);
        report.Add("Could not stop " + what);
        report.failures++;
        continue;
      }
      stopped += (stopped.empty() ? "" : "\n") + pid;
    }
    if (stopped.empty()) continue;
    std::string line = "Severed active tool: ";
    line.append(name).append(" (PID: ").append(stopped).append(")");
    report.Add(line);
    out << "    ✗ Severed active tool: " << name << "\n";
  }
}

bool NamesRemoteAccessTool(const std::string& entry_name) {
  const std::string lower = unicode::ToLower(entry_name);
  for (std::string_view pattern : kPersistencePatterns) {
    if (lower.find(pattern) != std::string::npos) return true;
  }
  return false;
}

// Something the purge had to leave as it was, said on the screen and in the report.
void LeftAlone(const Context& ctx, Report& report, const std::string& what, const Error& why) {
  const std::string line = what + " left alone: " + escape::ForLine(*why);
  *ctx.out << "  ✗ " << line << "\n";
  report.Add(line);
  report.failures++;
}

void DisableStartupEntriesIn(const Context& ctx, Report& report, const std::string& folder) {
  std::ostream& out = *ctx.out;
  // Listed once before anything is renamed, so a renamed entry is not met again.
  const auto entries = fsutil::ListDir(folder);
  if (!entries.ok()) return;
  for (const fsutil::DirEntry& entry : entries.value) {
    if (!NamesRemoteAccessTool(entry.name)) continue;
    const std::string path = folder + "/" + entry.name;
    const std::string shown_name = escape::ForLine(entry.name);
    // Stops what runs now; launchd's answer changes nothing below, the rename is what keeps
    // the entry from loading again.
    ctx.port->UnloadAgent(path);
    if (std::rename(path.c_str(), (path + std::string(kDisabledSuffix)).c_str()) != 0) {
      // Without the rights for the system folders, for one.
      const std::string reason = fsutil::ErrnoText("rename", escape::ForLine(path), errno);
      out << "  ✗ Could not disable startup agent " << shown_name << ": " << reason << "\n";
      report.Add("Could not disable persistent startup agent: " + reason);
      report.failures++;
      continue;
    }
    report.Add("Disabled persistent startup agent: " + path);
    out << "    ✗ Disabled startup agent: " << shown_name << "\n";
  }
}

void DisableStartupEntries(const Context& ctx, Report& report) {
  Stage(*ctx.out, "  [2/4] Auditing LaunchDaemons & LaunchAgents for persistence...");
  for (const char* folder : {"/Library/LaunchDaemons", "/Library/LaunchAgents"}) {
    DisableStartupEntriesIn(ctx, report, sysroot::Path(folder));
  }
  // The customer's own agents are renamed as the customer.
  if (Error refused = InCustomerHome(ctx, [&] {
        if (ctx.home.empty()) return;
        DisableStartupEntriesIn(ctx, report, fsutil::Join({ctx.home, "Library", "LaunchAgents"}));
      })) {
    LeftAlone(ctx, report, "The customer's launch agents", refused);
  }
}

struct ProxyKind {
  mac::ProxyKind kind;
  const char* label;
};

constexpr ProxyKind kProxyKinds[] = {
    {mac::ProxyKind::kWeb, "HTTP"},
    {mac::ProxyKind::kSecureWeb, "HTTPS"},
};

void ResetRogueProxies(const Context& ctx, Report& report) {
  std::ostream& out = *ctx.out;
  Stage(out, "  [3/4] Auditing network services for proxy tampering...");
  for (const std::string& service : ctx.port->NetworkServices()) {
    for (const ProxyKind& kind : kProxyKinds) {
      // Any enabled proxy counts as rogue: the shop sets none.
      if (!ctx.port->ProxyEnabled(service, kind.kind)) continue;
      if (Error not_reset = ctx.port->DisableProxy(service, kind.kind)) {
        const std::string reason = escape::ForLine(*not_reset);
        out << "  ✗ Could not reset the " << kind.label << " proxy on network service " << service
            << ": " << reason << "\n";
        std::string line = "Could not reset rogue ";
        line.append(kind.label).append(" proxy on: ").append(service);
        line.append(" (").append(reason).append(")");
        report.Add(line);
        report.failures++;
        continue;
      }
      report.Add(std::string("Reset rogue ") + kind.label + " proxy on: " + service);
      out << "    ✗ Reset rogue " << kind.label << " proxy on network service: " << service << "\n";
    }
  }
}

void PurgeBrowserTraps(const Context& ctx, Report& report) {
  Stage(*ctx.out, "  [4/4] Purging browser notification permissions & lockup states...");
  std::vector<std::string> left;
  if (Error refused =
          InCustomerHome(ctx, [&] { left = ResetBrowserLockouts(*ctx.port, ctx.home); })) {
    LeftAlone(ctx, report, "The customer's browser traps", refused);
    return;
  }
  for (const std::string& problem : left) {
    const std::string shown = escape::ForLine(problem);
    *ctx.out << "  ✗ Could not reset a browser trap: " << shown << "\n";
    report.Add("Could not reset a browser trap: " + shown);
    report.failures++;
  }
  if (!left.empty()) return;
  report.Add("Purged Safari push notification permissions and browser lockup restart loops.");
}

}  // namespace

std::string IncidentReportPath(const Layout& layout, std::time_t started) {
  return fsutil::Join({layout.UserLogsDir, ReportStem(started) + kReportExtension});
}

void RunForensicPurge(const Context& ctx) { RunForensicPurgeAt(ctx, std::time(nullptr)); }

void RunForensicPurgeAt(const Context& ctx, std::time_t started) {
  std::ostream& out = *ctx.out;
  out << "\n  ─── TRELLAX Forensic Incident Purge & Audit ───\n\n";

  Report report;
  report.Add(kReportRule);
  report.Add(" TRELLAX FORENSIC INCIDENT & CLEANING REPORT");
  report.Add(" Date: " + timefmt::Rfc1123Local(started));
  report.Add(" Shop: " + ctx.brand.ShopName + " (" + ctx.brand.PhoneNumber + ")");
  report.Add(kReportRule);
  report.Add("");

  SeverRunningTools(ctx, report);
  DisableStartupEntries(ctx, report);
  ResetRogueProxies(ctx, report);
  PurgeBrowserTraps(ctx, report);

  // A new file, never one made in advance: a second purge in the same second, or a name another
  // account took first, gets the next free suffix.
  Result<std::string> written = Fail<std::string>("the report was not written");
  {
    const identity::ActingAs as(ctx.layout.account);
    written = as.error() ? Fail<std::string>(*as.error())
                         : sharedtree::WriteNewFile(ctx.layout.UserLogsDir, ReportStem(started),
                                                    kReportExtension, report.text, 0644);
  }
  const Error& not_written = written.error;
  const std::string report_path =
      written.ok() ? written.value : IncidentReportPath(ctx.layout, started);
  if (report.failures == 0) {
    out << "\n  ✓ Forensic purge complete.";
  } else {
    out << "\n  ✗ Forensic purge incomplete: " << report.failures
        << " step(s) failed, each shown above.";
  }
  const std::string shown_path = escape::ForTerminal(report_path);
  if (not_written) {
    out << "\n  ✗ The incident report could not be saved to:\n    " << shown_path << "\n    "
        << escape::ForLine(*not_written) << "\n";
  } else {
    out << " Incident report saved to:\n    " << shown_path << "\n";
  }
  out.flush();
}

}  // namespace trellax
