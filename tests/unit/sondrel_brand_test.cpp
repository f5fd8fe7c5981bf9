// Branding discovery: the candidate list, the rules that turn one file into a configuration, and
// the search over the candidates.
#include "sondrel/brand.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/sandbox.h"

namespace sondrel {
namespace {

using testing_support::MachinePath;
using testing_support::MakeDirs;
using testing_support::TempDir;
using testing_support::WriteText;

// The fixed places, as they lie below this test program's machine root.
std::vector<std::string> Fixed() {
  // The order is part of the contract. Every row of the candidate table ends with this list and is
  // compared as a whole vector, so swapping two places in the search fails all of them, not just
  // the row that lists the fixed places alone.
  return {
      MachinePath("/Library/Application Support/Corvane/branding.json"),
      MachinePath("/Library/Application Support/Kelvaro/branding.json"),
      MachinePath("/usr/local/etc/corvane/branding.json"),
  };
}

// Takes `head` by value so that a row's brace list can be extended in place, then appends `tail`
// in order. Duplicates stay: the row with the agent at the root expects `/branding.json` and
// `/config/brand.json` twice each, so removing repeats here would make that row wrong.
std::vector<std::string> Concat(std::vector<std::string> head,
                                const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// One row of the candidate table. An empty `explicit_path` or `executable` means that input is
// unknown, and its group then adds no entries at all rather than entries relative to the working
// folder.
struct CandidateCase {
  const char* name;
  // When set, this yields six entries: the path itself exactly as written, then five file names
  // looked up in its folder. Only the folder used for those five is cleaned.
  std::string explicit_path;
  // When set, this yields eight entries: six in the folder that holds the executable, then two in
  // the folder above it. The folder above the root is the root itself, which is where the repeated
  // entries come from.
  std::string executable;
  // The complete list, not a subset. With both inputs given it has 6 + 8 + 3 = 17 entries.
  std::vector<std::string> expected;
};

// Earlier groups take precedence: what the caller names, then what lies around the executable,
// then the machine-wide places. The test creates none of these paths, so the list has to come out
// the same whether or not the files exist; finding out which ones are usable is left to
// `LoadActiveConfigFrom`.
TEST(CandidateBrandPaths, ListsTheThreeGroupsInOrder) {
  // Cleaning, traced for `a//../shop/./x.json`: the folder part `a//../shop/.` becomes `shop`,
  // giving `shop/branding.json` and so on, while the first entry keeps its odd spelling. For the
  // bare `my.json` the folder adds no prefix, so the neighbour is `branding.json` and not
  // `./branding.json`.
  const CandidateCase cases[] = {
      {"nothing known: the fixed places only", "", "", Fixed()},
      {"all three groups", "/etc/shop/my.json", "/Users/Shared/Tools/Corvane/dist/sondrel",
       Concat({"/etc/shop/my.json", "/etc/shop/branding.json", "/etc/shop/brand.json",
               "/etc/shop/brands/default.json", "/etc/shop/brands/Ondracor.json",
               "/etc/shop/brands/Brixholm.json", "/Users/Shared/Tools/Corvane/dist/branding.json",
               "/Users/Shared/Tools/Corvane/dist/config/branding.json",
               "/Users/Shared/Tools/Corvane/dist/config/brand.json",
               "/Users/Shared/Tools/Corvane/dist/brands/default.json",
               "/Users/Shared/Tools/Corvane/dist/brands/Ondracor.json",
               "/Users/Shared/Tools/Corvane/dist/brands/Brixholm.json",
               "/Users/Shared/Tools/Corvane/branding.json",
               "/Users/Shared/Tools/Corvane/config/brand.json"},
              Fixed())},
      {"a bare file name stays relative to the working folder", "my.json", "",
       Concat({"my.json", "branding.json", "brand.json", "brands/default.json",
               "brands/Ondracor.json", "brands/Brixholm.json"},
              Fixed())},
      {"a trailing slash looks inside the folder", "conf/", "",
       Concat({"conf/", "conf/branding.json", "conf/brand.json", "conf/brands/default.json",
               "conf/brands/Ondracor.json", "conf/brands/Brixholm.json"},
              Fixed())},
      {"the explicit path is kept as given, its folder cleaned", "a//../shop/./x.json", "",
       Concat(
           {"a//../shop/./x.json", "shop/branding.json", "shop/brand.json",
            "shop/brands/default.json", "shop/brands/Ondracor.json", "shop/brands/Brixholm.json"},
           Fixed())},
      {"a file directly under the root", "/x.json", "",
       Concat({"/x.json", "/branding.json", "/brand.json", "/brands/default.json",
               "/brands/Ondracor.json", "/brands/Brixholm.json"},
              Fixed())},
      {"an agent in the sentry's bin folder reaches its config folder", "",
       "/Users/Shared/Tools/TRELLAX/bin/sondrel",
       Concat({"/Users/Shared/Tools/TRELLAX/bin/branding.json",
               "/Users/Shared/Tools/TRELLAX/bin/config/branding.json",
               "/Users/Shared/Tools/TRELLAX/bin/config/brand.json",
               "/Users/Shared/Tools/TRELLAX/bin/brands/default.json",
               "/Users/Shared/Tools/TRELLAX/bin/brands/Ondracor.json",
               "/Users/Shared/Tools/TRELLAX/bin/brands/Brixholm.json",
               "/Users/Shared/Tools/TRELLAX/branding.json",
               "/Users/Shared/Tools/TRELLAX/config/brand.json"},
              Fixed())},
      {"an agent at the root: .. stays at the root, the list keeps both", "", "/sondrel",
       Concat({"/branding.json", "/config/branding.json", "/config/brand.json",
               "/brands/default.json", "/brands/Ondracor.json", "/brands/Brixholm.json",
               "/branding.json", "/config/brand.json"},
              Fixed())},
  };
  // A mismatch is recorded without leaving the loop, so one run reports all the rows that fail,
  // each by its name.
  for (const CandidateCase& c : cases) {
    EXPECT_EQ(CandidateBrandPaths(c.explicit_path, c.executable), c.expected) << c.name;
  }
}

// ---- One file's content ----

struct Expected {
  // Empty is a valid expectation: a missing token does not stop a file from enabling, whereas a
  // blank endpoint does.
  std::string token;
  std::string endpoint;
  // Signed 64-bit, because the file's number is not checked against the range of real ports: -8080
  // is kept as it is. 9223372036854775808 is one more than the type can hold, and that row expects
  // the file to be passed over, not a clamped or wrapped value.
  std::int64_t port = kDefaultLanBenchPort;
  std::string company;
};

// One row of the content table. There is a single kind of refusal, so a syntax error, a member of
// the wrong type and a file that simply enables nothing all look the same to the caller.
struct FileCase {
  const char* name;
  // Rows that need exact bytes, such as the byte order mark or broken UTF-8, use ordinary
  // literals, since a raw string does not interpret `\x`. For the same reason the `\t` in the raw
  // row with the blank endpoint reaches the parser as a JSON escape and becomes a tab only there.
  std::string content;
  std::optional<Expected> expected;  // nothing: the file is passed over
};

// A non-null `SupportBranding` selects the nested shape, otherwise the top level is read. Within
// it an enabled `FleetTelemetry` is chosen first, then an enabled `FleetBeacon`, then, in the
// nested shape only, an upload address together with a token or a key. The choice is made before
// the endpoint is checked, so a chosen block with a blank endpoint ends the matter and the next
// block is not tried.
TEST(ConfigFromBrandFile, AppliesTheEnablingRules) {
  const FileCase cases[] = {
      {"nested, FleetTelemetry enabled",
       R"({"SupportBranding":{"CompanyName":"Brixholm Repair","FleetTelemetry":
          {"Enabled":true,"TokenId":"TK-1","EndpointUrl":"https://fleet.example/in"}}})",
       Expected{"TK-1", "https://fleet.example/in", 9477, "Brixholm Repair"}},
      {"FleetTelemetry disabled, FleetBeacon enabled",
       R"({"SupportBranding":{"FleetTelemetry":{"Enabled":false,"TokenId":"T","EndpointUrl":"https://t"},
          "FleetBeacon":{"Enabled":true,"TokenId":"B","EndpointUrl":"https://b"}}})",
       Expected{"B", "https://b", 9477, ""}},
      {"FleetTelemetry wins over an enabled FleetBeacon",
       R"({"SupportBranding":{"FleetBeacon":{"Enabled":true,"TokenId":"B","EndpointUrl":"https://b"},
          "FleetTelemetry":{"Enabled":true,"TokenId":"T","EndpointUrl":"https://t"}}})",
       Expected{"T", "https://t", 9477, ""}},
      {"a blank endpoint hides an enabled FleetBeacon",
       R"({"SupportBranding":{"FleetTelemetry":{"Enabled":true,"TokenId":"T","EndpointUrl":" \t "},
          "FleetBeacon":{"Enabled":true,"TokenId":"B","EndpointUrl":"https://b"}}})",
       std::nullopt},
      {"an endpoint of Unicode white space is blank",
       "{\"FleetTelemetry\":{\"Enabled\":true,\"EndpointUrl\":\"\xC2\xA0\xE3\x80\x80\"}}",
       std::nullopt},
      {"the endpoint is stored with its blanks",
       R"({"FleetTelemetry":{"Enabled":true,"TokenId":"T","EndpointUrl":" https://t/ "}})",
       Expected{"T", " https://t/ ", 9477, ""}},
      {"ticket settings with a key but no token",
       R"({"SupportBranding":{"CompanyName":"Kelvaro","TicketUploadUrl":"https://tickets/up",
          "TicketApiKey":"k-123"}})",
       Expected{"", "https://tickets/up", 9477, "Kelvaro"}},
      {"ticket settings with a token",
       R"({"SupportBranding":{"TicketUploadUrl":"https://tickets/up","BrandingToken":"BT-9"}})",
       Expected{"BT-9", "https://tickets/up", 9477, ""}},
      {"ticket settings after two disabled blocks",
       R"({"SupportBranding":{"TicketUploadUrl":"https://u","BrandingToken":"BT",
          "FleetTelemetry":{"Enabled":false,"EndpointUrl":"https://t"},"FleetBeacon":{}}})",
       Expected{"BT", "https://u", 9477, ""}},
      {"an upload address with neither token nor key",
       R"({"SupportBranding":{"TicketUploadUrl":"https://tickets/up"}})", std::nullopt},
      {"a blank upload address with a token",
       R"({"SupportBranding":{"TicketUploadUrl":"   ","BrandingToken":"BT"}})", std::nullopt},
      {"flat ticket settings are not part of the file",
       R"({"CompanyName":"Flat","TicketUploadUrl":"https://u","TicketApiKey":"k","BrandingToken":"b"})",
       std::nullopt},
      {"flat, FleetTelemetry enabled",
       R"({"CompanyName":"Flat Shop","BrandingToken":"FB",
          "FleetTelemetry":{"Enabled":true,"TokenId":"FT","EndpointUrl":"https://f"}})",
       Expected{"FT", "https://f", 9477, "Flat Shop"}},
      {"flat, FleetBeacon enabled",
       R"({"FleetBeacon":{"Enabled":true,"TokenId":"FB","EndpointUrl":"https://b"}})",
       Expected{"FB", "https://b", 9477, ""}},
      {"SupportBranding null means the flat shape",
       R"({"SupportBranding":null,"CompanyName":"Flat",
          "FleetTelemetry":{"Enabled":true,"TokenId":"FT","EndpointUrl":"https://f"}})",
       Expected{"FT", "https://f", 9477, "Flat"}},
      {"nested: the top-level members are ignored",
       R"({"SupportBranding":{"CompanyName":"Nested"},"CompanyName":"Top",
          "FleetTelemetry":{"Enabled":true,"TokenId":"FT","EndpointUrl":"https://f"}})",
       std::nullopt},
      {"a null block is absent",
       R"({"FleetTelemetry":null,"FleetBeacon":{"Enabled":true,"TokenId":"B","EndpointUrl":"https://b"}})",
       Expected{"B", "https://b", 9477, ""}},
      {"a byte order mark at the start is dropped",
       "\xEF\xBB\xBF{\"FleetTelemetry\":{\"Enabled\":true,\"EndpointUrl\":\"https://f\"}}",
       Expected{"", "https://f", 9477, ""}},
      {"only the byte order mark", "\xEF\xBB\xBF", std::nullopt},
      {"a byte order mark after white space",
       " \xEF\xBB\xBF{\"FleetTelemetry\":{\"Enabled\":true,\"EndpointUrl\":\"https://f\"}}",
       std::nullopt},
      {"a byte order mark after the object",
       "{\"FleetTelemetry\":{\"Enabled\":true,\"EndpointUrl\":\"https://f\"}}\xEF\xBB\xBF",
       std::nullopt},
      {"keys in other letter cases",
       R"({"supportbranding":{"COMPANYNAME":"Cased","fleetTelemetry":
          {"enabled":true,"TOKENID":"c","ENDPOINTURL":"https://c","lanbenchport":1234}}})",
       Expected{"c", "https://c", 1234, "Cased"}},
      {"a folded key writes the same field; the later one wins",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://exact","endpointurl":"https://folded"}})",
       Expected{"", "https://folded", 9477, ""}},
      {"unknown keys are ignored at every level",
       R"({"Extra":[1,{"x":null}],"SupportBranding":{"Other":true,"FleetTelemetry":
          {"Enabled":true,"EndpointUrl":"https://e","Unknown":{"deep":[]}}}})",
       Expected{"", "https://e", 9477, ""}},
      {"a repeated key applies over the earlier one",
       R"({"FleetTelemetry":{"Enabled":false,"TokenId":"first","EndpointUrl":"https://e"},
          "FleetTelemetry":{"Enabled":true,"TokenId":"second"}})",
       Expected{"second", "https://e", 9477, ""}},
      {"LanBenchPort 0 becomes the default",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","LanBenchPort":0}})",
       Expected{"", "https://e", 9477, ""}},
      {"any other LanBenchPort is kept",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","LanBenchPort":-8080}})",
       Expected{"", "https://e", -8080, ""}},
      {"LanBenchPort as a fraction",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","LanBenchPort":9477.5}})",
       std::nullopt},
      {"LanBenchPort with an exponent",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","LanBenchPort":1e3}})",
       std::nullopt},
      {"LanBenchPort as a string",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","LanBenchPort":"9477"}})",
       std::nullopt},
      {"LanBenchPort beyond 64 bits",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","LanBenchPort":9223372036854775808}})",
       std::nullopt},
      {"Enabled as a string", R"({"FleetTelemetry":{"Enabled":"true","EndpointUrl":"https://e"}})",
       std::nullopt},
      {"ReportOnAlert null is fine",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","ReportOnAlert":null}})",
       Expected{"", "https://e", 9477, ""}},
      {"ReportOnAlert as a number",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e","ReportOnAlert":1}})",
       std::nullopt},
      {"a wrong type in a member that is otherwise ignored",
       R"({"SupportBranding":{"PhoneNumber":5551234,"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e"}}})",
       std::nullopt},
      {"WhitelistedRATs of numbers",
       R"({"SupportBranding":{"WhitelistedRATs":[1],"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e"}}})",
       std::nullopt},
      {"a block that is not an object",
       R"({"FleetBeacon":true,"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e"}})",
       std::nullopt},
      {"invalid UTF-8 in a string becomes U+FFFD",
       "{\"CompanyName\":\"Caf\xE9\",\"FleetTelemetry\":{\"Enabled\":true,\"EndpointUrl\":\"https:/"
       "/e\"}}",
       Expected{"", "https://e", 9477, "Caf\xEF\xBF\xBD"}},
      {"a top-level array", R"([{"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e"}}])",
       std::nullopt},
      {"an empty file", "", std::nullopt},
      {"white space only", " \n\t", std::nullopt},
      {"a syntax error", R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e"})",
       std::nullopt},
      {"something after the object",
       R"({"FleetTelemetry":{"Enabled":true,"EndpointUrl":"https://e"}} {})", std::nullopt},
      {"white space after the object is fine",
       "{\"FleetTelemetry\":{\"Enabled\":true,\"EndpointUrl\":\"https://e\"}}\r\n\t ",
       Expected{"", "https://e", 9477, ""}},
      {"a sentry brand.json enables nothing",
       R"({"ShopName":"Ondracor","PhoneNumber":"(555) 010-0142","Website":"https://o"})",
       std::nullopt},
  };
  for (const FileCase& c : cases) {
    // The content is handed over as text, so the path need not exist. It is expected back
    // unchanged in `SourcePath`.
    const std::optional<ActiveConfig> config = ConfigFromBrandFile(c.content, "/from/here.json");
    // Has to be an ASSERT: the comparisons below dereference `c.expected` after testing only
    // `config`. If the two disagreed and the loop went on, an empty optional would be read.
    ASSERT_EQ(config.has_value(), c.expected.has_value()) << c.name;
    if (!config) continue;
    EXPECT_EQ(config->SourcePath, "/from/here.json") << c.name;
    // Holds for the ticket rows as well, although no block in those files is enabled; the derived
    // block is switched on by the code.
    EXPECT_TRUE(config->Telemetry.Enabled) << c.name;
    EXPECT_EQ(config->Telemetry.TokenId, c.expected->token) << c.name;
    EXPECT_EQ(config->Telemetry.EndpointUrl, c.expected->endpoint) << c.name;
    EXPECT_EQ(config->Telemetry.LanBenchPort, c.expected->port) << c.name;
    EXPECT_EQ(config->Branding.CompanyName, c.expected->company) << c.name;
    // The mode and the flag below do not depend on which of the three ways enabled the file, so
    // one expectation serves all rows.
    EXPECT_EQ(config->ActiveMode, "4") << c.name;
    EXPECT_TRUE(config->AllowCustPII) << c.name;
  }
}

