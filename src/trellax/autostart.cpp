#include "trellax/autostart.h"

#include <sys/stat.h>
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
#include "common/sharedtree.h"
#include "common/unicode.h"
#include "trellax/eventlog.h"

namespace trellax {
namespace {

constexpr const char* kHomeUnknown = "unable to determine user home directory";
// Root has no login session of its own to start the daemon in, and a property list or program
// it wrote into the customer's home would be root's.
constexpr const char* kNotAsRoot =
    "the LaunchAgent belongs to the customer's own login: run this as the customer, without sudo";

std::string InstalledProgramPath(const Layout& layout) {
  return fsutil::Join({layout.BinDir, "trellax"});
}

// A path as the text of a <string>: the home folder's name, where the output files may go, is
// the user's choice.
std::string XmlText(std::string_view text) {
  std::string escaped;
  for (const char c : text) {
    switch (c) {
      case '&':
        escaped += "&amp;";
        break;
      case '<':
        escaped += "&lt;";
        break;
      case '>':
        escaped += "&gt;";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

// The daemon's output goes to the account's own log folder.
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
  text += "        <string>" + XmlText(InstalledProgramPath(layout)) + "</string>\n";
  text += "        <string>--daemon</string>\n";
  text += "    </array>\n";
  text += "    <key>RunAtLoad</key>\n";
  text += "    <true/>\n";
  text += "    <key>KeepAlive</key>\n";
  text += "    <true/>\n";
  text += "    <key>ThrottleInterval</key>\n";
  text += "    <integer>5</integer>\n";
  text += "    <key>StandardOutPath</key>\n";
  text += "    <string>" + XmlText(layout.UserLogsDir) + "/sentry_daemon.log</string>\n";
  text += "    <key>StandardErrorPath</key>\n";
  text += "    <string>" + XmlText(layout.UserLogsDir) + "/sentry_daemon_err.log</string>\n";
  text += "</dict>\n";
  text += "</plist>\n";
  return text;
}

// launchd may read the property list at any moment (a load, the next login), so it is replaced
// whole. The mode is set outright: a strict umask must not change what launchd relies on.
Error WritePropertyList(const std::string& path, std::string_view text) {
  return fsutil::WriteFileAtomic(path, text, 0644, fsutil::ModeRule::kExact);
}

// The program that runs now, read from the file it runs from: never re-opened by name, since
// in a folder another account can write the name may lead elsewhere a moment later. Its path
// must be trusted as well (root's or ours all the way down): every account's agent runs the
// copy.
Result<std::string> RunningProgram(const std::string& self) {
  Result<fsutil::UniqueFd> running = platform::OpenRunningProgram();
  if (!running.ok()) return Fail<std::string>(*running.error);
  std::optional<sharedtree::Untrusted> why;
  Result<fsutil::UniqueFd> named = sharedtree::OpenTrusted(self, &why);
  if (!named.ok()) {
    return Fail<std::string>(why ? "refusing untrusted " + sharedtree::Describe(*why)
                                 : *named.error);
  }
  struct stat running_info {};
  struct stat named_info {};
  if (fstat(running.value.get(), &running_info) != 0 ||
      fstat(named.value.get(), &named_info) != 0 || running_info.st_dev != named_info.st_dev ||
      running_info.st_ino != named_info.st_ino) {
    return Fail<std::string>(self + " is no longer the program that is running");
  }
  return fsutil::ReadAll(running.value.get(), self);
}

// KeepAlive lets launchd start the installed copy at any moment, so a new copy is completed
// beside it and renamed over it: a half-written program is never started, and a daemon running
// the old copy keeps its file until the reload replaces the process. The copy goes into the
// shared tree only through folders root or this user owns. Failures are ignored; the agent then
// runs whatever copy is already there.
void InstallProgramCopy(const std::string& self, const std::string& installed) {
  Result<std::string> program = RunningProgram(self);
  if (!program.ok()) return;
  IgnoreError(sharedtree::WriteFileAtomic(installed, program.value, 0755, fsutil::ModeRule::kExact),
              "the agent then runs the copy already there");
}

// Whether launchd lists exactly our agent now (a longer label that contains ours does not
// count); an error when the listing fails, since then nobody can tell.
Result<bool> AgentListed(mac::Port& port) {
  Result<std::vector<mac::LaunchJob>> jobs = port.LaunchJobs();
  if (!jobs.ok()) return Fail<bool>(*jobs.error);
  return Ok(std::any_of(jobs.value.begin(), jobs.value.end(),
                        [](const mac::LaunchJob& job) { return job.label == kAgentLabel; }));
}

std::string AgentName() { return std::string("LaunchAgent ") + kAgentLabel; }

// `load` is the legacy form: on recent macOS it can load nothing, say so on its error output and
// still exit 0. launchd's own listing is the proof; `bootstrap`, the current form, is the second
// try.
Error ConfirmLoaded(mac::Port& port, const std::string& plist) {
  Result<bool> listed = AgentListed(port);
  if (listed.ok() && listed.value) return std::nullopt;
  const Error bootstrap = port.Bootstrap(plist);
  listed = AgentListed(port);
  if (listed.ok() && listed.value) return std::nullopt;
  if (!listed.ok()) return AgentName() + " may not be loaded (" + *listed.error + ")";
  const std::string why = bootstrap ? *bootstrap : "launchctl bootstrap reported success";
  return AgentName() + " is not loaded (" + why + ")";
}

// `unload` may leave the agent loaded (a property list changed or gone since the load); `bootout`
// removes it from launchd by its label.
Error ConfirmUnloaded(mac::Port& port) {
  Result<bool> listed = AgentListed(port);
  if (listed.ok() && !listed.value) return std::nullopt;
  const Error bootout = port.Bootout(kAgentLabel);
  listed = AgentListed(port);
  if (listed.ok() && !listed.value) return std::nullopt;
  if (!listed.ok()) return AgentName() + " may still be loaded (" + *listed.error + ")";
  const std::string why = bootout ? *bootout : "launchctl bootout reported success";
  return AgentName() + " is still loaded (" + why + ")";
}

}  // namespace

std::string getAgentPlistPath(const std::string& home) {
  if (home.empty()) return "";
  return fsutil::Join({home, "Library", "LaunchAgents", std::string(kAgentLabel) + ".plist"});
}

std::string GetAutostartStatus(const Context& ctx) {
  const std::string plist = getAgentPlistPath(ctx.home);
  const Result<std::vector<mac::LaunchJob>> jobs = ctx.port->LaunchJobs();
  if (jobs.ok()) {
    // The first job whose label contains ours (a longer label counts too).
    for (const mac::LaunchJob& job : jobs.value) {
      if (job.label.find(kAgentLabel) == std::string::npos) continue;
      if (!job.pid) return "LOADED (Idle)";
      return "RUNNING (PID: " + std::to_string(*job.pid) + ")";
    }
  }
  if (!plist.empty() && fsutil::Exists(plist)) return "INSTALLED (Disabled)";
  return "NOT INSTALLED";
}

Error EnableAutostart(const Context& ctx) {
  if (ctx.customer.root) return kNotAsRoot;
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
  ctx.port->UnloadAgent(plist);
  ctx.port->LoadAgent(plist);
  // Registered means launchd has it: anything less is reported, not logged as done.
  if (Error error = ConfirmLoaded(*ctx.port, plist)) return error;
  LogEvent(ctx, std::string("AUTOSTART_ENABLED: Registered LaunchAgent ") + kAgentLabel);
  return std::nullopt;
}

Error DisableAutostart(const Context& ctx) {
  if (ctx.customer.root) return kNotAsRoot;
  const std::string plist = getAgentPlistPath(ctx.home);
  if (plist.empty()) return kHomeUnknown;
  // The unload fails when nothing was loaded, which is fine: the listing decides.
  ctx.port->UnloadAgent(plist);
  Error unloaded = ConfirmUnloaded(*ctx.port);
  // The property list goes in any case, so that no later login loads the agent again.
  if (unlink(plist.c_str()) != 0 && errno != ENOENT) {
    const Error removal = fsutil::ErrnoText("remove", plist, errno);
    return unloaded ? *unloaded + "; " + *removal : removal;
  }
  if (unloaded) return unloaded;
  LogEvent(ctx, std::string("AUTOSTART_DISABLED: Unregistered LaunchAgent ") + kAgentLabel);
  return std::nullopt;
}

}  // namespace trellax
