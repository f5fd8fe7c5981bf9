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

// The address query (see AddressQueryLines) as the call log shows it.
std::string AddressCall(const std::string& app, const std::string& phrase) {
  std::string call = "osascript";
  for (const BrowserQuery& query : kBrowserQueries) {
    if (query.application != app) continue;
    for (const std::string& line : AddressQueryLines(query, phrase)) call += " -e " + line;
  }
  return call;
}

// A fake rule that answers one browser's address query (before its Titles rule, which would
// answer it too).
FakeRule Addresses(const std::string& app, const std::string& out, int exit_code = 0) {
  FakeRule rule;
  rule.args = "-e if application \"" + app + "\" is running then -e *URL of*";
  rule.out = out;
  rule.exit_code = exit_code;
  return rule;
}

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
       {kSafariQuery, AddressCall("Safari", "critical alert")}},
      {{Titles("Safari", "Apple\n"), Titles("Google Chrome", "Help 1-888-555-0199, Inbox\n")},
       "Google Chrome: 1-888-",
       {kSafariQuery, kChromeQuery, AddressCall("Google Chrome", "1-888-")}},
      {{Titles("Brave Browser", "microsoft SUPPORT center\n")},
       "Brave Browser: microsoft support",
       {kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery,
        AddressCall("Brave Browser", "microsoft support")}},
      // A failed query still contributes what reached standard output...
      {{Titles("Safari", "Your device is locked\n", 1)},
       "Safari: device is locked",
       {kSafariQuery, AddressCall("Safari", "device is locked")}},
      // ...but standard error is never searched.
      {{Titles("Safari", "", 1, "execution error: Apple Support (-1743)\n"),
        Titles("Microsoft Edge", "Identity Theft detected\n")},
       "Microsoft Edge: identity theft",
       {kSafariQuery, kChromeQuery, kEdgeQuery, AddressCall("Microsoft Edge", "identity theft")}},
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

