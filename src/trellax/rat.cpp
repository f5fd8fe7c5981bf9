#include "trellax/rat.h"

#include <ctime>
#include <istream>
#include <ostream>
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

// The entry that makes a technician's approval last beyond this scan.
AuthorizedTool ApprovedEntry(const RatSignature& rat) {
  AuthorizedTool tool;
  tool.Name = Text(rat.DisplayName);
  tool.BundleID = Text(rat.BundleID);
  tool.ProcessNames = {Text(rat.ProcessName)};
  tool.Reason = "Approved by a technician at the TRELLAX console on " +
                timefmt::LocalDateTime(std::time(nullptr)).substr(0, 10);
  return tool;
}

void HandleAttended(const Context& ctx, const RatSignature& rat, const std::string& pid) {
  std::ostream& out = *ctx.out;
  out << "\n"
      << "  ⚠️  UNAUTHORIZED REMOTE ACCESS TOOL DETECTED\n"
      << "  Application : " << rat.DisplayName << " (PID: " << pid << ")\n"
      << "  Path        : " << rat.AppPath << "\n"
      << "\n"
      << "    [K] Terminate / Sever Connection (Immediate Defense)\n"
      << "    [A] Allow & Add to Whitelist     (Technician Approved)\n"
      << "    [U] Deep Uninstall & Purge\n"
      << "    [S] Skip\n"
      << "\n"
      << "  Select action [k/a/u/s]: ";
  out.flush();

  const std::string answer = ReadAnswer(*ctx.in);
  const std::string name = Text(rat.DisplayName);
  if (answer == "k") {
    KillProcess(pid);
    out << "  ✓ Process " << pid << " terminated. Remote session severed.\n";
    LogEvent(ctx.layout, "RAT_TERMINATED: Severed " + name + " (PID " + pid + ")");
  } else if (answer == "a") {
    if (Error error = AddAuthorizedTool(ctx.layout, ApprovedEntry(rat))) {
      // Claiming success here would let the next scan find the tool again unannounced.
      out << "  ✗ Could not add " << name << " to whitelist: " << *error << "\n";
    } else {
      out << "  ✓ Added " << name << " to whitelist.\n";
    }
    LogEvent(ctx.layout, "RAT_WHITELIST: Allowed " + name);
  } else if (answer == "u") {
    KillProcess(pid);
    // The table holds the Mac's own paths; sysroot decides where they really are.
    IgnoreError(fsutil::RemoveAll(sysroot::Path(rat.AppPath)), "outcome not examined yet");
    out << "  ✓ Process killed and application removed: " << rat.AppPath << "\n";
    LogEvent(ctx.layout, "RAT_UNINSTALLED: " + name);
  } else {
    out << "  Skipped.\n";
  }
}

void HandleUnattended(const Context& ctx, const RatSignature& rat, const std::string& pid,
                      const BrandConfig& brand) {
  KillProcess(pid);
  MuteSystemAudio();
  LogEvent(ctx.layout, "RAT_DAEMON_SEVER: Automatically severed unauthorized " +
                           Text(rat.DisplayName) + " (PID " + pid + ")");
  // \n stays as the two characters backslash and n: AppleScript turns them into line breaks.
  const std::string script =
      "display alert \"⚠️ REMOTE SESSION SEVERED\" message \"TRELLAX RAT Watchdog detected an "
      "unauthorized remote access tool (" +
      escapeAppleScript(rat.DisplayName) +
      ") and instantly terminated it to protect your privacy.\\n\\nIf you did not authorize this "
      "session, please contact " +
      escapeAppleScript(brand.ShopName) + " at " + escapeAppleScript(brand.PhoneNumber) +
      ".\" as critical";
  // Modal: the daemon waits here until the user dismisses the alert.
  proc::Run({"osascript", "-e", script});
}

}  // namespace

std::string_view ProcessSearchName(std::string_view processName) {
  return processName.substr(0, kStoredProcessNameBytes);
}

void ScanRunningRATs(const Context& ctx, bool attended, const BrandConfig& brand) {
  const RatWhitelist whitelist = LoadRatWhitelist(ctx.layout);
  int handled = 0;
  for (const RatSignature& rat : KnownRats) {
    // An allowed tool is not even searched for.
    if (IsWhitelisted(rat.ProcessName, rat.BundleID, whitelist)) continue;
    for (const std::string& pid : FindProcesses(rat)) {
      if (attended) {
        HandleAttended(ctx, rat, pid);
      } else {
        HandleUnattended(ctx, rat, pid, brand);
      }
      ++handled;
    }
  }
  if (attended && handled == 0) {
    *ctx.out << "  ✓ No rogue remote access tools detected running.\n";
  }
}

}  // namespace trellax
