#include "trellax/lockup.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>

#include "support/fake_port.h"

namespace trellax {
namespace {

using testing_support::FakePort;

using mac::Browser;

const char* const kSafariQuery = "WindowTitles Safari";
const char* const kChromeQuery = "WindowTitles Google Chrome";
const char* const kEdgeQuery = "WindowTitles Microsoft Edge";
const char* const kBraveQuery = "WindowTitles Brave Browser";

std::string AddressCall(const std::string& label, const std::string& phrase) {
  return "AddressesShowing " + label + " " + phrase;
}

mac::BrowserTitles Titles(const std::string& text,
                          mac::BrowserReply reply = mac::BrowserReply::kAnswered) {
  return {reply, text};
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

TEST(CheckActiveLockups, AsksEveryBrowserInOrderAndFindsNothing) {
  FakePort port;
  port.Show(Browser::kSafari, "Apple, Weather\n");
  port.Show(Browser::kEdge, "New Tab\n");
  const LockupCheck check = CheckActiveLockups(port);
  EXPECT_FALSE(check.found);
  EXPECT_EQ(check.description, "");
  EXPECT_EQ(port.calls,
            (std::vector<std::string>{kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery}));
}

TEST(CheckActiveLockups, AsksOnlyTheBrowsersThatRun) {
  FakePort port;
  port.Show(Browser::kChrome, "CRITICAL ALERT\n");
  port.Show(Browser::kBrave, "Inbox\n");
  const LockupCheck quiet = CheckActiveLockups(port, BrowserSet{false, false, false, true});
  EXPECT_FALSE(quiet.found);
  EXPECT_EQ(port.calls, std::vector<std::string>{kBraveQuery});
  EXPECT_EQ(quiet.answers,
            (std::array<BrowserAnswer, 4>{BrowserAnswer::kSilent, BrowserAnswer::kSilent,
                                          BrowserAnswer::kSilent, BrowserAnswer::kAnswered}));
}

TEST(CheckActiveLockups, StopsAtTheFirstBrowserThatShowsAScam) {
  struct Case {
    std::map<Browser, mac::BrowserTitles> titles;
    std::string description;
    std::vector<std::string> asked;
  };
  const Case cases[] = {
      // Safari and Edge both locked: only Safari is reported and Edge is never asked.
      {{{Browser::kSafari, Titles("CRITICAL ALERT from Apple Security\n")},
        {Browser::kEdge, Titles("Call Microsoft now\n")}},
       "Safari: critical alert",
       {kSafariQuery, AddressCall("Safari", "critical alert")}},
      {{{Browser::kSafari, Titles("Apple\n")},
        {Browser::kChrome, Titles("Help 1-888-555-0199, Inbox\n")}},
       "Google Chrome: 1-888-",
       {kSafariQuery, kChromeQuery, AddressCall("Google Chrome", "1-888-")}},
      {{{Browser::kBrave, Titles("microsoft SUPPORT center\n")}},
       "Brave Browser: microsoft support",
       {kSafariQuery, kChromeQuery, kEdgeQuery, kBraveQuery,
        AddressCall("Brave Browser", "microsoft support")}},
      // A failed query still contributes the text it gave.
      {{{Browser::kSafari, Titles("Your device is locked\n", mac::BrowserReply::kFailed)}},
       "Safari: device is locked",
       {kSafariQuery, AddressCall("Safari", "device is locked")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    FakePort port;
    port.titles = c.titles;
    const LockupCheck check = CheckActiveLockups(port);
    EXPECT_TRUE(check.found);
    EXPECT_EQ(check.description, c.description);
    EXPECT_EQ(port.calls, c.asked);
  }
}

TEST(CheckActiveLockups, RecordsHowEachBrowserAnswered) {
  FakePort port;
  port.Show(Browser::kSafari, "Inbox, Weather\n");
  port.titles[Browser::kChrome] = Titles("", mac::BrowserReply::kRefused);
  port.titles[Browser::kEdge] = Titles("", mac::BrowserReply::kFailed);
  LockupCheck check = CheckActiveLockups(port);
  EXPECT_FALSE(check.found);
  EXPECT_EQ(check.answers,
            (std::array<BrowserAnswer, 4>{BrowserAnswer::kAnswered, BrowserAnswer::kRefused,
                                          BrowserAnswer::kFailed, BrowserAnswer::kSilent}));

  // A scam in Chrome ends the check there: the later browsers were not asked.
  FakePort scam;
  scam.titles[Browser::kSafari] = Titles("", mac::BrowserReply::kRefused);
  scam.Show(Browser::kChrome, "CRITICAL ALERT\n");
  check = CheckActiveLockups(scam);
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

TEST(CheckActiveLockups, VendorsOwnPagesAreNotCountedButLookAlikesAre) {
  struct Case {
    std::optional<std::vector<std::string>> addresses;
    bool found;
  };
  using Addresses = std::vector<std::string>;
  const Case cases[] = {
      {Addresses{"https://support.apple.com/en-us/HT201"}, false},
      {Addresses{"https://support.apple.com/a", "https://www.apple.com/b"}, false},
      {Addresses{"https://apple.com.example-scam.net/support"}, true},
      {Addresses{"https://support-apple.com/"}, true},
      {Addresses{"https://user@support.apple.com/"}, true},
      // One of two windows with the phrase is elsewhere: counted.
      {Addresses{"https://support.apple.com/", "https://evil.example/"}, true},
      // The addresses cannot be read, or there are none: counted, as before.
      {std::nullopt, true},
      {Addresses{}, true},
      {Addresses{"missing value"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addresses ? ::testing::PrintToString(*c.addresses) : "unreadable");
    FakePort port;
    if (c.addresses) port.addresses[{Browser::kSafari, "apple support"}] = *c.addresses;
    port.Show(Browser::kSafari, "Official Apple Support, Weather\n");
    const LockupCheck check = CheckActiveLockups(port);
    EXPECT_EQ(check.found, c.found);
    if (c.found) {
      EXPECT_EQ(check.description, "Safari: apple support");
      EXPECT_EQ(port.calls,
                (std::vector<std::string>{kSafariQuery, AddressCall("Safari", "apple support")}));
      EXPECT_TRUE(check.skipped.empty());
    } else {
      EXPECT_EQ(check.description, "");
      // The other browsers are still asked.
      EXPECT_EQ(port.calls,
                (std::vector<std::string>{kSafariQuery, AddressCall("Safari", "apple support"),
                                          kChromeQuery, kEdgeQuery, kBraveQuery}));
      ASSERT_FALSE(check.skipped.empty());
      EXPECT_EQ(check.skipped[0], (SkippedTitle{"Safari", "apple support", "support.apple.com"}));
    }
  }
}

TEST(CheckActiveLockups, AVendorPageDoesNotHideAScamElsewhere) {
  FakePort port;
  port.addresses[{Browser::kSafari, ""}] = {"https://support.apple.com/"};
  port.Show(Browser::kSafari, "Apple Support\n");
  port.Show(Browser::kChrome, "Apple Support - 1-888-555-0199\n");
  const LockupCheck check = CheckActiveLockups(port);
  EXPECT_TRUE(check.found);
  EXPECT_EQ(check.description, "Google Chrome: apple support");
  EXPECT_EQ(check.skipped,
            (std::vector<SkippedTitle>{{"Safari", "apple support", "support.apple.com"}}));
}

TEST(CheckActiveLockups, EveryPhraseOnAVendorPageIsCheckedInTurn) {
  // Microsoft's page names both "microsoft support" and a toll-free number: two questions, two
  // passes; a later phrase whose window is elsewhere is still found.
  FakePort port;
  port.addresses[{Browser::kSafari, "microsoft support"}] = {
      "https://support.microsoft.com/contact"};
  port.addresses[{Browser::kSafari, "1-800-"}] = {"https://evil.example/"};
  port.Show(Browser::kSafari, "Microsoft Support, Call 1-800-555-0100\n");
  const LockupCheck check = CheckActiveLockups(port);
  EXPECT_TRUE(check.found);
  EXPECT_EQ(check.description, "Safari: 1-800-");
  EXPECT_EQ(port.calls,
            (std::vector<std::string>{kSafariQuery, AddressCall("Safari", "microsoft support"),
                                      AddressCall("Safari", "1-800-")}));
}

}  // namespace
}  // namespace trellax
