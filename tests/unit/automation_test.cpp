// Automation consent at the bench and the daemon's report of a refusal.
#include "trellax/automation.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "support/fake_port.h"
#include "support/sandbox.h"
#include "trellax/daemon.h"

namespace trellax {
namespace {

using testing_support::FakePort;
using testing_support::Lines;
using testing_support::ReadText;
using testing_support::Sandbox;

// Each consent reply from the port maps to its own outcome, and only the failure carries a reason.
// That reason is made fit for a terminal: the tab becomes \x09 and the escape byte \x1b as plain
// text, while the multi-byte apostrophe stays as it was.
TEST(AskAutomationConsent, TellsTheOutcomesApart) {
  struct Case {
    const char* name;
    mac::ConsentReply reply;
    ConsentOutcome outcome;
    std::string reason;
  };
  const Case cases[] = {
      {"allowed", {mac::Consent::kAllowed, ""}, ConsentOutcome::kAllowed, ""},
      {"not running", {mac::Consent::kNotRunning, ""}, ConsentOutcome::kNotRunning, ""},
      {"refused", {mac::Consent::kRefused, ""}, ConsentOutcome::kRefused, ""},
      {"another error: control characters escaped",
       {mac::Consent::kFailed, "execution error:\tCan’t get \x1b[2Japplication. (-1728)"},
       ConsentOutcome::kFailed,
       "execution error:\\x09Can’t get \\x1b[2Japplication. (-1728)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    port.consent[mac::Browser::kSafari] = c.reply;
    // The reply above is stored for Safari, so this relies on the first query being Safari's; the
    // recorded call confirms it.
    const ConsentAnswer answer = AskAutomationConsent(port, kBrowserQueries[0]);
    EXPECT_EQ(answer.outcome, c.outcome);
    EXPECT_EQ(answer.reason, c.reason);
    EXPECT_EQ(port.calls, std::vector<std::string>{"AskAutomation Safari"});
  }
}

TEST(ReportAutomationConsent, OneLinePerBrowserInQueryOrder) {
  FakePort port;
  port.consent[mac::Browser::kSafari] = {mac::Consent::kAllowed, ""};
  port.consent[mac::Browser::kChrome] = {mac::Consent::kRefused, ""};
  port.consent[mac::Browser::kEdge] = {
      mac::Consent::kFailed,
      "execution error: Microsoft Edge got an error: AppleEvent timed out. (-1712)"};
  std::ostringstream out;
  // Brave Browser has no scripted reply here and is reported as not running, yet it is still asked
  // and still gets its line.
  ReportAutomationConsent(port, out);
  EXPECT_EQ(out.str(),
            "  ✓ Safari: window titles readable\n"
            "  ✗ Google Chrome: Automation refused – allow TRELLAX under Privacy & Security › "
            "Automation\n"
            "  ✗ Microsoft Edge: could not be asked – execution error: Microsoft Edge got an "
            "error: AppleEvent timed out. (-1712)\n"
            "  • Brave Browser not running: open it and enable again to ask now\n");
  EXPECT_EQ(port.calls, (std::vector<std::string>{
                            "AskAutomation Safari", "AskAutomation Google Chrome",
                            "AskAutomation Microsoft Edge", "AskAutomation Brave Browser"}));
}

// The daemon's memory of refusals over a run of lockup checks.
TEST(NoteAutomationRefusals, OncePerBrowserUntilItAnswersAgain) {
  Sandbox box;
  Layout layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
  EnsureDirectories(layout);
  // Settles UserLogsDir, so it has to come before the layout is assigned to the context; otherwise
  // the notes and the read-back below could use different paths.
  ResolveUserFolders(layout, geteuid(), "");
  // The last two browsers stay silent in every cycle, so their flags must still be false at the
  // end.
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
  // One state serves all seven cycles, since the flags in it are what keeps a repeated refusal
  // quiet.
  DaemonState state;
  FakePort port;
  Context ctx;
  ctx.layout = layout;
  ctx.port = &port;
  for (const LockupCheck& cycle : cycles) NoteAutomationRefusals(ctx, cycle, state);

  std::vector<std::string> messages;
  for (const auto& line : Lines(ReadText(layout.UserLogsDir + "/trellax_sentinel.log"))) {
    // Drops the 22 characters before the message; substr would throw on a shorter line.
    messages.push_back(line.substr(22));
  }
  // Nine refusals in the table give three lines: Safari in the first cycle, Chrome in the second,
  // and Safari again in the seventh, after its answer in the sixth. Chrome never answers after its
  // first refusal, so kNotAsked and kFailed do not bring a second line for it.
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
