// The sentry daemon through the real program: started in the background against fakes, watched
// for a few cycles, then stopped by its process id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>

#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::ProgramCopies;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WaitFor;
using testing_support::WriteText;

const std::string kSafariQuery = Sandbox::WindowsQueryCall("Safari");
const std::string kMute = "osascript -e set volume output muted true";
const char* const kScamAlert = "*{\"Cancel / Keep Open\", \"RECLAIM MY MAC (Close Browsers)\"}*";
const char* const kSafetyCheck = "*{\"Keep Watching\", \"HANG UP & DEFUSE MAC\"}*";
// The one process listing of a cycle, its last query.
const std::string kListing = "ps -axww -o pid=,uid=,lstart=,comm=";
// The check of one process before it is stopped.
bool IsStopCheck(const std::string& call, pid_t pid) {
  return call == "ps -ww -o pid=,uid=,lstart=,comm= -p " + std::to_string(pid);
}

bool IsScamAlert(const std::string& call) {
  return call.rfind("osascript -e display alert ", 0) == 0 &&
         call.find("RECLAIM MY MAC (Close Browsers)\"}") != std::string::npos;
}
bool IsSafetyCheck(const std::string& call) {
  return call.rfind("osascript -e display alert ", 0) == 0 &&
         call.find("HANG UP & DEFUSE MAC\"}") != std::string::npos;
}
bool IsSeveredAlert(const std::string& call) {
  return call.rfind("osascript -e display alert \"⚠️ REMOTE SESSION SEVERED\"", 0) == 0;
}

// A daemon running in a sandbox; stopped with SIGTERM when the test ends.
struct DaemonRun {
  Sandbox box;
  ProgramCopies copies;  // real processes named like tools; outlive the daemon
  std::vector<pid_t> tools;
  std::string listed = Sandbox::ListedBrowsers();  // every browser runs unless a test says not
  pid_t pid = -1;

  explicit DaemonRun(int pause_ms = 100) {
    box.AddFakes({"osascript", "killall", "dscacheutil", "launchctl", "ps", "codesign"});
    box.ListRealProcesses({}, listed);
    box.BrowsersQuitOnKill();
    box.env()["TRELLAX_TEST_DAEMON_PAUSE_MS"] = std::to_string(pause_ms);
  }
  ~DaemonRun() { Stop(); }

  // A real process named `name`, listed from now on (as the account `uid` when given).
  pid_t StartTool(const std::string& name, std::optional<uid_t> uid = std::nullopt) {
    tools.push_back(copies.Start(name, uid));
    box.ListRealProcesses(tools, listed);
    return tools.back();
  }
  bool Stopped(pid_t tool) const {
    return WaitFor([&] { return !copies.Running(tool); }, 10000);
  }
  // Waits until the log holds `message` (the process may end before its line is written).
  bool Logged(const std::string& message) const {
    return WaitFor(
        [&] {
          const auto messages = LogMessages();
          return std::find(messages.begin(), messages.end(), message) != messages.end();
        },
        10000);
  }

  void Start() {
    pid = box.Start("trellax", {"--daemon"}, box.dir() + "/daemon.out", box.dir() + "/daemon.err");
    ASSERT_GT(pid, 0);
  }
  // Stops the daemon and reports whether it ended within two seconds of SIGTERM.
  bool Stop() {
    if (pid <= 0) return true;
    kill(pid, SIGTERM);
    bool ended = WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }, 2000);
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    pid = -1;
    return ended;
  }
  size_t Count(const std::string& call) const {
    auto calls = box.CallLines();
    return std::count(calls.begin(), calls.end(), call);
  }
  // The bound only matters when the daemon is stuck; generous, so a loaded machine passes.
  bool WaitForCycles(size_t cycles, int timeout_ms = 60000) const {
    // A cycle begins with its process listing: the next one's shows it complete.
    return WaitFor([&] { return Count(kListing) >= cycles + 1; }, timeout_ms);
  }
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadText(box.UserLogsDir() + "/trellax_sentinel.log"))) {
      messages.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return messages;
  }
};

// The calls of the first complete cycle: from the first Safari query up to the next one.
std::vector<std::string> FirstCycle(const std::vector<std::string>& calls) {
  auto begin = std::find(calls.begin(), calls.end(), kSafariQuery);
  auto end = std::find(begin + 1, calls.end(), kSafariQuery);
  return std::vector<std::string>(begin, end);
}

