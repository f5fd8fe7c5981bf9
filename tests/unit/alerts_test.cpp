#include "trellax/alerts.h"

#include <gtest/gtest.h>

#include "build_settings.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakeRule;
using testing_support::Sandbox;
using testing_support::UseFakesInProcess;

size_t CountMarks(std::string_view text) {
  size_t count = 0;
  for (size_t at = text.find("%s"); at != std::string_view::npos; at = text.find("%s", at + 2))
    ++count;
  return count;
}

// Every field carries something escaping must handle; the website is empty.
BrandConfig TrickyBrand() {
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

TEST(AlertTemplates, HaveTheirSizesAndMarks) {
  EXPECT_EQ(kReassuranceTemplate.size(), 174u);
  EXPECT_EQ(kAntiCoachingTemplate.size(), 542u);
  EXPECT_EQ(CountMarks(kReassuranceTemplate), 5u);
  EXPECT_EQ(CountMarks(kAntiCoachingTemplate), 3u);
  EXPECT_EQ(kAntiCoachingTemplate.find('\n'), std::string_view::npos);  // one line
}

TEST(AlertScripts, EscapeEachFieldOnceAndPlaceItLiterally) {
  const BrandConfig brand = TrickyBrand();
  EXPECT_EQ(ReassuranceScript(brand),
            "display alert \"100%s \\\"SCAM\\\"\" message \"Audio muted.\nStay calm.\\n\\n"
            "C:\\\\Temp is fine\\n\\nVerified Trusted Local Support: Mac \\\"Doc\\\" \\\\ Repair\\n"
            "Mac \\\"Doc\\\" \\\\ Repair at 555 \\\"0100\\\"\" buttons {\"Cancel / Keep Open\", "
            "\"RECLAIM MY MAC (Close Browsers)\"} default button 2 as critical");
  EXPECT_EQ(AntiCoachingScript(brand), kAntiCoachingHead +
                                           "Ring Mac \\\"Doc\\\" \\\\ Repair at 555 \\\"0100\\\"" +
                                           kAntiCoachingTail);
}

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
  ASSERT_GE(script.size(), tail.size());
  EXPECT_EQ(script.substr(script.size() - tail.size()), tail);
  EXPECT_EQ(script.rfind("display alert \"THE SCREEN SHOWING BEHIND THIS PROMPT IS A SCAM\" "
                         "message \"Browser audio muted. Never call anyone you do not know or "
                         "trust.\\n\\nA browser tab",
                         0),
            0u);
}

const char* const kFirstAlert = "*{\"Cancel / Keep Open\", \"RECLAIM MY MAC (Close Browsers)\"}*";
const char* const kSecondAlert = "*{\"Keep Watching\", \"HANG UP & DEFUSE MAC\"}*";

FakeRule Answer(const char* alert, std::string out, int exit_code = 0, std::string err = "") {
  FakeRule rule;
  rule.args = alert;
  rule.out = std::move(out);
  rule.err = std::move(err);
  rule.exit_code = exit_code;
  return rule;
}

TEST(ShowReassuranceDialog, OutcomeTable) {
  struct Row {
    const char* name;
    FakeRule first;
    FakeRule second;
    bool result;
    bool second_shown;
  };
  const Row rows[] = {
      {"reclaim", Answer(kFirstAlert, "button returned:RECLAIM MY MAC (Close Browsers)\n"),
       Answer(kSecondAlert, "button returned:Keep Watching\n"), true, false},
      {"cancel then hang up", Answer(kFirstAlert, "button returned:Cancel / Keep Open\n"),
       Answer(kSecondAlert, "button returned:HANG UP & DEFUSE MAC\n"), true, true},
      {"cancel then keep watching", Answer(kFirstAlert, "button returned:Cancel / Keep Open\n"),
       Answer(kSecondAlert, "button returned:Keep Watching\n"), false, true},
      {"first failed then hang up",
       Answer(kFirstAlert, "", 1, "execution error: AppleEvent timed out. (-1712)\n"),
       Answer(kSecondAlert, "button returned:HANG UP & DEFUSE MAC\n"), true, true},
      {"both failed", Answer(kFirstAlert, "", 1, "execution error\n"),
       Answer(kSecondAlert, "", 1, "execution error\n"), false, true},
      // The button text only counts together with a zero exit status.
      {"reclaim text but error status",
       Answer(kFirstAlert, "button returned:RECLAIM MY MAC (Close Browsers)\n", 1),
       Answer(kSecondAlert, "button returned:HANG UP & DEFUSE MAC\n", 1), false, true},
      // Standard error is captured together with standard output.
      {"reclaim on stderr", Answer(kFirstAlert, "", 0, "RECLAIM MY MAC (Close Browsers)\n"),
       Answer(kSecondAlert, ""), true, false},
      // Exact letter case.
      {"lower-case reclaim", Answer(kFirstAlert, "button returned:reclaim my mac\n"),
       Answer(kSecondAlert, "", 0, "HANG UP & DEFUSE MAC"), true, true},
      {"no answer at all", Answer(kFirstAlert, ""), Answer(kSecondAlert, ""), false, true},
  };
  const BrandConfig brand = TrickyBrand();
  for (const Row& row : rows) {
    Sandbox box;
    box.AddRule("osascript", row.first);
    box.AddRule("osascript", row.second);
    bool result;
    {
      UseFakesInProcess fakes(box);
      result = ShowReassuranceDialog(brand);
    }
    EXPECT_EQ(result, row.result) << row.name;
    const auto calls = box.Calls();
    ASSERT_EQ(calls.size(), row.second_shown ? 2u : 1u) << row.name;
    EXPECT_EQ(calls[0].args, (std::vector<std::string>{"-e", ReassuranceScript(brand)}));
    if (row.second_shown) {
      EXPECT_EQ(calls[1].args, (std::vector<std::string>{"-e", AntiCoachingScript(brand)}));
    }
  }
}

TEST(ShowReassuranceDialog, WithoutOsascriptDeclines) {
  Sandbox bare;  // no fakes installed and no osascript on a Linux PATH
  UseFakesInProcess fakes(bare);
  EXPECT_FALSE(ShowReassuranceDialog(TrickyBrand()));
  EXPECT_FALSE(ShowAntiCoachingCheck(TrickyBrand()));
}

TEST(ShowAntiCoachingCheck, ShowsOnlyTheSafetyCheck) {
  Sandbox box;
  box.AddRule("osascript", Answer(kSecondAlert, "button returned:HANG UP & DEFUSE MAC\n"));
  bool result;
  {
    UseFakesInProcess fakes(box);
    result = ShowAntiCoachingCheck(TrickyBrand());
  }
  EXPECT_TRUE(result);
  ASSERT_EQ(box.Calls().size(), 1u);
  EXPECT_EQ(box.Calls()[0].args,
            (std::vector<std::string>{"-e", AntiCoachingScript(TrickyBrand())}));
}

}  // namespace
}  // namespace trellax
