// Automation consent at the bench and the daemon's report of a refusal.
#include "trellax/automation.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "support/sandbox.h"
#include "trellax/daemon.h"

namespace trellax {
namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::UseFakesInProcess;

const std::string kRefusal =
    "0:46: execution error: Not authorized to send Apple events to Google Chrome. (-1743)\n";

// osascript's answer to one browser's consent query.
FakeRule Consent(const std::string& app, const std::string& out, int exit_code = 0,
                 const std::string& err = "") {
  FakeRule rule;
  rule.args = "-e if application \"" + app + "\" is running then * to count windows";
  rule.out = out;
  rule.err = err;
  rule.exit_code = exit_code;
  return rule;
}

TEST(ConsentQueryScript, GuardedByTheRunningStateAndAnsweringWithACount) {
  EXPECT_EQ(ConsentQueryScript(kBrowserQueries[0]),
            "if application \"Safari\" is running then tell application \"Safari\" to count "
            "windows");
  EXPECT_EQ(ConsentQueryScript(kBrowserQueries[3]),
            "if application \"Brave Browser\" is running then tell application \"Brave Browser\" "
            "to count windows");
}

TEST(AskAutomationConsent, TellsTheOutcomesApart) {
  struct Case {
    const char* name;
    FakeRule rule;
    bool has_osascript;
    ConsentOutcome outcome;
    std::string reason;
  };
  const Case cases[] = {
      {"running with windows", Consent("Safari", "3\n"), true, ConsentOutcome::kAllowed, ""},
      // Allowed although there is no title to read: the count still answers.
      {"running without windows", Consent("Safari", "0\n"), true, ConsentOutcome::kAllowed, ""},
      {"not running: the guard answers nothing", Consent("Safari", ""), true,
       ConsentOutcome::kNotRunning, ""},
      {"refused, by number", Consent("Safari", "", 1, kRefusal), true, ConsentOutcome::kRefused,
       ""},
      {"refused, by text", Consent("Safari", "", 1, "Not authorized to send Apple events\n"), true,
       ConsentOutcome::kRefused, ""},
      {"another error: its first line, control characters escaped",
       Consent("Safari", "", 1,
               "  execution error:\tCan’t get \x1b[2Japplication. (-1728)\nmore\n"),
       true, ConsentOutcome::kFailed,
       "execution error:\\x09Can’t get \\x1b[2Japplication. (-1728)"},
      {"an error without words", Consent("Safari", "", 3), true, ConsentOutcome::kFailed,
       "exit status 3"},
      {"no osascript",
       {},
       false,
       ConsentOutcome::kFailed,
       "exec: \"osascript\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    if (c.has_osascript) box.AddRule("osascript", c.rule);
    UseFakesInProcess fakes(box);
    const ConsentAnswer answer = AskAutomationConsent(kBrowserQueries[0]);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.reason, c.reason);
    if (c.has_osascript) {
      EXPECT_EQ(box.CallLines(),
                std::vector<std::string>{"osascript -e " + ConsentQueryScript(kBrowserQueries[0])});
    }
  }
}

TEST(ReportAutomationConsent, OneLinePerBrowserInQueryOrder) {
  Sandbox box;
  box.AddRule("osascript", Consent("Safari", "2\n"));
  box.AddRule("osascript", Consent("Google Chrome", "", 1, kRefusal));
  box.AddRule("osascript", Consent("Microsoft Edge", "", 1,
                                   "execution error: Microsoft Edge got an error: AppleEvent "
                                   "timed out. (-1712)\n"));
  std::ostringstream out;
  {
    UseFakesInProcess fakes(box);
    ReportAutomationConsent(out);
  }
  EXPECT_EQ(out.str(),
            "  ✓ Safari: window titles readable\n"
            "  ✗ Google Chrome: Automation refused – allow TRELLAX under Privacy & Security › "
            "Automation\n"
            "  ✗ Microsoft Edge: could not be asked – execution error: Microsoft Edge got an "
            "error: AppleEvent timed out. (-1712)\n"
            "  • Brave Browser not running: open it and enable again to ask now\n");
  std::vector<std::string> asked;
  for (const auto& query : kBrowserQueries) {
    asked.push_back("osascript -e " + ConsentQueryScript(query));
  }
  EXPECT_EQ(box.CallLines(), asked);
}

// The daemon's memory of refusals over a run of lockup checks.
TEST(NoteAutomationRefusals, OncePerBrowserUntilItAnswersAgain) {
  Sandbox box;
  const Layout layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
  EnsureDirectories(layout);
  auto check = [](BrowserAnswer safari, BrowserAnswer chrome) {
    LockupCheck result;
    result.answers = {safari, chrome, BrowserAnswer::kSilent, BrowserAnswer::kSilent};
    return result;
  };
  using A = BrowserAnswer;
  const LockupCheck cycles[] = {
      check(A::kRefused, A::kAnswered),  // Safari refused: logged
      check(A::kRefused, A::kRefused),   // Safari again: quiet; Chrome refused: logged
      check(A::kRefused, A::kRefused),   // both again: quiet
      check(A::kSilent, A::kNotAsked),   // Safari quit, Chrome not asked: nothing forgotten
      check(A::kRefused, A::kFailed),    // Safari back and still refused: quiet
      check(A::kAnswered, A::kRefused),  // Safari answers (consent given): forgotten
      check(A::kRefused, A::kRefused),   // Safari refused once more: logged again
  };
  DaemonState state;
  for (const LockupCheck& cycle : cycles) NoteAutomationRefusals(layout, cycle, state);

  std::vector<std::string> messages;
  for (const auto& line : Lines(ReadText(layout.LogsDir + "/trellax_sentinel.log"))) {
    messages.push_back(line.substr(22));
  }
  EXPECT_EQ(messages,
            (std::vector<std::string>{
                "AUTOMATION_DENIED: Safari refused Automation; scam pages there cannot be seen",
                "AUTOMATION_DENIED: Google Chrome refused Automation; scam pages there cannot be "
                "seen",
                "AUTOMATION_DENIED: Safari refused Automation; scam pages there cannot be seen"}));
  EXPECT_EQ(state.automation_denied_logged, (std::array<bool, 4>{true, true, false, false}));
}

}  // namespace
}  // namespace trellax
