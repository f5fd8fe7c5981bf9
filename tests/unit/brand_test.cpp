/*
 * Checks how brand settings come about: the built-in defaults, what JSON text may change in them,
 * and which of a layout's two brand.json places supplies that text. The defaults are the baseline
 * throughout, since a rejected text or an absent file is expected to give them back rather than an
 * error. The parsing tests hand strings straight to BrandConfigFromJson, while the loading tests
 * write files under a temporary directory and go through MakeLayout and LoadBrandConfig. Those
 * tests change the files step by step, so each load depends on the writes before it.
 */
#include "trellax/brand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "build_settings.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

TEST(BrandDefaults, AlertMessageEndsWithTheDefaultNumber) {
  BrandConfig brand = DefaultBrandConfig();
  EXPECT_EQ(brand.ShopName, "Ondracor");
  EXPECT_EQ(brand.PhoneNumber, build_settings::kDefaultPhoneNumber);
  EXPECT_EQ(brand.PhonePrompt, "Call or Text");
  const std::string tail =
      std::string("please Call or Text Ondracor at ") + build_settings::kDefaultPhoneNumber + ".";
  // Has to stop the test on a short message: the unsigned subtraction below would wrap, and substr
  // would throw std::out_of_range.
  ASSERT_GE(brand.AlertMessage.size(), tail.size());
  EXPECT_EQ(brand.AlertMessage.substr(brand.AlertMessage.size() - tail.size()), tail);
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(brand.AlertMessage.rfind("A browser tab or remote tool has seized your screen", 0), 0u);
}

TEST(BrandFromJson, AppliesTheReaderRules) {
  const BrandConfig defaults = DefaultBrandConfig();
  struct Case {
    const char* name;
    std::string json;
    std::string shop;   // expected ShopName
    std::string phone;  // expected PhoneNumber
  };
  // A wrong type or a syntax error discards the whole text: with PhoneNumber 5, the valid ShopName
  // "A" before it is lost too. An empty or null value leaves just its own field at the default.
  // Keys match without regard to letter case, so "shopname" after "ShopName" counts as a repeat
  // and the later value wins.
  const Case cases[] = {
      {"only shop name", R"({"ShopName":"Fixit"})", "Fixit", defaults.PhoneNumber},
      {"empty string keeps default", R"({"ShopName":""})", "Ondracor", defaults.PhoneNumber},
      {"null keeps default", R"({"ShopName":null})", "Ondracor", defaults.PhoneNumber},
      {"lower-case key", R"({"shopname":"Low"})", "Low", defaults.PhoneNumber},
      {"upper-case key", R"({"SHOPNAME":"Up"})", "Up", defaults.PhoneNumber},
      {"a folded key later still applies", R"({"ShopName":"Exact","shopname":"Folded"})", "Folded",
       defaults.PhoneNumber},
      {"second value wins", R"({"ShopName":"One","ShopName":"Two"})", "Two", defaults.PhoneNumber},
      {"number poisons the file", R"({"ShopName":"A","PhoneNumber":5,"Website":"w"})", "Ondracor",
       defaults.PhoneNumber},
      {"syntax error after valid members", R"({"ShopName":"A","PhoneNumber":"1","Website":"w",})",
       "Ondracor", defaults.PhoneNumber},
      {"extra members ignored", R"({"ProductName":"Other","ShopName":"Shop","Phone":"9"})", "Shop",
       defaults.PhoneNumber},
      {"blank is a value", R"({"ShopName":" "})", " ", defaults.PhoneNumber},
      {"both contact fields", R"({"ShopName":"S","PhoneNumber":"123"})", "S", "123"},
      {"top-level array", R"([{"ShopName":"S"}])", "Ondracor", defaults.PhoneNumber},
      {"empty file", "", "Ondracor", defaults.PhoneNumber},
      {"trailing data", R"({"ShopName":"S"} x)", "Ondracor", defaults.PhoneNumber},
  };
  for (const auto& c : cases) {
    BrandConfig brand = BrandConfigFromJson(c.json);
    EXPECT_EQ(brand.ShopName, c.shop) << c.name;
    EXPECT_EQ(brand.PhoneNumber, c.phone) << c.name;
    // The default alert text names the default shop, and it has to stay that way even when
    // ShopName changes: parsing doesn't rebuild the message.
    EXPECT_EQ(brand.AlertMessage, defaults.AlertMessage) << c.name;
  }
}