// The disabled block is filled with values that differ from the expected ones, such as port 1 and
// a subnet, so that anything leaking from it into the derived telemetry shows up.
TEST(ConfigFromBrandFile, DerivedBlockCarriesOnlyTheTicketSettings) {
  const auto config = ConfigFromBrandFile(
      R"({"SupportBranding":{"TicketUploadUrl":"https://u","TicketApiKey":"key","BrandingToken":"bt",
          "FleetTelemetry":{"Enabled":false,"TokenId":"t","EndpointUrl":"https://t",
          "ReportOnAlert":true,"LanBenchPort":1,"ShopSubnet":"10.0.0.0/8"}}})",
      "x");
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->Telemetry.Enabled);
  // With both a token and a key present, the token becomes the `TokenId`. The key is never put
  // there: a file with only a key gets an empty `TokenId`.
  EXPECT_EQ(config->Telemetry.TokenId, "bt");
  EXPECT_EQ(config->Telemetry.EndpointUrl, "https://u");
  // Absent is a state of its own, distinct from false. The disabled block says true, so an empty
  // value proves the setting was not carried over.
  EXPECT_FALSE(config->Telemetry.ReportOnAlert.has_value());
  // The default, not the 1 from the disabled block and not 0.
  EXPECT_EQ(config->Telemetry.LanBenchPort, 9477);
  EXPECT_EQ(config->Telemetry.ShopSubnet, "");
  // The branding in force still holds the disabled block and the key.
  ASSERT_TRUE(config->Branding.FleetTelemetry);
  EXPECT_EQ(config->Branding.FleetTelemetry->ShopSubnet, "10.0.0.0/8");
  EXPECT_EQ(config->Branding.TicketApiKey, "key");
}

