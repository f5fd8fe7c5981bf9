// The system adapter: the only place that knows which tool answers which question, where the
// tool lives and what its output looks like.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <map>
#include <string>
#include <thread>

#include "common/process.h"
#include "common/sysroot.h"
#include "common/unicode.h"
#include "mac/commands.h"
#include "mac/port.h"
#if TRELLAX_LIBPROC
#include "mac/libproc_processes.h"
#endif

namespace mac {
namespace {

std::string ToolPath(std::string_view name) { return sysroot::Path(ToolLocation(name)); }

// Runs a tool of the table with its arguments.
proc::RunResult RunTool(std::string_view name, std::vector<std::string> arguments,
                        proc::Capture capture = proc::Capture::kNone) {
  arguments.insert(arguments.begin(), ToolPath(name));
  return proc::Run(arguments, capture);
}

// A script's lines, each after its own -e.
std::vector<std::string> ScriptArguments(std::vector<std::string> lines) {
  std::vector<std::string> arguments;
  arguments.reserve(lines.size() * 2);
  for (std::string& line : lines) {
    arguments.emplace_back("-e");
    arguments.push_back(std::move(line));
  }
  return arguments;
}

// A run's outcome as an error: none when it succeeded, else why it failed.
Error Outcome(const proc::RunResult& run) {
  if (run.Succeeded()) return std::nullopt;
  return proc::FailureReason(run);
}

// The tool's standard output trimmed of white space at both ends; empty when it cannot be
// started or exits with a non-zero status.
std::string TrimmedOutput(std::string_view name, std::vector<std::string> arguments) {
  const proc::RunResult run = RunTool(name, std::move(arguments), proc::Capture::kStdout);
  if (!run.Succeeded()) return "";
  return unicode::TrimSpace(run.output);
}

std::string_view ProxyGetOption(ProxyKind kind) {
  return kind == ProxyKind::kWeb ? "-getwebproxy" : "-getsecurewebproxy";
}
std::string_view ProxySetOption(ProxyKind kind) {
  return kind == ProxyKind::kWeb ? "-setwebproxystate" : "-setsecurewebproxystate";
}

// The login session's launchd domain, which holds the user's agents.
std::string GuiDomain() { return "gui/" + std::to_string(getuid()); }

bool ParseInt(std::string_view text, long long& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The first position from `at` that is not a blank, or the line's size. (A plain loop: this runs
// over every line of the listing each cycle, and find_first_not_of scans its set per byte.)
size_t SkipBlanks(std::string_view line, size_t at) {
  while (at < line.size() && IsBlank(line[at])) ++at;
  return at;
}

// The next blank-separated word of `line` from `at`, moving `at` past it.
std::string_view NextWord(std::string_view line, size_t& at) {
  const size_t start = SkipBlanks(line, at);
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  at = end;
  return line.substr(start, end - start);
}

int MonthIndex(std::string_view name) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (size_t i = 0; i < kMonths.size(); ++i) {
    if (kMonths[i] == name) return static_cast<int>(i);
  }
  return -1;
}

class SystemAdapter final : public Port {
 public:
  Result<std::vector<Process>> Processes() override {
#if TRELLAX_LIBPROC
    return LibprocProcesses();
#else
    const proc::RunResult run = proc::Run(
        {ToolPath("ps"), "-axww", "-o", "pid=,uid=,lstart=,comm="}, proc::Capture::kSeparate);
    if (!run.Succeeded()) {
      return Fail<std::vector<Process>>("the process listing failed: " + proc::FailureReason(run));
    }
    return Ok(ParseProcessListing(run.output));
#endif
  }

  Error Stop(const Process& process) override {
    // Never the system's first process, a process group (0 or negative) or this program.
    if (process.pid <= 1 || process.pid == getpid()) return "refused to stop this process";
    const std::string pid = std::to_string(process.pid);
    const proc::RunResult run =
        proc::Run({ToolPath("ps"), "-ww", "-o", "pid=,uid=,lstart=,comm=", "-p", pid},
                  proc::Capture::kSeparate);
    const std::vector<Process> now =
        run.Succeeded() ? ParseProcessListing(run.output) : std::vector<Process>{};
    if (now.empty() || now.front().pid != process.pid) return "it is no longer running";
    if (now.front().started != process.started || now.front().uid != process.uid) {
      return "its process ID now belongs to another process, which was left alone";
    }
    if (kill(process.pid, SIGKILL) != 0) return std::string(std::strerror(errno));
    return std::nullopt;
  }

