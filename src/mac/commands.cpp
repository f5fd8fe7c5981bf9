#include "mac/commands.h"

#include <algorithm>
#include <array>
#include <charconv>

#include "common/unicode.h"

namespace mac {
namespace {

// How each browser's scripting names a window's title and its active tab's address.
struct TabTerms {
  std::string_view title;    // of a window `w`
  std::string_view address;  // of a window `w`
  std::string_view tab;      // a window's active tab
};
constexpr TabTerms kSafariTerms = {"name of w", "URL of current tab of w", "current tab"};
constexpr TabTerms kChromiumTerms = {"title of active tab of w", "URL of active tab of w",
                                     "active tab"};

const TabTerms& TermsFor(Browser browser) {
  return browser == Browser::kSafari ? kSafariTerms : kChromiumTerms;
}

std::string_view ApplicationOf(Browser browser) { return NameOf(browser).application; }

std::string RunningGuard(Browser browser) {
  return "if application \"" + std::string(ApplicationOf(browser)) + "\" is running then ";
}

std::string TellApplication(Browser browser) {
  return "tell application \"" + std::string(ApplicationOf(browser)) + "\"";
}

// Every tool the adapter runs, by its absolute path: never found through PATH, where another
// account or the customer's own folders could put a program of the same name.
struct Tool {
  std::string_view name;
  std::string_view path;
};
constexpr std::array<Tool, 17> kTools = {{
    {"codesign", "/usr/bin/codesign"},
    {"curl", "/usr/bin/curl"},
    {"dscacheutil", "/usr/bin/dscacheutil"},
    {"fdesetup", "/usr/bin/fdesetup"},
    {"hdiutil", "/usr/bin/hdiutil"},
    {"ioreg", "/usr/sbin/ioreg"},
    {"killall", "/usr/bin/killall"},
    {"launchctl", "/bin/launchctl"},
    {"networksetup", "/usr/sbin/networksetup"},
    {"open", "/usr/bin/open"},
    {"osascript", "/usr/bin/osascript"},
    {"ps", "/bin/ps"},
    {"spctl", "/usr/sbin/spctl"},
    {"sw_vers", "/usr/bin/sw_vers"},
    {"sysctl", "/usr/sbin/sysctl"},
    {"tmutil", "/usr/bin/tmutil"},
    {"xattr", "/usr/bin/xattr"},
}};

}  // namespace

std::string_view ToolLocation(std::string_view name) {
  for (const Tool& tool : kTools) {
    if (tool.name == name) return tool.path;
  }
  return {};
}

std::vector<std::string_view> ToolLocations() {
  std::vector<std::string_view> locations;
  locations.reserve(kTools.size());
  for (const Tool& tool : kTools) locations.push_back(tool.path);
  return locations;
}

std::string QuoteForAppleScript(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size());
  for (char c : text) {
    if (c == '\\') {
      quoted += "\\\\";
    } else if (c == '"') {
      quoted += "\\\"";
    } else {
      quoted += c;
    }
  }
  return quoted;
}

// The replacements of the windows query's escaping handler, in order: backslashes first, so that
// no escape it writes is escaped again.
constexpr std::string_view kEscapeLoop =
    "repeat with pair in {{\"\\\\\", \"\\\\\\\\\"}, {tab, \"\\\\t\"}, {linefeed, \"\\\\n\"}, "
    "{return, \"\\\\r\"}}";

std::vector<std::string> WindowsScript(Browser browser) {
  const TabTerms& terms = TermsFor(browser);
  const std::string app(ApplicationOf(browser));
  // Inside the tell, `tab` names the browser's tab class: the separators are taken before it.
  // The handler writes a title's or an address's own backslashes, tabs and line breaks as
  // escapes, so that no page can forge or split a record.
  return {
      "on esc(t)",
      "if t is missing value then return \"\"",
      "set t to t as text",
      "set saved to AppleScript's text item delimiters",
      std::string(kEscapeLoop),
      "set AppleScript's text item delimiters to item 1 of pair",
      "set parts to text items of t",
      "set AppleScript's text item delimiters to item 2 of pair",
      "set t to parts as text",
      "end repeat",
      "set AppleScript's text item delimiters to saved",
      "return t",
      "end esc",
      "if application \"" + app + "\" is running then",
      "set sep to tab",
      "set nl to linefeed",
      "tell application \"" + app + "\"",
      "set answer to \"\"",
      "repeat with w in windows",
      "set n to 0",
      "set t to \"\"",
      "set u to \"\"",
      "try",
      "set n to id of w",
      "end try",
      "try",
      "set t to " + std::string(terms.title),
      "end try",
      "try",
      "set u to " + std::string(terms.address),
      "end try",
      "set answer to answer & (n as text) & sep & my esc(t) & sep & my esc(u) & nl",
      "end repeat",
      "return answer",
      "end tell",
      "end if",
  };
}

