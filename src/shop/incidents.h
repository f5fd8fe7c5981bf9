// Which logged event opens which incident. The sentry hands each event to the agent as the
// report's alert ("TAG: text"); a report whose tag is in the table below opens an incident for
// its Mac, or raises the counter of the one already open of that kind.
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace shop {

enum class IncidentKind {
  kScam,              // a scam page locked the browser
  kToolNotStopped,    // a remote-access tool that could not be stopped or removed
  kAutomationDenied,  // the sentry may not read the browsers
  kDefusalFailed,     // a panic defusal that did not finish
  kUntrustedFile,     // a configuration file planted or writable by others
};

struct IncidentRule {
  std::string_view tag;
  IncidentKind kind;
};

inline constexpr std::array<IncidentRule, 7> kIncidentRules = {{
    {"SCAM_LOCKUP_DETECTED", IncidentKind::kScam},
    {"RAT_KILL_FAILED", IncidentKind::kToolNotStopped},
    {"RAT_UNINSTALL_FAILED", IncidentKind::kToolNotStopped},
    {"AUTOMATION_DENIED", IncidentKind::kAutomationDenied},
    {"PANIC_DEFUSAL_INCOMPLETE", IncidentKind::kDefusalFailed},
    {"RESCUE_VAULT_INCOMPLETE", IncidentKind::kDefusalFailed},
    {"UNTRUSTED_FILE", IncidentKind::kUntrustedFile},
}};

// The tag of an alert: the upper-case word before its first ": " ("" when there is none).
std::string_view EventTag(std::string_view alert);

// The incident an alert opens, if any.
std::optional<IncidentKind> IncidentFor(std::string_view alert);

// The stored name of a kind ("scam", "tool_not_stopped", "automation_denied",
// "defusal_failed", "untrusted_file") and back.
std::string_view KindName(IncidentKind kind);
std::optional<IncidentKind> KindNamed(std::string_view name);

}  // namespace shop
