// The in-memory Mac the unit tests run on: a test says which processes run, what the browsers
// show, how alerts are answered and what launchd lists, and moves the clock; nothing is started
// and nothing waits. Every question asked is recorded in `calls`, in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "mac/port.h"

namespace testing_support {

class FakePort : public mac::Port {
 public:
  // ---- Processes and the clock ----
  // What runs. Stop removes a process from here; tests add and remove freely.
  std::vector<mac::Process> processes;
  // Set: the listing fails with this reason.
  Error listing_error;
  // A PID here refuses Stop with the text given.
  std::map<int, std::string> refuse_stop;
  // True: SignalApplications ends the user's processes of that name (a forced one always does,
  // a polite one only when `quit_on_request`).
  bool quit_on_request = true;
  // Called at each SignalApplications, before it acts: lets a test look at the world then.
  std::function<void(std::string_view name, bool force)> on_signal;
  uid_t user = 501;
  mac::Clock::time_point now = mac::Clock::time_point(std::chrono::seconds(1773479107));

  // ---- Browsers ----
  std::map<mac::Browser, mac::BrowserWindows> windows;  // absent: silent
  // The page text of a browser's window by its id; absent: it cannot be read. Only browsers
  // that give page text are asked, as on the Mac.
  std::map<std::pair<mac::Browser, std::int64_t>, std::string> page_texts;
  std::map<mac::Browser, mac::ConsentReply> consent;  // absent: not running

  // ---- The session ----
  // Answers of the alerts in order; when they run out, the alert could not be shown.
  std::deque<Result<std::string>> alert_answers;
  // Alerts left open (OpenAlert), by id from 1, until the test closes them with CloseAlert.
  std::map<mac::AlertId, mac::Alert> open_alerts;
  // Set: OpenAlert fails with this reason.
  Error open_alert_error;
  Error mute_error;
  Error open_error;
  bool hand_off_starts = true;

  // ---- launchd: LoadAgent registers the property list's label, UnloadAgent removes it ----
  std::vector<mac::LaunchJob> jobs;
  Error jobs_error;
  bool load_registers = true;
  bool unload_removes = true;
  Error bootstrap_error;
  bool bootstrap_registers = false;
  Error bootout_error;
  bool bootout_removes = false;

  // ---- Network ----
  std::vector<std::string> services;
  std::set<std::pair<std::string, mac::ProxyKind>> proxies_on;
  std::map<std::string, std::string> refuse_proxy_reset;  // by service

  // ---- Code, downloads, disk images, the machine ----
  std::map<std::string, mac::Signer> signers;  // by path; absent: unsigned
  Error verify_error;  // a bundle whose signature fails (a Team ID of the wrong form always does)
  Error assess_error;
  Error download_error;  // otherwise the download writes "disk image" to its file
  Error attach_error;
  // Called when an image is attached without error: lets a test fill the mount point.
  std::function<void(const std::string& image, const std::string& mount_point)> on_attach;
  std::map<std::string, std::string> refuse_open;  // by document, address or bundle path
  mac::MachineFacts machine;

  // What was asked, in order: one line per call ("Stop 123", "MuteAudio", "ShowAlert " and the
  // script the system's adapter would run for it, ...).
  std::vector<std::string> calls;
  int listings = 0;
  std::vector<int> stop_attempts;
  std::vector<std::chrono::milliseconds> sleeps;
  std::vector<mac::Alert> alerts;
  std::vector<std::pair<std::string, std::string>> hand_offs;  // agent, message
  std::vector<std::pair<std::string, std::string>> downloads;  // address, file

  // A process of `uid` (the user when not given) named by the last element of `path`.
  mac::Process& Run(int pid, const std::string& path, uid_t uid = kUser);
  // The browser shows one more window with this title and address (numbered from 1) and
  // answers.
  void Show(mac::Browser browser, const std::string& title, const std::string& address = "");
  // The user closes the open alert `alert` with this answer; its next AlertAnswer gives it.
  void CloseAlert(mac::AlertId alert, Result<std::string> answer);
  // The user closes every open alert with the system's OK button.
  void CloseAlerts();
  // How many calls begin with `prefix`.
  int Count(const std::string& prefix) const;
  // The calls that ask something of the user's session, launchd, the network or signatures:
  // every call but the process listings, stops, signals and sleeps ("Sleep 50 ms").
  std::vector<std::string> SessionCalls() const;

  Result<std::vector<mac::Process>> Processes() override;
  Error Stop(const mac::Process& process) override;
  uid_t User() override { return user; }
  void SignalApplications(std::string_view name, bool force) override;
  mac::Clock::time_point Now() override { return now; }
  void Sleep(std::chrono::milliseconds pause) override;

  mac::BrowserWindows Windows(mac::Browser browser) override;
  std::optional<std::string> PageText(mac::Browser browser, std::int64_t window,
                                      std::size_t limit) override;
  mac::ConsentReply AskAutomation(mac::Browser browser) override;

  Result<std::string> ShowAlert(const mac::Alert& alert) override;
  Result<mac::AlertId> OpenAlert(const mac::Alert& alert) override;
  std::optional<Result<std::string>> AlertAnswer(mac::AlertId alert) override;
  Error MuteAudio() override;
  Error Open(const std::string& what) override;
  Error OpenApplication(const std::string& bundle) override;
  bool HandOff(const std::string& agent, std::string_view event, std::string_view message) override;

  Result<std::vector<mac::LaunchJob>> LaunchJobs() override;
  void LoadAgent(const std::string& plist) override;
  void UnloadAgent(const std::string& plist) override;
  Error Bootstrap(const std::string& plist) override;
  Error Bootout(std::string_view label) override;

  std::vector<std::string> NetworkServices() override;
  bool ProxyEnabled(const std::string& service, mac::ProxyKind kind) override;
  Error DisableProxy(const std::string& service, mac::ProxyKind kind) override;
  void FlushNameCaches() override;

  mac::Signer CodeSigner(const std::string& path) override;
  Error VerifySignature(const std::string& bundle, std::string_view team_id) override;
  Error AssessExecution(const std::string& bundle) override;
  void RemoveQuarantine(const std::string& path) override;
  Error Download(const std::string& address, const std::string& file, std::chrono::seconds limit,
                 std::uint64_t max_bytes) override;
  Error AttachImage(const std::string& image, const std::string& mount_point) override;
  void DetachImage(const std::string& mount_point) override;

  mac::MachineFacts DescribeMachine() override;

  static constexpr uid_t kUser = static_cast<uid_t>(-1);  // "the port's user"

 private:
  std::map<mac::AlertId, Result<std::string>> closed_alerts_;
  mac::AlertId next_alert_ = 1;
};

}  // namespace testing_support
