// `trellax --rat` through the real program: what the person at the keyboard sees and answers,
// what is run against the processes found, what is removed, logged and remembered.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::WriteText;

const char* const kAllClear = "  \xE2\x9C\x93 No rogue remote access tools detected running.\n";

// The names pgrep is asked for, in table order.
const char* const kSearchNames[] = {
    "AnyDesk",          "TeamViewer",  "rustdesk",   "Splashtop",        "ScreenConnect",
    "Support-LogMeInR", "UltraViewer", "ZohoAssist", "remoting_me2me_h", "hoptodesk",
    "HelpWire",         "AeroAdmin",   "Supremo"};

std::string Block(const std::string& tool, const std::string& pid, const std::string& path) {
  return "\n"
         "  \xE2\x9A\xA0\xEF\xB8\x8F  UNAUTHORIZED REMOTE ACCESS TOOL DETECTED\n"
         "  Application : " +
         tool + " (PID: " + pid +
         ")\n"
         "  Path        : " +
         path +
         "\n"
         "\n"
         "    [K] Terminate / Sever Connection (Immediate Defense)\n"
         "    [A] Allow & Add to Whitelist     (Technician Approved)\n"
         "    [U] Deep Uninstall & Purge\n"
         "    [S] Skip\n"
         "\n"
         "  Select action [k/a/u/s]: ";
}

const std::string kAnyDeskBlock = Block("AnyDesk", "512", "/Applications/AnyDesk.app");
const std::string kTerminated = "  \xE2\x9C\x93 Process 512 terminated. Remote session severed.\n";
const std::string kAdded = "  \xE2\x9C\x93 Added AnyDesk to whitelist.\n";
const std::string kRemoved =
    "  \xE2\x9C\x93 Process killed and application removed: /Applications/AnyDesk.app\n";
const std::string kSkipped = "  Skipped.\n";

FakeRule Pgrep(const std::string& name, const std::string& out) {
  FakeRule rule;
  rule.args = "-i " + name;
  rule.out = out;
  return rule;
}

const char* const kListing = "ps -axo pid=,comm=";

struct Console {
  Sandbox box;
  Console() { box.AddFakes({"pgrep", "kill", "osascript", "ps", "codesign"}); }

  RunOutcome Rat(const std::string& input) const {
    return box.Run("trellax", {"--rat"}, input, 60);
  }
  std::string WhitelistFile() const { return box.InstallRoot() + "/config/rat_whitelist.json"; }
  std::vector<std::string> LogMessages() const {
    const std::string path = box.InstallRoot() + "/logs/trellax_sentinel.log";
    std::vector<std::string> messages;
    if (!PathExists(path)) return messages;
    const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
    for (const std::string& line : Lines(ReadText(path))) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      messages.push_back(line.substr(22));
    }
    return messages;
  }
  std::vector<std::string> Searches() const {
    std::vector<std::string> found;
    for (const std::string& line : box.CallLines()) {
      if (line.rfind("pgrep ", 0) == 0) found.push_back(line.substr(9));
    }
    return found;
  }
  // Calls besides the searches and the one process listing of the scan.
  std::vector<std::string> OtherCalls() const {
    std::vector<std::string> other;
    for (const std::string& line : box.CallLines()) {
      if (line.rfind("pgrep ", 0) != 0 && line != kListing) other.push_back(line);
    }
    return other;
  }
};

std::vector<std::string> AllSearchNames() {
  return std::vector<std::string>(std::begin(kSearchNames), std::end(kSearchNames));
}

TEST(RatScan, NothingRunningPrintsOnlyTheAllClear) {
  Console c;
  const RunOutcome run = c.Rat("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kAllClear);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(c.Searches(), AllSearchNames());
  EXPECT_TRUE(c.OtherCalls().empty());
  // The listing for the catalogue runs once, after the thirteen searches.
  const std::vector<std::string> calls = c.box.CallLines();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), kListing), 1);
  EXPECT_EQ(calls.back(), kListing);
  EXPECT_TRUE(c.LogMessages().empty());
}

