#include "trellax/lockup.h"

#include <algorithm>

#include "common/process.h"
#include "common/unicode.h"
#include "trellax/alerts.h"
#include "trellax/panic.h"
#include "trellax/system_actions.h"

namespace trellax {
namespace {

// How each browser names a window's title and its active tab's address in AppleScript.
struct TabTerms {
  std::string_view application;
  std::string_view title;    // of a window `w`
  std::string_view address;  // of a window `w`
};
constexpr TabTerms kSafariTerms = {"Safari", "name of w", "URL of current tab of w"};
constexpr TabTerms kChromiumTerms = {"", "title of active tab of w", "URL of active tab of w"};

const TabTerms& TermsFor(const BrowserQuery& query) {
  return query.application == kSafariTerms.application ? kSafariTerms : kChromiumTerms;
}

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

bool IsAtOrUnder(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The hosts of the addresses the browser gave, or nothing when one of them is unreadable. An
// AppleScript list arrives as its items joined by ", "; an address never holds a blank.
std::optional<std::vector<std::string>> HostsOf(std::string_view output) {
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) {
    output.remove_suffix(1);
  }
  if (output.empty()) return std::nullopt;
  std::vector<std::string> hosts;
  size_t start = 0;
  while (start <= output.size()) {
    size_t end = output.find(", ", start);
    if (end == std::string_view::npos) end = output.size();
    std::optional<std::string> host = StrictAddressHost(output.substr(start, end - start));
    if (!host) return std::nullopt;
    hosts.push_back(std::move(*host));
    start = end + 2;
  }
  return hosts;
}

// Whether every window showing `phrase` is on a vendor's site; their hosts when so.
std::optional<std::vector<std::string>> VendorHostsShowing(const BrowserQuery& query,
                                                           std::string_view phrase) {
  std::vector<std::string> argv = {"osascript"};
  for (std::string& line : AddressQueryLines(query, phrase)) {
    argv.push_back("-e");
    argv.push_back(std::move(line));
  }
  const proc::RunResult run = proc::Run(argv, proc::Capture::kStdout);
  if (!run.Succeeded()) return std::nullopt;
  std::optional<std::vector<std::string>> hosts = HostsOf(run.output);
  if (!hosts) return std::nullopt;
  for (const std::string& host : *hosts) {
    if (!IsVendorHost(host)) return std::nullopt;
  }
  return hosts;
}

}  // namespace

std::optional<std::string> StrictAddressHost(std::string_view address) {
  std::string_view rest;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.size() >= scheme.size() &&
        unicode::ToLower(address.substr(0, scheme.size())) == scheme) {
      rest = address.substr(scheme.size());
      break;
    }
  }
  if (rest.empty()) return std::nullopt;
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  if (size_t colon = authority.find(':'); colon != std::string_view::npos) {
    const std::string_view port = authority.substr(colon + 1);
    if (port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string_view::npos) {
      return std::nullopt;
    }
    authority = authority.substr(0, colon);
  }
  std::string host;
  for (char c : authority) {
    host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  if (host.empty() || host.front() == '.' || host.back() == '.' ||
      host.find("..") != std::string::npos) {
    return std::nullopt;
  }
  for (char c : host) {
    if (!IsHostCharacter(c)) return std::nullopt;
  }
  return host;
}

bool IsVendorHost(std::string_view host) {
  for (std::string_view open : kVendorOpenHosts) {
    if (IsAtOrUnder(host, open)) return false;
  }
  for (std::string_view domain : kVendorDomains) {
    if (IsAtOrUnder(host, domain)) return true;
  }
  return false;
}

std::vector<std::string> AddressQueryLines(const BrowserQuery& query, std::string_view phrase) {
  const TabTerms& terms = TermsFor(query);
  const std::string app = std::string(query.application);
  // AppleScript's "contains" ignores letter case, as the title search does.
  return {
      "if application \"" + app + "\" is running then",
      "tell application \"" + app + "\"",
      "set addresses to {}",
      "repeat with w in windows",
      "if " + std::string(terms.title) + " contains \"" + escapeAppleScript(phrase) +
          "\" then set end of addresses to " + std::string(terms.address),
      "end repeat",
      "return addresses",
      "end tell",
      "end if",
  };
}

