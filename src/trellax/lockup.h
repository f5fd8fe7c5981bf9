// Detection of scareware lockups: the browsers are asked, one after another, for the titles of
// their windows or active tabs, and the titles are searched for phrases that tech-support scam
// pages put there.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mac/port.h"
#include "trellax/brand.h"
#include "trellax/context.h"
#include "trellax/detector.h"

namespace trellax {

// Lower-case phrases, tested in this order; the first one found names the lockup.
inline constexpr std::array<std::string_view, 20> ScamKeywords = {
    "critical alert",
    "apple security",
    "apple support",
    "call apple",
    "call microsoft",
    "microsoft support",
    "pornographic spyware",
    "trojan spyware",
    "financial data",
    "identity theft",
    "device is locked",
    "do not shut down",
    "error #0x",
    "1-800-",
    "1-888-",
    "1-877-",
    "1-866-",
    "1-855-",
    "1-844-",
    "1-833-",
};

// The browsers asked, in this order.
using BrowserQuery = mac::BrowserName;
inline constexpr const auto& kBrowserQueries = mac::kBrowsers;

// The first phrase of ScamKeywords that the titles contain anywhere, whatever their letter case,
// compatibility forms, invisible characters or look-alike letters (see detector.h).
std::optional<std::string_view> FindScamPhrase(std::string_view titles);

// The most of a page's visible text that is read, in bytes: a scam page's text is a few
// thousand characters; a longer page is judged by its start.
inline constexpr std::size_t kPageTextLimit = std::size_t{32} * 1024;

// How one browser answered its query.
enum class BrowserAnswer {
  kNotAsked,  // the check stopped before this browser
  kSilent,    // success without text: not running, or running without windows
  kAnswered,  // success with text: the browser gave its titles
  kRefused,   // Automation refused for this browser (by the user or a profile)
  kFailed,    // any other failure: not installed, osascript missing, a timeout
};

// The companies scammers pretend to be. A matching title on one of their own sites (the domain
// or a host under it) is their help page, not a lockup. Only sites where the company alone
// publishes belong here: never one where anyone can put up a page.
inline constexpr std::array<std::string_view, 3> kVendorDomains = {"apple.com", "microsoft.com",
                                                                   "amazon.com"};
// Hosts under those domains where anyone with an account can post (community forums, where
// fake support numbers do get posted): never trusted, nor the hosts under them.
inline constexpr std::array<std::string_view, 6> kVendorOpenHosts = {
    "discussions.apple.com",       "communities.apple.com",     "answers.microsoft.com",
    "techcommunity.microsoft.com", "social.msdn.microsoft.com", "social.technet.microsoft.com"};

// The host of an http or https address, lower-cased, when the address is plain enough to be
// sure of it: no user information, a port of digits only, letters, digits, hyphens and inner
// dots only (no trailing dot, no IP literal, no percent escapes). Anything else: nothing.
std::optional<std::string> StrictAddressHost(std::string_view address);

// True when `host` is one of kVendorDomains or under one, and not an open host.
bool IsVendorHost(std::string_view host);

// A matching title that was not counted because its page is on a vendor's own site.
struct SkippedTitle {
  std::string browser;  // the query's label
  std::string phrase;
  std::string host;
  std::string address;  // the page's whole address

  friend bool operator==(const SkippedTitle&, const SkippedTitle&) = default;
};

struct LockupCheck {
  bool found = false;
  std::string description;  // "<label>: <phrase>" when found, else empty
  std::array<BrowserAnswer, kBrowserQueries.size()> answers{};  // in the order of the queries
  std::vector<SkippedTitle> skipped{};  // titles passed over as vendors' pages, in order
};

// One flag per browser of kBrowserQueries, in that order: whether it is asked.
using BrowserSet = std::array<bool, kBrowserQueries.size()>;
inline constexpr BrowserSet kEveryBrowser = {true, true, true, true};

// The browsers the process snapshot shows running (a process named like the application). When
// the snapshot could not be taken, every browser: a scam page must not hide behind a failed
// listing.
BrowserSet RunningBrowsers(const Result<std::vector<mac::Process>>& snapshot);

// One window judged as CheckActiveLockups judges it: by the detector on its title and address;
// then, when that answer asks for the page's text, the browser gives page text
// (mac::BrowserName::page_text) and `read_text` has it, once more with the text.
detector::Finding JudgeWindow(const BrowserQuery& query, const mac::BrowserWindow& window,
                              const std::function<std::optional<std::string>()>& read_text);

// What the page texts read by earlier checks decided, so that a suspicious page that stays open
// (a news article about viruses, a shop's support page) is not read again every cycle. A verdict
// holds for one window while its title and address stay the same, for kTextRecheck at most: a
// scam page that writes its wording by script after loading is read again soon. Only the windows
// of the latest check are kept.
struct TextVerdict {
  mac::Browser browser = mac::Browser::kSafari;
  std::int64_t window = 0;
  std::string title;
  std::string address;
  mac::Clock::time_point read;
  detector::Finding finding;
};
struct TextVerdicts {
  std::vector<TextVerdict> entries;
};
inline constexpr std::chrono::seconds kTextRecheck{15};

// Asks the browsers in order for their windows (title and active tab's address, one question
// each) and stops at the first window the detector (detector.h) finds a scam in. A window whose
// answer the page's text could change has that text read, where the browser gives it, and is
// judged again with it: at most one such read a call. A page on a vendor's own site is passed
// over and listed in `skipped` once. Failures contribute nothing, and how each browser answered
// is kept so that a refusal can be reported. A browser not in `asked` is not running: it is not
// asked and answers nothing (kSilent), so a quiet Mac starts no query at all. With `verdicts`,
// a window judged on its text by a recent check is not read again (see TextVerdicts).
LockupCheck CheckActiveLockups(mac::Port& port, const BrowserSet& asked = kEveryBrowser,
                               TextVerdicts* verdicts = nullptr);

// The console scan: reports what it found; on a lockup mutes the audio, shows the scam alert and
// runs the panic defusal when the user accepts.
void ScanAndDefuse(const Context& ctx);

}  // namespace trellax