TEST(RatScan, AnswersChooseTheAction) {
  struct Case {
    std::string input;
    std::string result;  // printed after the prompt
    std::vector<std::string> calls;
    std::vector<std::string> log;
  };
  const std::vector<std::string> killed = {"kill -9 512"};
  const std::vector<std::string> severed = {"RAT_TERMINATED: Severed AnyDesk (PID 512)"};
  const Case cases[] = {
      {"k\n", kTerminated, killed, severed},
      {"K\n", kTerminated, killed, severed},
      {" k \n", kTerminated, killed, severed},
      {"\tK\r\n", kTerminated, killed, severed},
      {"k", kTerminated, killed, severed},       // a last line without a line break still counts
      {"k\nu\n", kTerminated, killed, severed},  // one line per process, the rest stays unread
      {"a\n", kAdded, {}, {"RAT_WHITELIST: Allowed AnyDesk"}},
      {"A\n", kAdded, {}, {"RAT_WHITELIST: Allowed AnyDesk"}},
      {"u\n", kRemoved, killed, {"RAT_UNINSTALLED: AnyDesk"}},
      {"s\n", kSkipped, {}, {}},
      {"kill\n", kSkipped, {}, {}},
      {"k k\n", kSkipped, {}, {}},
      {"x\n", kSkipped, {}, {}},
      {"\n", kSkipped, {}, {}},
      {"", kSkipped, {}, {}},  // end of input with nothing read
  };
  for (const Case& t : cases) {
    Console c;
    c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n"));
    const RunOutcome run = c.Rat(t.input);
    EXPECT_EQ(run.exit_code, 0) << t.input;
    EXPECT_EQ(run.out, kAnyDeskBlock + t.result) << "answer '" << t.input << "'";
    EXPECT_EQ(run.err, "") << t.input;
    EXPECT_EQ(c.Searches(), AllSearchNames()) << t.input;
    EXPECT_EQ(c.OtherCalls(), t.calls) << t.input;
    EXPECT_EQ(c.LogMessages(), t.log) << t.input;
    // The kill comes right after its tool's search, before the next search.
    if (!t.calls.empty()) {
      EXPECT_EQ(c.box.CallLines().at(1), t.calls[0]) << t.input;
    }
  }
}

TEST(RatScan, TwoProcessesGetTwoReportsAndPrompts) {
  Console c;
  c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n513\n"));
  const RunOutcome run = c.Rat("s\nK\n");
  EXPECT_EQ(run.out, kAnyDeskBlock + kSkipped +
                         Block("AnyDesk", "513", "/Applications/AnyDesk.app") +
                         "  \xE2\x9C\x93 Process 513 terminated. Remote session severed.\n");
  EXPECT_EQ(c.OtherCalls(), std::vector<std::string>{"kill -9 513"});
  EXPECT_EQ(c.LogMessages(), std::vector<std::string>{"RAT_TERMINATED: Severed AnyDesk (PID 513)"});
}

TEST(RatScan, EndOfInputSkipsEveryRemainingProcess) {
  Console c;
  c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n513\n"));
  c.box.AddRule("pgrep", Pgrep("Supremo", "9\n"));
  const RunOutcome run = c.Rat("k");
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, kAnyDeskBlock + kTerminated +
                         Block("AnyDesk", "513", "/Applications/AnyDesk.app") + kSkipped +
                         Block("Supremo", "9", "/Applications/Supremo.app") + kSkipped);
  EXPECT_EQ(c.OtherCalls(), std::vector<std::string>{"kill -9 512"});
}

