/*
 * Exercises the whitelist of remote access tools against real files in a throwaway directory tree.
 * Parsing is checked from JSON text, loading through the places where the file may lie, matching
 * on process name and bundle identifier, and adding a tool by reading the file back afterwards.
 * Tests that touch the disk build their own layout, so no state passes from one to the next. A
 * recurring rule is that a file is either used whole or dropped whole in favour of the built-in
 * default.
 */
#include "trellax/whitelist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>

#include "support/sandbox.h"
#include "trellax/rat.h"

namespace trellax {

// GoogleTest finds this by argument-dependent lookup, so it has to sit in the namespace of
// RatWhitelist itself. Inside the unnamed namespace below, lookup would miss it and failures would
// lose the JSON form.
void PrintTo(const RatWhitelist& list, std::ostream* os) { *os << RatWhitelistToJson(list); }

namespace {

using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// Members initialise in declaration order, and layout is built from temp.path(), so temp must stay
// first.
struct Machine {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/copy");
  Machine() {
    EnsureDirectories(layout);
    // Resolves for the effective user of the test process, so the tests need no particular
    // account.
    ResolveUserFolders(layout, geteuid(), "");
  }
  // Reads layout.ConfigDir on each call, so it reflects the layout after the constructor has run.
  std::string ConfigFile() const { return layout.ConfigDir + "/rat_whitelist.json"; }
  // The second place the loader looks. Its config folder is created by the tests that need it.
  std::string RootConfigFile() const { return layout.root + "/config/rat_whitelist.json"; }
};

// Compared byte for byte, so indentation, key order and the final newline all count. One test
// below also cuts a fixed number of bytes off the end, which ties it to the closing lines.
const std::string kDefaultDocument = R"({
  "SchemaVersion": "1.0",
  "Description": "Technician-Authorized Remote Access Tools Whitelist for TRELLAX",
  "AuthorizedTools": [
    {
      "Name": "Apple Screen Sharing",
      "BundleId": "com.apple.ScreenSharing",
      "ProcessNames": [
        "Screen Sharing",
        "screensharingd"
      ],
      "Reason": "Native macOS Remote Management"
    },
    {
      "Name": "AnyViewer",
      "BundleId": "com.anyviewer.anyviewer",
      "ProcessNames": [
        "AnyViewer",
        "anyviewer",
        "AnyViewerService"
      ],
      "Reason": "Ondracor Authorized Remote Support Tool"
    }
  ]
}
)";

TEST(Whitelist, DefaultNamesTheShopsOwnTwoTools) {
  const RatWhitelist list = DefaultRatWhitelist();
  EXPECT_EQ(list.SchemaVersion, "1.0");
  EXPECT_EQ(list.Description, "Technician-Authorized Remote Access Tools Whitelist for TRELLAX");
  const std::vector<AuthorizedTool> tools = {
      {"Apple Screen Sharing",
       "com.apple.ScreenSharing",
       {"Screen Sharing", "screensharingd"},
       "Native macOS Remote Management"},
      {"AnyViewer",
       "com.anyviewer.anyviewer",
       {"AnyViewer", "anyviewer", "AnyViewerService"},
       "Ondracor Authorized Remote Support Tool"},
  };
  // Vector equality makes the order of tools and of their process names part of the expectation,
  // not just their presence.
  EXPECT_EQ(list.AuthorizedTools, tools);
  // Written out, it is the document a technician would start from.
  EXPECT_EQ(RatWhitelistToJson(list), kDefaultDocument);
}

TEST(Whitelist, WithoutAFileEveryKnownToolIsUnauthorised) {
  Machine m;
  const RatWhitelist list = LoadRatWhitelist(m.layout);
  EXPECT_EQ(list, DefaultRatWhitelist());
  // Guards both tables at once: adding a default entry that matches a known signature, or a
  // signature that matches a default entry, fails here and names the tool.
  for (const RatSignature& rat : KnownRats) {
    EXPECT_FALSE(IsWhitelisted(rat.ProcessName, rat.BundleID, list)) << rat.DisplayName;
  }
}

