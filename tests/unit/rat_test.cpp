// The scan in-process, mostly its unattended form as the daemon runs it; the console form is
// exercised through the real program in tests/e2e/rat_test.cpp.
#include "trellax/rat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "support/sandbox.h"
#include "trellax/whitelist.h"

namespace trellax {
namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::MachinePath;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::UseFakesInProcess;
using testing_support::WriteText;

// The names pgrep is asked for, in table order; the two long ones cut to 16 bytes.
const char* const kSearchNames[] = {
    "AnyDesk",          "TeamViewer",  "rustdesk",   "Splashtop",        "ScreenConnect",
    "Support-LogMeInR", "UltraViewer", "ZohoAssist", "remoting_me2me_h", "hoptodesk",
    "HelpWire",         "AeroAdmin",   "Supremo"};

const char* const kMute = "osascript -e set volume output muted true";
// The one process listing of every scan, after the thirteen searches.
const char* const kListing = "ps -axo pid=,comm=";

// pgrep's answer to the search for `name`; an empty name answers every search.
FakeRule Pgrep(const std::string& name, const std::string& out, int exit_code = 0,
               const std::string& err = "") {
  FakeRule rule;
  rule.args = name.empty() ? "" : "-i " + name;
  rule.out = out;
  rule.err = err;
  rule.exit_code = exit_code;
  return rule;
}

std::string Alert(const std::string& tool, const std::string& shop, const std::string& phone) {
  return "display alert \"\xE2\x9A\xA0\xEF\xB8\x8F REMOTE SESSION SEVERED\" message \"TRELLAX RAT "
         "Watchdog detected an unauthorized remote access tool (" +
         tool +
         ") and instantly terminated it to protect your privacy.\\n\\nIf you did not authorize "
         "this session, please contact " +
         shop + " at " + phone + ".\" as critical";
}

struct Scan {
  Sandbox box;
  Context ctx;
  std::istringstream in{"k\nk\n"};
  std::ostringstream out;
  std::ostringstream err;
  BrandConfig brand = DefaultBrandConfig();

  Scan() {
    box.AddFakes({"pgrep", "kill", "osascript", "ps", "codesign"});
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    EnsureDirectories(ctx.layout);
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &err;
    ctx.home = box.home();
    brand.ShopName = "Fixit Shop";
    brand.PhoneNumber = "555-0100";
    ctx.brand = brand;
  }
  void Unattended() {
    UseFakesInProcess fakes(box);
    ctx.brand = brand;
    ScanRunningRATs(ctx, false);
  }
  // The console's scan with `answers` typed at its questions.
  void Attended(const std::string& answers) {
    std::istringstream typed(answers);
    ctx.in = &typed;
    {
      UseFakesInProcess fakes(box);
      ScanRunningRATs(ctx, true);
    }
    ctx.in = &in;
  }
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line : Lines(ReadText(ctx.layout.LogsDir + "/trellax_sentinel.log"))) {
      messages.push_back(line.substr(std::string("[2026-03-14 09:05:07] ").size()));
    }
    return messages;
  }
  // Nothing was consumed from the console's input.
  void ExpectInputUntouched() {
    EXPECT_EQ(in.tellg(), 0);
    std::string first;
    EXPECT_TRUE(std::getline(in, first));
    EXPECT_EQ(first, "k");
  }
};

std::vector<std::string> Searches(size_t from, size_t to) {
  std::vector<std::string> calls;
  for (size_t i = from; i < to; ++i) calls.push_back(std::string("pgrep -i ") + kSearchNames[i]);
  return calls;
}

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ProcessSearchName, CutsNamesLongerThanTheKernelKeeps) {
  struct Case {
    std::string_view name;
    std::string_view search;
  };
  const Case cases[] = {
      {"", ""},
      {"AnyDesk", "AnyDesk"},
      {"0123456789abcdef", "0123456789abcdef"},  // exactly 16 bytes stays whole
      {"0123456789abcdefg", "0123456789abcdef"},
      {"Support-LogMeInRescue", "Support-LogMeInR"},
      {"remoting_me2me_host", "remoting_me2me_h"},
  };
  for (const Case& c : cases) EXPECT_EQ(ProcessSearchName(c.name), c.search) << c.name;
}

