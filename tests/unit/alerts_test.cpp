/*
 * Checks the wording of the two scam alerts and the decision drawn from their answers. The script
 * tests build an alert from a brand, turn it into the AppleScript text the adapter would run, and
 * compare that text whole or by its two ends. The dialog tests queue answers in a fake port, call
 * the dialog, and then look at both the returned bool and the alerts the port recorded.
 */
#include "trellax/alerts.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "mac/commands.h"
#include "support/fake_port.h"

namespace trellax {
namespace {

using testing_support::FakePort;

// The script the system's adapter runs for each alert.
std::string ReassuranceScript(const BrandConfig& brand) {
  return mac::AlertScript(ReassuranceAlert(brand));
}
std::string AntiCoachingScript(const BrandConfig& brand) {
  return mac::AlertScript(AntiCoachingAlert(brand));
}

// Every field carries something escaping must handle; the website is empty.
BrandConfig TrickyBrand() {
  // The percent sign in the title would show up any printf-style formatting, and the two fields
  // marked unused must not turn up in either script.
  BrandConfig brand;
  brand.ShopName = "Mac \"Doc\" \\ Repair";
  brand.PhoneNumber = "555 \"0100\"";
  brand.PhonePrompt = "Ring";
  brand.SupportEmail = "unused \"mail\"";
  brand.Website = "";
  brand.AlertTitle = "100%s \"SCAM\"";
  brand.SubHeader = "Audio muted.\nStay calm.";
  brand.AlertMessage = "C:\\Temp is fine";
  brand.TechnicianNote = "unused";
  return brand;
}

const std::string kAntiCoachingHead =
    "display alert \"\u26A0\uFE0F IMPORTANT SAFETY CHECK\" message \"Did someone on the phone tell "
    "you to ignore this warning or click Cancel?\\n\\nSCAMMER WARNING: Scammers on the phone will "
    "claim they are Apple, Microsoft, Amazon, or the Police. They will tell you to ignore alerts, "
    "download remote access software, or buy gift cards.\\n\\nHANG UP THE PHONE IMMEDIATELY. "
    "Your computer is safe. Personal files are untouched.\\n\\nFor verified trusted local "
    "assistance, ";
const std::string kAntiCoachingTail =
    ".\" buttons {\"Keep Watching\", \"HANG UP & DEFUSE MAC\"} default button 2 as critical";

TEST(AlertScripts, EscapeEachFieldOnceAndPlaceItLiterally) {
  const BrandConfig brand = TrickyBrand();
  // Quotes and backslashes gain one backslash each, while the line break inside SubHeader passes
  // through as a real one; the breaks between the parts are a backslash and an n for AppleScript
  // to read. With no website the contact line ends at the phone number, without brackets.
  EXPECT_EQ(ReassuranceScript(brand),
            "display alert \"100%s \\\"SCAM\\\"\" message \"Audio muted.\nStay calm.\\n\\n"
            "C:\\\\Temp is fine\\n\\nVerified Trusted Local Support: Mac \\\"Doc\\\" \\\\ Repair\\n"
            "Mac \\\"Doc\\\" \\\\ Repair at 555 \\\"0100\\\"\" buttons {\"Cancel / Keep Open\", "
            "\"RECLAIM MY MAC (Close Browsers)\"} default button 2 as critical");
  EXPECT_EQ(AntiCoachingScript(brand), kAntiCoachingHead +
                                           "Ring Mac \\\"Doc\\\" \\\\ Repair at 555 \\\"0100\\\"" +
                                           kAntiCoachingTail);
}

// The head ends in a space and the prompt is followed by a space of its own, so an empty prompt
// leaves both of them in front of "Shop at 1".
TEST(AlertScripts, EmptyPhonePromptLeavesTwoSpaces) {
  BrandConfig brand = TrickyBrand();
  brand.PhonePrompt = "";
  brand.ShopName = "Shop";
  brand.PhoneNumber = "1";
  EXPECT_EQ(AntiCoachingScript(brand), kAntiCoachingHead + " Shop at 1" + kAntiCoachingTail);
}

TEST(AlertScripts, DefaultBrandEndsWithShopAndContactLines) {
  const BrandConfig brand = DefaultBrandConfig();
  const std::string script = ReassuranceScript(brand);
  const std::string tail =
      std::string("\\n\\nVerified Trusted Local Support: Ondracor\\nOndracor at ") +
      build_settings::kDefaultPhoneNumber + " (" + build_settings::kDefaultWebsite +
      ")\" buttons {\"Cancel / Keep Open\", \"RECLAIM MY MAC (Close "
      "Browsers)\"} default button 2 as critical";
  // Without this size check a short script would make the subtraction below wrap around and substr
  // throw.
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  // rfind with start 0 can match only at the very beginning, so a result of 0 is a prefix test.
  EXPECT_EQ(script.rfind("display alert \"THE SCREEN SHOWING BEHIND THIS PROMPT IS A SCAM\" "
                         "message \"Browser audio muted. Never call anyone you do not know or "
                         "trust.\\n\\nA browser tab",
                         0),
            0u);
}

Result<std::string> Button(const char* title) { return Ok(std::string(title)); }
Result<std::string> NotShown() { return Fail<std::string>("execution error"); }

// The reclaim button in the first alert gives true at once. The other first answers in the table,
// a failure included, lead to the second alert, where the hang-up button gives true and the
// remaining answers give false.
TEST(ShowReassuranceDialog, OutcomeTable) {
  struct Row {
    const char* name;
    std::vector<Result<std::string>> answers;
    bool result;
    bool second_shown;
  };
  const Row rows[] = {
      {"reclaim", {Button("RECLAIM MY MAC (Close Browsers)")}, true, false},
      {"cancel then hang up",
       {Button("Cancel / Keep Open"), Button("HANG UP & DEFUSE MAC")},
       true,
       true},
      {"cancel then keep watching",
       {Button("Cancel / Keep Open"), Button("Keep Watching")},
       false,
       true},
      {"first not shown then hang up", {NotShown(), Button("HANG UP & DEFUSE MAC")}, true, true},
      {"neither shown", {NotShown(), NotShown()}, false, true},
      // Exact letter case.
      {"lower-case reclaim",
       {Button("reclaim my mac"), Button("HANG UP & DEFUSE MAC")},
       true,
       true},
      {"no answer at all", {Button(""), Button("")}, false, true},
  };
  const BrandConfig brand = TrickyBrand();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    FakePort port;
    port.alert_answers.assign(row.answers.begin(), row.answers.end());
    EXPECT_EQ(ShowReassuranceDialog(port, brand), row.result);
    // Stops the test on a wrong count, because the lines below index the recorded alerts.
    ASSERT_EQ(port.alerts.size(), row.second_shown ? 2u : 1u);
    EXPECT_EQ(mac::AlertScript(port.alerts[0]), ReassuranceScript(brand));
    if (row.second_shown) {
      EXPECT_EQ(mac::AlertScript(port.alerts[1]), AntiCoachingScript(brand));
    }
  }
}

TEST(ShowAntiCoachingCheck, ShowsOnlyTheSafetyCheck) {
  FakePort port;
  port.alert_answers.push_back(Button("HANG UP & DEFUSE MAC"));
  EXPECT_TRUE(ShowAntiCoachingCheck(port, TrickyBrand()));
  ASSERT_EQ(port.alerts.size(), 1u);
  EXPECT_EQ(mac::AlertScript(port.alerts[0]), AntiCoachingScript(TrickyBrand()));
}

}  // namespace
}  // namespace trellax
