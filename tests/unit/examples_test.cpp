// The example configuration files, placed where examples/README.md tells a shop to put them and
// read by the programs' own loaders: every value arrives, and the "_comment" members that explain
// the fields change nothing. The installed examples folder itself is read by no one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sondrel/brand.h"
#include "support/sandbox.h"
#include "trellax/brand.h"
#include "trellax/layout.h"
#include "trellax/remote_tools.h"
#include "trellax/updater.h"
#include "trellax/whitelist.h"

namespace {

using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// The path is fixed at compile time, so the tests read the example files of the source tree
// itself. The macro has to expand to a string literal, and wrapping it in std::string is what lets
// the + operator join the folder name.
const std::string kExamples = std::string(TRELLAX_TEST_SOURCE_DIR) + "/examples";

// An empty file is recorded as a failure under its name, yet its text is still returned and the
// calling test runs on: the ASSERT_ macros need a function returning void. Without this check the
// last test could pass on empty examples, since it expects the loaders to give plain defaults.
std::string Example(const std::string& name) {
  std::string text = ReadText(kExamples + "/" + name);
  EXPECT_FALSE(text.empty()) << name;
  return text;
}

// A private installation tree whose programs run from its bin folder.
struct Installation {
  // Members are initialised in the order they are declared, so temp must come before root, and
  // root before layout and agent. Destruction runs the other way and takes temp last.
  TempDir temp;
  std::string root = temp.path() + "/TRELLAX";
  // Both arguments are the same root, so the layout has no second directory outside the temporary
  // tree.
  trellax::Layout layout = trellax::MakeLayout(root, root);
  // Just a path: nothing is created here. The tests hand it to CandidateBrandPaths as the place
  // the agent runs from.
  std::string agent = root + "/bin/sondrel";
};

TEST(Examples, BrandFileGivesEveryField) {
  Installation install;
  WriteText(install.layout.ConfigDir + "/brand.json", Example("brand.json"));
  const trellax::BrandConfig brand = trellax::LoadBrandConfig(install.layout);
  struct Field {
    const char* name;
    // A pointer to member lets one loop read a different string of the same BrandConfig for each
    // row; the name beside it exists only to label a failure.
    std::string trellax::BrandConfig::*member;
    const char* expected;
  };
  const Field fields[] = {
      {"ShopName", &trellax::BrandConfig::ShopName, "Fixit Corner"},
      {"PhoneNumber", &trellax::BrandConfig::PhoneNumber, "(555) 010-7788"},
      {"PhonePrompt", &trellax::BrandConfig::PhonePrompt, "Call or Text"},
      {"SupportEmail", &trellax::BrandConfig::SupportEmail, "help@fixit.example"},
      {"Website", &trellax::BrandConfig::Website, "https://fixit.example"},
      {"AlertTitle", &trellax::BrandConfig::AlertTitle,
       "THE SCREEN SHOWING BEHIND THIS PROMPT IS A SCAM"},
      {"SubHeader", &trellax::BrandConfig::SubHeader,
       "Browser audio muted. Never call anyone you do not know or trust."},
      {"AlertMessage", &trellax::BrandConfig::AlertMessage,
       "A browser tab or remote tool has seized your screen to scare you into calling an "
       "unauthorized call center. If you need assistance, please Call or Text Fixit Corner at "
       "(555) 010-7788."},
      {"TechnicianNote", &trellax::BrandConfig::TechnicianNote,
       "Apple, Microsoft, banks, and Law Enforcement will NEVER freeze your screen, demand remote "
       "access, threaten arrest, or ask for payment via gift cards or Bitcoin."},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each field that differs.
  for (const Field& field : fields) {
    // The dot in field.member binds tighter than .*, so the member pointer is fetched from the row
    // first and then applied to brand.
    EXPECT_EQ(brand.*field.member, field.expected) << field.name;
  }
}

TEST(Examples, WhitelistGivesItsThreeTools) {
  Installation install;
  WriteText(install.layout.ConfigDir + "/rat_whitelist.json", Example("rat_whitelist.json"));
  // The braces fill the members by position: schema version, description, then the tools, each as
  // name, bundle id, process names and reason. Reordering those members or inserting one in the
  // struct means changing this initialiser too.
  const trellax::RatWhitelist expected{"1.0",
                                       "Remote access tools this shop allows on the customer's Mac",
                                       {
                                           {"Apple Screen Sharing",
                                            "com.apple.ScreenSharing",
                                            {"Screen Sharing", "screensharingd"},
                                            "Native macOS Remote Management"},
                                           {"AnyViewer",
                                            "com.anyviewer.anyviewer",
                                            {"AnyViewer", "anyviewer", "AnyViewerService"},
                                            "Ondracor Authorized Remote Support Tool"},
                                           {"TeamViewer",
                                            "com.teamviewer.TeamViewer",
                                            {"TeamViewer"},
                                            "Customer's own IT department uses it"},
                                       }};
  EXPECT_EQ(trellax::LoadRatWhitelist(install.layout), expected);
}

// The file extends the built-in list and does not replace it, and its tool is expected after the
// built-in ones.
TEST(Examples, RemoteToolsFileAddsItsToolToTheBuiltInCatalogue) {
  Installation install;
  WriteText(install.layout.ConfigDir + "/remote_tools.json", Example("remote_tools.json"));
  const trellax::LoadedRemoteTools loaded = trellax::LoadRemoteTools(install.layout);
  // The streamed message is evaluated only when the assertion fails, that is when problem holds a
  // value, so the dereference never meets an empty one.
  ASSERT_FALSE(loaded.problem) << *loaded.problem;
  // Counting from the built-in catalogue keeps this true when that list grows. It is an ASSERT
  // because back() on an empty vector is undefined; a size of n + 1 guarantees one element.
  ASSERT_EQ(loaded.catalogue.Tools.size(), trellax::BuiltinRemoteTools().Tools.size() + 1);
  const trellax::RemoteTool& tool = loaded.catalogue.Tools.back();
  EXPECT_EQ(tool.Name, "Acme Remote Helper");
  EXPECT_EQ(tool.BundleIds, std::vector<std::string>{"com.acme.remotehelper"});
  // The extra parentheses keep the comma between the two names from splitting the macro's
  // arguments; braces do not protect it. The one-element lists have no such comma and need none.
  EXPECT_EQ(tool.ProcessNames, (std::vector<std::string>{"AcmeHelper", "acmehelperd"}));
  EXPECT_EQ(tool.TeamIds, std::vector<std::string>{"A1B2C3D4E5"});
  EXPECT_TRUE(tool.SigningIds.empty());
  EXPECT_EQ(tool.AppPaths, std::vector<std::string>{"/Applications/Acme Remote Helper.app"});
  EXPECT_FALSE(tool.Source.empty());
}

TEST(Examples, VersionFileOpensTheChannelAtItsAddress) {
  Installation install;
  WriteText(install.layout.ConfigDir + "/version.json", Example("version.json"));
  // The second argument is the address to fall back on. It differs from the one in the file, so
  // the ManifestURL check below proves that the file's value replaced it.
  const trellax::VersionManifest local =
      trellax::LoadLocalManifest(install.layout, "https://default.example/version.json");
  EXPECT_TRUE(local.PublicAutoUpdateAvailable);
  EXPECT_EQ(local.ManifestURL, "https://updates.fixit.example/trellax/version.json");
  EXPECT_EQ(local.Version, trellax::kProductVersion);
  // The addresses are listed because an initialiser list cannot hold references, and listing the
  // strings themselves would copy them.
  for (const std::string* unused :
       {&local.Product, &local.ReleaseName, &local.BuildDate, &local.Channel, &local.DownloadURL,
        &local.Sha256, &local.UpdateNotes}) {
    EXPECT_EQ(*unused, "");
  }
}

// The file lies in the root, one level above the bin folder of the agent. The random temporary
// path can reach the candidates only through install.agent, so finding it shows that the search
// looks in the parent of bin.
TEST(Examples, AgentBrandingBesideTheInstallationEnablesTheAgent) {
  Installation install;
  WriteText(install.root + "/branding.json", Example("sondrel-branding.json"));
  const std::vector<std::string> candidates = sondrel::CandidateBrandPaths("", install.agent);
  const Result<sondrel::ActiveConfig> loaded = sondrel::LoadActiveConfigFrom(candidates);
  // The message dereferences error only on failure. Stopping here also keeps the checks below from
  // reading the value of a failed result.
  ASSERT_TRUE(loaded.ok()) << *loaded.error;
  const sondrel::ActiveConfig& config = loaded.value;
  // Pins down which candidate was used, so a branding file elsewhere on the machine cannot satisfy
  // the test.
  EXPECT_EQ(config.SourcePath, install.root + "/branding.json");

  const sondrel::SupportBranding& branding = config.Branding;
  EXPECT_EQ(branding.CompanyName, "Fixit Corner");
  EXPECT_EQ(branding.PhoneNumber, "(555) 010-7788");
  EXPECT_EQ(branding.SupportUrl, "https://fixit.example/support");
  EXPECT_EQ(branding.BrandingToken, "FIXIT-0042");
  EXPECT_EQ(branding.TicketUploadUrl, "https://dashboard.fixit.example/api/bench-tickets");
  EXPECT_EQ(branding.TicketApiKey, "");
  // The block is absent, not present with empty values, so the telemetry settings checked below
  // cannot have come from it.
  EXPECT_FALSE(branding.FleetBeacon.has_value());

  const sondrel::FleetTelemetryConfig& telemetry = config.Telemetry;
  EXPECT_TRUE(telemetry.Enabled);
  EXPECT_EQ(telemetry.TokenId, "FIXIT-0042");
  EXPECT_EQ(telemetry.EndpointUrl, "https://fleet.fixit.example/api/diagnostics");
  // An optional keeps "not set" apart from an explicit false; the example is expected to leave it
  // unset.
  EXPECT_FALSE(telemetry.ReportOnAlert.has_value());
  EXPECT_EQ(telemetry.LanBenchPort, sondrel::kDefaultLanBenchPort);
  EXPECT_EQ(telemetry.ShopSubnet, "");
  EXPECT_EQ(config.ActiveMode, "4");
  EXPECT_TRUE(config.AllowCustPII);
}

// `cmake --install` puts the examples in examples/ below the installation root: none of the
// programs may take them for the live configuration.
TEST(Examples, TheInstalledExamplesFolderConfiguresNothing) {
  Installation install;
  for (const char* name : {"brand.json", "rat_whitelist.json", "version.json",
                           "sondrel-branding.json", "master_bench_ledger.csv"}) {
    WriteText(install.root + "/examples/" + name, Example(name));
  }
  // The expected values come from the default functions, so changing a built-in default needs no
  // edit here.
  EXPECT_EQ(trellax::LoadBrandConfig(install.layout).ShopName,
            trellax::DefaultBrandConfig().ShopName);
  EXPECT_EQ(trellax::LoadRatWhitelist(install.layout), trellax::DefaultRatWhitelist());
  const trellax::VersionManifest local =
      trellax::LoadLocalManifest(install.layout, "https://default.example/version.json");
  EXPECT_FALSE(local.PublicAutoUpdateAvailable);
  // The same fallback address that the version test sees replaced has to come back unchanged here.
  EXPECT_EQ(local.ManifestURL, "https://default.example/version.json");
  const Result<sondrel::ActiveConfig> agent =
      sondrel::LoadActiveConfigFrom(sondrel::CandidateBrandPaths("", install.agent));
  // An ASSERT, because the next line dereferences error, which a successful result does not
  // promise to hold.
  ASSERT_FALSE(agent.ok());
  EXPECT_EQ(*agent.error, sondrel::kDormantError);
}

}  // namespace
