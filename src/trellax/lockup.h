// Detection of scareware lockups: the browsers are asked, one after another, for the titles of
// their windows or active tabs, and the titles are searched for phrases that tech-support scam
// pages put there.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "common/process.h"
#include "trellax/brand.h"
#include "trellax/context.h"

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

struct BrowserQuery {
  std::string_view label;        // names the browser in a detection
  std::string_view application;  // the application asked whether it is running
  std::string_view script;       // the AppleScript that reads the titles
};

// Asked in this order.
inline constexpr std::array<BrowserQuery, 4> kBrowserQueries = {{
    {"Safari", "Safari", "tell application \"Safari\" to get name of windows"},
    {"Google Chrome", "Google Chrome",
     "tell application \"Google Chrome\" to get title of active tab of windows"},
    {"Microsoft Edge", "Microsoft Edge",
     "tell application \"Microsoft Edge\" to get title of active tab of windows"},
    {"Brave Browser", "Brave Browser",
     "tell application \"Brave Browser\" to get title of active tab of windows"},
}};

// The one-line script run for a query. A `tell` would launch a browser that is not running (the
// daemon asks every 1.5 s), so the query is guarded by the application's running state; a
// browser that is not running answers nothing.
std::string GuardedQueryScript(const BrowserQuery& query);

// The first phrase of ScamKeywords that the titles contain anywhere, compared in lower case.
std::optional<std::string_view> FindScamPhrase(std::string_view titles);

// How one browser answered its query.
enum class BrowserAnswer {
  kNotAsked,  // the check stopped before this browser
  kSilent,    // success without text: not running, or running without windows
  kAnswered,  // success with text: the browser gave its titles
  kRefused,   // Automation refused for this browser (by the user or a profile)
  kFailed,    // any other failure: not installed, osascript missing, a timeout
};

// Whether osascript failed because Automation was refused: its error output holds the error
// number -1743 (errAEEventNotPermitted) or the text macOS gives with it.
bool IsAutomationRefusal(const proc::RunResult& run);

// Sorts one query run whose standard error was captured apart (proc::Capture::kSeparate).
BrowserAnswer ClassifyBrowserAnswer(const proc::RunResult& run);

struct LockupCheck {
  bool found = false;
  std::string description;  // "<label>: <phrase>" when found, else empty
  std::array<BrowserAnswer, kBrowserQueries.size()> answers{};  // in the order of the queries
};

// Runs the queries in order and stops at the first browser whose titles hold a phrase. Only
// standard output is searched; failures contribute no text, and how each browser answered is
// kept so that a refusal can be reported.
LockupCheck CheckActiveLockups();

// The console scan: reports what it found; on a lockup mutes the audio, shows the scam alert and
// runs the panic defusal when the user accepts. (Also listed in actions.h.)
void ScanAndDefuse(const Context& ctx, const BrandConfig& brand);

}  // namespace trellax
