#include "trellax/eventlog.h"

#include "common/fsutil.h"
#include "common/process.h"
#include "common/sysroot.h"
#include "common/timefmt.h"

namespace trellax {

std::vector<std::string> agentCandidatePaths(const Layout& layout) {
  return {fsutil::Join({layout.BinDir, "sondrel"}), fsutil::Join({layout.root, "bin/sondrel"}),
          sysroot::Path("/Users/Shared/Tools/Corvane/dist/sondrel")};
}

void LogEventAt(const Layout& layout, std::string_view message, std::time_t now) {
  std::string entry = "[" + timefmt::LocalDateTime(now) + "] ";
  entry += message;
  entry += '\n';
  // One append write per entry, so the daemon and a console never interleave their lines.
  fsutil::AppendFile(fsutil::Join({layout.LogsDir, kSentinelLogName}), entry, 0644);

  // The first place where anything exists is the one used, even if it cannot be started.
  for (const std::string& agent : agentCandidatePaths(layout)) {
    if (!fsutil::Exists(agent)) continue;
    proc::StartDetached({agent, "-event", "LocalSentryAlert", "-alert", std::string(message)});
    break;
  }
}

void LogEvent(const Layout& layout, std::string_view message) {
  LogEventAt(layout, message, std::time(nullptr));
}

}  // namespace trellax