std::vector<std::string> PageTextScript(Browser browser, std::int64_t window, std::size_t limit) {
  const TabTerms& terms = TermsFor(browser);
  const std::string app(ApplicationOf(browser));
  const std::string tab = std::string(terms.tab) + " of window id " + std::to_string(window);
  const std::string cap = std::to_string(limit);
  return {
      "if application \"" + app + "\" is running then",
      "tell application \"" + app + "\" to set t to text of " + tab,
      "if (length of t) > " + cap + " then set t to text 1 thru " + cap + " of t",
      "return t",
      "end if",
  };
}

std::string ConsentScript(Browser browser) {
  return RunningGuard(browser) + TellApplication(browser) + " to count windows";
}

std::string AlertScript(const Alert& alert) {
  std::string script = "display alert \"" + QuoteForAppleScript(alert.title) + "\" message \"";
  for (size_t i = 0; i < alert.lines.size(); ++i) {
    if (i > 0) script += "\\n";
    script += QuoteForAppleScript(alert.lines[i]);
  }
  script += '"';
  if (!alert.buttons.empty()) {
    script += " buttons {";
    for (size_t i = 0; i < alert.buttons.size(); ++i) {
      if (i > 0) script += ", ";
      script += "\"" + QuoteForAppleScript(alert.buttons[i]) + "\"";
    }
    script += "}";
  }
  if (alert.default_button > 0) script += " default button " + std::to_string(alert.default_button);
  if (alert.critical) script += " as critical";
  return script;
}

BrowserWindows ReadWindows(const proc::RunResult& run) {
  BrowserWindows answer;
  if (run.Succeeded()) {
    answer.reply = run.output.empty() ? BrowserReply::kSilent : BrowserReply::kAnswered;
  } else if (run.started && IsAutomationRefusal(run.error_output)) {
    answer.reply = BrowserReply::kRefused;
  } else {
    answer.reply = BrowserReply::kFailed;
  }
  // Whatever arrived on standard output counts, also after a failure (normally nothing).
  answer.windows = ParseWindowRecords(run.output);
  if (answer.reply == BrowserReply::kAnswered && answer.windows.empty()) {
    answer.reply = BrowserReply::kSilent;
  }
  return answer;
}

ConsentReply ReadConsent(const proc::RunResult& run) {
  if (run.Succeeded()) {
    // A running browser answers with its window count, even when that is 0.
    if (unicode::TrimSpace(run.output).empty()) return {Consent::kNotRunning, ""};
    return {Consent::kAllowed, ""};
  }
  if (run.started && IsAutomationRefusal(run.error_output)) return {Consent::kRefused, ""};
  return {Consent::kFailed, proc::FailureReason(run)};
}

Result<std::string> ReadAlertAnswer(const proc::RunResult& run) {
  if (!run.Succeeded()) return Fail<std::string>(proc::FailureReason(run));
  return Ok(ButtonReturned(run.output));
}

bool IsAutomationRefusal(std::string_view error_output) {
  return error_output.find("-1743") != std::string_view::npos ||
         error_output.find("Not authorized to send Apple events") != std::string_view::npos;
}

std::string ButtonReturned(std::string_view output) {
  constexpr std::string_view kMark = "button returned:";
  const size_t at = output.find(kMark);
  if (at == std::string_view::npos) return unicode::TrimSpace(output);
  std::string_view rest = output.substr(at + kMark.size());
  rest = rest.substr(0, rest.find_first_of("\r\n"));
  return std::string(rest);
}

namespace {

std::string Unescape(std::string_view field) {
  std::string text;
  text.reserve(field.size());
  for (size_t i = 0; i < field.size(); ++i) {
    if (field[i] != '\\' || i + 1 == field.size()) {
      text += field[i];
      continue;
    }
    switch (field[++i]) {
      case 't':
        text += '\t';
        break;
      case 'n':
        text += '\n';
        break;
      case 'r':
        text += '\r';
        break;
      case '\\':
        text += '\\';
        break;
      default:  // not one the script writes: kept as it came
        text += '\\';
        text += field[i];
    }
  }
  return text;
}

}  // namespace