std::string GuardedQueryScript(const BrowserQuery& query) {
  std::string script = "if application \"";
  script += query.application;
  script += "\" is running then ";
  script += query.script;
  return script;
}

std::optional<std::string_view> FindScamPhrase(std::string_view titles) {
  // All windows of one browser are searched as one text, with no word boundaries.
  const std::string lowered = unicode::ToLower(titles);
  for (std::string_view phrase : ScamKeywords) {
    if (lowered.find(phrase) != std::string::npos) return phrase;
  }
  return std::nullopt;
}

bool IsAutomationRefusal(const proc::RunResult& run) {
  if (!run.started || run.exit_code == 0) return false;
  const std::string_view text = run.error_output;
  return text.find("-1743") != std::string_view::npos ||
         text.find("Not authorized to send Apple events") != std::string_view::npos;
}

BrowserAnswer ClassifyBrowserAnswer(const proc::RunResult& run) {
  if (run.Succeeded())
    return run.output.empty() ? BrowserAnswer::kSilent : BrowserAnswer::kAnswered;
  return IsAutomationRefusal(run) ? BrowserAnswer::kRefused : BrowserAnswer::kFailed;
}

BrowserSet RunningBrowsers(const Result<std::vector<mac::Process>>& snapshot) {
  if (!snapshot.ok()) return kEveryBrowser;
  BrowserSet running{};
  for (const mac::Process& process : snapshot.value) {
    for (size_t i = 0; i < kBrowserQueries.size(); ++i) {
      if (process.name == mac::StoredName(kBrowserQueries[i].application)) running[i] = true;
    }
  }
  return running;
}

LockupCheck CheckActiveLockups(const BrowserSet& asked) {
  LockupCheck check;
  for (size_t i = 0; i < kBrowserQueries.size(); ++i) {
    const BrowserQuery& query = kBrowserQueries[i];
    if (!asked[i]) {
      check.answers[i] = BrowserAnswer::kSilent;
      continue;
    }
    // Whatever arrived on standard output is searched, also after a failure (normally nothing);
    // standard error only tells why a browser gave nothing.
    const proc::RunResult run =
        proc::Run({"osascript", "-e", GuardedQueryScript(query)}, proc::Capture::kSeparate);
    check.answers[i] = ClassifyBrowserAnswer(run);
    const std::string lowered = unicode::ToLower(run.output);
    for (std::string_view phrase : ScamKeywords) {
      if (lowered.find(phrase) == std::string::npos) continue;
      // "Apple Support" on Apple's own site is help, not a scam; any doubt counts as a scam.
      if (auto hosts = VendorHostsShowing(query, phrase)) {
        for (std::string& host : *hosts) {
          SkippedTitle skipped{std::string(query.label), std::string(phrase), std::move(host)};
          if (std::find(check.skipped.begin(), check.skipped.end(), skipped) ==
              check.skipped.end()) {
            check.skipped.push_back(std::move(skipped));
          }
        }
        continue;
      }
      check.found = true;
      check.description = std::string(query.label) + ": " + std::string(phrase);
      return check;
    }
  }
  return check;
}

void ScanAndDefuse(const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "  🔍 Scanning active browsers for fraudulent lockup screens...\n";
  out.flush();
  const LockupCheck check = CheckActiveLockups(RunningBrowsers(ctx.port->Processes()));
  if (!check.found) {
    // A browser that refused Automation was not looked at: "protected" would not be true.
    bool all_seen = true;
    for (size_t i = 0; i < kBrowserQueries.size(); ++i) {
      if (check.answers[i] != BrowserAnswer::kRefused) continue;
      all_seen = false;
      out << "  ✗ " << kBrowserQueries[i].label
          << " refused Automation: its pages could not be checked (allow TRELLAX under Privacy "
             "& Security › Automation).\n";
    }
    if (all_seen) out << "  ✓ No active browser lockups detected. System protected.\n";
    return;
  }
  out << "  \u26A0\uFE0F  DETECTED FRAUD LOCKUP: " << check.description << "\n";
  // The user reads this line while the alert waits for an answer.
  out.flush();
  IgnoreError(MuteSystemAudio(),
              "the alert that follows matters more; nothing on screen claims silence");
  if (ShowReassuranceDialog(ctx.brand)) RunPanicDefusal(ctx);
}

}  // namespace trellax
