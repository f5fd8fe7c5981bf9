#include "trellax/autostart.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string_view>

#include "common/fsutil.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/sharedtree.h"
#include "common/unicode.h"
#include "trellax/actions.h"
#include "trellax/eventlog.h"

namespace trellax {
namespace {

constexpr const char* kHomeUnknown = "unable to determine user home directory";

std::string InstalledProgramPath(const Layout& layout) {
  return fsutil::Join({layout.BinDir, "trellax"});
}

// The values go in as plain text: they are fixed paths with nothing to escape.
std::string AgentPropertyList(const Layout& layout) {
  std::string text;
  text += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  text +=
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n";
  text += "<plist version=\"1.0\">\n";
  text += "<dict>\n";
  text += "    <key>Label</key>\n";
  text += "    <string>" + std::string(kAgentLabel) + "</string>\n";
  text += "    <key>ProgramArguments</key>\n";
  text += "    <array>\n";
  text += "        <string>" + InstalledProgramPath(layout) + "</string>\n";
  text += "        <string>--daemon</string>\n";
  text += "    </array>\n";
  text += "    <key>RunAtLoad</key>\n";
  text += "    <true/>\n";
  text += "    <key>KeepAlive</key>\n";
  text += "    <true/>\n";
  text += "    <key>ThrottleInterval</key>\n";
  text += "    <integer>5</integer>\n";
  text += "    <key>StandardOutPath</key>\n";
  text += "    <string>" + layout.LogsDir + "/sentry_daemon.log</string>\n";
  text += "    <key>StandardErrorPath</key>\n";
  text += "    <string>" + layout.LogsDir + "/sentry_daemon_err.log</string>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

// launchd may read the property list at any moment (a load, the next login), so it is replaced
// whole. The mode is set outright: a strict umask must not change what launchd relies on.
Error WritePropertyList(const std::string& path, std::string_view text) {
  return fsutil::WriteFileAtomic(path, text, 0644, fsutil::ModeRule::kExact);
}

// KeepAlive lets launchd start the installed copy at any moment, so a new copy is completed
// beside it and renamed over it: a half-written program is never started, and a daemon running
// the old copy keeps its file until the reload replaces the process. The copy goes into the
// shared tree only through folders root or this user owns. Failures are ignored; the agent then
// runs whatever copy is already there.
void InstallProgramCopy(const std::string& self, const std::string& installed) {
  Result<std::string> program = fsutil::ReadFile(self);
  if (!program.ok()) return;
  (void)sharedtree::WriteFileAtomic(installed, program.value, 0755, fsutil::ModeRule::kExact);
}

// Byte length of the UTF-8 sequence a lead byte announces (1 for a stray byte).
size_t SequenceLength(unsigned char lead) {
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

// Whether the text begins with one Unicode white-space character.
bool StartsWithSpace(std::string_view text) {
  const size_t length = std::min(SequenceLength(static_cast<unsigned char>(text[0])), text.size());
  return unicode::TrimSpace(text.substr(0, length)).empty();
}

// The first field of a line split at runs of Unicode white space; empty when there is none.
std::string_view FirstField(std::string_view line) {
  size_t start = 0;
  while (start < line.size() && StartsWithSpace(line.substr(start))) {
    start += std::min(SequenceLength(static_cast<unsigned char>(line[start])), line.size() - start);
  }
  size_t end = start;
  while (end < line.size() && !StartsWithSpace(line.substr(end))) ++end;
  return line.substr(start, end - start);
}

// The first line of the listing that contains the label anywhere (a longer label counts too).
std::optional<std::string_view> AgentListingLine(std::string_view listing) {
  size_t start = 0;
  while (start <= listing.size()) {
    size_t end = listing.find('\n', start);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view line = listing.substr(start, end - start);
    if (line.find(kAgentLabel) != std::string_view::npos) return line;
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string getAgentPlistPath(const std::string& home) {
  if (home.empty()) return "";
  return fsutil::Join({home, "Library", "LaunchAgents", std::string(kAgentLabel) + ".plist"});
}

std::string GetAutostartStatus(const Context& ctx) {
  const std::string plist = getAgentPlistPath(ctx.home);
  const proc::RunResult listing = proc::Run({"launchctl", "list"}, proc::Capture::kStdout);
  if (listing.Succeeded()) {
    if (auto line = AgentListingLine(listing.output)) {
      // The listing's first column is the agent's process id, or "-" while nothing runs.
      const std::string_view pid = FirstField(*line);
      if (pid.empty() || pid == "-") return "LOADED (Idle)";
      return "RUNNING (PID: " + std::string(pid) + ")";
    }
  }
  if (!plist.empty() && fsutil::Exists(plist)) return "INSTALLED (Disabled)";
  return "NOT INSTALLED";
}

Error EnableAutostart(const Context& ctx) {
  const std::string plist = getAgentPlistPath(ctx.home);
  if (plist.empty()) return kHomeUnknown;
  fsutil::MkdirAll(fsutil::Dir(plist), 0755);
  EnsureDirectories(ctx.layout);

  // The agent always runs the installed copy, never the file that happened to install it.
  const std::string installed = InstalledProgramPath(ctx.layout);
  const std::string self = platform::ExecutablePath();
  if (!self.empty() && self != installed) InstallProgramCopy(self, installed);

  if (Error error = WritePropertyList(plist, AgentPropertyList(ctx.layout))) return error;

  // Unloading first ends a daemon already running under the agent; the load starts it again
  // from the new file.
  proc::Run({"launchctl", "unload", plist});
  proc::Run({"launchctl", "load", "-w", plist});
  LogEvent(ctx.layout, std::string("AUTOSTART_ENABLED: Registered LaunchAgent ") + kAgentLabel);
  return std::nullopt;
}

Error DisableAutostart(const Context& ctx) {
  const std::string plist = getAgentPlistPath(ctx.home);
  if (plist.empty()) return kHomeUnknown;
  proc::Run({"launchctl", "unload", plist});
  unlink(plist.c_str());
  LogEvent(ctx.layout, std::string("AUTOSTART_DISABLED: Unregistered LaunchAgent ") + kAgentLabel);
  return std::nullopt;
}

}  // namespace trellax