TEST(Daemon, QuietCyclesSearchInOrderAndLogOnlyTheStart) {
  DaemonRun d;
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(3));
  EXPECT_TRUE(d.Stop());

  std::vector<std::string> expected = {kSafariQuery};
  for (const char* browser : {"Google Chrome", "Microsoft Edge", "Brave Browser"}) {
    expected.push_back(Sandbox::WindowsQueryCall(browser));
  }
  // One listing for every tool, not a search per tool; it starts the next cycle.
  expected.push_back(kListing);
  EXPECT_EQ(FirstCycle(d.box.CallLines()), expected);
  EXPECT_EQ(d.LogMessages(),
            std::vector<std::string>{"TRELLAX_DAEMON_START: Background watchdog loop engaged."});
  EXPECT_EQ(ReadText(d.box.dir() + "/daemon.out"), "");
}

TEST(Daemon, AQuietMacWithNoBrowserRunningStartsOneProcessACycle) {
  DaemonRun d;
  d.listed.clear();
  d.box.ListRealProcesses({});
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(5));
  EXPECT_TRUE(d.Stop());
  for (const std::string& call : d.box.CallLines()) EXPECT_EQ(call, kListing);
  EXPECT_EQ(d.LogMessages(),
            std::vector<std::string>{"TRELLAX_DAEMON_START: Background watchdog loop engaged."});
}

TEST(Daemon, DeclinedLockupIsHandledAgainNextCycle) {
  DaemonRun d;
  FakeRule scam;
  scam.args = Sandbox::WindowsQueryGlob("Safari");
  scam.out = Sandbox::WindowRecords({"Inbox", "CRITICAL ALERT: call now"});
  d.box.AddRule("osascript", scam);
  FakeRule cancel;  // the scam alert is cancelled, the safety check kept watching
  cancel.args = kScamAlert;
  cancel.out = "button returned:Cancel / Keep Open\n";
  d.box.AddRule("osascript", cancel);
  FakeRule keep;
  keep.args = kSafetyCheck;
  keep.out = "button returned:Keep Watching\n";
  d.box.AddRule("osascript", keep);
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return d.LogMessages().size() >= 5; }, 20000));
  d.Stop();

  const std::vector<std::string> calls = d.box.CallLines();
  auto cycle = FirstCycle(calls);
  ASSERT_GE(cycle.size(), 3u);
  // Safari's answer ends the lockup check: mute, then the alert (the log line comes between
  // them), left open while the scan goes on. Its answer is collected by a later cycle (once the
  // alert's process has ended), which opens the safety check. An alert's process records its
  // call when it starts, alongside the daemon's next calls: only the daemon's own waits order
  // the log of calls.
  EXPECT_EQ(cycle[1], kMute);
  const auto first_alert = std::find_if(calls.begin(), calls.end(), IsScamAlert);
  ASSERT_NE(first_alert, calls.end());
  EXPECT_NE(std::find_if(first_alert, calls.end(), IsSafetyCheck), calls.end());
  EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                          [](const std::string& c) { return c.rfind("killall", 0) == 0; }),
            0);
  auto messages = d.LogMessages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[1], "SCAM_LOCKUP_DETECTED: Safari: critical alert");
  EXPECT_EQ(messages[2], "SCAM_ALERT_ANSWER: Cancel / Keep Open");
  EXPECT_EQ(messages[3], "SAFETY_CHECK_ANSWER: Keep Watching");
  EXPECT_EQ(messages[4], "SCAM_LOCKUP_DETECTED: Safari: critical alert");
}