TEST(Whitelist, UnusableFilesYieldTheDefault) {
  struct Case {
    const char* what;
    std::string document;
  };
  // Several cases hold a good entry beside the fault, or a SchemaVersion of "9" beside an empty
  // list. Since the result must equal the default exactly, nothing parsed before the fault may
  // leak through.
  const Case cases[] = {
      {"empty file", ""},
      {"empty tool list", R"({"SchemaVersion":"9","Description":"mine","AuthorizedTools":[]})"},
      {"null tool list", R"({"SchemaVersion":"9","AuthorizedTools":null})"},
      {"no tool list", R"({"SchemaVersion":"9","Description":"mine"})"},
      {"syntax error after valid entries",
       R"({"AuthorizedTools":[{"Name":"TeamViewer","BundleId":"com.teamviewer.TeamViewer"},]})"},
      {"name of the wrong type", R"({"AuthorizedTools":[{"Name":5}]})"},
      {"process names not a list", R"({"AuthorizedTools":[{"ProcessNames":"AnyDesk"}]})"},
      {"tool list not a list", R"({"AuthorizedTools":{"Name":"TeamViewer"}})"},
      {"top level is a list", R"([{"AuthorizedTools":[{"Name":"TeamViewer"}]}])"},
      {"byte order mark", "\xEF\xBB\xBF{\"AuthorizedTools\":[{\"Name\":\"TeamViewer\"}]}"},
      {"trailing text", R"({"AuthorizedTools":[{"Name":"TeamViewer"}]} x)"},
  };
  for (const Case& c : cases) {
    // A fresh tree for each case keeps one document from influencing the next.
    Machine m;
    WriteText(m.ConfigFile(), c.document);
    EXPECT_EQ(LoadRatWhitelist(m.layout), DefaultRatWhitelist()) << c.what;
    // The parser reports failure by itself, so falling back to the default is the loader's work
    // and not hidden in the parser.
    EXPECT_FALSE(RatWhitelistFromJson(c.document).has_value()) << c.what;
  }
}

TEST(Whitelist, UnreadableFileYieldsTheDefault) {
  Machine m;
  MakeDirs(m.ConfigFile());  // a folder where the file should be
  EXPECT_EQ(LoadRatWhitelist(m.layout), DefaultRatWhitelist());
}

TEST(Whitelist, FileReplacesTheDefaultWhole) {
  Machine m;
  WriteText(
      m.ConfigFile(),
      R"({"AuthorizedTools":[{"Name":"TeamViewer","BundleId":"com.teamviewer.TeamViewer"}]})");
  const RatWhitelist list = LoadRatWhitelist(m.layout);
  // Absent keys come out empty. They are not filled in from the default, whose version is "1.0".
  EXPECT_EQ(list.SchemaVersion, "");
  EXPECT_EQ(list.Description, "");
  ASSERT_EQ(list.AuthorizedTools.size(), 1u);
  EXPECT_EQ(list.AuthorizedTools[0],
            (AuthorizedTool{"TeamViewer", "com.teamviewer.TeamViewer", {}, ""}));
  EXPECT_TRUE(IsWhitelisted("TeamViewer", "com.teamviewer.TeamViewer", list));
  // The default's own tools lose their approval once a usable file exists, because the two lists
  // are not merged.
  EXPECT_FALSE(IsWhitelisted("Screen Sharing", "com.apple.ScreenSharing", list));
  EXPECT_FALSE(IsWhitelisted("AnyViewer", "com.anyviewer.anyviewer", list));
}

// Unknown keys are skipped, nested ones included. A null inside a list still takes up its
// position: ["a",null,"b"] gives three names with an empty one in the middle, and [null] gives one
// blank tool, which is enough for the list to count as non-empty.
TEST(Whitelist, KeysMatchIgnoringLetterCase) {
  struct Case {
    std::string document;
    AuthorizedTool tool;
  };
  const Case cases[] = {
      {R"({"AuthorizedTools":[{"Name":"A","BundleID":"com.a"}]})", {"A", "com.a", {}, ""}},
      {R"({"AuthorizedTools":[{"name":"A","bundleid":"com.a","processnames":["a"]}]})",
       {"A", "com.a", {"a"}, ""}},
      {R"({"authorizedtools":[{"NAME":"A","Reason":"r","Extra":1,"Nested":{"x":[1]}}]})",
       {"A", "", {}, "r"}},
      {R"({"AuthorizedTools":[{"ProcessNames":["a",null,"b"]}]})", {"", "", {"a", "", "b"}, ""}},
      {R"({"AuthorizedTools":[null]})", {}},
  };
  for (const Case& c : cases) {
    std::optional<RatWhitelist> list = RatWhitelistFromJson(c.document);
    ASSERT_TRUE(list.has_value()) << c.document;
    // Stops before the index below could read past an empty list.
    ASSERT_EQ(list->AuthorizedTools.size(), 1u) << c.document;
    EXPECT_EQ(list->AuthorizedTools[0], c.tool) << c.document;
  }
}

