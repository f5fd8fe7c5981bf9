// The catalogue of remote-access tools and how one process listing is matched against it: by
// name, by install path and by code signature, with the signer cache and its limits.
#include "trellax/remote_tools.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <regex>

#include "support/fake_port.h"
#include "support/sandbox.h"
#include "trellax/rat.h"

namespace trellax {
namespace {

using testing_support::FakePort;
using testing_support::Lines;
using testing_support::MachinePath;
using testing_support::MakeDirs;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::WriteText;

// Places an executable at the Mac path `path` below the private root.
void PlaceExecutable(const std::string& path, const std::string& content = "binary") {
  // The Mac path is turned into its place under the private root before anything is written, so
  // "/usr/bin/ssh" in a test never touches the machine's own file. Cutting at the last slash
  // leaves the folder, which is made first to hold the file.
  const std::string real = MachinePath(path);
  MakeDirs(real.substr(0, real.rfind('/')));
  WriteText(real, content);
}

// Gives the first entry whose name is exactly equal, case included, or null. The pointer leads
// into catalogue.Tools, so it holds only as long as that vector lives unchanged; callers that keep
// it rely on BuiltinRemoteTools() handing out a lasting object.
const RemoteTool* ToolNamed(const RemoteToolCatalogue& catalogue, std::string_view name) {
  for (const RemoteTool& tool : catalogue.Tools) {
    if (tool.Name == name) return &tool;
  }
  return nullptr;
}

// Compares whole elements byte for byte, so a listed "AnyDesk" does not satisfy a search for
// "anydesk" or "Any".
bool Contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

TEST(BuiltinCatalogue, ParsesAndHoldsEveryKnownToolWithItsFacts) {
  // The built-in text is parsed here on its own, so a broken entry stops the test with the
  // parser's message instead of showing up later as a puzzling count or a missing tool.
  Result<RemoteToolCatalogue> parsed = RemoteToolsFromJson(BuiltinRemoteToolsJson());
  ASSERT_TRUE(parsed.ok()) << *parsed.error;
  const RemoteToolCatalogue& catalogue = BuiltinRemoteTools();
  EXPECT_EQ(catalogue.Tools.size(), parsed.value.Tools.size());
  for (const RatSignature& rat : KnownRats) {
    const RemoteTool* tool = ToolNamed(catalogue, rat.DisplayName);
    ASSERT_NE(tool, nullptr) << rat.DisplayName;
    EXPECT_TRUE(Contains(tool->BundleIds, rat.BundleID)) << rat.DisplayName;
    EXPECT_TRUE(Contains(tool->ProcessNames, rat.ProcessName)) << rat.DisplayName;
    EXPECT_TRUE(Contains(tool->AppPaths, rat.AppPath)) << rat.DisplayName;
  }
  // The margin is counted from KnownRats.size(): with 4 known entries the catalogue must hold at
  // least 19. An entry added to KnownRats therefore needs a catalogue entry of the same
  // DisplayName, and may need the total to grow too.
  EXPECT_GE(catalogue.Tools.size(), KnownRats.size() + 15);
}

TEST(BuiltinCatalogue, EveryEntryIsUsableAndSaysWhereItsFactsComeFrom) {
  // regex_match has to cover the whole text, so exactly ten capitals or digits pass; nine, eleven
  // or a lower-case letter fail.
  const std::regex team_id("[0-9A-Z]{10}");
  for (const RemoteTool& tool : BuiltinRemoteTools().Tools) {
    EXPECT_FALSE(tool.Name.empty());
    EXPECT_FALSE(tool.Source.empty()) << tool.Name;
    // A process is matched by name, path or team, so one of these three lists must have content.
    // BundleIds does not count here: an entry with nothing else could be whitelisted but never
    // found.
    EXPECT_FALSE(tool.ProcessNames.empty() && tool.AppPaths.empty() && tool.TeamIds.empty())
        << tool.Name << " can never match";
    for (const std::string& team : tool.TeamIds) {
      EXPECT_TRUE(std::regex_match(team, team_id)) << tool.Name << ": " << team;
    }
    // A signing identifier only narrows a Team ID match, so an entry that lists SigningIds without
    // any TeamIds is refused.
    EXPECT_TRUE(tool.SigningIds.empty() || !tool.TeamIds.empty()) << tool.Name;
  }
}

TEST(BuiltinCatalogue, PublishedTeamIdsAreThere) {
  struct Case {
    std::string_view tool;
    std::vector<std::string> teams;
  };
  const Case cases[] = {
      {"AnyDesk", {"KHRWM533LU", "KU6W3B6JMZ"}},
      {"TeamViewer", {"H7UGFBUGV6"}},
      {"RustDesk", {"HZF9JMC8YN"}},
      {"Splashtop SOS", {"CPQQ3AW49Y"}},
      {"Chrome Remote Desktop", {"EQHXZ8M8AV"}},
      {"NoMachine", {"493C5JZAGR"}},
      {"Parsec", {"Y9MY52XZDB"}},
      {"Jump Desktop", {"2HCKV38EEC"}},
      {"RealVNC", {"ZNCQ8JEH7X"}},
      {"NinjaOne agent", {"EBNT3ZX97E"}},
      {"Acronis Cyber Protect Connect", {"ZU2TV78AA6"}},
  };
  for (const Case& c : cases) {
    const RemoteTool* tool = ToolNamed(BuiltinRemoteTools(), c.tool);
    ASSERT_NE(tool, nullptr) << c.tool;
    // Whole lists are compared, order included. Adding, dropping or reordering a Team ID of one of
    // these tools in the catalogue means changing this table as well.
    EXPECT_EQ(tool->TeamIds, c.teams) << c.tool;
  }
  // Google's Team ID signs Chrome too: it counts only with the host's signing identifier.
  EXPECT_FALSE(ToolNamed(BuiltinRemoteTools(), "Chrome Remote Desktop")->SigningIds.empty());
  EXPECT_EQ(ToolNamed(BuiltinRemoteTools(), "NoMachine")->ProcessNames,
            (std::vector<std::string>{"nxserver.bin", "nxnode.bin"}));
}

// The members build on each other in declaration order: layout needs temp, and path needs layout,
// so they must not be rearranged. Each scenario makes its own ShopFile, which keeps one scenario's
// file out of the next.
struct ShopFile {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/TRELLAX", temp.path() + "/app");
  std::string path = layout.ConfigDir + "/remote_tools.json";
};

TEST(LoadRemoteTools, ShopsFileAddsToTheBuiltInAndABadOneIsIgnored) {
  const size_t builtin = BuiltinRemoteTools().Tools.size();
  {
    ShopFile shop;  // no file: the built-in catalogue, no problem
    const LoadedRemoteTools loaded = LoadRemoteTools(shop.layout);
    EXPECT_EQ(loaded.catalogue.Tools.size(), builtin);
    EXPECT_FALSE(loaded.problem);
  }
  {
    ShopFile shop;
    // The keys are spelt "tools", "name" and "processnames" on purpose: keys are recognised
    // whatever their case, and an unknown key such as "_comment" does not spoil the file.
    WriteText(shop.path, R"({"tools":[{"name":"Acme Remote","processnames":["acmerd"],
                                      "TeamIds":["ABCDE12345"],"_comment":"ignored"}]})");
    const LoadedRemoteTools loaded = LoadRemoteTools(shop.layout);
    EXPECT_FALSE(loaded.problem);
    // The shop's entry is appended after the built-in ones, so back() is the new tool. The size is
    // asserted first because back() would otherwise be read from a list that lacks it.
    ASSERT_EQ(loaded.catalogue.Tools.size(), builtin + 1);
    EXPECT_EQ(loaded.catalogue.Tools.back().Name, "Acme Remote");
    EXPECT_EQ(loaded.catalogue.Tools.back().ProcessNames, (std::vector<std::string>{"acmerd"}));
    EXPECT_EQ(loaded.catalogue.Tools.back().TeamIds, (std::vector<std::string>{"ABCDE12345"}));
    EXPECT_EQ(loaded.path, shop.path);
  }
  // One bad entry rejects the entire file, not just itself. An empty file is a problem too, unlike
  // an absent one, which the first scenario accepts silently.
  const char* const malformed[] = {
      R"({"Tools":[{"Name":"Acme"})",                           // cut short
      R"({"Tools":[{"Name":"Acme","TeamIds":"ABCDE12345"}]})",  // a text where a list belongs
      R"([{"Name":"Acme"}])",                                   // not an object
      "",
  };
  for (const char* text : malformed) {
    ShopFile shop;
    WriteText(shop.path, text);
    const LoadedRemoteTools loaded = LoadRemoteTools(shop.layout);
    EXPECT_TRUE(loaded.problem) << text;
    // A bad file is reported but costs nothing else: the built-in tools stay in force, and no
    // half-read "Acme" is left among them.
    EXPECT_EQ(loaded.catalogue.Tools.size(), builtin) << text;
  }
}

