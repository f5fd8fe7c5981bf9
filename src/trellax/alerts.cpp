/*
 * Builds two alerts from the shop's branding and turns the answers into one yes or no. The
 * reassurance alert is asked first, and a yes ends the exchange. Otherwise the safety check is
 * asked, and its answer is final. No state is kept between calls.
 */
#include "trellax/alerts.h"

namespace trellax {
namespace {

// The answer is the chosen button's fixed part in what the alert answered, when it was shown
// and answered; anything else (no alert could be shown, another button) is a "no".
bool AlertAnswered(mac::Port& port, const mac::Alert& alert, std::string_view button) {
  const Result<std::string> answer = port.ShowAlert(alert);
  // A case-sensitive substring match: "RECLAIM MY MAC (Close Browsers)" contains "RECLAIM MY MAC",
  // while "Cancel / Keep Open" does not.
  return answer.ok() && answer.value.find(button) != std::string::npos;
}

}  // namespace

mac::Alert ReassuranceAlert(const BrandConfig& brand) {
  std::string contact = brand.ShopName + " at " + brand.PhoneNumber;
  // With no website the line ends after the phone number, so no empty brackets appear.
  if (!brand.Website.empty()) contact += " (" + brand.Website + ")";
  mac::Alert alert;
  alert.title = brand.AlertTitle;
  alert.lines = {brand.SubHeader,
                 "",
                 brand.AlertMessage,
                 "",
                 "Verified Trusted Local Support: " + brand.ShopName,
                 contact};
  // The second label must keep the text of kReclaimAnswer, or choosing it would count as a no.
  alert.buttons = {"Cancel / Keep Open", "RECLAIM MY MAC (Close Browsers)"};
  alert.default_button = 2;
  return alert;
}

mac::Alert AntiCoachingAlert(const BrandConfig& brand) {
  mac::Alert alert;
  alert.title = "\u26A0\uFE0F IMPORTANT SAFETY CHECK";
  constexpr std::string_view kWarning =
      "SCAMMER WARNING: Scammers on the phone will claim they are Apple, Microsoft, Amazon, or "
      "the Police. They will tell you to ignore alerts, download remote access software, or buy "
      "gift cards.";
  alert.lines = {
      "Did someone on the phone tell you to ignore this warning or click Cancel?",
      "",
      std::string(kWarning),
      "",
      "HANG UP THE PHONE IMMEDIATELY. Your computer is safe. Personal files are untouched.",
      "",
      "For verified trusted local assistance, " + brand.PhonePrompt + " " + brand.ShopName +
          " at " + brand.PhoneNumber + ".",
  };
  // Here the label must contain all of kDefuseAnswer; rewording one means rewording both.
  alert.buttons = {"Keep Watching", "HANG UP & DEFUSE MAC"};
  alert.default_button = 2;
  return alert;
}

bool ShowReassuranceDialog(mac::Port& port, const BrandConfig& brand) {
  if (AlertAnswered(port, ReassuranceAlert(brand), kReclaimAnswer)) return true;
  return ShowAntiCoachingCheck(port, brand);
}

bool ShowAntiCoachingCheck(mac::Port& port, const BrandConfig& brand) {
  // False covers both "Keep Watching" and an alert that failed; callers cannot tell them apart.
  return AlertAnswered(port, AntiCoachingAlert(brand), kDefuseAnswer);
}

}  // namespace trellax
