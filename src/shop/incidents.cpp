/*
 * Maps an alert's text to the kind of incident it opens, and kinds to their stored names and back.
 * IncidentFor takes the tag from EventTag and looks it up in kIncidentRules; the names come from a
 * table of their own, searched in both directions.
 */
#include "shop/incidents.h"

#include <algorithm>

namespace shop {
namespace {

struct KindText {
  IncidentKind kind;
  std::string_view name;
};

// A new IncidentKind needs a row here, or KindName returns "" for it and KindNamed never yields
// it.
constexpr std::array<KindText, 5> kKindNames = {{
    {IncidentKind::kScam, "scam"},
    {IncidentKind::kToolNotStopped, "tool_not_stopped"},
    {IncidentKind::kAutomationDenied, "automation_denied"},
    {IncidentKind::kDefusalFailed, "defusal_failed"},
    {IncidentKind::kUntrustedFile, "untrusted_file"},
}};

bool IsTagCharacter(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

}  // namespace

std::string_view EventTag(std::string_view alert) {
  const std::size_t colon = alert.find(": ");
  // "RAT_KILL_FAILED: text" has its colon at 15, so the tag is the first 15 characters; an alert
  // starting with ": " has none.
  if (colon == std::string_view::npos || colon == 0) return {};
  const std::string_view tag = alert.substr(0, colon);
  if (!std::all_of(tag.begin(), tag.end(), IsTagCharacter)) return {};
  return tag;
}

std::optional<IncidentKind> IncidentFor(std::string_view alert) {
  const std::string_view tag = EventTag(alert);
  // An empty tag matches no rule, since every rule's tag has text.
  for (const IncidentRule& rule : kIncidentRules) {
    if (rule.tag == tag) return rule.kind;
  }
  return std::nullopt;
}

std::string_view KindName(IncidentKind kind) {
  for (const KindText& entry : kKindNames) {
    if (entry.kind == kind) return entry.name;
  }
  return {};
}

std::optional<IncidentKind> KindNamed(std::string_view name) {
  for (const KindText& entry : kKindNames) {
    if (entry.name == name) return entry.kind;
  }
  return std::nullopt;
}

}  // namespace shop