TEST(IsToolWhitelisted, AllowsByBundleNameOrTeamId) {
  RemoteTool tool;
  tool.BundleIds = {"com.acme.remote"};
  tool.ProcessNames = {"AcmeRD"};
  tool.TeamIds = {"ABCDE12345"};
  struct Case {
    AuthorizedTool allowed;
    bool expected;
  };
  // The initialisers go by position: a label, a bundle ID, process names, another text, then Team
  // IDs. Bundle IDs and names ignore case, Team IDs do not. Nothing is trimmed or matched by
  // prefix: "AcmeRD " fails on its blank, "com.acme" and "ABCDE1234" on being too short.
  const Case cases[] = {
      {{"x", "COM.ACME.REMOTE", {}, ""}, true},
      {{"x", "", {"acmerd"}, ""}, true},
      {{"x", "", {}, "", {"ABCDE12345"}}, true},
      {{"x", "", {}, "", {"abcde12345"}}, false},  // Team IDs are exact
      {{"x", "", {"AcmeRD "}, ""}, false},
      {{"x", "com.acme", {"Acme"}, "", {"ABCDE1234"}}, false},
      {{"x", "", {""}, "", {""}}, false},  // empty strings never match
  };
  for (const Case& c : cases) {
    // A fresh list with a single entry per case means a match can only come from that entry.
    RatWhitelist list;
    list.AuthorizedTools = {c.allowed};
    EXPECT_EQ(IsToolWhitelisted(tool, list), c.expected) << RatWhitelistToJson(list);
  }
}