// Each member gets its own value, so two members mixed up in the mapping cannot cancel out. The
// file also has usable ticket settings, which makes the `TokenId` of `B` rather than `BT` a check
// that an enabled `FleetBeacon` comes before them.
TEST(ConfigFromBrandFile, NestedBrandingIsTakenWhole) {
  const auto config = ConfigFromBrandFile(
      R"({"SupportBranding":{"CompanyName":"C","PhoneNumber":"P","SupportUrl":"S",
          "BrandingToken":"BT","TicketUploadUrl":"TU","TicketApiKey":"TK","ShopBenchSecret":"SB",
          "RemoteTool":"RT","RemoteToolName":"RN","WhitelistedRATs":["AnyDesk",null],
          "FleetBeacon":{"Enabled":true,"TokenId":"B","EndpointUrl":"https://b",
          "ReportOnAlert":false,"LanBenchPort":7,"ShopSubnet":"sub"}}})",
      "x");
  ASSERT_TRUE(config);
  const SupportBranding& b = config->Branding;
  EXPECT_EQ(b.CompanyName, "C");
  EXPECT_EQ(b.PhoneNumber, "P");
  EXPECT_EQ(b.SupportUrl, "S");
  EXPECT_EQ(b.BrandingToken, "BT");
  EXPECT_EQ(b.TicketUploadUrl, "TU");
  EXPECT_EQ(b.TicketApiKey, "TK");
  EXPECT_EQ(b.ShopBenchSecret, "SB");
  EXPECT_EQ(b.RemoteTool, "RT");
  EXPECT_EQ(b.RemoteToolName, "RN");
  // A null in the list becomes an empty string and keeps its position, so the list still has two
  // elements. A number there would instead have the whole file refused.
  EXPECT_EQ(b.WhitelistedRATs, (std::vector<std::string>{"AnyDesk", ""}));
  // A block missing from the file stays absent and is not replaced by one with default values.
  EXPECT_FALSE(b.FleetTelemetry.has_value());
  // The enabling block is a copy with every member.
  EXPECT_EQ(config->Telemetry.TokenId, "B");
  // Compared as an optional so that an explicit false is told apart from a setting that was never
  // given.
  EXPECT_EQ(config->Telemetry.ReportOnAlert, std::optional<bool>(false));
  EXPECT_EQ(config->Telemetry.LanBenchPort, 7);
  EXPECT_EQ(config->Telemetry.ShopSubnet, "sub");
}