TEST(RatScan, UninstallRemovesEachToolWhereItLives) {
  Console c;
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
  const char* const paths[] = {"/Applications/AnyDesk.app",
                               "/Applications/TeamViewer.app",
                               "/Applications/RustDesk.app",
                               "/Applications/Splashtop SOS.app",
                               "/Applications/ScreenConnect Client.app",
                               "/Applications/Support-LogMeInRescue.app",
                               "/Applications/UltraViewer.app",
                               "/Applications/Zoho Assist.app",
                               "/Library/PrivilegedHelperTools/remoting_me2me_host",
                               "/Applications/HopToDesk.app",
                               "/Applications/HelpWire.app",
                               "/Applications/AeroAdmin.app",
                               "/Applications/Supremo.app"};
  std::string input;
  std::string expected_out;
  std::vector<std::string> expected_log;
  for (size_t i = 0; i < 13; ++i) {
    const std::string pid = std::to_string(600 + i);
    c.box.AddRule("pgrep", Pgrep(kSearchNames[i], pid + "\n"));
    const std::string place = c.box.Sys(paths[i]);
    if (i == 8) {
      // A single program file, not a bundle.
      MakeDirs(c.box.Sys("/Library/PrivilegedHelperTools"));
      WriteText(place, "binary");
    } else {
      MakeDirs(place + "/Contents/MacOS");
      WriteText(place + "/Contents/MacOS/tool", "binary");
    }
    input += "u\n";
    expected_out += Block(display[i], pid, paths[i]) +
                    "  \xE2\x9C\x93 Process killed and application removed: " + paths[i] + "\n";
    expected_log.push_back(std::string("RAT_UNINSTALLED: ") + display[i]);
  }
  WriteText(c.box.Sys("/Applications/Keep.app"), "not a known tool");
  const RunOutcome run = c.Rat(input);
  EXPECT_EQ(run.out, expected_out);
  EXPECT_EQ(c.LogMessages(), expected_log);
  for (const char* path : paths) EXPECT_FALSE(PathExists(c.box.Sys(path))) << path;
  EXPECT_TRUE(PathExists(c.box.Sys("/Library/PrivilegedHelperTools")));
  EXPECT_TRUE(PathExists(c.box.Sys("/Applications/Keep.app")));
}

TEST(RatScan, UninstallOfAMissingApplicationStillReportsIt) {
  Console c;
  c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n"));
  const RunOutcome run = c.Rat("u\n");
  EXPECT_EQ(run.out, kAnyDeskBlock + kRemoved);
  EXPECT_EQ(c.OtherCalls(), std::vector<std::string>{"kill -9 512"});
}

TEST(RatScan, AllowedToolsAreNotSearchedFor) {
  Console c;
  // By bundle identifier (key spelled with a capital D) and by process name in another case.
  MakeDirs(c.box.InstallRoot() + "/config");
  WriteText(c.WhitelistFile(),
            R"({"AuthorizedTools":[{"Name":"AD","BundleID":"com.philandro.anydesk"},
                                   {"Name":"TV","ProcessNames":["teamviewer"]}]})");
  c.box.AddRule("pgrep", Pgrep("*", "1\n"));
  const RunOutcome run = c.Rat("");
  std::vector<std::string> expected(std::begin(kSearchNames) + 2, std::end(kSearchNames));
  EXPECT_EQ(c.Searches(), expected);
  EXPECT_EQ(run.out.find("AnyDesk"), std::string::npos);
  EXPECT_EQ(run.out.find("TeamViewer"), std::string::npos);
}