  uid_t User() override { return geteuid(); }

  void SignalApplications(std::string_view name, bool force) override {
    std::vector<std::string> arguments;
    if (force) arguments.emplace_back("-9");
    arguments.emplace_back(name);
    // Fails when nothing of that name runs, which is the usual case.
    RunTool("killall", std::move(arguments));
  }

  Clock::time_point Now() override { return Clock::now(); }
  void Sleep(std::chrono::milliseconds pause) override { std::this_thread::sleep_for(pause); }

  BrowserWindows Windows(Browser browser) override {
    return ReadWindows(
        RunTool("osascript", ScriptArguments(WindowsScript(browser)), proc::Capture::kSeparate));
  }

  std::optional<std::string> PageText(Browser browser, std::int64_t window,
                                      std::size_t limit) override {
    if (!NameOf(browser).page_text) return std::nullopt;
    return ReadPageText(
        RunTool("osascript", ScriptArguments(PageTextScript(browser, window, limit)),
                proc::Capture::kSeparate),
        limit);
  }

  ConsentReply AskAutomation(Browser browser) override {
    return ReadConsent(
        RunTool("osascript", {"-e", ConsentScript(browser)}, proc::Capture::kSeparate));
  }

  Result<std::string> ShowAlert(const Alert& alert) override {
    return ReadAlertAnswer(
        RunTool("osascript", {"-e", AlertScript(alert)}, proc::Capture::kCombined));
  }

  Result<AlertId> OpenAlert(const Alert& alert) override {
    proc::Child child = proc::Start({ToolPath("osascript"), "-e", AlertScript(alert)});
    if (!child.started()) return Fail<AlertId>(child.error());
    const AlertId id = next_alert_++;
    open_alerts_.emplace(id, std::move(child));
    return Ok(id);
  }

  std::optional<Result<std::string>> AlertAnswer(AlertId alert) override {
    auto open = open_alerts_.find(alert);
    if (open == open_alerts_.end()) return Fail<std::string>("no such alert");
    std::optional<proc::RunResult> run = open->second.Poll();
    if (!run) return std::nullopt;
    open_alerts_.erase(open);
    return ReadAlertAnswer(*run);
  }

  Error MuteAudio() override {
    return Outcome(
        RunTool("osascript", {"-e", "set volume output muted true"}, proc::Capture::kSeparate));
  }

  Error Open(const std::string& what) override {
    return Outcome(RunTool("open", {what}, proc::Capture::kSeparate));
  }

  Error OpenApplication(const std::string& bundle) override {
    // With a path, `open -a` starts that very bundle; with a bare name it would start whichever
    // application Launch Services finds under that name.
    if (bundle.empty() || bundle.front() != '/') {
      return "open " + bundle + ": not an absolute path to an application";
    }
    return Outcome(RunTool("open", {"-a", bundle}, proc::Capture::kSeparate));
  }

  bool HandOff(const std::string& agent, std::string_view event,
               std::string_view message) override {
    return proc::StartDetached(
        {agent, "-event", std::string(event), "-alert", std::string(message)});
  }

  Result<std::vector<LaunchJob>> LaunchJobs() override {
    const proc::RunResult listing = RunTool("launchctl", {"list"}, proc::Capture::kSeparate);
    if (!listing.Succeeded()) {
      return Fail<std::vector<LaunchJob>>("launchctl list: " + proc::FailureReason(listing));
    }
    return Ok(ParseLaunchJobs(listing.output));
  }

  void LoadAgent(const std::string& plist) override { RunTool("launchctl", {"load", "-w", plist}); }

  void UnloadAgent(const std::string& plist) override { RunTool("launchctl", {"unload", plist}); }

  Error Bootstrap(const std::string& plist) override {
    const proc::RunResult run =
        RunTool("launchctl", {"bootstrap", GuiDomain(), plist}, proc::Capture::kCombined);
    if (run.Succeeded()) return std::nullopt;
    return "launchctl bootstrap: " + proc::FailureReason(run);
  }

