// The sentry daemon through the real program: started in the background against fakes, watched
// for a few cycles, then stopped by its process id.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WaitFor;
using testing_support::WriteText;

const std::string kSafariQuery =
    "osascript -e if application \"Safari\" is running then tell application \"Safari\" to get "
    "name of windows";
const std::string kMute = "osascript -e set volume output muted true";
const char* const kScamAlert = "*{\"Cancel / Keep Open\", \"RECLAIM MY MAC (Close Browsers)\"}*";
const char* const kSafetyCheck = "*{\"Keep Watching\", \"HANG UP & DEFUSE MAC\"}*";
const std::string kRats[] = {"AnyDesk",          "TeamViewer",       "rustdesk",    "Splashtop",
                             "ScreenConnect",    "Support-LogMeInR", "UltraViewer", "ZohoAssist",
                             "remoting_me2me_h", "hoptodesk",        "HelpWire",    "AeroAdmin",
                             "Supremo"};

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
  pid_t pid = -1;

  explicit DaemonRun(int pause_ms = 100) {
    box.AddFakes(
        {"osascript", "pgrep", "kill", "killall", "dscacheutil", "launchctl", "ps", "codesign"});
    box.env()["TRELLAX_TEST_DAEMON_PAUSE_MS"] = std::to_string(pause_ms);
  }
  ~DaemonRun() { Stop(); }

  void Start() {
    FakeRule none;  // after the test's own rules: pgrep's answer when nothing matches
    none.exit_code = 1;
    box.AddRule("pgrep", none);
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
  bool WaitForCycles(size_t cycles, int timeout_ms = 20000) const {
    // A cycle is complete once its last search (row 13) has run.
    return WaitFor([&] { return Count("pgrep -i Supremo") >= cycles; }, timeout_ms);
  }
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadText(box.InstallRoot() + "/logs/trellax_sentinel.log"))) {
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

  std::vector<std::string> expected = {
      kSafariQuery,
      "osascript -e if application \"Google Chrome\" is running then tell application \"Google "
      "Chrome\" to get title of active tab of windows",
      "osascript -e if application \"Microsoft Edge\" is running then tell application "
      "\"Microsoft Edge\" to get title of active tab of windows",
      "osascript -e if application \"Brave Browser\" is running then tell application \"Brave "
      "Browser\" to get title of active tab of windows"};
  for (const auto& rat : kRats) expected.push_back("pgrep -i " + rat);
  expected.push_back("ps -axo pid=,comm=");
  EXPECT_EQ(FirstCycle(d.box.CallLines()), expected);
  EXPECT_EQ(d.LogMessages(),
            std::vector<std::string>{"TRELLAX_DAEMON_START: Background watchdog loop engaged."});
  EXPECT_EQ(ReadText(d.box.dir() + "/daemon.out"), "");
}

TEST(Daemon, DeclinedLockupIsHandledAgainNextCycle) {
  DaemonRun d;
  FakeRule scam;
  scam.args = "-e if application \"Safari\" is running then *";
  scam.out = "Inbox, CRITICAL ALERT: call now\n";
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
  ASSERT_TRUE(d.WaitForCycles(2));
  d.Stop();

  auto cycle = FirstCycle(d.box.CallLines());
  ASSERT_GE(cycle.size(), 6u);
  // Safari's answer ends the lockup check once its address is not a vendor's (here it is not
  // even an address); mute, then the dialogs (the log line comes between them), then the
  // searches.
  EXPECT_EQ(cycle[1].rfind("osascript -e if application \"Safari\" is running then -e tell", 0),
            0u);
  EXPECT_EQ(cycle[2], kMute);
  EXPECT_TRUE(IsScamAlert(cycle[3]));
  EXPECT_TRUE(IsSafetyCheck(cycle[4]));
  EXPECT_EQ(cycle[5], "pgrep -i AnyDesk");
  EXPECT_EQ(std::count_if(cycle.begin(), cycle.end(),
                          [](const std::string& c) { return c.rfind("killall", 0) == 0; }),
            0);
  auto messages = d.LogMessages();
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(messages[1], "SCAM_LOCKUP_DETECTED: Safari: critical alert");
  EXPECT_EQ(messages[2], "SCAM_LOCKUP_DETECTED: Safari: critical alert");
}