// The four are the company, the branding token and the two blocks. `PhoneNumber` and
// `TicketApiKey` are given here but come out empty, which is also why ticket settings cannot
// enable a flat file.
TEST(ConfigFromBrandFile, FlatBrandingHoldsOnlyItsFourValues) {
  const auto config = ConfigFromBrandFile(
      R"({"CompanyName":"Flat","BrandingToken":"FB","PhoneNumber":"555","TicketApiKey":"k",
          "FleetTelemetry":{"Enabled":true,"TokenId":"FT","EndpointUrl":"https://f"},
          "FleetBeacon":{"Enabled":false,"TokenId":"off"}})",
      "x");
  ASSERT_TRUE(config);
  const SupportBranding& b = config->Branding;
  EXPECT_EQ(b.CompanyName, "Flat");
  EXPECT_EQ(b.BrandingToken, "FB");
  EXPECT_EQ(b.PhoneNumber, "");
  EXPECT_EQ(b.TicketApiKey, "");
  // Both must be present before the arrows below may be used. The disabled `FleetBeacon` is kept
  // too: being switched off affects the choice of telemetry, not what the branding holds.
  ASSERT_TRUE(b.FleetTelemetry && b.FleetBeacon);
  EXPECT_EQ(b.FleetTelemetry->TokenId, "FT");
  EXPECT_EQ(b.FleetBeacon->TokenId, "off");
}