  Error Bootout(std::string_view label) override {
    const proc::RunResult run = RunTool(
        "launchctl", {"bootout", GuiDomain() + "/" + std::string(label)}, proc::Capture::kCombined);
    if (run.Succeeded()) return std::nullopt;
    return "launchctl bootout: " + proc::FailureReason(run);
  }

  std::vector<std::string> NetworkServices() override {
    const proc::RunResult listing =
        RunTool("networksetup", {"-listallnetworkservices"}, proc::Capture::kStdout);
    return ParseNetworkServices(listing.output);
  }

  bool ProxyEnabled(const std::string& service, ProxyKind kind) override {
    const proc::RunResult state = RunTool(
        "networksetup", {std::string(ProxyGetOption(kind)), service}, proc::Capture::kStdout);
    return ParseProxyEnabled(state.output);
  }

  Error DisableProxy(const std::string& service, ProxyKind kind) override {
    return Outcome(RunTool("networksetup", {std::string(ProxySetOption(kind)), service, "off"},
                           proc::Capture::kSeparate));
  }

  void FlushNameCaches() override {
    RunTool("dscacheutil", {"-flushcache"});
    RunTool("killall", {"-HUP", "mDNSResponder"});
  }

  Signer CodeSigner(const std::string& path) override {
    // The path is whatever the process's owner named it: one argument, never a shell's text.
    const proc::RunResult run =
        RunTool("codesign", {"-dv", "--verbose=2", path}, proc::Capture::kCombined);
    return ParseCodesignOutput(run.output);
  }

  Error VerifySignature(const std::string& bundle, std::string_view team_id) override {
    const std::optional<std::string> requirement = TeamRequirement(team_id);
    if (!requirement) return "codesign: the Team ID is not ten letters A-Z and digits";
    // "-R=" and the text in one argument: codesign reads a requirement that begins with "=" as
    // the requirement's own text rather than as the name of a file holding it.
    return Outcome(
        RunTool("codesign", {"--verify", "--deep", "--strict", "-R=" + *requirement, bundle}));
  }

  Error AssessExecution(const std::string& bundle) override {
    return Outcome(RunTool("spctl", {"--assess", "--type", "execute", bundle}));
  }

  void RemoveQuarantine(const std::string& path) override {
    RunTool("xattr", {"-dr", "com.apple.quarantine", path});
  }

  Error Download(const std::string& address, const std::string& file, std::chrono::seconds limit,
                 std::uint64_t max_bytes) override {
    // https for the address and every redirect, so nobody on the way can swap the file; TLS 1.2
    // at least; the size cap keeps a hostile server from filling the disk.
    return Outcome(
        RunTool("curl", {"-fsSL", "--proto", "=https", "--proto-redir", "=https", "--tlsv1.2",
                         "--connect-timeout", "15", "--max-time", std::to_string(limit.count()),
                         "--max-filesize", std::to_string(max_bytes), "-o", file, address}));
  }

  Error AttachImage(const std::string& image, const std::string& mount_point) override {
    return Outcome(RunTool("hdiutil",
                           {"attach", image, "-nobrowse", "-quiet", "-mountpoint", mount_point},
                           proc::Capture::kSeparate));
  }

  void DetachImage(const std::string& mount_point) override {
    RunTool("hdiutil", {"detach", mount_point, "-quiet"});
  }

  MachineFacts DescribeMachine() override {
    MachineFacts facts;
    facts.model = TrimmedOutput("sysctl", {"-n", "hw.model"});
    facts.processor = TrimmedOutput("sysctl", {"-n", "machdep.cpu.brand_string"});
    facts.product_name = TrimmedOutput("sw_vers", {"-productName"});
    facts.product_version = TrimmedOutput("sw_vers", {"-productVersion"});
    facts.memory_bytes = TrimmedOutput("sysctl", {"-n", "hw.memsize"});
    const proc::RunResult registry = RunTool("ioreg", {"-l"}, proc::Capture::kStdout);
    if (registry.Succeeded()) facts.serial = ParseSerialNumber(registry.output);
    facts.filevault_on = ParseFileVaultStatus(TrimmedOutput("fdesetup", {"status"}));
    facts.latest_backup = ParseLatestBackup(TrimmedOutput("tmutil", {"latestbackup"}));
    return facts;
  }