TEST(IsSystemExecutable, OnlyCleanPathsInTheSystemsOwnFolders) {
  struct Case {
    std::string_view path;
    bool system;
  };
  // The folder must match up to its slash, so "/usrlocal/x" is not inside "/usr".
  // "/usr/../Users/x/Downloads/AnyDesk" starts correctly but leads to a download, which is why dot
  // components and doubled slashes disqualify a path even where, as in "/usr/./bin/x", it would
  // end up in a system folder.
  const Case cases[] = {
      {"/System/Library/CoreServices/Finder.app/Contents/MacOS/Finder", true},
      {"/usr/libexec/trustd", true},
      {"/bin/zsh", true},
      {"/sbin/launchd", true},
      {"/Library/Apple/System/Library/x", true},
      {"/usrlocal/x", false},
      {"/Systemx/y", false},
      {"/Library/Application Support/x", false},
      {"/Applications/AnyDesk.app/Contents/MacOS/AnyDesk", false},
      {"/usr/../Users/x/Downloads/AnyDesk", false},
      {"/usr/./bin/x", false},
      {"/usr//bin/x", false},
      {"usr/bin/x", false},
      {"(kernel_task)", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSystemExecutable(c.path), c.system) << c.path;
}

TEST(InstalledItemOf, TheOutermostBundleElseTheFile) {
  EXPECT_EQ(InstalledItemOf("/Applications/AnyDesk.app/Contents/MacOS/AnyDesk"),
            "/Applications/AnyDesk.app");
  // The cut comes after the first component ending in .app, in any case, so the helper bundle
  // In.app inside Tool.APP yields Tool.APP and not the inner one.
  EXPECT_EQ(InstalledItemOf("/Applications/Tool.APP/Contents/Helpers/In.app/Contents/MacOS/x"),
            "/Applications/Tool.APP");
  EXPECT_EQ(InstalledItemOf("/Users/x/Downloads/meshagent"), "/Users/x/Downloads/meshagent");
  // A component that is nothing but ".app" has no bundle name and is passed over, so the whole
  // path comes back. The same happens below for a path with "..", although y.app appears in it.
  EXPECT_EQ(InstalledItemOf("/Users/x/.app/bin"), "/Users/x/.app/bin");
  EXPECT_EQ(InstalledItemOf("/Users/x/../y.app/z"), "/Users/x/../y.app/z");
}

// A catalogue of three small tools and the signers the port knows.
struct Matching {
  // A test makes its Matching before it calls PlaceExecutable, since that function writes below
  // this root.
  Sandbox box;  // the private root the executables are placed under
  FakePort port;
  RemoteToolCatalogue catalogue;
  RatWhitelist whitelist;  // allows nothing
  // Kept in the fixture so that it carries over from one Scan to the next; the tests of caching
  // and of the limit depend on that.
  SignerCache cache;

  // Each tool can be reached differently: AnyDesk by name, path or either team, Chrome Remote
  // Desktop by name or by team together with signing identifier, NoMachine by name alone.
  Matching() {
    RemoteTool anydesk;
    anydesk.Name = "AnyDesk";
    anydesk.ProcessNames = {"AnyDesk"};
    anydesk.TeamIds = {"KHRWM533LU", "KU6W3B6JMZ"};
    anydesk.AppPaths = {"/Applications/AnyDesk.app"};
    RemoteTool crd;
    crd.Name = "Chrome Remote Desktop";
    crd.ProcessNames = {"remoting_me2me_host"};
    crd.TeamIds = {"EQHXZ8M8AV"};
    crd.SigningIds = {"org.chromium.chromoting"};
    RemoteTool nomachine;
    nomachine.Name = "NoMachine";
    nomachine.ProcessNames = {"nxserver.bin"};
    catalogue.Tools = {anydesk, crd, nomachine};
  }
  // The signature of the file at `path` from now on.
  void Signed(const std::string& path, const std::string& team, const std::string& id) {
    // The key is the Mac path exactly as a listing spells it, not the real file. Calling this
    // again for a path replaces the earlier signature.
    port.signers[path] = {team, id};
  }
  // `listing` holds one "<pid> <path>" line a process.
  CatalogueScan Scan(const std::string& listing, size_t limit = kSignerChecksPerCycle,
                     const std::set<int>& skip = {}, ProcessVerdicts* verdicts = nullptr) {
    std::vector<mac::Process> processes;
    for (const std::string& line : Lines(listing)) {
      // For "  600 /Users/x/A" the search starts at the 6 and finds the blank at index 5; stoi
      // skips the two leading blanks and gives 600. The path runs from the next non-blank to the
      // end of the line, so blanks inside it, as in "Google Chrome", survive.
      const size_t blank = line.find(' ', line.find_first_not_of(' '));
      mac::Process process;
      process.pid = std::stoi(line.substr(0, blank));
      process.path = line.substr(line.find_first_not_of(' ', blank));
      // A path without a slash is taken whole, because npos + 1 wraps round to 0.
      process.name = std::string(mac::StoredName(process.path.substr(process.path.rfind('/') + 1)));
      processes.push_back(process);
    }
    // With verdicts left null each scan matches every process anew, so only the signer cache can
    // spare a check. Tests that pass a ProcessVerdicts keep it themselves between scans.
    return FindCatalogueTools(port, catalogue, whitelist, processes, skip, cache, limit, verdicts);
  }
  // The paths whose signers were asked for since the last call.
  std::vector<std::string> Checked() {
    std::vector<std::string> paths;
    const std::string kAsked = "CodeSigner ";
    for (const std::string& call : port.calls) {
      // Searching backwards from position 0 can only succeed at the very start, which makes this a
      // prefix test.
      if (call.rfind(kAsked, 0) == 0) paths.push_back(call.substr(kAsked.size()));
    }
    // Emptying the log is what limits the next answer to later scans. It drops the port's other
    // recorded calls as well.
    port.calls.clear();
    return paths;
  }
};

// Flattens each hit to "<pid> <tool> <how> <executable>", in scan order, so that one comparison
// covers content, order and the absence of extra hits.
std::vector<std::string> Describe(const CatalogueScan& scan) {
  std::vector<std::string> hits;
  for (const CatalogueHit& hit : scan.hits) {
    hits.push_back(std::to_string(hit.process.pid) + " " + hit.name + " " + hit.how + " " +
                   hit.executable);
  }
  return hits;
}

TEST(FindCatalogueTools, RenamedToolIsFoundBySigner) {
  Matching m;
  const std::string invoice = "/Users/x/Downloads/Invoice.app/Contents/MacOS/Invoice";
  PlaceExecutable(invoice);
  // Neither the name Invoice nor the Downloads folder fits a catalogue entry, which leaves the
  // signature as the only way to this hit. The team used is the second in AnyDesk's list, so the
  // whole list has to be searched.
  m.Signed(invoice, "KU6W3B6JMZ", "com.philandro.anydesk");
  const CatalogueScan scan = m.Scan("  600 " + invoice + "\n");
  EXPECT_EQ(Describe(scan),
            (std::vector<std::string>{"600 AnyDesk by signer KU6W3B6JMZ " + invoice}));
  EXPECT_EQ(m.Checked(), (std::vector<std::string>{invoice}));
}

TEST(FindCatalogueTools, NameAndPathMatchWithoutAnyCodesign) {
  Matching m;
  // In the last line the listed name and the running one agree in "remoting_me2me_h", their first
  // 16 bytes, and the rest is not compared.
  const CatalogueScan scan = m.Scan(
      "  10 /Users/x/Downloads/NXSERVER.BIN\n"                  // name, any case
      "  11 /Applications/AnyDesk.app/Contents/MacOS/helper\n"  // below an AppPath
      "  12 /Applications/anydesk.app/Contents/MacOS/helper\n"  // the volume ignores case
      "  13 /Applications/AnyDesk.application/x\n"              // not below it
      "  14 /opt/remoting_me2me_hostXYZ\n");                    // first 16 bytes, as pgrep
  EXPECT_EQ(Describe(scan),
            (std::vector<std::string>{
                "10 NoMachine by name /Users/x/Downloads/NXSERVER.BIN",
                "11 AnyDesk by path /Applications/AnyDesk.app/Contents/MacOS/helper",
                "12 AnyDesk by path /Applications/anydesk.app/Contents/MacOS/helper",
                "14 Chrome Remote Desktop by name /opt/remoting_me2me_hostXYZ"}));
  // Paths that do not exist below the private root are never sent to codesign.
  EXPECT_TRUE(m.Checked().empty());
}

TEST(FindCatalogueTools, SharedTeamIdNeedsTheSigningIdentifier) {
  Matching m;
  const std::string chrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
  const std::string host = "/Users/x/Library/host/renamed";
  PlaceExecutable(chrome);
  PlaceExecutable(host);
  // Both files carry the same team and differ only in identifier. The host's file is called
  // "renamed", so its hit cannot come from its name.
  m.Signed(chrome, "EQHXZ8M8AV", "com.google.Chrome");
  m.Signed(host, "EQHXZ8M8AV", "org.chromium.chromoting");
  const CatalogueScan scan = m.Scan("  20 " + chrome + "\n  21 " + host + "\n");
  EXPECT_EQ(Describe(scan),
            (std::vector<std::string>{"21 Chrome Remote Desktop by signer EQHXZ8M8AV " + host}));
}

TEST(FindCatalogueTools, WhitelistedTeamIdAllowsTheTool) {
  Matching m;
  const std::string invoice = "/Users/x/Downloads/Invoice.app/Contents/MacOS/Invoice";
  PlaceExecutable(invoice);
  m.Signed(invoice, "KHRWM533LU", "com.philandro.anydesk");
  // The entry has no bundle ID and no process names, so only the Team ID can allow anything. It
  // allows the tool as a whole: process 601 fits AnyDesk by path and has no signature set, yet is
  // let through too.
  m.whitelist.AuthorizedTools = {{"AnyDesk by signer", "", {}, "shop", {"KHRWM533LU"}}};
  const CatalogueScan scan = m.Scan("  600 " + invoice + "\n  601 /Applications/AnyDesk.app/x\n");
  EXPECT_TRUE(scan.hits.empty());
}

TEST(FindCatalogueTools, SystemBinariesAndUncleanPathsAreNeverChecked) {
  Matching m;
  for (const std::string path :
       {"/usr/bin/ssh", "/System/Library/x/y", "/sbin/launchd", "/bin/zsh", "/Library/Apple/x"}) {
    PlaceExecutable(path);
    // Each file is given an AnyDesk team, so a check that did take place would produce a hit as
    // well as a recorded call.
    m.Signed(path, "KU6W3B6JMZ", "x");
  }
  PlaceExecutable("/Users/x/y");
  // The signature is stored under the unclean spelling, and the file it leads to exists. What
  // keeps it from being checked is therefore the ".." and not a missing file or signer.
  m.Signed("/Users/x/../x/y", "KU6W3B6JMZ", "x");
  const CatalogueScan scan = m.Scan(
      "1 /usr/bin/ssh\n2 /System/Library/x/y\n3 /sbin/launchd\n4 /bin/zsh\n5 /Library/Apple/x\n"
      "6 /Users/x/../x/y\n");
  EXPECT_TRUE(scan.hits.empty());
  EXPECT_TRUE(m.Checked().empty());
}

TEST(FindCatalogueTools, TheCacheChecksAFileOnceUntilItChanges) {
  Matching m;
  const std::string a = "/Users/x/Applications/A.app/Contents/MacOS/A";
  const std::string b = "/Users/x/Applications/B";
  PlaceExecutable(a, "version 1");
  PlaceExecutable(b);
  m.Signed(a, "ABCDE12345", "com.example.a");
  // Two processes of one file: one check.
  m.Scan("1 " + a + "\n2 " + a + "\n3 " + b + "\n");
  EXPECT_EQ(m.Checked(), (std::vector<std::string>{a, b}));
  // B has no signature set, yet it is not asked about again: the answer that a file has no known
  // signer is remembered like any other.
  m.Scan("1 " + a + "\n3 " + b + "\n");
  EXPECT_TRUE(m.Checked().empty());
  // Replaced by an AnyDesk build: checked again, and now it is AnyDesk.
  PlaceExecutable(a, "version 2, longer");
  m.Signed(a, "KHRWM533LU", "com.philandro.anydesk");
  const CatalogueScan scan = m.Scan("1 " + a + "\n3 " + b + "\n");
  EXPECT_EQ(m.Checked(), (std::vector<std::string>{a}));
  EXPECT_EQ(Describe(scan), (std::vector<std::string>{"1 AnyDesk by signer KHRWM533LU " + a}));
}

TEST(FindCatalogueTools, AtMostTheLimitOfNewChecksPerScanTheRestLater) {
  Matching m;
  std::string listing;
  for (int i = 0; i < 11; ++i) {
    const std::string path = "/Users/x/tools/t" + std::to_string(i);
    PlaceExecutable(path);
    listing += std::to_string(100 + i) + " " + path + "\n";
  }
  const CatalogueScan first = m.Scan(listing);
  // Of 11 new files, 8 are checked under the default limit and 3 are counted as left over; these
  // are not recorded as cleared, or the next scan would pass them by.
  EXPECT_EQ(first.signer_checks, 8u);
  EXPECT_EQ(first.signer_unchecked, 3u);
  EXPECT_EQ(m.Checked().size(), 8u);
  const CatalogueScan second = m.Scan(listing);
  // The eight remembered files do not use up the limit, so the second scan gets as far as t8, t9
  // and t10, in listing order.
  EXPECT_EQ(second.signer_checks, 3u);
  EXPECT_EQ(second.signer_unchecked, 0u);
  EXPECT_EQ(m.Checked(), (std::vector<std::string>{"/Users/x/tools/t8", "/Users/x/tools/t9",
                                                   "/Users/x/tools/t10"}));
}

TEST(FindCatalogueTools, ProcessesAlreadyHandledAreSkipped) {
  Matching m;
  const CatalogueScan scan =
      m.Scan("512 /Applications/AnyDesk.app/Contents/MacOS/AnyDesk\n513 /x/AnyDesk\n", 8, {512});
  EXPECT_EQ(Describe(scan), (std::vector<std::string>{"513 AnyDesk by name /x/AnyDesk"}));
}

TEST(FindCatalogueTools, AProcessAlreadyDecidedIsNotMatchedAgain) {
  Matching m;
  ProcessVerdicts verdicts;
  const std::string a = "/Users/x/Applications/A.app/Contents/MacOS/A";
  PlaceExecutable(a, "version 1");
  m.Signed(a, "KU6W3B6JMZ", "com.philandro.anydesk");
  const std::vector<std::string> hit = {"1 AnyDesk by signer KU6W3B6JMZ " + a};
  EXPECT_EQ(Describe(m.Scan("1 " + a + "\n", 8, {}, &verdicts)), hit);
  EXPECT_EQ(m.Checked(), std::vector<std::string>{a});
  // The file is replaced while process 1 runs the old one: process 1 stays what it was, and its
  // file is not even looked at again.
  PlaceExecutable(a, "version 2, longer");
  EXPECT_EQ(Describe(m.Scan("1 " + a + "\n", 8, {}, &verdicts)), hit);
  EXPECT_TRUE(m.Checked().empty());
  // A new process at that path is matched afresh; a gone one is forgotten.
  EXPECT_EQ(Describe(m.Scan("2 " + a + "\n", 8, {}, &verdicts)),
            std::vector<std::string>{"2 AnyDesk by signer KU6W3B6JMZ " + a});
  EXPECT_EQ(m.Checked(), std::vector<std::string>{a});
  // Pids are reused, so a verdict kept for a process that has gone could be handed to an unrelated
  // program later.
  EXPECT_EQ(verdicts.by_pid.count(1), 0u);
  // A changed whitelist decides again.
  m.whitelist.AuthorizedTools = {{"AnyDesk by signer", "", {}, "shop", {"KU6W3B6JMZ"}}};
  // Process 2 already has a verdict, a hit. Holding on to it after the whitelist changed would go
  // on reporting a tool that is now allowed; clearing the list again must bring the hit back.
  EXPECT_TRUE(m.Scan("2 " + a + "\n", 8, {}, &verdicts).hits.empty());
  m.whitelist.AuthorizedTools.clear();
  EXPECT_EQ(Describe(m.Scan("2 " + a + "\n", 8, {}, &verdicts)).size(), 1u);
}

TEST(SignerCache, DropsTheOldestPastItsCapacity) {
  Matching m;
  m.cache.capacity = 2;
  std::string listing;
  for (int i = 0; i < 3; ++i) {
    PlaceExecutable("/Users/x/c/f" + std::to_string(i));
    listing += std::to_string(i + 1) + " /Users/x/c/f" + std::to_string(i) + "\n";
  }
  m.Scan(listing);
  // Three files go through a cache of two: f0 and f1 fill it, then f2 pushes out f0. An entry
  // leaves both entries and order, which have to stay in step.
  EXPECT_EQ(m.cache.entries.size(), 2u);
  EXPECT_EQ(m.cache.entries.count("/Users/x/c/f0"), 0u);
  // Called only to discard the three checks of the first scan, so that the next call shows the
  // second scan alone.
  m.Checked();
  // f0 was dropped, so it is checked again (and then f1 goes).
  m.Scan("1 /Users/x/c/f0\n");
  EXPECT_EQ(m.Checked(), (std::vector<std::string>{"/Users/x/c/f0"}));
  // The front of order is the oldest entry. Taking f0 back in removed f1, which leaves f2 ahead of
  // f0.
  EXPECT_EQ(m.cache.order, (std::deque<std::string>{"/Users/x/c/f2", "/Users/x/c/f0"}));
}

}  // namespace
}  // namespace trellax