TEST(Whitelist, FileIsFoundThroughTheConfigurationPlaces) {
  const std::string only_root = R"({"AuthorizedTools":[{"Name":"RootCopy"}]})";
  const std::string in_config = R"({"AuthorizedTools":[{"Name":"ConfigDir"}]})";
  {
    Machine m;
    MakeDirs(m.layout.root + "/config");
    WriteText(m.RootConfigFile(), only_root);
    EXPECT_EQ(LoadRatWhitelist(m.layout).AuthorizedTools.at(0).Name, "RootCopy");
    // The root copy is still on disk at this point, so the second load shows that ConfigDir takes
    // precedence when both files exist.
    WriteText(m.ConfigFile(), in_config);
    EXPECT_EQ(LoadRatWhitelist(m.layout).AuthorizedTools.at(0).Name, "ConfigDir");
  }
}

// Either a matching process name or a matching bundle identifier is enough. Both are compared as
// whole strings after case folding, with blanks kept.
TEST(Whitelist, MatchesWholeNamesUnderCaseFolding) {
  RatWhitelist list;
  list.AuthorizedTools = {
      {"Caps", "", {"ANYDESK"}, ""},
      {"Bundle only", "com.teamviewer.TeamViewer", {}, ""},
      {"Spaced", "", {"rustdesk "}, ""},
      {"Folding", "", {"HOPTODES\u212A"}, ""},  // ends in KELVIN SIGN, which folds to k
  };
  struct Case {
    std::string process;
    std::string bundle;
    bool allowed;
  };
  // The "hoptodesk" rows need Unicode folding: the listed name ends in a three-byte UTF-8
  // character, so it is 11 bytes long against 9 in the query, and lowering ASCII letters alone
  // could never make them equal.
  const Case cases[] = {
      {"AnyDesk", "com.philandro.anydesk", true},  // process name in another letter case
      {"anydesk", "", true},                       // no bundle: process name alone decides
      {"AnyDesk ", "", false},                     // no trimming
      {"AnyDes", "", false},                       // no substring match
      {"TeamViewer", "COM.TEAMVIEWER.TEAMVIEWER", true},
      {"Other", "com.teamviewer.TeamViewer", true},  // bundle alone suffices
      {"TeamViewer", "com.teamviewer", false},
      {"rustdesk", "com.carriez.rustdesk", false},  // the listed name has a trailing blank
      {"rustdesk ", "", true},
      {"hoptodesk", "", true},
      {"HopToDesk", "com.hoptodesk.HopToDesk", true},
      {"Supremo", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWhitelisted(c.process, c.bundle, list), c.allowed)
        << "'" << c.process << "' '" << c.bundle << "'";
  }
}

// An empty bundle means "not known". If two empty ones counted as equal, the first check would
// approve any process without a bundle as soon as one listed tool lacked one.
TEST(Whitelist, EmptyBundleIdentifiersNeverMatchEachOther) {
  RatWhitelist list;
  list.AuthorizedTools = {{"No bundle", "", {"Supremo"}, ""}};
  EXPECT_FALSE(IsWhitelisted("AnyDesk", "", list));
  EXPECT_FALSE(IsWhitelisted("AnyDesk", "com.philandro.anydesk", list));
  EXPECT_TRUE(IsWhitelisted("supremo", "", list));
  EXPECT_FALSE(IsWhitelisted("", "", RatWhitelist{}));
}

// ---- A technician's approval, written to the file in force ----

const AuthorizedTool kAnyDesk = {"AnyDesk", "com.philandro.anydesk", {"AnyDesk"}, "Approved"};