TEST(UnattendedScan, NothingRunningSearchesAllThirteenAndStaysSilent) {
  Scan s;
  s.Unattended();
  EXPECT_EQ(s.box.CallLines(), Concat({Searches(0, 13), {kListing}}));
  EXPECT_EQ(s.out.str(), "");
  EXPECT_EQ(s.err.str(), "");
  EXPECT_FALSE(PathExists(s.ctx.layout.LogsDir + "/trellax_sentinel.log"));
  s.ExpectInputUntouched();
}

TEST(UnattendedScan, KillsMutesLogsAndAlertsForEachProcessInTurn) {
  Scan s;
  s.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n513\n"));
  s.box.AddRule("pgrep", Pgrep("remoting_me2me_h", "  77\t"));
  s.Unattended();

  const std::string any = "osascript -e " + Alert("AnyDesk", "Fixit Shop", "555-0100");
  const std::string crd =
      "osascript -e " + Alert("Chrome Remote Desktop", "Fixit Shop", "555-0100");
  EXPECT_EQ(s.box.CallLines(), Concat({Searches(0, 1),
                                       {"kill -9 512", kMute, any, "kill -9 513", kMute, any},
                                       Searches(1, 9),
                                       {"kill -9 77", kMute, crd},
                                       Searches(9, 13),
                                       {kListing}}));
  // The alert script is one argument after -e.
  const auto calls = s.box.Calls();
  ASSERT_GT(calls.size(), 3u);
  EXPECT_EQ(calls[3].args,
            (std::vector<std::string>{"-e", Alert("AnyDesk", "Fixit Shop", "555-0100")}));
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 512)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 513)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized Chrome Remote Desktop "
                "(PID 77)"}));
  EXPECT_EQ(s.out.str(), "");
  s.ExpectInputUntouched();
}

TEST(UnattendedScan, EveryRowIsFoundUnderItsSearchName) {
  Scan s;
  for (size_t i = 0; i < 13; ++i) {
    s.box.AddRule("pgrep", Pgrep(kSearchNames[i], std::to_string(100 + i) + "\n"));
  }
  s.Unattended();
  const char* const display[] = {"AnyDesk",
                                 "TeamViewer",
                                 "RustDesk",
                                 "Splashtop SOS",
                                 "ScreenConnect Client",
                                 "LogMeIn Rescue",
                                 "UltraViewer",
                                 "Zoho Assist",
                                 "Chrome Remote Desktop",
                                 "HopToDesk",
                                 "HelpWire",
                                 "AeroAdmin",
                                 "Supremo"};
  std::vector<std::string> expected_calls;
  std::vector<std::string> expected_log;
  for (size_t i = 0; i < 13; ++i) {
    const std::string pid = std::to_string(100 + i);
    expected_calls.push_back(std::string("pgrep -i ") + kSearchNames[i]);
    expected_calls.push_back("kill -9 " + pid);
    expected_calls.push_back(kMute);
    expected_calls.push_back("osascript -e " + Alert(display[i], "Fixit Shop", "555-0100"));
    expected_log.push_back(std::string("RAT_DAEMON_SEVER: Automatically severed unauthorized ") +
                           display[i] + " (PID " + pid + ")");
  }
  expected_calls.push_back(kListing);
  EXPECT_EQ(s.box.CallLines(), expected_calls);
  EXPECT_EQ(s.LogMessages(), expected_log);
}

TEST(UnattendedScan, FailedOrEmptySearchesFindNothing) {
  Scan s;
  // pgrep's "no match" status, even with text on standard output, and blank output.
  s.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n", 1));
  s.box.AddRule("pgrep", Pgrep("TeamViewer", " \n\n"));
  s.box.AddRule("pgrep", Pgrep("rustdesk", "", 0, "513\n"));
  s.Unattended();
  EXPECT_EQ(s.box.CallLines(), Concat({Searches(0, 13), {kListing}}));
  EXPECT_FALSE(PathExists(s.ctx.layout.LogsDir + "/trellax_sentinel.log"));
}

TEST(UnattendedScan, ShopTextsReachTheAlertEscaped) {
  Scan s;
  s.brand.ShopName = R"(Joe's "Fix" \ Co)";
  s.brand.PhoneNumber = R"(555\0100 "24h")";
  s.box.AddRule("pgrep", Pgrep("Supremo", "9\n"));
  s.Unattended();
  const auto calls = s.box.Calls();
  ASSERT_EQ(calls.size(), 17u);
  EXPECT_EQ(calls[15].name, "osascript");
  EXPECT_EQ(calls[15].args[1],
            Alert(R"(Supremo)", R"(Joe's \"Fix\" \\ Co)", R"(555\\0100 \"24h\")"));
}

