// What the system adapter says to macOS's tools and how it reads their answers: the scripts and
// the parsers, kept apart from the running so that each is tested against the Mac's own output
// forms without a Mac.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/process.h"
#include "mac/port.h"

namespace mac {

// Where the tool named `name` lives on macOS ("/usr/bin/osascript"); empty for a tool the
// adapter does not run. The test builds move these places below their private root.
std::string_view ToolLocation(std::string_view name);
// Every such place.
std::vector<std::string_view> ToolLocations();

// Text placed between the quotes of an AppleScript string literal: backslashes doubled first,
// then every double quotation mark preceded by a backslash; nothing else changes.
std::string QuoteForAppleScript(std::string_view text);

// The lines (each passed after its own -e) of the one query for a browser's windows: each
// window's number, title and active tab's address. A `tell` would launch a browser that is not
// running (the daemon asks every 1.5 s), so the query is guarded by the application's running
// state; a browser that is not running answers nothing. The answer is one record a line, read by
// ParseWindowRecords.
std::vector<std::string> WindowsScript(Browser browser);

// The lines of the query for the visible text of the page in the active tab of window `window`,
// cut by the script itself to `limit` characters so that a huge page never crosses whole.
std::vector<std::string> PageTextScript(Browser browser, std::int64_t window, std::size_t limit);

// The consent query: guarded like the title query, and answering with a window count, so a
// running browser without windows still tells "allowed" apart from "not running".
std::string ConsentScript(Browser browser);

// `display alert` with the alert's texts quoted; its lines are joined by AppleScript's \n.
std::string AlertScript(const Alert& alert);

// How osascript's runs are read. The windows query's and the consent query's standard error is
// captured apart (proc::Capture::kSeparate); the alert's together with its output.
BrowserWindows ReadWindows(const proc::RunResult& run);
ConsentReply ReadConsent(const proc::RunResult& run);
Result<std::string> ReadAlertAnswer(const proc::RunResult& run);

// Whether a failed osascript run's error output tells that Automation was refused: the error
// number -1743 (errAEEventNotPermitted) or the text macOS gives with it.
bool IsAutomationRefusal(std::string_view error_output);

// The answer of a `display alert`: the text after "button returned:" up to the line's end; the
// whole output, trimmed, when it has no such mark.
std::string ButtonReturned(std::string_view output);

// The windows query's records: one a line, "<number><tab><title><tab><address>", where the
// script wrote every backslash, tab, line feed and carriage return inside a title or an address
// as \\ \t \n \r. A line without the two tabs is kept whole as a title (number 0), so that a
// scam page is never lost to an answer in an unexpected form; empty lines are skipped.
std::vector<BrowserWindow> ParseWindowRecords(std::string_view output);

// `text` cut to at most `limit` bytes at a character's start (never half of one).
std::string CutText(std::string_view text, std::size_t limit);

// The page text query's answer, without the line break osascript adds, cut by CutText; none
// when the run failed.
std::optional<std::string> ReadPageText(const proc::RunResult& run, std::size_t limit);

// `launchctl list`: "PID<tab>Status<tab>Label" lines under a heading. The PID column is a number
// or "-"; a line that is neither (the heading) is skipped.
std::vector<LaunchJob> ParseLaunchJobs(std::string_view listing);

// `networksetup -listallnetworkservices`: one service a line, trimmed; its heading and every
// disabled service carry an asterisk and are left out.
std::vector<std::string> ParseNetworkServices(std::string_view listing);

// `networksetup -getwebproxy <service>` (or -getsecurewebproxy): whether it says "Enabled: Yes".
bool ParseProxyEnabled(std::string_view state);

// TeamIdentifier= and Identifier= from `codesign -dv --verbose=2` (it writes to standard error);
// "not set" (ad hoc and unsigned code) is no team.
Signer ParseCodesignOutput(std::string_view output);

// The code requirement a bundle of the team `team_id` must satisfy: signed through Apple's
// certificate authority, with `team_id` as the organisational unit of the signing certificate:
//   anchor apple generic and certificate leaf[subject.OU] = "<team_id>"
// Nothing when `team_id` is not a Team ID (IsTeamId), so no other text can reach a requirement.
std::optional<std::string> TeamRequirement(std::string_view team_id);

// The IOPlatformSerialNumber of `ioreg -l`'s output: the fourth field when its line is split at
// double quotes; the values of several such lines, one a line, trimmed.
std::string ParseSerialNumber(std::string_view registry);

// `fdesetup status`: whether it says "FileVault is On".
bool ParseFileVaultStatus(std::string_view status);

// `tmutil latestbackup`: the backup's path, or empty when there is none ("Unable to ...").
std::string ParseLatestBackup(std::string_view output);

}  // namespace mac