// This configuration is built without any file, so the values that reading a file fills in, the
// mode, the source path and the flag, stay empty or false.
TEST(UnbrandedLocalConfig, IsEmptyButForCompanyAndToken) {
  const ActiveConfig config = UnbrandedLocalConfig();
  EXPECT_EQ(config.Branding.CompanyName, "Unbranded-Local");
  EXPECT_EQ(config.Telemetry.TokenId, "LOCAL");
  EXPECT_EQ(config.Telemetry.EndpointUrl, "");
  EXPECT_FALSE(config.Telemetry.Enabled);
  // The default port is applied while a file is being read, not here, so 0 remains 0.
  EXPECT_EQ(config.Telemetry.LanBenchPort, 0);
  EXPECT_EQ(config.ActiveMode, "");
  EXPECT_EQ(config.SourcePath, "");
  EXPECT_FALSE(config.AllowCustPII);
}

// ---- The search ----

const char* const kEnabling =
    R"({"FleetTelemetry":{"Enabled":true,"TokenId":"%s","EndpointUrl":"https://e"}})";

// Fills the template by text replacement; it is never used as a format string. The token goes in
// without JSON escaping, so callers must pass one free of quotes and backslashes. The placeholder
// has to stay in the template, since `replace` throws when `find` returns `npos`.
std::string Enabling(const std::string& token) {
  std::string text = kEnabling;
  text.replace(text.find("%s"), 2, token);
  return text;
}