TEST(Daemon, AcceptedLockupRunsTheDefusalBeforeTheScanAndKillsAToolAfterTheDialogs) {
  DaemonRun d;
  FakeRule scam;
  scam.args = "-e if application \"Google Chrome\" is running then *";
  scam.out = "Apple Support - 1-888-555-0100\n";
  d.box.AddRule("osascript", scam);
  FakeRule reclaim;
  reclaim.args = kScamAlert;
  reclaim.out = "button returned:RECLAIM MY MAC (Close Browsers)\n";
  d.box.AddRule("osascript", reclaim);
  FakeRule anydesk;
  anydesk.args = "-i AnyDesk";
  anydesk.out = "512\n";
  d.box.AddRule("pgrep", anydesk);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(1));
  d.Stop();

  auto calls = d.box.CallLines();
  auto at = [&](auto predicate) {
    return std::find_if(calls.begin(), calls.end(), predicate) - calls.begin();
  };
  const auto first_alert = at(IsScamAlert);
  const auto first_killall = at([](const std::string& c) { return c == "killall Safari"; });
  const auto search = at([](const std::string& c) { return c == "pgrep -i AnyDesk"; });
  const auto kill_tool = at([](const std::string& c) { return c == "kill -9 512"; });
  const auto severed = at(IsSeveredAlert);
  ASSERT_LT(static_cast<size_t>(severed), calls.size());
  EXPECT_LT(first_alert, first_killall);
  EXPECT_LT(first_killall, search);
  EXPECT_LT(search, kill_tool);
  EXPECT_LT(kill_tool, severed);
  auto messages = d.LogMessages();
  ASSERT_GE(messages.size(), 4u);
  EXPECT_EQ(messages[1], "SCAM_LOCKUP_DETECTED: Google Chrome: apple support");
  EXPECT_EQ(messages[2],
            "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout "
            "reset.");
  EXPECT_EQ(messages[3], "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 512)");
  // The defusal's progress lines go to the daemon's output file.
  EXPECT_NE(ReadText(d.box.dir() + "/daemon.out").find("  ✓ Reload loop traps defused.\n"),
            std::string::npos);
}

TEST(Daemon, AToolThatComesBackIsKilledAgain) {
  DaemonRun d;
  FakeRule teamviewer;
  teamviewer.args = "-i TeamViewer";
  teamviewer.out = "777\n";
  d.box.AddRule("pgrep", teamviewer);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(2));
  d.Stop();
  EXPECT_GE(d.Count("kill -9 777"), 2u);
  auto messages = d.LogMessages();
  EXPECT_GE(std::count(messages.begin(), messages.end(),
                       "RAT_DAEMON_SEVER: Automatically severed unauthorized TeamViewer (PID 777)"),
            2);
}

TEST(Daemon, AToolThatCannotBeStoppedIsAlertedOnceNotEveryCycle) {
  DaemonRun d;
  FakeRule anydesk;
  anydesk.args = "-i AnyDesk";
  anydesk.out = "512\n";
  d.box.AddRule("pgrep", anydesk);
  FakeRule refused;
  refused.err = "kill: 512: Operation not permitted\n";
  refused.exit_code = 1;
  d.box.AddRule("kill", refused);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(5));
  d.Stop();
  EXPECT_GE(d.Count("kill -9 512"), 5u);  // tried every cycle
  size_t alerts = 0;
  for (const std::string& call : d.box.CallLines()) {
    EXPECT_FALSE(IsSeveredAlert(call)) << call;
    alerts += call.find("REMOTE ACCESS TOOL STILL RUNNING") != std::string::npos;
  }
  EXPECT_EQ(alerts, 1u);
  EXPECT_EQ(d.LogMessages(),
            (std::vector<std::string>{
                "TRELLAX_DAEMON_START: Background watchdog loop engaged.",
                "RAT_KILL_FAILED: AnyDesk (PID 512): kill: 512: Operation not permitted"}));
}

