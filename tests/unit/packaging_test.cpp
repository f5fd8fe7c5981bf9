// What macOS reads about the sentry: the Info.plist the build generates (embedded in the program
// on macOS), the hardened-runtime entitlements and the device-management profiles of
// packaging/profiles. Each is read as a property list by Python's plistlib, so that a file macOS
// would refuse fails here, and its identifiers are held against the program's own.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "common/process.h"
#include "trellax/layout.h"
#include "trellax/lockup.h"

namespace {

const std::string kSource = TRELLAX_TEST_SOURCE_DIR;
const std::string kBinary = TRELLAX_TEST_BINARY_DIR;

// The property list at `path` as JSON (dates and data as text); null when it is not one.
nlohmann::json ReadPropertyList(const std::string& path) {
  const proc::RunResult run =
      proc::Run({"python3", "-c",
                 "import json, plistlib, sys\n"
                 "with open(sys.argv[1], 'rb') as f:\n"
                 "    print(json.dumps(plistlib.load(f, fmt=plistlib.FMT_XML), default=str))\n",
                 path},
                proc::Capture::kSeparate);
  if (!run.Succeeded()) {
    ADD_FAILURE() << path << " is no property list: " << run.error_output << run.error;
    return nullptr;
  }
  return nlohmann::json::parse(run.output);
}

bool HavePython() { return proc::Run({"python3", "-c", "import plistlib"}).Succeeded(); }

std::string BundleIdentifier() {
  const nlohmann::json info = ReadPropertyList(kBinary + "/generated/Info.plist");
  return info.is_object() ? info.value("CFBundleIdentifier", "") : "";
}

// The designated requirement of a Developer ID program: its identifier and its team.
std::string DeveloperIdRequirement(const std::string& identifier, const std::string& team) {
  return "identifier \"" + identifier +
         "\" and anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] /* exists "
         "*/ and certificate leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate "
         "leaf[subject.OU] = " +
         team;
}

// Top-level keys every configuration profile needs; returns its payloads.
nlohmann::json CheckProfile(const nlohmann::json& profile, std::set<std::string>& uuids) {
  EXPECT_EQ(profile.value("PayloadType", ""), "Configuration");
  EXPECT_EQ(profile.value("PayloadVersion", 0), 1);
  EXPECT_EQ(profile.value("PayloadOrganization", ""), "SHOP_NAME_PLACEHOLDER");
  EXPECT_TRUE(uuids.insert(profile.value("PayloadUUID", "")).second) << "repeated PayloadUUID";
  nlohmann::json payloads = profile.value("PayloadContent", nlohmann::json::array());
  EXPECT_EQ(payloads.size(), 1u);
  for (const auto& payload : payloads) {
    EXPECT_EQ(payload.value("PayloadVersion", 0), 1);
    EXPECT_TRUE(payload.value("PayloadIdentifier", "")
                    .starts_with(profile.value("PayloadIdentifier", "?") + "."));
    EXPECT_TRUE(uuids.insert(payload.value("PayloadUUID", "")).second) << "repeated PayloadUUID";
  }
  return payloads;
}

TEST(Packaging, InfoPlistNamesTheProgramAndSaysWhyItAsksForAutomation) {
  if (!HavePython()) GTEST_SKIP() << "python3 with plistlib is needed";
  const nlohmann::json info = ReadPropertyList(kBinary + "/generated/Info.plist");
  ASSERT_TRUE(info.is_object());
  EXPECT_EQ(info.value("CFBundleName", ""), "TRELLAX");
  EXPECT_EQ(info.value("CFBundlePackageType", ""), "APPL");
  // Signed as <package identifier>.trellax by packaging/sign.sh.
  EXPECT_EQ(info.value("CFBundleIdentifier", ""), "com.ondracor.trellax.trellax");
  // macOS wants plain numbers; the product version adds its stage after them.
  const std::string version = info.value("CFBundleShortVersionString", "");
  const std::string product = trellax::kProductVersion;
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(version.find_first_not_of("0123456789."), std::string::npos) << version;
  EXPECT_TRUE(product == version || product.starts_with(version + "-")) << version;
  EXPECT_EQ(info.value("CFBundleVersion", ""), version);
  // One plain sentence, which macOS shows in the consent prompt.
  const std::string why = info.value("NSAppleEventsUsageDescription", "");
  EXPECT_NE(why.find("browser"), std::string::npos) << why;
  EXPECT_NE(why.find("scam"), std::string::npos) << why;
  EXPECT_TRUE(why.ends_with(".")) << why;
  EXPECT_EQ(why.find(". "), std::string::npos) << why;
}

TEST(Packaging, EntitlementsLetTheHardenedSentrySendAppleEvents) {
  if (!HavePython()) GTEST_SKIP() << "python3 with plistlib is needed";
  const nlohmann::json entitlements =
      ReadPropertyList(kSource + "/packaging/entitlements/trellax.plist");
  ASSERT_TRUE(entitlements.is_object());
  EXPECT_EQ(entitlements.value("com.apple.security.automation.apple-events", false), true);
}

TEST(Packaging, AutomationProfileAllowsTheSentryToAskEachBrowser) {
  if (!HavePython()) GTEST_SKIP() << "python3 with plistlib is needed";
  const std::string sentry = BundleIdentifier();
  ASSERT_FALSE(sentry.empty());
  const nlohmann::json profile =
      ReadPropertyList(kSource + "/packaging/profiles/trellax-automation.mobileconfig");
  ASSERT_TRUE(profile.is_object());
  std::set<std::string> uuids;
  const nlohmann::json payloads = CheckProfile(profile, uuids);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].value("PayloadType", ""), "com.apple.TCC.configuration-profile-policy");
  const nlohmann::json rules = payloads[0]["Services"]["AppleEvents"];

  // The browsers the lockup check asks, in its order, by their bundle identifiers.
  struct Receiver {
    std::string label;
    std::string bundle;
    std::string requirement;
  };
  const Receiver receivers[] = {
      {"Safari", "com.apple.Safari", "identifier \"com.apple.Safari\" and anchor apple"},
      {"Google Chrome", "com.google.Chrome",
       DeveloperIdRequirement("com.google.Chrome", "EQHXZ8M8AV")},
      {"Microsoft Edge", "com.microsoft.edgemac",
       DeveloperIdRequirement("com.microsoft.edgemac", "UBF8T346G9")},
      {"Brave Browser", "com.brave.Browser",
       DeveloperIdRequirement("com.brave.Browser", "KL8N8XSYF4")},
  };
  ASSERT_EQ(rules.size(), std::size(receivers));
  ASSERT_EQ(std::size(receivers), trellax::kBrowserQueries.size());
  for (size_t i = 0; i < rules.size(); ++i) {
    SCOPED_TRACE(receivers[i].label);
    EXPECT_EQ(receivers[i].label, trellax::kBrowserQueries[i].label);
    const nlohmann::json& rule = rules[i];
    EXPECT_EQ(rule.value("Identifier", ""), sentry);
    EXPECT_EQ(rule.value("IdentifierType", ""), "bundleID");
    // The shop puts its Team ID where the placeholder stands.
    EXPECT_EQ(rule.value("CodeRequirement", ""),
              DeveloperIdRequirement(sentry, "TEAMID_PLACEHOLDER"));
    EXPECT_EQ(rule.value("AEReceiverIdentifier", ""), receivers[i].bundle);
    EXPECT_EQ(rule.value("AEReceiverIdentifierType", ""), "bundleID");
    EXPECT_EQ(rule.value("AEReceiverCodeRequirement", ""), receivers[i].requirement);
    EXPECT_EQ(rule.value("Authorization", ""), "Allow");
  }
}

TEST(Packaging, LoginItemProfileManagesTheSentrysAgentByItsLabel) {
  if (!HavePython()) GTEST_SKIP() << "python3 with plistlib is needed";
  const nlohmann::json profile =
      ReadPropertyList(kSource + "/packaging/profiles/trellax-login-item.mobileconfig");
  ASSERT_TRUE(profile.is_object());
  std::set<std::string> uuids;
  // Both profiles may be installed side by side: no identifier may repeat between them.
  CheckProfile(ReadPropertyList(kSource + "/packaging/profiles/trellax-automation.mobileconfig"),
               uuids);
  const nlohmann::json payloads = CheckProfile(profile, uuids);
  ASSERT_EQ(payloads.size(), 1u);
  EXPECT_EQ(payloads[0].value("PayloadType", ""), "com.apple.servicemanagement");
  const nlohmann::json rules = payloads[0].value("Rules", nlohmann::json::array());
  ASSERT_EQ(rules.size(), 1u);
  EXPECT_EQ(rules[0].value("RuleType", ""), "Label");
  EXPECT_EQ(rules[0].value("RuleValue", ""), trellax::kAgentLabel);
}

}  // namespace