TEST(Daemon, AToolIsKilledWhileTheAlertStandsAndTheAcceptedDefusalRunsOnceAnswered) {
  DaemonRun d;
  FakeRule scam;
  scam.args = Sandbox::WindowsQueryGlob("Google Chrome");
  scam.out = Sandbox::WindowRecords({"Apple Support - 1-888-555-0100"});
  d.box.AddRule("osascript", scam);
  FakeRule reclaim;
  reclaim.args = kScamAlert;
  reclaim.out = "button returned:RECLAIM MY MAC (Close Browsers)\n";
  d.box.AddRule("osascript", reclaim);
  const pid_t anydesk = d.StartTool("AnyDesk");
  d.Start();
  ASSERT_TRUE(d.Stopped(anydesk));
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::vector<std::string> calls = d.box.CallLines();
        return std::any_of(calls.begin(), calls.end(), IsSeveredAlert);
      },
      10000));
  const std::string defused =
      "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout reset.";
  ASSERT_TRUE(d.Logged(defused));
  d.Stop();

  auto calls = d.box.CallLines();
  auto at = [&](auto predicate) {
    return std::find_if(calls.begin(), calls.end(), predicate) - calls.begin();
  };
  const auto first_alert = at(IsScamAlert);
  const auto first_killall = at([](const std::string& c) { return c == "killall Safari"; });
  // The cycle that collects the answer lists the processes after the defusal.
  const auto search =
      std::find(calls.begin() + first_killall, calls.end(), kListing) - calls.begin();
  const auto kill_tool = at([&](const std::string& c) { return IsStopCheck(c, anydesk); });
  const auto severed = at(IsSeveredAlert);
  ASSERT_LT(static_cast<size_t>(search), calls.size());
  // The tool is stopped in the alert's own cycle, without waiting for the customer (the log
  // below shows the order); the defusal follows the answer, collected by a later cycle, whose
  // listing comes after it. (An alert's process records its call when it starts, alongside the
  // daemon's next calls, so alerts are not ordered here.)
  ASSERT_LT(static_cast<size_t>(first_alert), calls.size());
  ASSERT_LT(static_cast<size_t>(severed), calls.size());
  EXPECT_LT(kill_tool, first_killall);
  EXPECT_LT(first_killall, search);
  auto messages = d.LogMessages();
  ASSERT_GE(messages.size(), 5u);
  EXPECT_EQ(messages[1], "SCAM_LOCKUP_DETECTED: Google Chrome: apple support");
  EXPECT_EQ(messages[2], "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID " +
                             std::to_string(anydesk) + ")");
  EXPECT_EQ(messages[3], "SCAM_ALERT_ANSWER: RECLAIM MY MAC (Close Browsers)");
  EXPECT_EQ(messages[4], defused);
  // The defusal's progress lines go to the daemon's output file.
  EXPECT_NE(ReadText(d.box.dir() + "/daemon.out").find("  ✓ Reload loop traps defused.\n"),
            std::string::npos);
}

TEST(Daemon, AToolThatComesBackIsKilledAgain) {
  DaemonRun d;
  const pid_t first = d.StartTool("TeamViewer");
  d.Start();
  ASSERT_TRUE(d.Stopped(first));
  const pid_t second = d.StartTool("TeamViewer");
  ASSERT_TRUE(d.Stopped(second));
  ASSERT_TRUE(d.Logged("RAT_DAEMON_SEVER: Automatically severed unauthorized TeamViewer (PID " +
                       std::to_string(second) + ")"));
  d.Stop();
  auto messages = d.LogMessages();
  for (pid_t tool : {first, second}) {
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "RAT_DAEMON_SEVER: Automatically severed unauthorized TeamViewer (PID " +
                             std::to_string(tool) + ")"),
              1);
  }
}

TEST(Daemon, AnotherAccountsToolIsLeftRunningAndAlertedOnce) {
  DaemonRun d;
  if (getuid() != 0) GTEST_SKIP() << "starting a process as another account needs root";
  const uid_t nobody = 65534;
  const pid_t theirs = d.StartTool("AnyDesk", nobody);
  const pid_t ours = d.StartTool("rustdesk");
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(5));
  ASSERT_TRUE(d.Stopped(ours));
  ASSERT_TRUE(d.Logged("RAT_DAEMON_SEVER: Automatically severed unauthorized RustDesk (PID " +
                       std::to_string(ours) + ")"));
  d.Stop();
  EXPECT_TRUE(d.copies.Running(theirs));
  size_t alerts = 0;
  for (const std::string& call : d.box.CallLines()) {
    alerts += call.find("REMOTE ACCESS TOOL STILL RUNNING") != std::string::npos;
    EXPECT_FALSE(IsStopCheck(call, theirs)) << "a stop was attempted: " << call;
  }
  EXPECT_EQ(alerts, 1u);
  EXPECT_EQ(d.LogMessages(),
            (std::vector<std::string>{
                "TRELLAX_DAEMON_START: Background watchdog loop engaged.",
                "RAT_OTHER_ACCOUNT: AnyDesk (PID " + std::to_string(theirs) + ", uid 65534)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized RustDesk (PID " +
                    std::to_string(ours) + ")"}));
}

