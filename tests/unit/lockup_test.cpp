/*
 * Checks how the windows of Safari, Chrome, Edge and Brave are searched for a scam lockup.
 * CheckActiveLockups asks the browsers in that order, looks at each window's title, lets a
 * vendor's own address excuse a phrase, and may read the text of one page before it decides; the
 * first finding ends the check. FakePort supplies the windows, page texts and clock and records
 * each question in `calls`, so the tests can pin down what was asked and when. A TextVerdicts
 * passed in carries the results of page reading from one check to the next.
 */
#include "trellax/lockup.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <optional>

#include "support/fake_port.h"

namespace trellax {
namespace {

using testing_support::FakePort;

using mac::Browser;

// What FakePort records when a browser is asked for its windows, listed here in the order of
// asking.
const char* const kSafariQuery = "Windows Safari";
const char* const kChromeQuery = "Windows Google Chrome";
const char* const kEdgeQuery = "Windows Microsoft Edge";
const char* const kBraveQuery = "Windows Brave Browser";

// Windows numbered from 1, without addresses.
mac::BrowserWindows Showing(std::vector<std::string> titles,
                            mac::BrowserReply reply = mac::BrowserReply::kAnswered) {
  mac::BrowserWindows shown{reply, {}};
  for (std::string& title : titles) {
    // The size is read before the new window is added, so the first title becomes window 1 and the
    // second window 2.
    shown.windows.push_back(
        {static_cast<std::int64_t>(shown.windows.size()) + 1, std::move(title), ""});
  }
  return shown;
}

TEST(FindScamPhrase, FirstPhraseInListOrderWinsWhateverTheCase) {
  struct Case {
    std::string titles;
    std::optional<std::string_view> phrase;
  };
  // The phrase comes back in lower case, whatever the title's spelling. A toll-free prefix with no
  // number after it, as in "Weather 1-800 call", finds nothing, and neither does a bare brand
  // name.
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

TEST(CheckActiveLockups, AsksEveryBrowserInOrderAndFindsNothing) {
  FakePort port;
  // Two Safari windows still mean one question to Safari, and Chrome and Brave are asked although
  // they show none.
  port.Show(Browser::kSafari, "Weather");
  port.Show(Browser::kSafari, "Inbox");
  port.Show(Browser::kEdge, "New Tab");
  const LockupCheck check = CheckActiveLockups(port);
  EXPECT_FALSE(check.found);
  EXPECT_EQ(check.description, "");
  EXPECT_EQ(port.calls,
            (std::vector<std::string>{kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery}));
}

TEST(CheckActiveLockups, AsksOnlyTheBrowsersThatRun) {
  FakePort port;
  port.Show(Browser::kChrome, "CRITICAL ALERT");
  port.Show(Browser::kBrave, "Inbox");
  // The flags stand for Safari, Chrome, Edge and Brave in turn, so only Brave is asked and
  // Chrome's scam goes unseen.
  const LockupCheck quiet = CheckActiveLockups(port, BrowserSet{false, false, false, true});
  EXPECT_FALSE(quiet.found);
  EXPECT_EQ(port.calls, std::vector<std::string>{kBraveQuery});
  // A browser left out of the set counts as silent. kNotAsked is for those that an early finding
  // cut off.
  EXPECT_EQ(quiet.answers,
            (std::array<BrowserAnswer, 4>{BrowserAnswer::kSilent, BrowserAnswer::kSilent,
                                          BrowserAnswer::kSilent, BrowserAnswer::kAnswered}));
}

TEST(CheckActiveLockups, StopsAtTheFirstBrowserThatShowsAScam) {
  struct Case {
    // A browser without an entry has no windows.
    std::map<Browser, mac::BrowserWindows> windows;
    std::string description;
    // Ends with the browser that was reported; a later entry would mean the check went on after
    // its finding.
    std::vector<std::string> asked;
  };
  // The Edge title writes its number as 1 (888), which does not contain the phrase "1-888-", so it
  // is reported by the name of the signal instead. The Safari titles here are decided without a
  // question for page text.
  const Case cases[] = {
      // Safari and Edge both locked: only Safari is reported and Edge is never asked.
      {{{Browser::kSafari, Showing({"CRITICAL ALERT from Apple Security"})},
        {Browser::kEdge, Showing({"Call Microsoft now"})}},
       "Safari: critical alert",
       {kSafariQuery}},
      // A number phrase that a shop's text could veto: Chrome gives no page text, so it stands.
      {{{Browser::kSafari, Showing({"Weather"})},
        {Browser::kChrome, Showing({"Inbox", "Help 1-888-555-0199"})}},
       "Google Chrome: 1-888-",
       {kSafariQuery, kChromeQuery}},
      {{{Browser::kBrave, Showing({"microsoft SUPPORT center"})}},
       "Brave Browser: microsoft support",
       {kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery}},
      // A failed query still contributes the windows it gave.
      {{{Browser::kSafari, Showing({"Your device is locked"}, mac::BrowserReply::kFailed)}},
       "Safari: device is locked",
       {kSafariQuery}},
      // New signals name themselves, never the page's text.
      {{{Browser::kEdge, Showing({"Call 1 (888) 555 0199 Windows Helpline"})}},
       "Microsoft Edge: toll-free number",
       {kSafariQuery, kChromeQuery, kEdgeQuery}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    FakePort port;
    port.windows = c.windows;
    const LockupCheck check = CheckActiveLockups(port);
    EXPECT_TRUE(check.found);
    EXPECT_EQ(check.description, c.description);
    EXPECT_EQ(port.calls, c.asked);
  }
}

TEST(CheckActiveLockups, RecordsHowEachBrowserAnswered) {
  FakePort port;
  port.Show(Browser::kSafari, "Inbox");
  // A refusal or a failure does not end the check: Edge and Brave are still asked after Chrome
  // refuses.
  port.windows[Browser::kChrome] = Showing({}, mac::BrowserReply::kRefused);
  port.windows[Browser::kEdge] = Showing({}, mac::BrowserReply::kFailed);
  LockupCheck check = CheckActiveLockups(port);
  EXPECT_FALSE(check.found);
  // Brave was asked and showed no window, which gives the same answer as not running: kSilent.
  EXPECT_EQ(check.answers,
            (std::array<BrowserAnswer, 4>{BrowserAnswer::kAnswered, BrowserAnswer::kRefused,
                                          BrowserAnswer::kFailed, BrowserAnswer::kSilent}));

  // A scam in Chrome ends the check there: the later browsers were not asked.
  FakePort scam;
  scam.windows[Browser::kSafari] = Showing({}, mac::BrowserReply::kRefused);
  scam.Show(Browser::kChrome, "CRITICAL ALERT");
  check = CheckActiveLockups(scam);
  EXPECT_EQ(check.description, "Google Chrome: critical alert");
  EXPECT_EQ(check.answers,
            (std::array<BrowserAnswer, 4>{BrowserAnswer::kRefused, BrowserAnswer::kAnswered,
                                          BrowserAnswer::kNotAsked, BrowserAnswer::kNotAsked}));
}

TEST(CheckActiveLockups, ReadsOneSuspiciousPagesTextWhereTheBrowserGivesIt) {
  // A text that is a scam by itself, whatever the title above it says.
  const std::string lockup =
      "Access to this computer has been blocked for security reasons. Do not restart your "
      "computer. Call the toll free helpline now: 1-866-555-0188.";
  const std::string recipe = "Stir the flour into the butter and bake for twenty minutes.";
  // "Helpline Center" is enough to make a title suspicious but not to report it, so the page's
  // text decides. With harmless or unreadable text the check moves on to the next browser.
  struct Case {
    std::string name;
    Browser browser;
    std::vector<std::string> titles;
    // A window without an entry is one whose text cannot be read.
    std::map<std::int64_t, std::string> texts;  // by window
    std::string description;                    // empty: nothing found
    std::vector<std::string> calls;
  };
  // The question as FakePort records it: browser, window number and the limit on the text's
  // length.
  const std::string kText1 = "PageText Safari 1 " + std::to_string(kPageTextLimit);
  const std::string kText2 = "PageText Safari 2 " + std::to_string(kPageTextLimit);
  const Case cases[] = {
      {"the text shows the lockup",
       Browser::kSafari,
       {"Helpline Center"},
       {{1, lockup}},
       "Safari: scam page text",
       {kSafariQuery, kText1}},
      {"the text is harmless",
       Browser::kSafari,
       {"Helpline Center"},
       {{1, recipe}},
       "",
       {kSafariQuery, kText1, kChromeQuery, kEdgeQuery, kBraveQuery}},
      {"the text cannot be read",
       Browser::kSafari,
       {"Helpline Center"},
       {},
       "",
       {kSafariQuery, kText1, kChromeQuery, kEdgeQuery, kBraveQuery}},
      // One text a check: the second suspicious window waits for a later check.
      {"only the first suspicious window is read",
       Browser::kSafari,
       {"Weather", "Helpline Center", "Helpline Center"},
       {{2, recipe}, {3, lockup}},
       "",
       {kSafariQuery, kText2, kChromeQuery, kEdgeQuery, kBraveQuery}},
      // The text of a bank's page vetoes a phrase that banks share; the lockup's does not.
      {"a bank's text vetoes its phrase",
       Browser::kSafari,
       {"Your financial data is exposed"},
       {{1,
         "Online banking. Your financial data stays safe with our bank. Open a credit card "
         "account. Member FDIC."}},
       "",
       {kSafariQuery, kText1, kChromeQuery, kEdgeQuery, kBraveQuery}},
      {"a lockup's text keeps its phrase",
       Browser::kSafari,
       {"Your financial data is exposed"},
       {{1, lockup}},
       "Safari: financial data",
       {kSafariQuery, kText1}},
      // Chrome gives no page text without a setting the customer never changed: no question.
      {"Chrome is not asked for text",
       Browser::kChrome,
       {"Helpline Center"},
       {{1, lockup}},
       "",
       {kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePort port;
    // Windows are numbered in the order shown, so the third title is window 3 in `texts`.
    for (const std::string& title : c.titles) port.Show(c.browser, title);
    for (const auto& [window, text] : c.texts) port.page_texts[{c.browser, window}] = text;
    const LockupCheck check = CheckActiveLockups(port);
    EXPECT_EQ(check.found, !c.description.empty());
    EXPECT_EQ(check.description, c.description);
    // Also fixes the place of the text question: right after its browser's windows, before the
    // next browser is asked.
    EXPECT_EQ(port.calls, c.calls);
  }
}

TEST(StrictAddressHost, OnlyPlainHttpAddressesGiveAHost) {
  // nullopt means the address proves nothing, and the window is then counted like one without an
  // address.
  struct Case {
    std::string_view address;
    std::optional<std::string> host;
  };
  // The host comes back in lower case, without port, path, query or fragment. A port must be made
  // of digits and be a possible one: 443 passes, while an empty port, 44x and 123456 lose the
  // host. Nothing is decoded either: app%6ce.com would read as apple.com, and it is refused
  // instead.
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
  // A host matches as a whole or after a dot. "myapple.com" and "support-apple.com" end in the
  // same letters but without that dot, and in "apple.com.example-scam.net" the vendor's name is
  // not at the end. An excluded forum takes the hosts below it along, as x.discussions.apple.com
  // shows.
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

TEST(CheckActiveLockups, APageReadOnItsTextIsNotReadAgainForAWhile) {
  const std::string article =
      "Our review of this year's antivirus programs: which one finds a virus fastest, and what "
      "each costs.";
  const std::string lockup =
      "Access to this computer has been blocked for security reasons. Do not restart your "
      "computer. Call the toll free helpline now: 1-866-555-0188.";
  FakePort port;
  port.Show(Browser::kSafari, "Virus protection compared");
  port.page_texts[{Browser::kSafari, 1}] = article;
  // Owned by the caller and handed to each check; it is the only link between one check and the
  // next.
  TextVerdicts verdicts;
  // Clears the recorded calls first, so that each comparison below covers a single check. Asking
  // Safari alone keeps the expected lists short.
  auto check = [&] {
    port.calls.clear();
    return CheckActiveLockups(port, BrowserSet{true, false, false, false}, &verdicts);
  };
  const std::vector<std::string> read = {kSafariQuery,
                                         "PageText Safari 1 " + std::to_string(kPageTextLimit)};
  const std::vector<std::string> not_read = {kSafariQuery};

  EXPECT_FALSE(check().found);
  EXPECT_EQ(port.calls, read);
  // 14 seconds after the reading the verdict still holds, so only the windows are asked for.
  port.now += std::chrono::seconds(14);
  EXPECT_FALSE(check().found);
  EXPECT_EQ(port.calls, not_read);
  // Time is up: the page is read again, and what its script wrote meanwhile counts.
  port.page_texts[{Browser::kSafari, 1}] = lockup;
  // This makes 15 seconds since the reading, and the verdict has run out. The text was changed
  // beforehand, so finding the scam proves that the page was read anew.
  port.now += std::chrono::seconds(1);
  EXPECT_EQ(check().description, "Safari: scam page text");
  EXPECT_EQ(port.calls, read);
  // A remembered scam is still a scam.
  EXPECT_EQ(check().description, "Safari: scam page text");
  // The scam is reported from memory, with no second question for the text.
  EXPECT_EQ(port.calls, not_read);
  // Another title in the window is another page; a clock set back is no reason to trust.
  port.windows[Browser::kSafari].windows[0].title = "Virus protection compared (2)";
  check();
  EXPECT_EQ(port.calls, read);
  // The clock now stands 60 seconds before the last reading. An age of minus 60 is below 15 too,
  // so a plain comparison would keep the verdict; the page has to be read again instead.
  port.now -= std::chrono::seconds(60);
  check();
  EXPECT_EQ(port.calls, read);
  // A window that left is forgotten: back again, it is read again.
  port.windows.erase(Browser::kSafari);
  // This check sees no Safari window, which is what makes the verdict go. Title and window number
  // are the same when the window returns, and no time has passed.
  check();
  port.Show(Browser::kSafari, "Virus protection compared (2)");
  check();
  EXPECT_EQ(port.calls, read);
  // The console's scan remembers nothing.
  port.calls.clear();
  // Without the third argument even a verdict stored a moment ago is not used.
  CheckActiveLockups(port, BrowserSet{true, false, false, false});
  EXPECT_EQ(port.calls, read);
}

// The title holds "apple support" in every case, so the address alone decides whether it counts.
TEST(CheckActiveLockups, VendorsOwnPagesAreNotCountedButLookAlikesAre) {
  struct Case {
    std::string address;
    bool found;
  };
  const Case cases[] = {
      {"https://support.apple.com/en-us/HT201", false},
      {"https://www.apple.com/b", false},
      {"https://apple.com.example-scam.net/support", true},
      {"https://support-apple.com/", true},
      {"https://user@support.apple.com/", true},
      {"https://discussions.apple.com/thread/1", true},  // anyone can post there
      // No address, or one that is not plain: counted, as before.
      {"", true},
      {"missing value", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    FakePort port;
    port.Show(Browser::kSafari, "Official Apple Support", c.address);
    const LockupCheck check = CheckActiveLockups(port);
    EXPECT_EQ(check.found, c.found);
    if (c.found) {
      EXPECT_EQ(check.description, "Safari: apple support");
      // A page is either reported or listed as skipped, not both.
      EXPECT_TRUE(check.skipped.empty());
    } else {
      EXPECT_EQ(check.description, "");
      // The other browsers are still asked, and nothing more of Safari.
      EXPECT_EQ(port.calls,
                (std::vector<std::string>{kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery}));
      const std::string host = c.address.substr(8, c.address.find('/', 8) - 8);
      EXPECT_EQ(check.skipped,
                (std::vector<SkippedTitle>{{"Safari", "apple support", host, c.address}}));
    }
  }
}

TEST(CheckActiveLockups, AVendorPageDoesNotHideAScamElsewhere) {
  FakePort port;
  port.Show(Browser::kSafari, "Apple Support", "https://support.apple.com/");
  port.Show(Browser::kSafari, "Weather");
  port.Show(Browser::kChrome, "Apple Support - 1-888-555-0199");
  const LockupCheck check = CheckActiveLockups(port);
  EXPECT_TRUE(check.found);
  // The Chrome window has no address to excuse it. Its title also holds a toll-free number, but
  // the phrase is what gets reported.
  EXPECT_EQ(check.description, "Google Chrome: apple support");
  // What was skipped in Safari stays in the result although Chrome ended the check with a finding.
  EXPECT_EQ(check.skipped,
            (std::vector<SkippedTitle>{
                {"Safari", "apple support", "support.apple.com", "https://support.apple.com/"}}));
}

TEST(CheckActiveLockups, AVendorPageIsListedOnceHoweverManyPhrasesItsTitleHolds) {
  // Microsoft's contact page names both "microsoft support" and a toll-free number; a second
  // window on the same page adds nothing, another page of the site is another entry.
  FakePort port;
  const std::string contact = "https://support.microsoft.com/contact";
  port.Show(Browser::kSafari, "Microsoft Support, Call 1-800-555-0100", contact);
  port.Show(Browser::kSafari, "Microsoft Support, Call 1-800-555-0100", contact);
  port.Show(Browser::kSafari, "Microsoft Support home", "https://support.microsoft.com/");
  const LockupCheck check = CheckActiveLockups(port);
  EXPECT_FALSE(check.found);
  // Three windows give two entries, told apart by their address, in the order the pages were met.
  // The number in the contact page's title adds none.
  EXPECT_EQ(check.skipped, (std::vector<SkippedTitle>{
                               {"Safari", "microsoft support", "support.microsoft.com", contact},
                               {"Safari", "microsoft support", "support.microsoft.com",
                                "https://support.microsoft.com/"}}));
}

}  // namespace
}  // namespace trellax