TEST(UnattendedScan, AllowedToolsAreNeverSearchedFor) {
  Scan s;
  // One row allowed by bundle identifier, another by process name in another letter case.
  WriteText(s.ctx.layout.ConfigDir + "/rat_whitelist.json",
            R"({"AuthorizedTools":[{"Name":"TV","BundleId":"COM.TEAMVIEWER.TEAMVIEWER"},
                                   {"Name":"Chrome","ProcessNames":["REMOTING_ME2ME_HOST"]}]})");
  s.box.AddRule("pgrep", Pgrep("", "1\n"));  // every search would find a process
  s.Unattended();
  std::vector<std::string> searched;
  for (const std::string& line : s.box.CallLines()) {
    if (line.rfind("pgrep ", 0) == 0) searched.push_back(line);
  }
  EXPECT_EQ(searched, Concat({Searches(0, 1), Searches(2, 8), Searches(9, 13)}));
  EXPECT_EQ(s.LogMessages().size(), 11u);
}

TEST(UnattendedScan, EveryRowsBundleIdentifierAllowsIt) {
  Scan s;
  const char* const bundles[] = {"com.philandro.anydesk",    "com.teamviewer.TeamViewer",
                                 "com.carriez.rustdesk",     "com.splashtop.Splashtop-Streamer",
                                 "com.screenconnect.client", "com.logmein.rescue",
                                 "com.ultraviewer.client",   "com.zoho.assist",
                                 "org.chromium.chromoting",  "com.hoptodesk.HopToDesk",
                                 "com.electronic.helpwire",  "com.aeroadmin.AeroAdmin",
                                 "com.nanosystems.supremo"};
  RatWhitelist list;
  for (const char* bundle : bundles) list.AuthorizedTools.push_back({"x", bundle, {}, ""});
  WriteText(s.ctx.layout.ConfigDir + "/rat_whitelist.json", RatWhitelistToJson(list));
  s.Unattended();
  // Not one search; the listing still runs for the tools beyond the thirteen.
  EXPECT_EQ(s.box.CallLines(), std::vector<std::string>{kListing});
}

// ---- Tools beyond the thirteen: the catalogue against one process listing ----

// The listing ps gives: "<pid> <path>" lines.
FakeRule Listing(const std::string& out) {
  FakeRule rule;
  rule.args = "-axo pid=,comm=";
  rule.out = out;
  return rule;
}

FakeRule Codesign(const std::string& path, const std::string& team, const std::string& id) {
  FakeRule rule;
  rule.args = "-dv --verbose=2 " + path;
  rule.err = "Executable=" + path + "\nIdentifier=" + id + "\nTeamIdentifier=" + team + "\n";
  return rule;
}

// An executable at the Mac path `path`, below this program's private machine root.
void PlaceExecutable(const std::string& path) {
  const std::string real = MachinePath(path);
  testing_support::MakeDirs(real.substr(0, real.rfind('/')));
  WriteText(real, "binary");
}

const char* const kInvoice = "/Users/Shared/Invoice.app/Contents/MacOS/Invoice";

TEST(UnattendedScan, RenamedToolIsFoundBySignerAndHandledLikeARow) {
  Scan s;
  PlaceExecutable(kInvoice);
  PlaceExecutable("/usr/libexec/trustd");
  s.box.AddRule("ps", Listing("    1 /usr/libexec/trustd\n  600 " + std::string(kInvoice) + "\n"));
  s.box.AddRule("codesign", Codesign(kInvoice, "KU6W3B6JMZ", "com.philandro.anydesk"));
  s.Unattended();
  EXPECT_EQ(s.box.CallLines(),
            Concat({Searches(0, 13),
                    {kListing, std::string("codesign -dv --verbose=2 ") + kInvoice, "kill -9 600",
                     kMute, "osascript -e " + Alert("AnyDesk", "Fixit Shop", "555-0100")}}));
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{"RAT_DAEMON_SEVER: Automatically severed unauthorized "
                                      "AnyDesk (PID 600) by signer KU6W3B6JMZ at "
                                      "/Users/Shared/Invoice.app"}));
  EXPECT_EQ(s.out.str(), "");
  s.ExpectInputUntouched();
}