TEST(RatScan, AllowingATechnicianApprovedToolLasts) {
  Console c;
  c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n"));
  c.box.AddRule("pgrep", Pgrep("Supremo", "9\n"));

  const RunOutcome first = c.Rat("a\ns\n");
  EXPECT_EQ(first.out,
            kAnyDeskBlock + kAdded + Block("Supremo", "9", "/Applications/Supremo.app") + kSkipped);
  EXPECT_TRUE(c.OtherCalls().empty());  // the allowed process is left alone

  // The default tools stay allowed beside the new entry.
  const std::string file = ReadText(c.WhitelistFile());
  const std::regex entry(
      R"(    \{\n      "Name": "AnyDesk",\n      "BundleId": "com.philandro.anydesk",\n)"
      R"(      "ProcessNames": \[\n        "AnyDesk"\n      \],\n)"
      R"(      "Reason": "Approved by a technician at the TRELLAX console on \d{4}-\d{2}-\d{2}"\n)"
      R"(    \}\n  \]\n\}\n$)");
  EXPECT_TRUE(std::regex_search(file, entry)) << file;
  EXPECT_NE(file.find("\"Name\": \"Apple Screen Sharing\""), std::string::npos);
  EXPECT_NE(file.find("\"Name\": \"AnyViewer\""), std::string::npos);

  c.box.ClearCalls();
  const RunOutcome second = c.Rat("s\n");
  std::vector<std::string> without_anydesk(std::begin(kSearchNames) + 1, std::end(kSearchNames));
  EXPECT_EQ(c.Searches(), without_anydesk);
  EXPECT_EQ(second.out, Block("Supremo", "9", "/Applications/Supremo.app") + kSkipped);

  EXPECT_EQ(c.LogMessages(), std::vector<std::string>{"RAT_WHITELIST: Allowed AnyDesk"});
}

TEST(RatScan, AllowingTwiceInOneScanWritesOneEntry) {
  Console c;
  c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n513\n"));
  const RunOutcome run = c.Rat("a\na\n");
  EXPECT_EQ(run.out,
            kAnyDeskBlock + kAdded + Block("AnyDesk", "513", "/Applications/AnyDesk.app") + kAdded);
  const std::string file = ReadText(c.WhitelistFile());
  size_t entries = 0;
  for (size_t at = file.find("\"com.philandro.anydesk\""); at != std::string::npos;
       at = file.find("\"com.philandro.anydesk\"", at + 1)) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u) << file;
  EXPECT_EQ(c.LogMessages(), (std::vector<std::string>{"RAT_WHITELIST: Allowed AnyDesk",
                                                       "RAT_WHITELIST: Allowed AnyDesk"}));
}

TEST(RatScan, AllowingKeepsTheShopsOwnFile) {
  Console c;
  MakeDirs(c.box.InstallRoot() + "/config");
  WriteText(c.WhitelistFile(), R"({"SchemaVersion":"3","Description":"Shop list",
    "AuthorizedTools":[{"Name":"Zoho","BundleId":"com.zoho.assist","Reason":"ours"}]})");
  c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n"));
  c.Rat("a\n");
  const std::string file = ReadText(c.WhitelistFile());
  EXPECT_EQ(file.rfind("{\n  \"SchemaVersion\": \"3\",\n  \"Description\": \"Shop list\",\n", 0),
            0u)
      << file;
  EXPECT_NE(file.find("\"Reason\": \"ours\""), std::string::npos);
  EXPECT_EQ(file.find("Apple Screen Sharing"), std::string::npos);
  c.box.ClearCalls();
  EXPECT_EQ(c.Rat("").out, kAllClear);
  EXPECT_EQ(c.Searches().size(), 11u);
}

TEST(RatScan, AllowThatCannotBeSavedSaysSo) {
  Console c;
  MakeDirs(c.WhitelistFile() + "/blocked");  // a folder holds the file's place
  c.box.AddRule("pgrep", Pgrep("AnyDesk", "512\n"));
  const RunOutcome run = c.Rat("a\n");
  EXPECT_EQ(run.out.rfind(kAnyDeskBlock + "  \xE2\x9C\x97 Could not add AnyDesk to whitelist: ", 0),
            0u)
      << run.out;
  // No "Allowed" on record for a tool that was not allowed.
  const auto log = c.LogMessages();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("RAT_WHITELIST_FAILED: Could not allow AnyDesk: ", 0), 0u) << log[0];
}

}  // namespace
