#include "trellax/eventlog.h"

#include <set>

#include "common/fsutil.h"
#include "common/identity.h"
#include "common/sysroot.h"
#include "common/timefmt.h"

namespace trellax {

std::string SentinelLogPath(const Layout& layout) {
  return fsutil::Join({layout.UserLogsDir, kSentinelLogName});
}

std::vector<std::string> agentCandidatePaths(const Layout& layout) {
  return {fsutil::Join({layout.BinDir, "sondrel"}), fsutil::Join({layout.root, "bin/sondrel"}),
          sysroot::Path("/Users/Shared/Tools/Corvane/dist/sondrel")};
}

namespace {

// One append write per entry, so the daemon and a console never interleave their lines. The
// log lives in the account's own folder: written only through trusted folders, never through a
// link or into a file with a second name or of another account.
void AppendEntry(const Layout& layout, std::string_view message, std::time_t now) {
  std::string entry = "[" + timefmt::LocalDateTime(now) + "] ";
  entry += message;
  entry += '\n';
  // A lost entry must not stop the event: the hand-off still happens, as for a missing log.
  const identity::ActingAs as(layout.account);
  if (as.error()) return;
  if (Error error = sharedtree::AppendFile(SentinelLogPath(layout), entry, 0644)) {
    return;
  }
}

}  // namespace

void ReportUntrusted(const Layout& layout, const sharedtree::Untrusted& untrusted) {
  // Once per path and run: the daemon meets the same planted file every cycle.
  static std::set<std::string> reported;
  if (!reported.insert(untrusted.path).second) return;
  AppendEntry(layout, "UNTRUSTED_FILE: " + sharedtree::Describe(untrusted), std::time(nullptr));
}

std::string FindAgent(const Layout& layout) {
  // The first place where anything exists is the one used, even if it cannot be started.
  for (const std::string& agent : agentCandidatePaths(layout)) {
    if (!fsutil::Exists(agent)) continue;
    // One that others could have planted or changed counts as absent: it would run as us.
    std::optional<sharedtree::Untrusted> why;
    if (sharedtree::OpenTrusted(agent, &why).ok() || !why) return agent;
    ReportUntrusted(layout, *why);
  }
  return "";
}

void LogEventAt(mac::Port& port, const Layout& layout, std::string_view message, std::time_t now) {
  AppendEntry(layout, message, now);
  const std::string agent = FindAgent(layout);
  if (!agent.empty()) port.HandOff(agent, "LocalSentryAlert", message);
}

void LogEvent(mac::Port& port, const Layout& layout, std::string_view message) {
  LogEventAt(port, layout, message, std::time(nullptr));
}

void LogEvent(const Context& ctx, std::string_view message) {
  LogEvent(*ctx.port, ctx.layout, message);
}

}  // namespace trellax