// A candidate that cannot be used is skipped silently, whether it is missing, a folder, not valid
// JSON or not enabled. None of these may end the search with an error.
TEST(LoadActiveConfigFrom, TakesTheFirstUsableCandidate) {
  TempDir temp;
  const std::string& dir = temp.path();
  MakeDirs(dir + "/a-folder.json");
  WriteText(dir + "/broken.json", "{");
  WriteText(dir + "/disabled.json", R"({"FleetTelemetry":{"Enabled":false,"EndpointUrl":"x"}})");
  WriteText(dir + "/first.json", Enabling("first"));
  WriteText(dir + "/second.json", Enabling("second"));
  // Five entries have to be passed over before `first.json`. One is listed twice because real
  // candidate lists can repeat a path. `second.json` would enable as well, so the result shows
  // that order decides and not merely that something was found.
  const std::vector<std::string> candidates = {
      dir + "/missing.json",  dir + "/a-folder.json", dir + "/broken.json", dir + "/disabled.json",
      dir + "/disabled.json", dir + "/first.json",    dir + "/second.json"};
  Result<ActiveConfig> config = LoadActiveConfigFrom(candidates);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value.SourcePath, dir + "/first.json");
  EXPECT_EQ(config.value.Telemetry.TokenId, "first");
}

TEST(LoadActiveConfigFrom, KeepsTheCandidateAsListed) {
  TempDir temp;
  WriteText(temp.path() + "/shop/brand.json", Enabling("t"));
  // Leads to the file written above, but by a detour. A search that cleaned the path before
  // recording it would still load the file and fail only the `SourcePath` check.
  const std::string listed = temp.path() + "/shop/../shop/brand.json";
  Result<ActiveConfig> config = LoadActiveConfigFrom(std::vector<std::string>{listed});
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value.SourcePath, listed);
}

