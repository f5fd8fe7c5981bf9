/*
 * Decides whether a browser window shows a scam and, for the console scan, acts on it.
 * CheckActiveLockups takes the browsers in turn, reuses a remembered verdict or has JudgeWindow
 * run the detector, and stops at the first scam. ScanAndDefuse narrows the browsers with
 * RunningBrowsers first, then mutes, warns and defuses in that order. The caller's verdict list is
 * the one state carried between checks.
 */
#include "trellax/lockup.h"

#include <algorithm>

#include "common/unicode.h"
#include "trellax/alerts.h"
#include "trellax/detector.h"
#include "trellax/panic.h"
#include "trellax/system_actions.h"

namespace trellax {
namespace {

bool IsHostCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

// The dot test admits "support.apple.com" under "apple.com" but not "notapple.com". The strict
// size test comes first and keeps the index in range.
bool IsAtOrUnder(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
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
  // Lowers ASCII only: Unicode lowering turns the Kelvin sign into a plain "k", whereas here its
  // bytes stay and fail the character test below.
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

// Open hosts go first because "discussions.apple.com" also lies under "apple.com". The comparison
// is case-sensitive, so pass a lower-case host, as StrictAddressHost returns it.
bool IsVendorHost(std::string_view host) {
  for (std::string_view open : kVendorOpenHosts) {
    if (IsAtOrUnder(host, open)) return false;
  }
  for (std::string_view domain : kVendorDomains) {
    if (IsAtOrUnder(host, domain)) return true;
  }
  return false;
}

std::optional<std::string_view> FindScamPhrase(std::string_view titles) {
  // All windows of one browser may be searched as one text, with no word boundaries.
  const std::string normalized = detector::NormalizeForMatching(titles);
  return detector::MatchScamPhrase(normalized, detector::LookAlikeSkeleton(normalized));
}

namespace {

BrowserAnswer AnswerOf(mac::BrowserReply reply) {
  switch (reply) {
    case mac::BrowserReply::kSilent:
      return BrowserAnswer::kSilent;
    case mac::BrowserReply::kAnswered:
      return BrowserAnswer::kAnswered;
    case mac::BrowserReply::kRefused:
      return BrowserAnswer::kRefused;
    case mac::BrowserReply::kFailed:
      break;
  }
  return BrowserAnswer::kFailed;
}

}  // namespace

// Flags share their index with kBrowserQueries. A snapshot that succeeds but lists no browser
// leaves all flags false, unlike a failed one.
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

// `read_text` runs at most once. Without text, or with empty text, the finding from title and
// address stands.
detector::Finding JudgeWindow(const BrowserQuery& query, const mac::BrowserWindow& window,
                              const std::function<std::optional<std::string>()>& read_text) {
  detector::Window seen{query.label, window.title, window.address, {}};
  detector::Finding finding = detector::ExamineWindow(seen);
  if (!finding.wants_text || !query.page_text) return finding;
  const std::optional<std::string> text = read_text();
  if (!text || text->empty()) return finding;
  seen.text = *text;
  return detector::ExamineWindow(seen);
}

namespace {

// The id alone is not enough: a window keeps it while moving to another page, which must be judged
// afresh.
bool SameWindow(const TextVerdict& verdict, mac::Browser browser, const mac::BrowserWindow& w) {
  return verdict.browser == browser && verdict.window == w.id && verdict.title == w.title &&
         verdict.address == w.address;
}

}  // namespace

LockupCheck CheckActiveLockups(mac::Port& port, const BrowserSet& asked, TextVerdicts* verdicts) {
  LockupCheck check;
  bool text_read = false;
  std::vector<TextVerdict> kept;  // the verdicts of this check's windows
  const mac::Clock::time_point now = verdicts != nullptr ? port.Now() : mac::Clock::time_point();
  // The pointer leads into the caller's list, which stays untouched until the loop is over. With
  // the 15-second limit, a text read at second 100 still counts at 114 but not at 115.
  auto remembered = [&](mac::Browser browser,
                        const mac::BrowserWindow& window) -> const TextVerdict* {
    if (verdicts == nullptr) return nullptr;
    for (const TextVerdict& verdict : verdicts->entries) {
      // A clock set back counts as old: the page is read again.
      if (SameWindow(verdict, browser, window) && verdict.read <= now &&
          now - verdict.read < kTextRecheck) {
        return &verdict;
      }
    }
    return nullptr;
  };

  // Browsers after the one with the scam keep the zero value of `answers`, kNotAsked.
  for (size_t i = 0; i < kBrowserQueries.size() && !check.found; ++i) {
    const BrowserQuery& query = kBrowserQueries[i];
    if (!asked[i]) {
      check.answers[i] = BrowserAnswer::kSilent;
      continue;
    }
    // Whatever windows could be read are examined, also after a failure (normally none).
    const mac::BrowserWindows answer = port.Windows(query.browser);
    check.answers[i] = AnswerOf(answer.reply);
    for (const mac::BrowserWindow& window : answer.windows) {
      detector::Finding finding;
      if (const TextVerdict* verdict = remembered(query.browser, window)) {
        finding = verdict->finding;
        // The copy keeps its original read time. Renewing it would let a page checked every few
        // seconds go unread forever.
        kept.push_back(*verdict);
      } else {
        // One page's text a check at most: a quiet cycle stays one question per browser.
        bool read_now = false;
        // The allowance is spent before the read, so a failed read uses it too and its verdict is
        // remembered. Windows refused here get no verdict: of three suspicious ones, successive
        // checks with a verdict list can read the first, then the second, then the third.
        finding = JudgeWindow(query, window, [&]() -> std::optional<std::string> {
          if (text_read) return std::nullopt;
          text_read = true;
          read_now = true;
          return port.PageText(query.browser, window.id, kPageTextLimit);
        });
        if (read_now) {
          kept.push_back({query.browser, window.id, window.title, window.address, now, finding});
        }
      }
      // Tested before `found`, so a vendor's page never ends the check. The host stays empty when
      // the address is not plain enough.
      if (!finding.vendor_phrase.empty()) {
        // "Apple Support" on Apple's own site is help, not a scam.
        SkippedTitle skipped{std::string(query.label), std::string(finding.vendor_phrase),
                             StrictAddressHost(window.address).value_or(""), window.address};
        // Two windows of one browser on the same address give one entry, with the first window's
        // phrase.
        const bool known =
            std::any_of(check.skipped.begin(), check.skipped.end(), [&](const SkippedTitle& s) {
              return s.browser == skipped.browser && s.address == skipped.address;
            });
        if (!known) check.skipped.push_back(std::move(skipped));
        continue;
      }
      if (finding.found) {
        check.found = true;
        check.description = finding.description;
        // Leaves the window loop only; the outer loop ends on `check.found`.
        break;
      }
    }
  }
  // Replacing the whole list forgets closed windows, and also those not reached after a scam was
  // found.
  if (verdicts != nullptr) verdicts->entries = std::move(kept);
  return check;
}

void ScanAndDefuse(const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "  🔍 Scanning active browsers for fraudulent lockup screens...\n";
  out.flush();
  const LockupCheck check = CheckActiveLockups(*ctx.port, RunningBrowsers(ctx.port->Processes()));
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
  IgnoreError(MuteSystemAudio(*ctx.port),
              "the alert that follows matters more; nothing on screen claims silence");
  // Declining leaves the browsers running. Accepting mutes again within the defusal, so a mute
  // that failed above gets a second try.
  if (ShowReassuranceDialog(*ctx.port, ctx.brand)) RunPanicDefusal(ctx);
}

}  // namespace trellax
