#include "mac/commands.h"

#include <array>
#include <charconv>

#include "common/unicode.h"

namespace mac {
namespace {

// How each browser's scripting names a window's title and its active tab's address.
struct TabTerms {
  std::string_view title;    // of a window `w`
  std::string_view address;  // of a window `w`
};
constexpr TabTerms kSafariTerms = {"name of w", "URL of current tab of w"};
constexpr TabTerms kChromiumTerms = {"title of active tab of w", "URL of active tab of w"};

const TabTerms& TermsFor(Browser browser) {
  return browser == Browser::kSafari ? kSafariTerms : kChromiumTerms;
}

std::string_view ApplicationOf(Browser browser) {
  for (const BrowserName& name : kBrowsers) {
    if (name.browser == browser) return name.application;
  }
  return kBrowsers.front().application;  // every Browser is in the table
}

std::string RunningGuard(Browser browser) {
  return "if application \"" + std::string(ApplicationOf(browser)) + "\" is running then ";
}

std::string TellApplication(Browser browser) {
  return "tell application \"" + std::string(ApplicationOf(browser)) + "\"";
}

std::string_view StripLineEnds(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  return text;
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

std::string TitlesScript(Browser browser) {
  const std::string_view what = browser == Browser::kSafari
                                    ? " to get name of windows"
                                    : " to get title of active tab of windows";
  return RunningGuard(browser) + TellApplication(browser) + std::string(what);
}

std::vector<std::string> AddressesScript(Browser browser, std::string_view phrase) {
  const TabTerms& terms = TermsFor(browser);
  const std::string app(ApplicationOf(browser));
  // AppleScript's "contains" ignores letter case, as the title search does.
  return {
      "if application \"" + app + "\" is running then",
      "tell application \"" + app + "\"",
      "set addresses to {}",
      "repeat with w in windows",
      "if " + std::string(terms.title) + " contains \"" + QuoteForAppleScript(phrase) +
          "\" then set end of addresses to " + std::string(terms.address),
      "end repeat",
      "return addresses",
      "end tell",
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

BrowserTitles ReadTitles(const proc::RunResult& run) {
  BrowserTitles answer;
  if (run.Succeeded()) {
    answer.reply = run.output.empty() ? BrowserReply::kSilent : BrowserReply::kAnswered;
  } else if (run.started && IsAutomationRefusal(run.error_output)) {
    answer.reply = BrowserReply::kRefused;
  } else {
    answer.reply = BrowserReply::kFailed;
  }
  // Whatever arrived on standard output counts, also after a failure (normally nothing).
  answer.titles = run.output;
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

std::vector<std::string> SplitAddressList(std::string_view output) {
  output = StripLineEnds(output);
  std::vector<std::string> addresses;
  if (output.empty()) return addresses;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find(", ", start);
    if (end == std::string_view::npos) end = output.size();
    addresses.emplace_back(output.substr(start, end - start));
    start = end + 2;
  }
  return addresses;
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