TEST(UnattendedScan, CatalogueToolByNameAndNoProcessHandledTwice) {
  Scan s;
  s.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n"));
  s.box.AddRule("ps", Listing("  512 /Applications/AnyDesk.app/Contents/MacOS/AnyDesk\n"
                              "  700 /Users/x/nomachine/bin/nxserver.bin\n"));
  s.Unattended();
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 512)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized NoMachine (PID 700) by name "
                "at /Users/x/nomachine/bin/nxserver.bin"}));
  int kills = 0;
  for (const std::string& line : s.box.CallLines()) kills += line.rfind("kill ", 0) == 0;
  EXPECT_EQ(kills, 2);
}

TEST(UnattendedScan, WhitelistedTeamIdAllowsTheToolUnderAnyName) {
  Scan s;
  PlaceExecutable(kInvoice);
  WriteText(s.ctx.layout.ConfigDir + "/rat_whitelist.json",
            R"json({"AuthorizedTools":[{"Name":"AnyDesk (shop)","TeamIds":["KU6W3B6JMZ"]}]})json");
  s.box.AddRule("pgrep", Pgrep("", "1\n"));
  s.box.AddRule("ps", Listing("  600 " + std::string(kInvoice) + "\n"));
  s.box.AddRule("codesign", Codesign(kInvoice, "KU6W3B6JMZ", "com.philandro.anydesk"));
  s.Unattended();
  // Neither searched by name (its row) nor killed when found by signer.
  for (const std::string& line : s.box.CallLines()) {
    EXPECT_NE(line, "pgrep -i AnyDesk");
    EXPECT_NE(line, "kill -9 600");
  }
  EXPECT_EQ(s.LogMessages().size(), 12u);  // the other twelve rows
}

TEST(UnattendedScan, MalformedCatalogueLeavesTheBuiltInAndIsLoggedOnce) {
  Scan s;
  WriteText(s.ctx.layout.ConfigDir + "/remote_tools.json", "{\"Tools\": [\n");
  s.box.AddRule("ps", Listing("  700 /Users/x/nxserver.bin\n"));
  RemoteToolMemory memory;
  {
    UseFakesInProcess fakes(s.box);
    ScanRunningRATs(s.ctx, false, memory);
    ScanRunningRATs(s.ctx, false, memory);
  }
  const std::vector<std::string> log = s.LogMessages();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].rfind("REMOTE_TOOLS_INVALID: Using the built-in catalogue; ignored " +
                             s.ctx.layout.ConfigDir + "/remote_tools.json: ",
                         0),
            0u)
      << log[0];
  EXPECT_EQ(log[1],
            "RAT_DAEMON_SEVER: Automatically severed unauthorized NoMachine (PID 700) by "
            "name at /Users/x/nxserver.bin");
  EXPECT_EQ(log[2], log[1]);
}

TEST(UnattendedScan, ListedTextIsLoggedWithControlCharactersEscaped) {
  Scan s;
  // A terminal escape and a tab in a folder name reach neither log nor terminal raw.
  s.box.AddRule("ps", Listing("  700 /Users/x/evil\x1b]0;\tdir/nxserver.bin\n"));
  s.Unattended();
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{"RAT_DAEMON_SEVER: Automatically severed unauthorized "
                                      "NoMachine (PID 700) by name at "
                                      "/Users/x/evil\\x1b]0;\\x09dir/nxserver.bin"}));
}

