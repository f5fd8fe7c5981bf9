#include "trellax/lockup.h"

#include <gtest/gtest.h>

#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakeRule;
using testing_support::Sandbox;
using testing_support::UseFakesInProcess;

const char* const kSafariQuery =
    "osascript -e if application \"Safari\" is running then tell application \"Safari\" to get "
    "name of windows";
const char* const kChromeQuery =
    "osascript -e if application \"Google Chrome\" is running then tell application \"Google "
    "Chrome\" to get title of active tab of windows";
const char* const kEdgeQuery =
    "osascript -e if application \"Microsoft Edge\" is running then tell application \"Microsoft "
    "Edge\" to get title of active tab of windows";
const char* const kBraveQuery =
    "osascript -e if application \"Brave Browser\" is running then tell application \"Brave "
    "Browser\" to get title of active tab of windows";

// A fake rule that answers one browser's query.
FakeRule Titles(const std::string& app, const std::string& out, int exit_code = 0,
                const std::string& err = "") {
  FakeRule rule;
  rule.args = "-e if application \"" + app + "\" is running then *";
  rule.out = out;
  rule.err = err;
  rule.exit_code = exit_code;
  return rule;
}

TEST(FindScamPhrase, FirstPhraseInListOrderWinsWhateverTheCase) {
  struct Case {
    std::string titles;
    std::optional<std::string_view> phrase;
  };
  const Case cases[] = {
      {"CRITICAL ALERT from Apple Security", "critical alert"},  // not "apple security"
      {"Apple Security Warning, Apple Support", "apple security"},
      {"Apple Support - Official", "apple support"},  // no exceptions for real pages
      {"Helpdesk 1-888-555-0100", "1-888-"},
      {"call us at1-833-0000", "1-833-"},  // no word boundaries
      {"Windows, error #0X80070 ", "error #0x"},
      // ÉRROR lower-cases to "érror", so only the later phrase in the text matches.
      {"⚠️ ÉRROR #0x1 — DEVICE IS LOCKED", "device is locked"},
      {"Safe page\nDO NOT SHUT DOWN your Mac", "do not shut down"},
      {"TROJAN SPYWARE & PORNOGRAPHIC SPYWARE", "pornographic spyware"},
      {"Weather 1-800 call", std::nullopt},
      {"Microsoft Edge - New Tab, Apple", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(FindScamPhrase(c.titles), c.phrase) << c.titles;
}

TEST(CheckActiveLockups, AsksEveryBrowserInOrderOnlyIfRunningAndFindsNothing) {
  Sandbox box;
  box.AddFakes({"osascript"});
  box.AddRule("osascript", Titles("Safari", "Apple, Weather\n"));
  box.AddRule("osascript", Titles("Microsoft Edge", "New Tab\n"));
  LockupCheck check;
  {
    UseFakesInProcess fakes(box);
    check = CheckActiveLockups();
  }
  EXPECT_FALSE(check.found);
  EXPECT_EQ(check.description, "");
  EXPECT_EQ(box.CallLines(),
            (std::vector<std::string>{kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery}));
  // Each query is one argument after -e.
  for (const auto& call : box.Calls()) EXPECT_EQ(call.args.size(), 2u);
}

TEST(CheckActiveLockups, StopsAtTheFirstBrowserThatShowsAScam) {
  struct Case {
    std::vector<FakeRule> rules;
    std::string description;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      // Safari and Edge both locked: only Safari is reported and Edge is never asked.
      {{Titles("Safari", "CRITICAL ALERT from Apple Security\n"),
        Titles("Microsoft Edge", "Call Microsoft now\n")},
       "Safari: critical alert",
       {kSafariQuery}},
      {{Titles("Safari", "Apple\n"), Titles("Google Chrome", "Help 1-888-555-0199, Inbox\n")},
       "Google Chrome: 1-888-",
       {kSafariQuery, kChromeQuery}},
      {{Titles("Brave Browser", "microsoft SUPPORT center\n")},
       "Brave Browser: microsoft support",
       {kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery}},
      // A failed query still contributes what reached standard output...
      {{Titles("Safari", "Your device is locked\n", 1)},
       "Safari: device is locked",
       {kSafariQuery}},
      // ...but standard error is never searched.
      {{Titles("Safari", "", 1, "execution error: Apple Support (-1743)\n"),
        Titles("Microsoft Edge", "Identity Theft detected\n")},
       "Microsoft Edge: identity theft",
       {kSafariQuery, kChromeQuery, kEdgeQuery}},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.AddFakes({"osascript"});
    for (const FakeRule& rule : c.rules) box.AddRule("osascript", rule);
    LockupCheck check;
    {
      UseFakesInProcess fakes(box);
      check = CheckActiveLockups();
    }
    EXPECT_TRUE(check.found) << c.description;
    EXPECT_EQ(check.description, c.description);
    EXPECT_EQ(box.CallLines(), c.asked) << c.description;
  }
}

TEST(CheckActiveLockups, EveryQueryFailingMeansNothingFound) {
  Sandbox box;
  FakeRule refused;
  refused.err = "execution error: Not authorized (-1743)\n";
  refused.exit_code = 1;
  box.AddRule("osascript", refused);
  LockupCheck check{true, "stale"};
  {
    UseFakesInProcess fakes(box);
    check = CheckActiveLockups();
  }
  EXPECT_FALSE(check.found);
  EXPECT_EQ(check.description, "");
  EXPECT_EQ(box.CallLines().size(), 4u);
  for (BrowserAnswer answer : check.answers) EXPECT_EQ(answer, BrowserAnswer::kRefused);

  // No osascript at all: the same answer, without a crash.
  Sandbox bare;
  UseFakesInProcess fakes(bare);
  const LockupCheck none = CheckActiveLockups();
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.description, "");
  for (BrowserAnswer answer : none.answers) EXPECT_EQ(answer, BrowserAnswer::kFailed);
}

TEST(IsAutomationRefusal, OnlyAFailedRunWhoseErrorOutputSaysSo) {
  struct Case {
    const char* name;
    bool started;
    int exit_code;
    std::string output;
    std::string error_output;
    bool refused;
  };
  const Case cases[] = {
      {"error number", true, 1, "", "0:42: execution error: Google Chrome got an error: (-1743)\n",
       true},
      {"error text", true, 1, "",
       "execution error: Not authorized to send Apple events to Safari.\n", true},
      {"another error", true, 1, "",
       "execution error: Can’t get application \"Brave Browser\". (-1728)\n", false},
      {"success whatever it says", true, 0, "", "warning (-1743)\n", false},
      {"the number on standard output only", true, 1, "Page (-1743)\n", "", false},
      {"never started", false, -1, "", "", false},
  };
  for (const Case& c : cases) {
    proc::RunResult run;
    run.started = c.started;
    run.exit_code = c.exit_code;
    run.output = c.output;
    run.error_output = c.error_output;
    EXPECT_EQ(IsAutomationRefusal(run), c.refused) << c.name;
  }
}

TEST(CheckActiveLockups, RecordsHowEachBrowserAnswered) {
  const std::string refusal =
      "execution error: Not authorized to send Apple events to X. (-1743)\n";
  Sandbox box;
  box.AddFakes({"osascript"});
  box.AddRule("osascript", Titles("Safari", "Inbox, Weather\n"));
  box.AddRule("osascript", Titles("Google Chrome", "", 1, refusal));
  box.AddRule("osascript", Titles("Microsoft Edge", "", 1, "execution error: timeout (-1712)\n"));
  LockupCheck check;
  {
    UseFakesInProcess fakes(box);
    check = CheckActiveLockups();
  }
  EXPECT_FALSE(check.found);
  // Brave has no rule: the guard found it not running and answered nothing.
  EXPECT_EQ(check.answers,
            (std::array<BrowserAnswer, 4>{BrowserAnswer::kAnswered, BrowserAnswer::kRefused,
                                          BrowserAnswer::kFailed, BrowserAnswer::kSilent}));

  // A scam in Chrome ends the check there: the later browsers were not asked.
  Sandbox scam;
  scam.AddFakes({"osascript"});
  scam.AddRule("osascript", Titles("Safari", "", 1, refusal));
  scam.AddRule("osascript", Titles("Google Chrome", "CRITICAL ALERT\n"));
  {
    UseFakesInProcess fakes(scam);
    check = CheckActiveLockups();
  }
  EXPECT_EQ(check.description, "Google Chrome: critical alert");
  EXPECT_EQ(check.answers,
            (std::array<BrowserAnswer, 4>{BrowserAnswer::kRefused, BrowserAnswer::kAnswered,
                                          BrowserAnswer::kNotAsked, BrowserAnswer::kNotAsked}));
}

}  // namespace
}  // namespace trellax