TEST(AddAuthorizedTool, WithoutAFileStartsFromTheDefault) {
  Machine m;
  // The return value is an optional error, so nullopt means the tool was accepted.
  ASSERT_EQ(AddAuthorizedTool(m.layout, kAnyDesk), std::nullopt);
  // The last 7 bytes are the newline before the bracket, the two blanks, the bracket, its newline,
  // the brace and the final newline. Cutting them leaves the text ending at the last tool's
  // closing brace, where a comma and the new entry can follow.
  const std::string expected = kDefaultDocument.substr(0, kDefaultDocument.size() - 7) +
                               R"(,
    {
      "Name": "AnyDesk",
      "BundleId": "com.philandro.anydesk",
      "ProcessNames": [
        "AnyDesk"
      ],
      "Reason": "Approved"
    }
  ]
}
)";
  EXPECT_EQ(ReadText(m.ConfigFile()), expected);
  RatWhitelist want = DefaultRatWhitelist();
  want.AuthorizedTools.push_back(kAnyDesk);
  EXPECT_EQ(LoadRatWhitelist(m.layout), want);
}

// The existing version, description and entries must survive the rewrite, including a bundle key
// spelled differently from the one the writer uses.
TEST(AddAuthorizedTool, KeepsWhatTheFileHolds) {
  Machine m;
  WriteText(m.ConfigFile(), R"({"SchemaVersion":"2.1","Description":"Shop \"A\" list",
    "AuthorizedTools":[{"Name":"TeamViewer","BundleID":"com.teamviewer.TeamViewer",
    "ProcessNames":["TeamViewer"],"Reason":"Shop tool"}]})");
  ASSERT_EQ(AddAuthorizedTool(m.layout, kAnyDesk), std::nullopt);
  const RatWhitelist list = LoadRatWhitelist(m.layout);
  EXPECT_EQ(list.SchemaVersion, "2.1");
  EXPECT_EQ(list.Description, "Shop \"A\" list");
  const std::vector<AuthorizedTool> tools = {
      {"TeamViewer", "com.teamviewer.TeamViewer", {"TeamViewer"}, "Shop tool"}, kAnyDesk};
  EXPECT_EQ(list.AuthorizedTools, tools);
  // A usable file is updated without a backup; the .bak copy appears when an unusable one is
  // replaced.
  EXPECT_FALSE(PathExists(m.ConfigFile() + ".bak"));
}

TEST(AddAuthorizedTool, UpdatesTheFileInForceAtTheRootPlace) {
  Machine m;
  MakeDirs(m.layout.root + "/config");
  WriteText(m.RootConfigFile(), R"({"AuthorizedTools":[{"Name":"RootCopy"}]})");
  ASSERT_EQ(AddAuthorizedTool(m.layout, kAnyDesk), std::nullopt);
  // A new file in ConfigDir would take precedence over the root copy and hide it, so the update
  // has to go to the file that was actually loaded.
  EXPECT_FALSE(PathExists(m.ConfigFile()));
  const RatWhitelist list = LoadRatWhitelist(m.layout);
  ASSERT_EQ(list.AuthorizedTools.size(), 2u);
  EXPECT_EQ(list.AuthorizedTools[0].Name, "RootCopy");
  EXPECT_EQ(list.AuthorizedTools[1], kAnyDesk);
}

// Covers both a syntax error and a valid document with no tools. The new file starts from the
// default, so "Mine" survives only in the .bak copy.
TEST(AddAuthorizedTool, ReplacesAnUnusableFileAndKeepsItsBytes) {
  for (const std::string& broken : {std::string(R"({"AuthorizedTools":[{"Name":"Mine"},]})"),
                                    std::string(R"({"AuthorizedTools":[]})")}) {
    Machine m;
    WriteText(m.ConfigFile(), broken);
    ASSERT_EQ(AddAuthorizedTool(m.layout, kAnyDesk), std::nullopt) << broken;
    EXPECT_EQ(ReadText(m.ConfigFile() + ".bak"), broken);
    RatWhitelist want = DefaultRatWhitelist();
    want.AuthorizedTools.push_back(kAnyDesk);
    EXPECT_EQ(LoadRatWhitelist(m.layout), want) << broken;
  }
}