TEST(BrandFromJson, InvalidUtf8BecomesReplacementCharacter) {
  // In UTF-8, 0xE9 opens a three-byte sequence, but the quote after it is no continuation byte.
  // Only the bad byte may be replaced, by U+FFFD (EF BF BD); swallowing the quote as well would
  // leave the string unclosed.
  BrandConfig brand = BrandConfigFromJson("{\"ShopName\":\"Caf\xE9\"}");
  EXPECT_EQ(brand.ShopName, "Caf\xEF\xBF\xBD");
}

TEST(LoadBrandConfig, ReadsRootConfigWhenConfigDirHasNone) {
  testing_support::TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/copy");
  EXPECT_EQ(LoadBrandConfig(layout).ShopName, "Ondracor");
  testing_support::WriteText(temp.path() + "/copy/config/brand.json", R"({"ShopName":"Copy"})");
  EXPECT_EQ(LoadBrandConfig(layout).ShopName, "Copy");
  testing_support::WriteText(layout.ConfigDir + "/brand.json", R"({"ShopName":"Primary"})");
  EXPECT_EQ(LoadBrandConfig(layout).ShopName, "Primary");
}

// Another account's brand.json would put its phone number into the alerts as the shop's: it
// counts as absent, and the log names it once per run.
TEST(LoadBrandConfig, AFileOfAnotherAccountCountsAsAbsent) {
  testing_support::TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/copy");
  const std::string planted = layout.ConfigDir + "/brand.json";
  testing_support::WriteText(planted, R"({"ShopName":"Scam Support","PhoneNumber":"1-800-SCAM"})");
  // While the file still belongs to the test's own user it would be accepted, as in the test
  // above, so nothing below could hold.
  if (lchown(planted.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "changing owners needs root";
  ResolveUserFolders(layout, geteuid(), "");
  EXPECT_EQ(LoadBrandConfig(layout).PhoneNumber, build_settings::kDefaultPhoneNumber);
  testing_support::WriteText(temp.path() + "/copy/config/brand.json", R"({"ShopName":"Copy"})");
  EXPECT_EQ(LoadBrandConfig(layout).ShopName, "Copy");
  const auto lines = testing_support::Lines(
      testing_support::ReadText(layout.UserLogsDir + "/trellax_sentinel.log"));
  // Two loads have met the planted file by now, yet one line is expected.
  ASSERT_EQ(lines.size(), 1u);
  // Skips a prefix shaped like "[2026-03-14 09:05:07] ": 19 characters of time, two brackets and a
  // space make 22.
  EXPECT_EQ(lines[0].substr(22), "UNTRUSTED_FILE: " + planted + " owned by uid 4242");

  // Writable by others is as bad as owned by another.
  ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
  // With the owner back at uid 0, the mode alone is left to disqualify the file.
  ASSERT_EQ(chmod(planted.c_str(), 0666), 0);
  (void)std::remove((temp.path() + "/copy/config/brand.json").c_str());  // may not be there
  EXPECT_EQ(LoadBrandConfig(layout).ShopName, "Ondracor");
}

}  // namespace
}  // namespace trellax

namespace trellax {
namespace {

TEST(BrandExample, TheShippedExampleIsReadInFull) {
  const std::string text =
      testing_support::ReadText(std::string(TRELLAX_TEST_SOURCE_DIR) + "/examples/brand.json");
  // Empty text would parse to the defaults, so stopping here points at the example file instead of
  // at three mismatched fields.
  ASSERT_FALSE(text.empty());
  BrandConfig brand = BrandConfigFromJson(text);
  EXPECT_EQ(brand.ShopName, "Fixit Corner");
  EXPECT_EQ(brand.PhoneNumber, "(555) 010-7788");
  EXPECT_EQ(brand.Website, "https://fixit.example");
}

}  // namespace
}  // namespace trellax