TEST(Daemon, MissingCommandsAndAnUnwritableLogNeverEndTheLoop) {
  DaemonRun d;
  // No osascript at all, and a folder where the log file should be.
  unlink((d.box.fake_dir() + "/bin/osascript").c_str());
  testing_support::MakeDirs(d.box.UserLogsDir() + "/trellax_sentinel.log");
  const pid_t rustdesk = d.StartTool("rustdesk");
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(3));
  EXPECT_EQ(waitpid(d.pid, nullptr, WNOHANG), 0);  // still running
  EXPECT_TRUE(d.Stop());
  EXPECT_TRUE(d.Stopped(rustdesk));
}

TEST(Daemon, AnAlertLeftOpenHoldsNothingStill) {
  // The customer leaves the scam alert open for 10 s, as a scammer on the phone would ask.
  DaemonRun d;
  FakeRule scam;
  scam.args = Sandbox::WindowsQueryGlob("Safari");
  scam.out = Sandbox::WindowRecords({"CRITICAL ALERT: call now"});
  d.box.AddRule("osascript", scam);
  FakeRule slow;
  slow.args = kScamAlert;
  slow.out = "button returned:Cancel / Keep Open\n";
  slow.sleep_ms = 10000;
  slow.times = 1;
  d.box.AddRule("osascript", slow);
  FakeRule keep;
  keep.args = kSafetyCheck;
  keep.out = "button returned:Keep Watching\n";
  d.box.AddRule("osascript", keep);
  auto scam_alerts = [&] {
    const std::vector<std::string> calls = d.box.CallLines();
    return std::count_if(calls.begin(), calls.end(), IsScamAlert);
  };
  d.Start();
  ASSERT_TRUE(WaitFor([&] { return scam_alerts() == 1; }, 20000));
  const auto opened = std::chrono::steady_clock::now();
  const size_t listings = d.Count(kListing);

  // A tool started while the alert stands is stopped within a couple of cycles.
  const pid_t anydesk = d.StartTool("AnyDesk");
  ASSERT_TRUE(d.Stopped(anydesk));
  const auto stopped_after = std::chrono::steady_clock::now() - opened;
  ASSERT_LT(stopped_after, std::chrono::seconds(9)) << "the alert may have closed meanwhile";
  auto messages = d.LogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "SCAM_ALERT_ANSWER: Cancel / Keep Open"),
            0);
  EXPECT_EQ(scam_alerts(), 1);  // the page still on screen opens no second alert
  EXPECT_GT(d.Count(kListing), listings);

  // The answer, when it comes, is acted on: the safety check, then the alert again.
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto now = d.LogMessages();
        return std::count(now.begin(), now.end(), "SCAM_LOCKUP_DETECTED: Safari: critical alert") >=
               2;
      },
      30000));
  d.Stop();
  messages = d.LogMessages();
  ASSERT_GE(messages.size(), 6u);
  EXPECT_EQ(messages[1], "SCAM_LOCKUP_DETECTED: Safari: critical alert");
  EXPECT_EQ(messages[2], "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID " +
                             std::to_string(anydesk) + ")");
  EXPECT_EQ(messages[3], "SCAM_ALERT_ANSWER: Cancel / Keep Open");
  EXPECT_EQ(messages[4], "SAFETY_CHECK_ANSWER: Keep Watching");
  EXPECT_EQ(messages[5], "SCAM_LOCKUP_DETECTED: Safari: critical alert");
  // Many cycles ran while the alert stood open.
  EXPECT_GE(d.Count(kListing), listings + 5);
}