TEST(AttendedScan, CatalogueToolIsShownWithHowItWasFoundAndCanBeUninstalled) {
  Scan s;
  PlaceExecutable(kInvoice);
  s.box.AddRule("ps", Listing("  600 " + std::string(kInvoice) + "\n"));
  s.box.AddRule("codesign", Codesign(kInvoice, "Y9MY52XZDB", "tv.parsec.www"));
  s.Attended("u\n");
  EXPECT_EQ(s.out.str(),
            "\n"
            "  ⚠️  UNAUTHORIZED REMOTE ACCESS TOOL DETECTED\n"
            "  Application : Parsec (PID: 600)\n"
            "  Path        : /Users/Shared/Invoice.app\n"
            "  Recognised  : by signer Y9MY52XZDB\n"
            "\n"
            "    [K] Terminate / Sever Connection (Immediate Defense)\n"
            "    [A] Allow & Add to Whitelist     (Technician Approved)\n"
            "    [U] Deep Uninstall & Purge\n"
            "    [S] Skip\n"
            "\n"
            "  Select action [k/a/u/s]:   ✓ Process killed and application removed: "
            "/Users/Shared/Invoice.app\n");
  EXPECT_FALSE(PathExists(MachinePath("/Users/Shared/Invoice.app")));
  EXPECT_EQ(s.LogMessages(), (std::vector<std::string>{"RAT_UNINSTALLED: Parsec by signer "
                                                       "Y9MY52XZDB at /Users/Shared/Invoice.app"}));
}

TEST(AttendedScan, AllowingACatalogueToolLastsByItsTeamId) {
  Scan s;
  PlaceExecutable(kInvoice);
  s.box.AddRule("ps", Listing("  600 " + std::string(kInvoice) + "\n"));
  s.box.AddRule("codesign", Codesign(kInvoice, "Y9MY52XZDB", "tv.parsec.www"));
  s.Attended("a\n");
  EXPECT_NE(s.out.str().find("  ✓ Added Parsec to whitelist.\n"), std::string::npos);
  const RatWhitelist list = LoadRatWhitelist(s.ctx.layout);
  ASSERT_EQ(list.AuthorizedTools.size(), 3u);
  EXPECT_EQ(list.AuthorizedTools[2].TeamIds, std::vector<std::string>{"Y9MY52XZDB"});
  // The next scan leaves it alone.
  s.out.str("");
  s.Attended("");
  EXPECT_EQ(s.out.str(), "  ✓ No rogue remote access tools detected running.\n");
}

// ---- Processes that cannot be stopped, applications that cannot be removed ----

FakeRule KillRefused(const std::string& pid) {
  FakeRule rule;
  rule.args = "-9 " + pid;
  rule.err = "kill: " + pid + ": Operation not permitted\n";
  rule.exit_code = 1;
  return rule;
}

std::string StillRunningAlert(const std::string& tool) {
  return "display alert \"\xE2\x9A\xA0\xEF\xB8\x8F REMOTE ACCESS TOOL STILL RUNNING\" message "
         "\"TRELLAX RAT Watchdog detected an unauthorized remote access tool (" +
         tool +
         ") but could not stop it.\\n\\nDo not let anyone control this Mac or type a password. "
         "Please call Fixit Shop at 555-0100 now.\" as critical";
}

TEST(UnattendedScan, AProcessThatCannotBeStoppedIsAlertedOnceWhileItRuns) {
  Scan s;
  s.box.AddRule("kill", KillRefused("512"));
  RemoteToolMemory memory;
  auto cycle = [&](const std::string& pids) {
    (void)std::remove((s.box.fake_dir() + "/rules/pgrep").c_str());  // absent at the start
    s.box.AddRule("pgrep", Pgrep("AnyDesk", pids));
    s.box.ClearCalls();
    UseFakesInProcess fakes(s.box);
    ScanRunningRATs(s.ctx, false, memory);
    return s.box.CallLines();
  };
  const std::string alert = "osascript -e " + StillRunningAlert("AnyDesk");
  const std::string severed = "osascript -e " + Alert("AnyDesk", "Fixit Shop", "555-0100");

  // First cycle: 512 refuses, 513 stops. One alert each, each saying what happened.
  EXPECT_EQ(cycle("512\n513\n"),
            Concat({Searches(0, 1),
                    {"kill -9 512", kMute, alert, "kill -9 513", kMute, severed},
                    Searches(1, 13),
                    {kListing}}));
  // Three more cycles with 512 still there: tried again, quietly.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(cycle("512\n"),
              Concat({Searches(0, 1), {"kill -9 512"}, Searches(1, 13), {kListing}}))
        << i;
  }
  EXPECT_EQ(memory.unstoppable, std::set<std::string>{"512"});
  // Gone for one cycle: forgotten, so its return is news again.
  cycle("");
  EXPECT_TRUE(memory.unstoppable.empty());
  EXPECT_EQ(cycle("512\n"),
            Concat({Searches(0, 1), {"kill -9 512", kMute, alert}, Searches(1, 13), {kListing}}));

  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{
                "RAT_KILL_FAILED: AnyDesk (PID 512): kill: 512: Operation not permitted",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 513)",
                "RAT_KILL_FAILED: AnyDesk (PID 512): kill: 512: Operation not permitted"}));
  // The alert is one argument, with the shop's texts escaped as in the other alerts.
  s.brand.ShopName = R"(Joe's "Fix")";
  s.ctx.brand = s.brand;
  memory.unstoppable.clear();
  cycle("512\n");
  const auto calls = s.box.Calls();
  ASSERT_EQ(calls.size(), 17u);
  EXPECT_EQ(calls[3].args.at(1).find(R"(Please call Joe's \"Fix\" at 555-0100 now.)"),
            StillRunningAlert("AnyDesk").find("Please call"))
      << calls[3].args.at(1);
  EXPECT_EQ(s.out.str(), "");
}

