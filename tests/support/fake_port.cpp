/*
 * Plays the Mac for tests: calls are answered from fields the test has filled in, and nearly all
 * are first written as text to `calls`, so refused and failed attempts can be checked too. State
 * carries over between calls: Run adds processes that Stop and SignalApplications remove, agent
 * calls change the job list, and OpenAlert, CloseAlert and AlertAnswer pass an alert along by its
 * id. Time moves only through Sleep or when the test sets it.
 */
#include "support/fake_port.h"

#include <algorithm>
#include <fstream>

#include "mac/commands.h"

namespace testing_support {
namespace {

// Turns a plist path into a job label: "/x/a.b.plist" gives "a.b". With no slash, rfind returns
// npos and adding 1 wraps to 0, so the whole string is kept.
std::string LabelOf(const std::string& plist) {
  std::string name = plist.substr(plist.rfind('/') + 1);
  constexpr std::string_view kSuffix = ".plist";
  if (name.ends_with(kSuffix)) name.resize(name.size() - kSuffix.size());
  return name;
}

std::string KindName(mac::ProxyKind kind) {
  return kind == mac::ProxyKind::kWeb ? "web" : "secure web";
}

}  // namespace

// The returned reference points into the `processes` vector, so use it before the next Run, Stop
// or SignalApplications, which may move or remove the element.
mac::Process& FakePort::Run(int pid, const std::string& path, uid_t uid) {
  mac::Process process;
  process.pid = pid;
  // kUser is resolved here, so changing `user` later does not move processes already added.
  process.uid = uid == kUser ? user : uid;
  // The start time follows from the pid: pid 42 gets 1773470042. Running the same pid again gives
  // the same time, so a test of a reused pid must change `started` itself.
  process.started = 1773470000 + pid;
  process.path = path;
  const size_t slash = path.rfind('/');
  // Cut by StoredName just as SignalApplications cuts the name it looks for, so long names still
  // match.
  process.name =
      std::string(mac::StoredName(slash == std::string::npos ? path : path.substr(slash + 1)));
  processes.push_back(process);
  return processes.back();
}

void FakePort::Show(mac::Browser browser, const std::string& title, const std::string& address) {
  mac::BrowserWindows& shown = windows[browser];
  shown.reply = mac::BrowserReply::kAnswered;
  // Window ids count from 1 within each browser, because the size is read before the push.
  shown.windows.push_back({static_cast<std::int64_t>(shown.windows.size()) + 1, title, address});
}

// Counts by prefix, so "Stop 1" also counts "Stop 12".
int FakePort::Count(const std::string& prefix) const {
  return static_cast<int>(std::count_if(calls.begin(), calls.end(), [&](const std::string& call) {
    return call.rfind(prefix, 0) == 0;
  }));
}

// Leaves out the calls that list, stop, signal or wait for processes, so a test can compare the
// remaining sequence without depending on how often they were made.
std::vector<std::string> FakePort::SessionCalls() const {
  std::vector<std::string> kept;
  for (const std::string& call : calls) {
    if (call == "Processes" || call.rfind("Stop ", 0) == 0 ||
        call.rfind("SignalApplications ", 0) == 0 || call.rfind("Sleep ", 0) == 0) {
      continue;
    }
    kept.push_back(call);
  }
  return kept;
}

Result<std::vector<mac::Process>> FakePort::Processes() {
  ++listings;
  calls.emplace_back("Processes");
  if (listing_error) return Fail<std::vector<mac::Process>>(*listing_error);
  // Sorts a copy, which leaves the stored order as the test built it.
  std::vector<mac::Process> sorted = processes;
  std::sort(sorted.begin(), sorted.end(),
            [](const mac::Process& a, const mac::Process& b) { return a.pid < b.pid; });
  return Ok(std::move(sorted));
}

Error FakePort::Stop(const mac::Process& process) {
  stop_attempts.push_back(process.pid);
  calls.push_back("Stop " + std::to_string(process.pid));
  // A refusal is looked up before the process itself, so it is returned even when that pid is not
  // running.
  auto refused = refuse_stop.find(process.pid);
  if (refused != refuse_stop.end()) return refused->second;
  auto running = std::find_if(processes.begin(), processes.end(),
                              [&](const mac::Process& p) { return p.pid == process.pid; });
  if (running == processes.end()) return "it is no longer running";
  // A pid alone does not identify a process. The caller's copy must also carry the same start
  // time, or the entry is kept.
  if (running->started != process.started) {
    return "its process ID now belongs to another process, which was left alone";
  }
  processes.erase(running);
  return std::nullopt;
}

void FakePort::SignalApplications(std::string_view name, bool force) {
  calls.push_back(std::string("SignalApplications ") + (force ? "-9 " : "") + std::string(name));
  // The hook runs before anything is decided, so it can still change `quit_on_request`,
  // `refuse_stop` or the processes for this same signal.
  if (on_signal) on_signal(name, force);
  if (!force && !quit_on_request) return;
  // Removes only processes owned by `user`. Those in `refuse_stop` survive even a forced signal,
  // and since nothing is returned, the caller must list again to find out.
  std::erase_if(processes, [&](const mac::Process& p) {
    return p.uid == user && p.name == mac::StoredName(name) && !refuse_stop.contains(p.pid);
  });
}

// Returns at once and moves `now` forward instead, so code that waits for a deadline reaches it
// without real delay.
void FakePort::Sleep(std::chrono::milliseconds pause) {
  calls.push_back("Sleep " + std::to_string(pause.count()) + " ms");
  sleeps.push_back(pause);
  now += pause;
}

mac::BrowserWindows FakePort::Windows(mac::Browser browser) {
  calls.push_back("Windows " + std::string(mac::NameOf(browser).label));
  auto found = windows.find(browser);
  // A browser the test never set up is silent, which differs from one that answers with no
  // windows.
  if (found == windows.end()) return {mac::BrowserReply::kSilent, {}};
  return found->second;
}

std::optional<std::string> FakePort::PageText(mac::Browser browser, std::int64_t window,
                                              std::size_t limit) {
  // As on the Mac: a browser that gives no page text is not asked.
  if (!mac::NameOf(browser).page_text) return std::nullopt;
  calls.push_back("PageText " + std::string(mac::NameOf(browser).label) + " " +
                  std::to_string(window) + " " + std::to_string(limit));
  // Keyed by browser and window together, since window ids repeat between browsers.
  auto found = page_texts.find({browser, window});
  if (found == page_texts.end()) return std::nullopt;
  return mac::CutText(found->second, limit);
}

mac::ConsentReply FakePort::AskAutomation(mac::Browser browser) {
  // The enum value is the index here, so kBrowsers must keep the order of mac::Browser.
  calls.push_back("AskAutomation " +
                  std::string(mac::kBrowsers[static_cast<size_t>(browser)].label));
  auto found = consent.find(browser);
  if (found == consent.end()) return {mac::Consent::kNotRunning, ""};
  return found->second;
}

// Answers are used up in the order queued, one per alert. An alert with none left is still
// recorded, but fails.
Result<std::string> FakePort::ShowAlert(const mac::Alert& alert) {
  calls.push_back("ShowAlert " + mac::AlertScript(alert));
  alerts.push_back(alert);
  if (alert_answers.empty()) return Fail<std::string>("no alert could be shown");
  Result<std::string> answer = std::move(alert_answers.front());
  alert_answers.pop_front();
  return answer;
}

Result<mac::AlertId> FakePort::OpenAlert(const mac::Alert& alert) {
  calls.push_back("OpenAlert " + mac::AlertScript(alert));
  alerts.push_back(alert);
  // A failed open uses up no id and leaves nothing in `open_alerts`, though the attempt stays in
  // `alerts`.
  if (open_alert_error) return Fail<mac::AlertId>(*open_alert_error);
  const mac::AlertId id = next_alert_++;
  open_alerts.emplace(id, alert);
  return Ok(id);
}

// Polls without blocking: nullopt means still open. A closed alert hands over its answer once, and
// asking again fails as for an unknown id.
std::optional<Result<std::string>> FakePort::AlertAnswer(mac::AlertId alert) {
  auto closed = closed_alerts_.find(alert);
  if (closed != closed_alerts_.end()) {
    Result<std::string> answer = std::move(closed->second);
    closed_alerts_.erase(closed);
    return answer;
  }
  if (open_alerts.count(alert) != 0) return std::nullopt;
  return Fail<std::string>("no such alert");
}

// Only an open alert can be closed, so a second close is ignored and the first answer stands.
void FakePort::CloseAlert(mac::AlertId alert, Result<std::string> answer) {
  if (open_alerts.erase(alert) != 0) closed_alerts_.emplace(alert, std::move(answer));
}

void FakePort::CloseAlerts() {
  while (!open_alerts.empty()) CloseAlert(open_alerts.begin()->first, Ok(std::string("OK")));
}

Error FakePort::MuteAudio() {
  calls.emplace_back("MuteAudio");
  return mute_error;
}

Error FakePort::Open(const std::string& what) {
  calls.push_back("Open " + what);
  // A refusal for this one target wins over the general `open_error`.
  if (auto refused = refuse_open.find(what); refused != refuse_open.end()) return refused->second;
  return open_error;
}

Error FakePort::OpenApplication(const std::string& bundle) {
  calls.push_back("OpenApplication " + bundle);
  // As the adapter: a name is never looked up.
  if (bundle.empty() || bundle.front() != '/') return "not an absolute path to an application";
  if (auto refused = refuse_open.find(bundle); refused != refuse_open.end()) {
    return refused->second;
  }
  return open_error;
}

bool FakePort::HandOff(const std::string& agent, std::string_view event, std::string_view message) {
  calls.push_back("HandOff " + std::string(event));
  hand_offs.emplace_back(agent, std::string(message));
  return hand_off_starts;
}

Result<std::vector<mac::LaunchJob>> FakePort::LaunchJobs() {
  calls.emplace_back("LaunchJobs");
  if (jobs_error) return Fail<std::vector<mac::LaunchJob>>(*jobs_error);
  return Ok(jobs);
}

void FakePort::LoadAgent(const std::string& plist) {
  calls.push_back("LoadAgent " + plist);
  if (!load_registers) return;
  const std::string label = LabelOf(plist);
  // Loading a label that is already listed adds no second entry.
  if (std::none_of(jobs.begin(), jobs.end(), [&](const auto& job) { return job.label == label; })) {
    jobs.push_back({std::nullopt, label});
  }
}

void FakePort::UnloadAgent(const std::string& plist) {
  calls.push_back("UnloadAgent " + plist);
  const std::string label = LabelOf(plist);
  if (!unload_removes) return;  // launchd keeps it
  std::erase_if(jobs, [&](const mac::LaunchJob& job) { return job.label == label; });
}

Error FakePort::Bootstrap(const std::string& plist) {
  calls.push_back("Bootstrap " + plist);
  // Registration and result are set separately, so a test can have the job listed although an
  // error is returned, or the reverse.
  if (bootstrap_registers) jobs.push_back({std::nullopt, LabelOf(plist)});
  return bootstrap_error;
}

Error FakePort::Bootout(std::string_view label) {
  calls.push_back("Bootout " + std::string(label));
  if (bootout_removes) {
    std::erase_if(jobs, [&](const mac::LaunchJob& job) { return job.label == label; });
  }
  return bootout_error;
}

std::vector<std::string> FakePort::NetworkServices() {
  calls.emplace_back("NetworkServices");
  return services;
}

bool FakePort::ProxyEnabled(const std::string& service, mac::ProxyKind kind) {
  calls.push_back("ProxyEnabled " + KindName(kind) + " " + service);
  return proxies_on.contains({service, kind});
}

Error FakePort::DisableProxy(const std::string& service, mac::ProxyKind kind) {
  calls.push_back("DisableProxy " + KindName(kind) + " " + service);
  // Refusals are keyed by service alone and so cover both proxy kinds. Disabling a proxy that is
  // already off succeeds.
  auto refused = refuse_proxy_reset.find(service);
  if (refused != refuse_proxy_reset.end()) return refused->second;
  proxies_on.erase({service, kind});
  return std::nullopt;
}

void FakePort::FlushNameCaches() { calls.emplace_back("FlushNameCaches"); }

mac::Signer FakePort::CodeSigner(const std::string& path) {
  calls.push_back("CodeSigner " + path);
  auto found = signers.find(path);
  return found == signers.end() ? mac::Signer{} : found->second;
}

Error FakePort::VerifySignature(const std::string& bundle, std::string_view team_id) {
  calls.push_back("VerifySignature " + bundle + " " + std::string(team_id));
  // As the adapter: no requirement can be made from what is not a Team ID.
  if (!mac::IsTeamId(team_id)) return "the Team ID is not ten letters A-Z and digits";
  return verify_error;
}

Error FakePort::AssessExecution(const std::string& bundle) {
  calls.push_back("AssessExecution " + bundle);
  return assess_error;
}

void FakePort::RemoveQuarantine(const std::string& path) {
  calls.push_back("RemoveQuarantine " + path);
}

// The limits are only recorded, not applied. On `download_error` no file is written, otherwise a
// short placeholder is left at `file`.
Error FakePort::Download(const std::string& address, const std::string& file,
                         std::chrono::seconds limit, std::uint64_t max_bytes) {
  calls.push_back("Download " + address + " " + file + " " + std::to_string(limit.count()) + " " +
                  std::to_string(max_bytes));
  downloads.emplace_back(address, file);
  if (download_error) return download_error;
  std::ofstream(file, std::ios::binary) << "disk image";
  return std::nullopt;
}

Error FakePort::AttachImage(const std::string& image, const std::string& mount_point) {
  calls.push_back("AttachImage " + image + " " + mount_point);
  if (attach_error) return attach_error;
  // Lets the test fill the mount point, and runs only when the attach succeeds.
  if (on_attach) on_attach(image, mount_point);
  return std::nullopt;
}

void FakePort::DetachImage(const std::string& mount_point) {
  calls.push_back("DetachImage " + mount_point);
}

mac::MachineFacts FakePort::DescribeMachine() {
  calls.emplace_back("DescribeMachine");
  return machine;
}

}  // namespace testing_support
