#include "trellax/autostart.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <string_view>
#include <utility>

#include "common/fsutil.h"
#include "common/platform.h"
#include "common/process.h"
#include "common/sharedtree.h"
#include "common/unicode.h"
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
  IgnoreError(sharedtree::WriteFileAtomic(installed, program.value, 0755, fsutil::ModeRule::kExact),
              "the agent then runs the copy already there");
}

// The first field of a line split at runs of Unicode white space; empty when there is none.
std::string_view FirstField(std::string_view line) {
  auto space_at = [line](size_t at) {
    const unicode::Decoded step = unicode::DecodeAt(line, at);
    return std::pair(step.valid && unicode::IsSpace(step.code_point), step.length);
  };
  size_t start = 0;
  while (start < line.size()) {
    const auto [space, length] = space_at(start);
    if (!space) break;
    start += length;
  }
  size_t end = start;
  while (end < line.size()) {
    const auto [space, length] = space_at(end);
    if (space) break;
    end += length;
  }
  return line.substr(start, end - start);
}

// The first line of the listing that contains the label anywhere (a longer label counts too).
std::optional<std::string_view> AgentListingLine(std::string_view listing) {
  for (std::string_view line : unicode::SplitLines(listing)) {
    if (line.find(kAgentLabel) != std::string_view::npos) return line;
  }
  return std::nullopt;
}

// Whether a line of the listing names exactly our agent in its last column, the label. (The
// status accepts a longer label that contains ours; a check of our own load must not.)
bool ListsAgentExactly(std::string_view listing) {
  for (std::string_view line : unicode::SplitLines(listing)) {
    while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) {
      line.remove_suffix(1);
    }
    const size_t blank = line.find_last_of(" \t");
    const std::string_view label = blank == std::string_view::npos ? line : line.substr(blank + 1);
    if (label == kAgentLabel) return true;
  }
  return false;
}

// Whether launchd lists the agent now; an error when `launchctl list` fails, since then nobody
// can tell.
Result<bool> AgentListed() {
  const proc::RunResult listing = proc::Run({"launchctl", "list"}, proc::Capture::kSeparate);
  if (!listing.Succeeded()) return Fail<bool>("launchctl list: " + proc::FailureReason(listing));
  return Ok(ListsAgentExactly(listing.output));
}

// The login session's launchd domain, which holds the user's agents.
std::string GuiDomain() { return "gui/" + std::to_string(getuid()); }

std::string AgentName() { return std::string("LaunchAgent ") + kAgentLabel; }

// `load` is the legacy form: on recent macOS it can load nothing, say so on its error output and
// still exit 0. launchd's own listing is the proof; `bootstrap`, the current form, is the second
// try.
Error ConfirmLoaded(const std::string& plist) {
  Result<bool> listed = AgentListed();
  if (listed.ok() && listed.value) return std::nullopt;
  const proc::RunResult bootstrap =
      proc::Run({"launchctl", "bootstrap", GuiDomain(), plist}, proc::Capture::kCombined);
  listed = AgentListed();
  if (listed.ok() && listed.value) return std::nullopt;
  if (!listed.ok()) return AgentName() + " may not be loaded (" + *listed.error + ")";
  const std::string why = bootstrap.Succeeded()
                              ? "launchctl bootstrap reported success"
                              : "launchctl bootstrap: " + proc::FailureReason(bootstrap);
  return AgentName() + " is not loaded (" + why + ")";
}

// `unload` may leave the agent loaded (a property list changed or gone since the load); `bootout`
// removes it from launchd by its label.
Error ConfirmUnloaded() {
  Result<bool> listed = AgentListed();
  if (listed.ok() && !listed.value) return std::nullopt;
  const proc::RunResult bootout = proc::Run(
      {"launchctl", "bootout", GuiDomain() + "/" + kAgentLabel}, proc::Capture::kCombined);
  listed = AgentListed();
  if (listed.ok() && !listed.value) return std::nullopt;
  if (!listed.ok()) return AgentName() + " may still be loaded (" + *listed.error + ")";
  const std::string why = bootout.Succeeded()
                              ? "launchctl bootout reported success"
                              : "launchctl bootout: " + proc::FailureReason(bootout);
  return AgentName() + " is still loaded (" + why + ")";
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
  IgnoreError(fsutil::MkdirAll(fsutil::Dir(plist), 0755),
              "a missing folder makes the property list write fail with its reason");
  EnsureDirectories(ctx.layout);

  // The agent always runs the installed copy, never the file that happened to install it.
  const std::string installed = InstalledProgramPath(ctx.layout);
  const std::string self = platform::ExecutablePath();
  if (!self.empty() && self != installed) InstallProgramCopy(self, installed);

  if (Error error = WritePropertyList(plist, AgentPropertyList(ctx.layout))) return error;

  // Unloading first ends a daemon already running under the agent; the load starts it again
  // from the new file. The unload fails when nothing was loaded, which is fine.
  proc::Run({"launchctl", "unload", plist});
  proc::Run({"launchctl", "load", "-w", plist});
  // Registered means launchd has it: anything less is reported, not logged as done.
  if (Error error = ConfirmLoaded(plist)) return error;
  LogEvent(ctx.layout, std::string("AUTOSTART_ENABLED: Registered LaunchAgent ") + kAgentLabel);
  return std::nullopt;
}

Error DisableAutostart(const Context& ctx) {
  const std::string plist = getAgentPlistPath(ctx.home);
  if (plist.empty()) return kHomeUnknown;
  // The unload fails when nothing was loaded, which is fine: the listing decides.
  proc::Run({"launchctl", "unload", plist});
  Error unloaded = ConfirmUnloaded();
  // The property list goes in any case, so that no later login loads the agent again.
  if (unlink(plist.c_str()) != 0 && errno != ENOENT) {
    const Error removal = fsutil::ErrnoText("remove", plist, errno);
    return unloaded ? *unloaded + "; " + *removal : removal;
  }
  if (unloaded) return unloaded;
  LogEvent(ctx.layout, std::string("AUTOSTART_DISABLED: Unregistered LaunchAgent ") + kAgentLabel);
  return std::nullopt;
}

}  // namespace trellax