std::vector<BrowserWindow> ParseWindowRecords(std::string_view output) {
  std::vector<BrowserWindow> windows;
  size_t start = 0;
  while (start < output.size()) {
    size_t end = output.find('\n', start);
    if (end == std::string_view::npos) end = output.size();
    std::string_view line = output.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    BrowserWindow window;
    const size_t first = line.find('\t');
    const size_t second = first == std::string_view::npos ? first : line.find('\t', first + 1);
    std::int64_t id = 0;
    const std::string_view number = line.substr(0, first);
    const auto [stop, ec] = std::from_chars(number.data(), number.data() + number.size(), id);
    if (second == std::string_view::npos || ec != std::errc() ||
        stop != number.data() + number.size()) {
      window.title = Unescape(line);
    } else {
      window.id = id;
      window.title = Unescape(line.substr(first + 1, second - first - 1));
      window.address = Unescape(line.substr(second + 1));
    }
    windows.push_back(std::move(window));
  }
  return windows;
}

std::string CutText(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the start of a character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut));
}

std::optional<std::string> ReadPageText(const proc::RunResult& run, std::size_t limit) {
  if (!run.Succeeded()) return std::nullopt;
  std::string_view text = run.output;
  if (text.ends_with('\n')) text.remove_suffix(1);
  return CutText(text, limit);
}

std::vector<LaunchJob> ParseLaunchJobs(std::string_view listing) {
  std::vector<LaunchJob> jobs;
  for (std::string_view line : unicode::SplitLines(listing)) {
    // The fields, split at runs of Unicode white space.
    std::vector<std::string_view> fields;
    size_t at = 0;
    size_t field_from = std::string_view::npos;
    while (at < line.size()) {
      const unicode::Decoded step = unicode::DecodeAt(line, at);
      const bool space = step.valid && unicode::IsSpace(step.code_point);
      if (space && field_from != std::string_view::npos) {
        fields.push_back(line.substr(field_from, at - field_from));
        field_from = std::string_view::npos;
      } else if (!space && field_from == std::string_view::npos) {
        field_from = at;
      }
      at += step.length;
    }
    if (field_from != std::string_view::npos) fields.push_back(line.substr(field_from));
    if (fields.size() < 2) continue;
    const std::string_view pid_text = fields.front();
    LaunchJob job;
    if (pid_text != "-") {
      int pid = 0;
      const auto [end, ec] =
          std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
      if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) continue;
      job.pid = pid;
    }
    job.label = std::string(fields.back());
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::vector<std::string> ParseNetworkServices(std::string_view listing) {
  std::vector<std::string> services;
  for (std::string_view piece : unicode::SplitLines(listing)) {
    std::string line = unicode::TrimSpace(piece);
    if (line.empty() || line.find('*') != std::string::npos) continue;
    services.push_back(std::move(line));
  }
  return services;
}

bool ParseProxyEnabled(std::string_view state) {
  return state.find("Enabled: Yes") != std::string_view::npos;
}

Signer ParseCodesignOutput(std::string_view output) {
  Signer signer;
  for (std::string_view line : unicode::SplitLines(output)) {
    constexpr std::string_view kTeam = "TeamIdentifier=";
    constexpr std::string_view kIdentifier = "Identifier=";
    if (line.substr(0, kTeam.size()) == kTeam) {
      signer.team_id = std::string(line.substr(kTeam.size()));
    } else if (line.substr(0, kIdentifier.size()) == kIdentifier) {
      signer.identifier = std::string(line.substr(kIdentifier.size()));
    }
  }
  if (signer.team_id == "not set") signer.team_id.clear();
  return signer;
}

// Beside the requirement it guards; it needs nothing of the running adapter.
bool IsTeamId(std::string_view text) {
  constexpr std::size_t kTeamIdLength = 10;
  return text.size() == kTeamIdLength && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
         });
}

std::optional<std::string> TeamRequirement(std::string_view team_id) {
  if (!IsTeamId(team_id)) return std::nullopt;
  return "anchor apple generic and certificate leaf[subject.OU] = \"" + std::string(team_id) + "\"";
}

std::string ParseSerialNumber(std::string_view registry) {
  std::string serials;
  for (std::string_view line : unicode::SplitLines(registry)) {
    if (line.find("IOPlatformSerialNumber") == std::string_view::npos) continue;
    // The fourth field between double quotes: ..."IOPlatformSerialNumber" = "C02XXXXX"
    std::string_view rest = line;
    std::string_view field;
    for (int i = 0; i < 4; ++i) {
      const size_t quote = rest.find('"');
      field = rest.substr(0, quote);
      rest = quote == std::string_view::npos ? std::string_view() : rest.substr(quote + 1);
      if (quote == std::string_view::npos && i < 3) field = {};
    }
    if (!serials.empty()) serials += '\n';
    serials += field;
  }
  return unicode::TrimSpace(serials);
}

bool ParseFileVaultStatus(std::string_view status) {
  return status.find("FileVault is On") != std::string_view::npos;
}

std::string ParseLatestBackup(std::string_view output) {
  std::string path = unicode::TrimSpace(output);
  if (path.find("Unable") != std::string::npos) return "";
  return path;
}

}  // namespace mac