 private:
  std::map<AlertId, proc::Child> open_alerts_;
  AlertId next_alert_ = 1;
};

}  // namespace

Port& SystemPort() {
  static SystemAdapter adapter;
  return adapter;
}

std::string_view StoredName(std::string_view name) { return name.substr(0, kProcessNameBytes); }

bool NameContains(const Process& process, std::string_view search) {
  // Runs for every process and known tool each cycle: no allocation. The tools' names are
  // ASCII, so folding ASCII letters is pgrep -i's whole meaning here.
  const std::string_view wanted = StoredName(search);
  const std::string_view name = StoredName(process.name);
  if (wanted.empty() || wanted.size() > name.size()) return false;
  auto fold = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
  for (size_t at = 0; at + wanted.size() <= name.size(); ++at) {
    size_t i = 0;
    while (i < wanted.size() && fold(name[at + i]) == fold(wanted[i])) ++i;
    if (i == wanted.size()) return true;
  }
  return false;
}

std::int64_t ParseStartTime(std::string_view text) {
  size_t at = 0;
  std::array<std::string_view, 5> words;
  for (std::string_view& word : words) word = NextWord(text, at);
  if (words[4].empty() || !NextWord(text, at).empty()) return -1;
  long long day = 0;
  long long year = 0;
  const int month = MonthIndex(words[1]);
  const std::string_view clock = words[3];
  long long hour = 0;
  long long minute = 0;
  long long second = 0;
  if (month < 0 || !ParseInt(words[2], day) || !ParseInt(words[4], year) || clock.size() != 8 ||
      clock[2] != ':' || clock[5] != ':' || !ParseInt(clock.substr(0, 2), hour) ||
      !ParseInt(clock.substr(3, 2), minute) || !ParseInt(clock.substr(6, 2), second) || day < 1 ||
      day > 31 || year < 1970 || year > 9999 || hour > 23 || minute > 59 || second > 60) {
    return -1;
  }
  // Read as UTC whatever the zone (only equality between two readings matters), by the civil
  // calendar's day count: no library call for each of hundreds of lines a cycle.
  const long long y = year - (month < 2 ? 1 : 0);
  const long long era = y / 400;
  const long long year_of_era = y - era * 400;
  const long long shifted_month = (month + 10) % 12;  // March is 0
  const long long day_of_year = (153 * shifted_month + 2) / 5 + day - 1;
  const long long day_of_era =
      year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  const long long days = era * 146097 + day_of_era - 719468;
  return days * 86400 + hour * 3600 + minute * 60 + second;
}

std::vector<Process> ParseProcessListing(std::string_view output) {
  std::vector<Process> processes;
  for (std::string_view line : unicode::SplitLines(output)) {
    size_t at = 0;
    long long pid = 0;
    long long uid = 0;
    if (!ParseInt(NextWord(line, at), pid) || pid <= 0 || pid > INT_MAX) continue;
    if (!ParseInt(NextWord(line, at), uid) || uid < 0 || uid > UINT_MAX) continue;
    const size_t start_from = SkipBlanks(line, at);
    if (start_from == line.size()) continue;
    size_t after_start = start_from;
    for (int word = 0; word < 5; ++word) NextWord(line, after_start);
    const std::int64_t started = ParseStartTime(line.substr(start_from, after_start - start_from));
    if (started < 0) continue;
    const size_t command_from = SkipBlanks(line, after_start);
    if (command_from == line.size()) continue;
    Process process;
    process.pid = static_cast<int>(pid);
    process.uid = static_cast<uid_t>(uid);
    process.started = started;
    process.path = std::string(line.substr(command_from));
    const size_t slash = process.path.rfind('/');
    const std::string_view base = slash == std::string::npos
                                      ? std::string_view(process.path)
                                      : std::string_view(process.path).substr(slash + 1);
    process.name = std::string(StoredName(base));
    processes.push_back(std::move(process));
  }
  std::sort(processes.begin(), processes.end(),
            [](const Process& a, const Process& b) { return a.pid < b.pid; });
  // Every PID that appears twice goes, both times; done in place, the listing is the cycle's
  // largest allocation.
  size_t kept = 0;
  for (size_t i = 0; i < processes.size();) {
    size_t end = i + 1;
    while (end < processes.size() && processes[end].pid == processes[i].pid) ++end;
    if (end - i == 1) {
      if (kept != i) processes[kept] = std::move(processes[i]);
      ++kept;
    }
    i = end;
  }
  processes.resize(kept);
  return processes;
}

}  // namespace mac