TEST(Daemon, ABrowserRefusingAutomationIsLoggedOnceUntilItAnswers) {
  DaemonRun d;
  const std::string chrome = Sandbox::WindowsQueryGlob("Google Chrome");
  FakeRule refused;
  refused.args = chrome;
  refused.err =
      "0:60: execution error: Not authorized to send Apple events to Google Chrome. "
      "(-1743)\n";
  refused.exit_code = 1;
  refused.times = 3;
  d.box.AddRule("osascript", refused);
  FakeRule answers;  // consent given in between: the browser answers once
  answers.args = chrome;
  answers.out = Sandbox::WindowRecords({"New Tab"});
  answers.times = 1;
  d.box.AddRule("osascript", answers);
  refused.times = -1;  // then refused again, for good
  d.box.AddRule("osascript", refused);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(8));
  EXPECT_TRUE(d.Stop());

  const std::string denied =
      "AUTOMATION_DENIED: Google Chrome refused Automation; scam pages there cannot be seen";
  EXPECT_EQ(d.LogMessages(),
            (std::vector<std::string>{"TRELLAX_DAEMON_START: Background watchdog loop engaged.",
                                      denied, denied}));
  // The refusal changes nothing else in the cycle: every browser is still asked.
  EXPECT_GE(d.Count(Sandbox::WindowsQueryCall("Brave Browser")), 8u);
}

TEST(Daemon, PausesAboutOneAndAHalfSecondsByDefault) {
  DaemonRun d(-1);
  d.box.env().erase("TRELLAX_TEST_DAEMON_PAUSE_MS");
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(1));
  const auto first = std::chrono::steady_clock::now();
  ASSERT_TRUE(d.WaitForCycles(2, 10000));
  const auto gap = std::chrono::steady_clock::now() - first;
  d.Stop();
  EXPECT_GE(gap, std::chrono::milliseconds(1400));
}

TEST(Daemon, AVendorsOwnPageIsLoggedOnceAPageAndRunAndNeverAlerts) {
  DaemonRun d;
  // Two phrases in one title, and the page in two windows: one line for the page.
  FakeRule windows;
  windows.args = Sandbox::WindowsQueryGlob("Safari");
  windows.out =
      "4\tOfficial Apple Support - Call Apple\thttps://support.apple.com/en-us/contact\n"
      "9\tOfficial Apple Support - Call Apple\thttps://support.apple.com/en-us/contact\n";
  d.box.AddRule("osascript", windows);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(3));
  d.Stop();
  EXPECT_EQ(d.LogMessages(),
            (std::vector<std::string>{"TRELLAX_DAEMON_START: Background watchdog loop engaged.",
                                      "LOCKUP_SKIPPED: Safari on support.apple.com"}));
  EXPECT_EQ(d.Count(kMute), 0u);
}

TEST(Daemon, ARenamedToolIsReadByCodesignOnceAndAlertedOnceWhileItCannotBeStopped) {
  DaemonRun d;
  const std::string invoice = "/Users/Shared/Invoice.app/Contents/MacOS/Invoice";
  testing_support::MakeDirs(d.box.Sys("/Users/Shared/Invoice.app/Contents/MacOS"));
  WriteText(d.box.Sys(invoice), "binary");
  // Listed as a Mac lists it, with its path; gone by the time it would be stopped.
  const std::string pid = "4194001";
  d.box.ListRealProcesses(
      {}, pid + " " + std::to_string(getuid()) + " Wed Dec 16 08:57:59 2026 " + invoice + "\n");
  FakeRule codesign;
  codesign.err = "Identifier=com.philandro.anydesk\nTeamIdentifier=KHRWM533LU\n";
  d.box.AddRule("codesign", codesign);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(4));
  d.Stop();
  EXPECT_EQ(d.Count("codesign -dv --verbose=2 " + invoice), 1u);
  EXPECT_GE(d.Count("ps -ww -o pid=,uid=,lstart=,comm= -p " + pid), 3u);  // tried every cycle
  // One alert that it could not be stopped, not one every cycle.
  size_t alerts = 0;
  for (const std::string& call : d.box.CallLines()) {
    EXPECT_FALSE(IsSeveredAlert(call)) << call;
    alerts += call.find("REMOTE ACCESS TOOL STILL RUNNING") != std::string::npos;
  }
  EXPECT_EQ(alerts, 1u);
  EXPECT_EQ(d.LogMessages(),
            (std::vector<std::string>{
                "TRELLAX_DAEMON_START: Background watchdog loop engaged.",
                "RAT_KILL_FAILED: AnyDesk (PID " + pid + "): it is no longer running"}));
}

}  // namespace
