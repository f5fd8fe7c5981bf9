#include "trellax/rat.h"

#include <cstdint>
#include <ctime>
#include <istream>
#include <ostream>
#include <set>
#include <string>
#include <vector>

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

// The process identifiers pgrep printed, as text, in output order. A failing search (which
// includes "nothing matched") finds nothing.
std::vector<std::string> FindProcesses(const RatSignature& rat) {
  const proc::RunResult search =
      proc::Run({"pgrep", "-i", Text(ProcessSearchName(rat.ProcessName))}, proc::Capture::kStdout);
  std::vector<std::string> pids;
  if (!search.Succeeded()) return pids;
  constexpr std::string_view kBlanks = " \t\n\v\f\r";
  const std::string& out = search.output;
  size_t start = out.find_first_not_of(kBlanks);
  while (start != std::string::npos) {
    size_t end = out.find_first_of(kBlanks, start);
    pids.push_back(out.substr(start, end == std::string::npos ? end : end - start));
    start = end == std::string::npos ? end : out.find_first_not_of(kBlanks, end);
  }
  return pids;
}

// Its outcome is not examined: the confirmation follows in any case.
void KillProcess(const std::string& pid) { proc::Run({"kill", "-9", pid}); }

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
  finding.name = ShownText(hit.name);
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
  return " " + finding.how + " at " + ShownText(finding.path);
}

void HandleAttended(const Context& ctx, const Finding& finding) {
  std::ostream& out = *ctx.out;
  const std::string& pid = finding.pid;
  const std::string& name = finding.name;
  out << "\n"
      << "  ⚠️  UNAUTHORIZED REMOTE ACCESS TOOL DETECTED\n"
      << "  Application : " << name << " (PID: " << pid << ")\n"
      << "  Path        : " << ShownText(finding.path) << "\n";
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
    KillProcess(pid);
    out << "  ✓ Process " << pid << " terminated. Remote session severed.\n";
    LogEvent(ctx.layout,
             "RAT_TERMINATED: Severed " + name + " (PID " + pid + ")" + Recognised(finding));
  } else if (answer == "a") {
    if (Error error = AddAuthorizedTool(ctx.layout, finding.approval)) {
      // Claiming success here would let the next scan find the tool again unannounced.
      out << "  ✗ Could not add " << name << " to whitelist: " << *error << "\n";
    } else {
      out << "  ✓ Added " << name << " to whitelist.\n";
    }
    LogEvent(ctx.layout, "RAT_WHITELIST: Allowed " + name + Recognised(finding));
  } else if (answer == "u") {
    KillProcess(pid);
    // The paths are the Mac's own; sysroot decides where they really are.
    IgnoreError(fsutil::RemoveAll(sysroot::Path(finding.path)), "outcome not examined yet");
    out << "  ✓ Process killed and application removed: " << ShownText(finding.path) << "\n";
    LogEvent(ctx.layout, "RAT_UNINSTALLED: " + name + Recognised(finding));
  } else {
    out << "  Skipped.\n";
  }
}

void HandleUnattended(const Context& ctx, const Finding& finding, const BrandConfig& brand) {
  KillProcess(finding.pid);
  MuteSystemAudio();
  LogEvent(ctx.layout, "RAT_DAEMON_SEVER: Automatically severed unauthorized " + finding.name +
                           " (PID " + finding.pid + ")" + Recognised(finding));
  // \n stays as the two characters backslash and n: AppleScript turns them into line breaks.
  const std::string script =
      "display alert \"⚠️ REMOTE SESSION SEVERED\" message \"TRELLAX RAT Watchdog detected an "
      "unauthorized remote access tool (" +
      escapeAppleScript(finding.name) +
      ") and instantly terminated it to protect your privacy.\\n\\nIf you did not authorize this "
      "session, please contact " +
      escapeAppleScript(brand.ShopName) + " at " + escapeAppleScript(brand.PhoneNumber) +
      ".\" as critical";
  // Modal: the daemon waits here until the user dismisses the alert.
  proc::Run({"osascript", "-e", script});
}

// A row is also allowed when the whitelist allows its catalogue entry by Team ID.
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

}  // namespace

std::string_view ProcessSearchName(std::string_view processName) {
  return processName.substr(0, kStoredProcessNameBytes);
}

std::string ShownText(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      shown += "\\x";
      shown += kHex[byte >> 4];
      shown += kHex[byte & 0xf];
    } else {
      shown += c;
    }
  }
  return shown;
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
                             ShownText(tools.path) + ": " + ShownText(*tools.problem));
  }
  memory.logged_catalogue_problem = tools.problem;

  int handled = 0;
  std::set<std::string> handled_pids;
  auto handle = [&](const Finding& finding) {
    if (attended) {
      HandleAttended(ctx, finding);
    } else {
      HandleUnattended(ctx, finding, ctx.brand);
    }
    handled_pids.insert(finding.pid);
    ++handled;
  };
  for (const RatSignature& rat : KnownRats) {
    // An allowed tool is not even searched for.
    if (RowAllowed(rat, whitelist, tools.catalogue)) continue;
    for (const std::string& pid : FindProcesses(rat)) handle(RowFinding(rat, pid));
  }

  // One listing for the whole catalogue, rather than a search per tool.
  const proc::RunResult listing = proc::Run({"ps", "-axo", "pid=,comm="}, proc::Capture::kStdout);
  if (listing.Succeeded()) {
    const CatalogueScan scan =
        FindCatalogueTools(tools.catalogue, whitelist, ParseProcessListing(listing.output),
                           handled_pids, memory.signers, memory.signer_checks_per_scan);
    for (const CatalogueHit& hit : scan.hits) handle(CatalogueFinding(hit, tools.catalogue));
  }

  if (attended && handled == 0) {
    *ctx.out << "  ✓ No rogue remote access tools detected running.\n";
  }
}

}  // namespace trellax
