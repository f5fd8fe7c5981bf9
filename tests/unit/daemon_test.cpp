// The daemon's cycles in-process on the port's in-memory Mac: its alerts stay open while the
// watch goes on, and their answers are acted on when the customer gives them.
#include "trellax/daemon.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_port.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using mac::Browser;
using testing_support::FakePort;
using testing_support::Lines;
using testing_support::ReadText;
using testing_support::Sandbox;

const char* const kSafari = "/Applications/Safari.app/Contents/MacOS/Safari";
const char* const kChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
const char* const kAnyDesk = "/Applications/AnyDesk.app/Contents/MacOS/AnyDesk";
const char* const kTeamViewer = "/Applications/TeamViewer.app/Contents/MacOS/TeamViewer";
const char* const kScamTitle = "CRITICAL ALERT from Apple Security";
const char* const kReclaim = "RECLAIM MY MAC (Close Browsers)";

struct Watch {
  Sandbox box;
  FakePort port;
  Context ctx;
  std::istringstream in;
  std::ostringstream out;
  DaemonState state;

  Watch() {
    port.user = getuid();
    ctx.port = &port;
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    EnsureDirectories(ctx.layout);
    ResolveUserFolders(ctx.layout, geteuid(), "");
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &out;
    ctx.home = box.home();
    ctx.brand = DefaultBrandConfig();
  }
  // Safari runs and shows the scam page.
  void ScamInSafari() {
    port.Run(300, kSafari);
    port.Show(Browser::kSafari, kScamTitle);
  }
  void Cycle() {
    RunDaemonCycle(ctx, state);
    port.Sleep(ctx.daemon_pause);
  }
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line :
         Lines(ReadText(ctx.layout.UserLogsDir + "/trellax_sentinel.log"))) {
      messages.push_back(line.substr(line.find("] ") + 2));
    }
    return messages;
  }
  // The alerts opened, by the start of their titles: "scam", "check" or "tool".
  std::vector<std::string> Opened() const {
    std::vector<std::string> kinds;
    for (const std::string& call : port.calls) {
      if (call.rfind("OpenAlert ", 0) != 0) continue;
      if (call.find("RECLAIM MY MAC") != std::string::npos) {
        kinds.emplace_back("scam");
      } else if (call.find("HANG UP & DEFUSE MAC") != std::string::npos) {
        kinds.emplace_back("check");
      } else {
        kinds.emplace_back("tool");
      }
    }
    return kinds;
  }
  int Count(const std::string& message) const {
    const std::vector<std::string> messages = LogMessages();
    return static_cast<int>(std::count(messages.begin(), messages.end(), message));
  }
};

const std::string kDetected = "SCAM_LOCKUP_DETECTED: Safari: critical alert";
const std::string kDefused =
    "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout reset.";

TEST(DaemonAlerts, AnOpenAlertHoldsNothingStillToolsComingAndGoingAreStoppedAndLoggedOnce) {
  Watch w;
  w.ScamInSafari();
  w.Cycle();
  ASSERT_EQ(w.Opened(), std::vector<std::string>{"scam"});
  // Nobody answers for a dozen cycles; tools start, one now and then, under new PIDs.
  const char* const tools[] = {kAnyDesk, kTeamViewer, kAnyDesk};
  std::vector<int> started;
  for (int cycle = 0; cycle < 12; ++cycle) {
    if (cycle % 4 == 1) {
      const int pid = 900 + cycle;
      w.port.Run(pid, tools[cycle / 4]);
      started.push_back(pid);
    }
    w.port.stop_attempts.clear();
    w.Cycle();
    // Each is stopped in the cycle it appears in.
    for (int pid : started) {
      EXPECT_TRUE(std::none_of(w.port.processes.begin(), w.port.processes.end(),
                               [&](const mac::Process& p) { return p.pid == pid; }))
          << "cycle " << cycle << " PID " << pid;
    }
  }
  EXPECT_EQ(w.LogMessages(),
            (std::vector<std::string>{
                kDetected, "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 901)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized TeamViewer (PID 905)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 909)"}));
  // The scam alert, and one tool alert that also stays open: nothing piled on them.
  EXPECT_EQ(w.Opened(), (std::vector<std::string>{"scam", "tool"}));
  EXPECT_EQ(w.port.open_alerts.size(), 2u);
}