// Finding nothing is reported as an error with one fixed text, whatever the reason the candidates
// failed.
TEST(LoadActiveConfigFrom, DormantWhenNothingEnables) {
  TempDir temp;
  WriteText(temp.path() + "/plain.json", R"({"CompanyName":"No telemetry"})");
  // Three ways to end up with nothing: no candidates, one that does not exist, and a valid file
  // without an enabling block, listed twice.
  for (const std::vector<std::string>& candidates :
       {std::vector<std::string>{}, std::vector<std::string>{temp.path() + "/none.json"},
        std::vector<std::string>{temp.path() + "/plain.json", temp.path() + "/plain.json"}}) {
    Result<ActiveConfig> config = LoadActiveConfigFrom(candidates);
    // Guards the next line, which dereferences the error and needs it to be set.
    ASSERT_FALSE(config.ok());
    EXPECT_EQ(*config.error,
              "no active shop branding token with FleetTelemetry.Enabled found (dormant by "
              "charter)");
  }
}

// The same two candidates are loaded three times while only the owner or the folder's mode
// changes, so each difference in the result comes from that change. It also requires the search to
// look at the files afresh on each call.
TEST(LoadActiveConfigFrom, ACandidateAnotherAccountCouldChangeCountsAsAbsent) {
  TempDir temp;
  // Gets a folder of its own so that loosening the folder's mode later leaves the `shop` candidate
  // unaffected.
  const std::string planted = temp.path() + "/shared/branding.json";
  const std::string shop = temp.path() + "/shop/branding.json";
  WriteText(planted, Enabling("planted"));
  WriteText(shop, Enabling("shop"));
  const std::vector<std::string> candidates = {planted, shop};
  // Changing the owner needs root, so under another account the whole test is skipped here, before
  // anything is loaded.
  if (lchown(planted.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "changing owners needs root";
  Result<ActiveConfig> config = LoadActiveConfigFrom(candidates);
  ASSERT_TRUE(config.ok());
  // The planted file comes first and its content would enable; losing to the second entry can only
  // be due to its owner. Refusal moves the search on and does not stop it.
  EXPECT_EQ(config.value.Telemetry.TokenId, "shop");

  // Rightly owned, but in a folder every account may write without the sticky bit.
  ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
  // Write access to a folder without the sticky bit is enough to rename or replace the files in
  // it, whoever owns them, so the file's own owner and mode do not settle the question.
  ASSERT_EQ(chmod((temp.path() + "/shared").c_str(), 0777), 0);
  config = LoadActiveConfigFrom(candidates);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value.Telemetry.TokenId, "shop");

  // The counter-check: with the folder's mode narrowed again, the same file wins as the first
  // candidate, which shows that the two earlier refusals were not caused by its content.
  ASSERT_EQ(chmod((temp.path() + "/shared").c_str(), 0755), 0);
  config = LoadActiveConfigFrom(candidates);
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config.value.Telemetry.TokenId, "planted");
}

}  // namespace
}  // namespace sondrel
