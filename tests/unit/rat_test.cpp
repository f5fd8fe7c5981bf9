// The scan in-process, mostly its unattended form as the daemon runs it; the console form is
// exercised through the real program in tests/e2e/rat_test.cpp.
#include "trellax/rat.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>

#include "support/sandbox.h"
#include "trellax/whitelist.h"

namespace trellax {
namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::UseFakesInProcess;
using testing_support::WriteText;

// The fixed machine paths this program reaches (the agent's third place) lie below a private
// folder, set before anything asks for one.
struct PrivateMachineRoot {
  TempDir dir;
  PrivateMachineRoot() { setenv("TRELLAX_TEST_ROOT", dir.path().c_str(), 1); }
};
const PrivateMachineRoot kMachineRoot;

// The names pgrep is asked for, in table order; the two long ones cut to 16 bytes.
const char* const kSearchNames[] = {
    "AnyDesk",          "TeamViewer",  "rustdesk",   "Splashtop",        "ScreenConnect",
    "Support-LogMeInR", "UltraViewer", "ZohoAssist", "remoting_me2me_h", "hoptodesk",
    "HelpWire",         "AeroAdmin",   "Supremo"};

const char* const kMute = "osascript -e set volume output muted true";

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
    box.AddFakes({"pgrep", "kill", "osascript"});
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    EnsureDirectories(ctx.layout);
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &err;
    ctx.home = box.home();
    brand.ShopName = "Fixit Shop";
    brand.PhoneNumber = "555-0100";
  }
  void Unattended() {
    UseFakesInProcess fakes(box);
    ScanRunningRATs(ctx, false, brand);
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
  EXPECT_EQ(s.box.CallLines(), Searches(0, 13));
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
                                       Searches(9, 13)}));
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
  EXPECT_EQ(s.box.CallLines(), Searches(0, 13));
  EXPECT_FALSE(PathExists(s.ctx.layout.LogsDir + "/trellax_sentinel.log"));
}

TEST(UnattendedScan, ShopTextsReachTheAlertEscaped) {
  Scan s;
  s.brand.ShopName = R"(Joe's "Fix" \ Co)";
  s.brand.PhoneNumber = R"(555\0100 "24h")";
  s.box.AddRule("pgrep", Pgrep("Supremo", "9\n"));
  s.Unattended();
  const auto calls = s.box.Calls();
  ASSERT_EQ(calls.size(), 16u);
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
  EXPECT_TRUE(s.box.CallLines().empty());
}

}  // namespace
}  // namespace trellax