TEST(Daemon, MissingCommandsAndAnUnwritableLogNeverEndTheLoop) {
  DaemonRun d;
  // No osascript at all, and a folder where the log file should be.
  unlink((d.box.fake_dir() + "/bin/osascript").c_str());
  testing_support::MakeDirs(d.box.InstallRoot() + "/logs/trellax_sentinel.log");
  FakeRule rustdesk;
  rustdesk.args = "-i rustdesk";
  rustdesk.out = "42\n";
  d.box.AddRule("pgrep", rustdesk);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(3));
  EXPECT_EQ(waitpid(d.pid, nullptr, WNOHANG), 0);  // still running
  EXPECT_TRUE(d.Stop());
  EXPECT_GE(d.Count("kill -9 42"), 3u);
}

TEST(Daemon, ABrowserRefusingAutomationIsLoggedOnceUntilItAnswers) {
  DaemonRun d;
  const std::string chrome = "-e if application \"Google Chrome\" is running then *";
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
  answers.out = "New Tab\n";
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
  EXPECT_GE(d.Count("osascript -e if application \"Brave Browser\" is running then tell "
                    "application \"Brave Browser\" to get title of active tab of windows"),
            8u);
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

TEST(Daemon, AVendorsOwnPageIsLoggedOnceARunAndNeverAlerts) {
  DaemonRun d;
  FakeRule address;
  address.args = "-e if application \"Safari\" is running then -e *URL of*";
  address.out = "https://support.apple.com/en-us/contact\n";
  d.box.AddRule("osascript", address);
  FakeRule titles;
  titles.args = "-e if application \"Safari\" is running then *";
  titles.out = "Official Apple Support\n";
  d.box.AddRule("osascript", titles);
  d.Start();
  ASSERT_TRUE(d.WaitForCycles(3));
  d.Stop();
  EXPECT_EQ(d.LogMessages(),
            (std::vector<std::string>{"TRELLAX_DAEMON_START: Background watchdog loop engaged.",
                                      "LOCKUP_SKIPPED: Safari on support.apple.com"}));
  EXPECT_EQ(d.Count(kMute), 0u);
}

TEST(Daemon, ARenamedToolIsReadByCodesignOnceAndKilledEveryCycle) {
  DaemonRun d;
  const std::string invoice = "/Users/Shared/Invoice.app/Contents/MacOS/Invoice";
  testing_support::MakeDirs(d.box.Sys("/Users/Shared/Invoice.app/Contents/MacOS"));
  WriteText(d.box.Sys(invoice), "binary");
  FakeRule listing;
  listing.out = "    1 /sbin/launchd\n  600 " + invoice + "\n";
  d.box.AddRule("ps", listing);
  FakeRule codesign;
  codesign.err = "Identifier=com.philandro.anydesk\nTeamIdentifier=KHRWM533LU\n";
  d.box.AddRule("codesign", codesign);
  d.Start();
  // The listing comes after the last search of a cycle: wait for the fourth to know three
  // listings are done.
  ASSERT_TRUE(d.WaitForCycles(4));
  d.Stop();
  EXPECT_EQ(d.Count("codesign -dv --verbose=2 " + invoice), 1u);
  EXPECT_GE(d.Count("kill -9 600"), 3u);
  const auto messages = d.LogMessages();
  EXPECT_GE(std::count(messages.begin(), messages.end(),
                       "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 600) by "
                       "signer KHRWM533LU at /Users/Shared/Invoice.app"),
            3);
}

}  // namespace