TEST(AddAuthorizedTool, ToolAlreadyAllowedIsNotAddedAgain) {
  Machine m;
  ASSERT_EQ(AddAuthorizedTool(m.layout, kAnyDesk), std::nullopt);
  const std::string once = ReadText(m.ConfigFile());
  // Already covered by its bundle, even though its process name is not listed.
  AuthorizedTool same_bundle = kAnyDesk;
  same_bundle.ProcessNames = {"other"};
  // Has no bundle, so it is covered only because "ANYDESK" folds to the listed process name.
  AuthorizedTool same_name = kAnyDesk;
  same_name.BundleID = "";
  same_name.ProcessNames = {"ANYDESK"};
  for (const AuthorizedTool& tool : {kAnyDesk, same_bundle, same_name}) {
    ASSERT_EQ(AddAuthorizedTool(m.layout, tool), std::nullopt);
    // Comparing the text, not the parsed list, also catches a rewrite that changes formatting
    // alone.
    EXPECT_EQ(ReadText(m.ConfigFile()), once);
  }
  // Only part of a tool's names allowed: it is added.
  AuthorizedTool partly = {"Two", "", {"anydesk", "second"}, ""};
  // "anydesk" is allowed already but "second" is not, so the entry goes in whole, with both names
  // kept.
  ASSERT_EQ(AddAuthorizedTool(m.layout, partly), std::nullopt);
  EXPECT_EQ(LoadRatWhitelist(m.layout).AuthorizedTools.back(), partly);
}

TEST(AddAuthorizedTool, TextsSurviveTheRoundTrip) {
  Machine m;
  // Mixes quotes, backslashes, control characters, a line separator and non-ASCII text, spread
  // over every field of the tool.
  const AuthorizedTool odd = {"Quote \" back\\slash <&> tab\t",
                              "com.\u00e9x\nline",
                              {"na\u00efve\u2028", "\x01"},
                              "Caf\u00e9 \u26a0\ufe0f"};
  ASSERT_EQ(AddAuthorizedTool(m.layout, odd), std::nullopt);
  const std::string text = ReadText(m.ConfigFile());
  EXPECT_NE(text.find(R"("Name": "Quote \" back\\slash \u003c\u0026\u003e tab\t")"),
            std::string::npos)
      << text;
  EXPECT_EQ(LoadRatWhitelist(m.layout).AuthorizedTools.back(), odd);
}

TEST(AddAuthorizedTool, ReportsAFileThatCannotBeReplaced) {
  Machine m;
  // The inner folder keeps the obstacle non-empty, so neither renaming a file over it nor a plain
  // directory removal can succeed.
  MakeDirs(m.ConfigFile() + "/inside");  // a folder holds the file's place
  // Here a value must come back, since an approval that was not stored has to be reported to the
  // caller.
  EXPECT_NE(AddAuthorizedTool(m.layout, kAnyDesk), std::nullopt);
  EXPECT_TRUE(PathExists(m.ConfigFile() + "/inside"));
}

TEST(AddAuthorizedTool, CreatesAMissingConfigurationFolder) {
  // Builds the layout by hand because Machine would create the directories in its constructor and
  // defeat the test.
  TempDir temp;
  const Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/copy");
  ASSERT_EQ(AddAuthorizedTool(layout, kAnyDesk), std::nullopt);
  EXPECT_EQ(LoadRatWhitelist(layout).AuthorizedTools.back(), kAnyDesk);
}

}  // namespace
}  // namespace trellax

namespace trellax {
namespace {

TEST(WhitelistExample, TheShippedExampleIsReadInFull) {
  // Read from the source tree through a path macro the build must define, so the example is tested
  // as it stands there.
  const std::string text = testing_support::ReadText(std::string(TRELLAX_TEST_SOURCE_DIR) +
                                                     "/examples/rat_whitelist.json");
  std::optional<RatWhitelist> list = RatWhitelistFromJson(text);
  // Must come before the dereferences below, which are undefined on an empty optional.
  ASSERT_TRUE(list.has_value());
  // The count and the three lookups depend on the example's contents, so editing that file may
  // mean changing them too.
  ASSERT_EQ(list->AuthorizedTools.size(), 3u);
  EXPECT_TRUE(IsWhitelisted("TeamViewer", "com.teamviewer.TeamViewer", *list));
  EXPECT_TRUE(IsWhitelisted("screensharingd", "", *list));
  EXPECT_FALSE(IsWhitelisted("AnyDesk", "com.philandro.anydesk", *list));
}

}  // namespace
}  // namespace trellax