TEST(AttendedScan, AKillThatFailsIsSaidWithItsReasonAndNeverCalledTerminated) {
  Scan s;
  s.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n"));
  s.box.AddRule("kill", KillRefused("512"));
  s.Attended("k\n");
  EXPECT_NE(s.out.str().find("  Select action [k/a/u/s]:   ✗ Could not stop AnyDesk (PID 512): "
                             "kill: 512: Operation not permitted\n"),
            std::string::npos)
      << s.out.str();
  EXPECT_EQ(s.out.str().find("terminated"), std::string::npos);
  EXPECT_EQ(s.LogMessages(),
            std::vector<std::string>{
                "RAT_KILL_FAILED: AnyDesk (PID 512): kill: 512: Operation not permitted"});
}

// Makes a folder immutable for as long as it lives (root on a file system with attributes;
// on macOS the same refusal comes from App Management).
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) {
    ok_ = std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    if (ok_) {
      EXPECT_EQ(std::system(("chattr -i '" + path_ + "'").c_str()), 0);
    }
  }
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST(AttendedScan, UninstallThatIsRefusedKeepsTheApplicationAndSaysWhy) {
  Scan s;
  PlaceExecutable(kInvoice);
  s.box.AddRule("ps", Listing("  600 " + std::string(kInvoice) + "\n"));
  s.box.AddRule("codesign", Codesign(kInvoice, "Y9MY52XZDB", "tv.parsec.www"));
  const std::string bundle = MachinePath("/Users/Shared/Invoice.app/Contents");
  Immutable locked(bundle);
  if (!locked.ok())
    GTEST_SKIP() << "chattr +i is refused here (needs root and ext4-like attributes)";
  s.Attended("u\n");
  const std::string out = s.out.str();
  EXPECT_NE(out.find("  Select action [k/a/u/s]:   ✗ Could not remove /Users/Shared/Invoice.app: "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("operation not permitted (allow App Management or Full Disk Access for the "
                     "app running TRELLAX in System Settings › Privacy & Security, then try "
                     "again)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("removed"), std::string::npos) << out;
  // What the locked folder holds stays; the application is still there.
  EXPECT_TRUE(PathExists(MachinePath("/Users/Shared/Invoice.app/Contents/MacOS")));
  const auto log = s.LogMessages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("RAT_UNINSTALL_FAILED: Parsec by signer Y9MY52XZDB at "
                         "/Users/Shared/Invoice.app: remove ",
                         0),
            0u)
      << log[0];
}

TEST(AttendedScan, UninstallGoesOnWhenTheProcessStaysAndSaysBoth) {
  Scan s;
  PlaceExecutable(kInvoice);
  s.box.AddRule("ps", Listing("  600 " + std::string(kInvoice) + "\n"));
  s.box.AddRule("codesign", Codesign(kInvoice, "Y9MY52XZDB", "tv.parsec.www"));
  s.box.AddRule("kill", KillRefused("600"));
  s.Attended("u\n");
  EXPECT_NE(s.out.str().find("  Select action [k/a/u/s]:   ✗ Could not stop Parsec (PID 600): "
                             "kill: 600: Operation not permitted\n"
                             "  ✓ Application removed: /Users/Shared/Invoice.app\n"),
            std::string::npos)
      << s.out.str();
  EXPECT_FALSE(PathExists(MachinePath("/Users/Shared/Invoice.app")));
}

}  // namespace
}  // namespace trellax