TEST(DaemonAlerts, AnAnswerThatComesLateStillRunsTheDefusal) {
  Watch w;
  w.ScamInSafari();
  for (int cycle = 0; cycle < 5; ++cycle) w.Cycle();
  EXPECT_EQ(w.Count(kDefused), 0);
  w.port.CloseAlert(1, Ok(std::string(kReclaim)));
  w.Cycle();
  EXPECT_EQ(w.LogMessages(),
            (std::vector<std::string>{kDetected, "SCAM_ALERT_ANSWER: " + std::string(kReclaim),
                                      kDefused}));
  // The browsers are gone; the alert comes once more, as the defusal's last word.
  EXPECT_EQ(w.Opened(), (std::vector<std::string>{"scam", "scam"}));
  EXPECT_EQ(w.port.open_alerts.size(), 1u);
  // The daemon's output tells the same story in order.
  const std::string said = w.out.str();
  const size_t detected = said.find("DETECTED FRAUD LOCKUP: Safari: critical alert");
  const size_t shown = said.find("Scam alert shown; the watch goes on.");
  const size_t answered = said.find("Scam alert answered: RECLAIM MY MAC (Close Browsers)");
  const size_t defusal = said.find("TRIGGERING EMERGENCY PANIC DEFUSAL");
  ASSERT_NE(defusal, std::string::npos) << said;
  EXPECT_LT(detected, shown);
  EXPECT_LT(shown, answered);
  EXPECT_LT(answered, defusal);
  EXPECT_NE(said.find("Scam alert shown; the watch goes on.", defusal), std::string::npos);
  // Declining the closing alert brings its safety check; neither answer starts anything.
  w.port.CloseAlert(2, Ok(std::string("Cancel / Keep Open")));
  w.Cycle();
  w.port.CloseAlert(3, Ok(std::string("HANG UP & DEFUSE MAC")));
  w.Cycle();
  w.Cycle();
  EXPECT_EQ(w.Opened(), (std::vector<std::string>{"scam", "scam", "check"}));
  EXPECT_EQ(w.Count(kDefused), 1);
}

TEST(DaemonAlerts, DecliningBothAlertsBringsTheAlertBackWhileThePageStays) {
  Watch w;
  w.ScamInSafari();
  w.Cycle();
  w.Cycle();
  w.port.CloseAlert(1, Ok(std::string("Cancel / Keep Open")));
  w.Cycle();
  EXPECT_EQ(w.Opened(), (std::vector<std::string>{"scam", "check"}));
  w.Cycle();
  w.port.CloseAlert(2, Ok(std::string("Keep Watching")));
  w.Cycle();
  // The page is still there: handled in full again, in the same cycle the answer arrived.
  EXPECT_EQ(w.Opened(), (std::vector<std::string>{"scam", "check", "scam"}));
  EXPECT_EQ(w.LogMessages(),
            (std::vector<std::string>{kDetected, "SCAM_ALERT_ANSWER: Cancel / Keep Open",
                                      "SAFETY_CHECK_ANSWER: Keep Watching", kDetected}));
  EXPECT_EQ(w.Count(kDefused), 0);
  EXPECT_EQ(w.port.Count("SignalApplications"), 0);  // the browsers keep running
  EXPECT_EQ(w.port.Count("MuteAudio"), 2);           // once for each detection
}

TEST(DaemonAlerts, ASecondScamPageWhileTheAlertStandsIsLoggedOnceAndNotAlerted) {
  Watch w;
  w.ScamInSafari();
  w.port.Run(301, kChrome);
  w.port.Show(Browser::kChrome, "Microsoft Support - your device is locked");
  w.Cycle();
  // Safari's page goes; Chrome's was behind it all along.
  w.port.windows.erase(Browser::kSafari);
  for (int cycle = 0; cycle < 4; ++cycle) w.Cycle();
  EXPECT_EQ(w.LogMessages(),
            (std::vector<std::string>{kDetected,
                                      "SCAM_LOCKUP_DETECTED: Google Chrome: microsoft support"}));
  EXPECT_EQ(w.Opened(), std::vector<std::string>{"scam"});
  // Once the customer declines both, the page still on screen is alerted again.
  w.port.CloseAlert(1, Ok(std::string("Cancel / Keep Open")));
  w.Cycle();
  w.port.CloseAlert(2, Ok(std::string("Keep Watching")));
  w.Cycle();
  EXPECT_EQ(w.Opened(), (std::vector<std::string>{"scam", "check", "scam"}));
}

TEST(DaemonAlerts, AnAlertThatCannotBeShownIsDeclinedAndTheSafetyCheckTried) {
  Watch w;
  w.ScamInSafari();
  w.port.open_alert_error = "exec: \"/usr/bin/osascript\": No such file or directory";
  w.Cycle();
  const std::string why = "no answer (exec: \"/usr/bin/osascript\": No such file or directory)";
  EXPECT_EQ(w.LogMessages(), (std::vector<std::string>{kDetected, "SCAM_ALERT_ANSWER: " + why,
                                                       "SAFETY_CHECK_ANSWER: " + why}));
  EXPECT_EQ(w.Opened(), (std::vector<std::string>{"scam", "check"}));
  EXPECT_TRUE(w.port.open_alerts.empty());
  EXPECT_EQ(w.Count(kDefused), 0);
  // Nothing waits on it: the next cycle tries again.
  w.Cycle();
  EXPECT_EQ(w.Count(kDetected), 2);
}

}  // namespace
}  // namespace trellax
