#include "trellax/alerts.h"

#include <initializer_list>

#include "common/process.h"
#include "trellax/system_actions.h"

namespace trellax {
namespace {

// Places the values at the template's %s marks in order. Values are inserted as they are, so a
// "%s" inside a shop text stays literal.
std::string Fill(std::string_view pattern, std::initializer_list<std::string> values) {
  std::string filled;
  auto next = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' &&
        next != values.end()) {
      filled += *next++;
      ++i;
    } else {
      filled += pattern[i];
    }
  }
  return filled;
}

// The answer is the chosen button's title somewhere in the alert's output, from a run that
// ended well; anything else (no osascript, an error, another button) is a "no".
bool AlertAnswered(const std::string& script, std::string_view button) {
  const proc::RunResult run = proc::Run({"osascript", "-e", script}, proc::Capture::kCombined);
  return run.Succeeded() && run.output.find(button) != std::string::npos;
}

}  // namespace

std::string ReassuranceScript(const BrandConfig& brand) {
  // Composed from the raw fields and escaped as one text.
  std::string contact = brand.ShopName + " at " + brand.PhoneNumber;
  if (!brand.Website.empty()) contact += " (" + brand.Website + ")";
  return Fill(kReassuranceTemplate,
              {escapeAppleScript(brand.AlertTitle), escapeAppleScript(brand.SubHeader),
               escapeAppleScript(brand.AlertMessage), escapeAppleScript(brand.ShopName),
               escapeAppleScript(contact)});
}

std::string AntiCoachingScript(const BrandConfig& brand) {
  return Fill(kAntiCoachingTemplate,
              {escapeAppleScript(brand.PhonePrompt), escapeAppleScript(brand.ShopName),
               escapeAppleScript(brand.PhoneNumber)});
}

bool ShowReassuranceDialog(const BrandConfig& brand) {
  if (AlertAnswered(ReassuranceScript(brand), "RECLAIM MY MAC")) return true;
  return ShowAntiCoachingCheck(brand);
}

bool ShowAntiCoachingCheck(const BrandConfig& brand) {
  return AlertAnswered(AntiCoachingScript(brand), "HANG UP & DEFUSE MAC");
}

}  // namespace trellax