TEST(StrictAddressHost, OnlyPlainHttpAddressesGiveAHost) {
  struct Case {
    std::string_view address;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"https://support.apple.com/en-us/HT201", "support.apple.com"},
      {"HTTPS://Support.APPLE.com", "support.apple.com"},
      {"http://apple.com:443/x", "apple.com"},
      {"https://apple.com?q=1", "apple.com"},
      {"https://apple.com#top", "apple.com"},
      {"https://apple.com\\@evil.example/", "apple.com"},  // a browser reads \ as /
      {"https://evil.example@apple.com/", std::nullopt},   // user information: never trusted
      {"https://apple.com@evil.example/", std::nullopt},
      {"https://apple.com:/", std::nullopt},
      {"https://apple.com:44x/", std::nullopt},
      {"https://apple.com:123456/", std::nullopt},
      {"https://apple.com./", std::nullopt},  // trailing dot
      {"https://.apple.com/", std::nullopt},
      {"https://support..apple.com/", std::nullopt},
      {"https://[::1]/", std::nullopt},
      {"https://app%6ce.com/", std::nullopt},
      {"https://\xD0\xB0pple.com/", std::nullopt},  // a Cyrillic a
      {"https:///apple.com", std::nullopt},
      {"ftp://apple.com/", std::nullopt},
      {"file:///Users/x/apple.com.html", std::nullopt},
      {"apple.com", std::nullopt},
      {"", std::nullopt},
      {"missing value", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(StrictAddressHost(c.address), c.host) << c.address;
}

TEST(IsVendorHost, TheVendorsOwnHostsButNoLookAlikesOrOpenForums) {
  struct Case {
    std::string_view host;
    bool vendor;
  };
  const Case cases[] = {
      {"apple.com", true},
      {"support.apple.com", true},
      {"www.microsoft.com", true},
      {"amazon.com", true},
      {"apple.com.example-scam.net", false},
      {"support-apple.com", false},
      {"myapple.com", false},
      {"apple.co", false},
      {"com", false},
      {"discussions.apple.com", false},
      {"x.discussions.apple.com", false},
      {"answers.microsoft.com", false},
      {"techcommunity.microsoft.com", false},
      {"google.com", false},
      {"sites.google.com", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsVendorHost(c.host), c.vendor) << c.host;
}

TEST(AddressQueryLines, AsksOnlyForTheWindowsShowingThePhrase) {
  EXPECT_EQ(AddressCall("Safari", "apple support"),
            "osascript -e if application \"Safari\" is running then -e tell application "
            "\"Safari\" -e set addresses to {} -e repeat with w in windows -e if name of w "
            "contains \"apple support\" then set end of addresses to URL of current tab of w -e "
            "end repeat -e return addresses -e end tell -e end if");
  EXPECT_EQ(AddressCall("Microsoft Edge", "call microsoft"),
            "osascript -e if application \"Microsoft Edge\" is running then -e tell application "
            "\"Microsoft Edge\" -e set addresses to {} -e repeat with w in windows -e if title "
            "of active tab of w contains \"call microsoft\" then set end of addresses to URL of "
            "active tab of w -e end repeat -e return addresses -e end tell -e end if");
}

TEST(CheckActiveLockups, VendorsOwnPagesAreNotCountedButLookAlikesAre) {
  struct Case {
    std::string addresses;
    int exit_code;
    bool found;
  };
  const Case cases[] = {
      {"https://support.apple.com/en-us/HT201\n", 0, false},
      {"https://support.apple.com/a, https://www.apple.com/b\n", 0, false},
      {"https://apple.com.example-scam.net/support\n", 0, true},
      {"https://support-apple.com/\n", 0, true},
      {"https://user@support.apple.com/\n", 0, true},
      // One of two windows with the phrase is elsewhere: counted.
      {"https://support.apple.com/, https://evil.example/\n", 0, true},
      // The address cannot be read: counted, as before.
      {"https://support.apple.com/\n", 1, true},
      {"\n", 0, true},
      {"missing value\n", 0, true},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.AddFakes({"osascript"});
    box.AddRule("osascript", Addresses("Safari", c.addresses, c.exit_code));
    box.AddRule("osascript", Titles("Safari", "Official Apple Support, Weather\n"));
    LockupCheck check;
    {
      UseFakesInProcess fakes(box);
      check = CheckActiveLockups();
    }
    EXPECT_EQ(check.found, c.found) << c.addresses;
    if (c.found) {
      EXPECT_EQ(check.description, "Safari: apple support");
      EXPECT_EQ(box.CallLines(),
                (std::vector<std::string>{kSafariQuery, AddressCall("Safari", "apple support")}));
      EXPECT_TRUE(check.skipped.empty());
    } else {
      EXPECT_EQ(check.description, "");
      // The other browsers are still asked.
      EXPECT_EQ(box.CallLines(),
                (std::vector<std::string>{kSafariQuery, AddressCall("Safari", "apple support"),
                                          kChromeQuery, kEdgeQuery, kBraveQuery}));
      ASSERT_FALSE(check.skipped.empty());
      EXPECT_EQ(check.skipped[0], (SkippedTitle{"Safari", "apple support", "support.apple.com"}));
    }
  }
}

TEST(CheckActiveLockups, AVendorPageDoesNotHideAScamElsewhere) {
  Sandbox box;
  box.AddFakes({"osascript"});
  box.AddRule("osascript", Addresses("Safari", "https://support.apple.com/\n"));
  box.AddRule("osascript", Titles("Safari", "Apple Support\n"));
  box.AddRule("osascript", Titles("Google Chrome", "Apple Support - 1-888-555-0199\n"));
  LockupCheck check;
  {
    UseFakesInProcess fakes(box);
    check = CheckActiveLockups();
  }
  EXPECT_TRUE(check.found);
  EXPECT_EQ(check.description, "Google Chrome: apple support");
  EXPECT_EQ(check.skipped,
            (std::vector<SkippedTitle>{{"Safari", "apple support", "support.apple.com"}}));
}

TEST(CheckActiveLockups, EveryPhraseOnAVendorPageIsCheckedInTurn) {
  // Microsoft's page names both "microsoft support" and a toll-free number: two questions, two
  // passes; a later phrase whose window is elsewhere is still found.
  Sandbox box;
  box.AddFakes({"osascript"});
  FakeRule support = Addresses("Safari", "https://support.microsoft.com/contact\n");
  support.args = "*contains \"microsoft support\"*";
  FakeRule number = Addresses("Safari", "https://evil.example/\n");
  number.args = "*contains \"1-800-\"*";
  box.AddRule("osascript", support);
  box.AddRule("osascript", number);
  box.AddRule("osascript", Titles("Safari", "Microsoft Support, Call 1-800-555-0100\n"));
  LockupCheck check;
  {
    UseFakesInProcess fakes(box);
    check = CheckActiveLockups();
  }
  EXPECT_TRUE(check.found);
  EXPECT_EQ(check.description, "Safari: 1-800-");
  EXPECT_EQ(box.CallLines(),
            (std::vector<std::string>{kSafariQuery, AddressCall("Safari", "microsoft support"),
                                      AddressCall("Safari", "1-800-")}));
}

}  // namespace
}  // namespace trellax
