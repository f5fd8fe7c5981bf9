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
using testing_support::ProgramCopies;
using testing_support::ReadText;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::WaitFor;
using testing_support::WriteText;

// The escaped bytes are the UTF-8 form of the check mark. Tests compare this line as the entire
// output, so nothing else may be printed when no tool is found.
const char* const kAllClear = "  \xE2\x9C\x93 No rogue remote access tools detected running.\n";

// The rows' search names, in table order.
const char* const kSearchNames[] = {
    "AnyDesk",          "TeamViewer",  "rustdesk",   "Splashtop",        "ScreenConnect",
    "Support-LogMeInR", "UltraViewer", "ZohoAssist", "remoting_me2me_h", "hoptodesk",
    "HelpWire",         "AeroAdmin",   "Supremo"};

// Builds the full report and menu for one process. It ends right after the prompt with no line
// break, since the input is not echoed; the result of an answer therefore follows directly, and
// tests simply append it. The path is the one on a real Mac, without the sandbox's prefix.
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

const std::string kTerminated = "(terminated)";  // a stand-in: Terminated(pid) is printed
// This line and the next one name AnyDesk, so they fit only tests in which that tool gets the
// answer.
const std::string kAdded = "  \xE2\x9C\x93 Added AnyDesk to whitelist.\n";
const std::string kRemoved =
    "  \xE2\x9C\x93 Process killed and application removed: /Applications/AnyDesk.app\n";
const std::string kSkipped = "  Skipped.\n";

// The process listing and the check before each stop: the calls of the fake ps.
bool IsProcessQuery(const std::string& call) { return call.rfind("ps ", 0) == 0; }

// Ties a sandbox to the real processes started for it. A test starts its tools first, then calls
// Rat with all the answers at once, then looks at the output, the log and the processes.
struct Console {
  Sandbox box;
  ProgramCopies copies;
  std::vector<pid_t> running;
  // The listing starts out empty, so a scan finds nothing until Start is called.
  Console() {
    box.AddFakes({"osascript", "ps", "codesign"});
    box.ListRealProcesses({});
  }

  // A real process named `name`, listed from now on. Its PID as text.
  std::string Start(const std::string& name) {
    // The list is kept because ListRealProcesses is given every running process on each call, not
    // just the newest.
    running.push_back(copies.Start(name));
    box.ListRealProcesses(running);
    return std::to_string(running.back());
  }
  RunOutcome Rat(const std::string& input) const {
    // The input is everything the program can read: one line per prompt, then the end of input.
    return box.Run("trellax", {"--rat"}, input, 60);
  }
  bool Stopped(const std::string& pid) const {
    // Waits for the process to go, as the stop may take effect a moment after the program has
    // returned.
    return WaitFor([&] { return !copies.Running(std::stoi(pid)); });
  }
  // The config folder may not exist yet, so tests that write this file create the folder first.
  std::string WhitelistFile() const { return box.InstallRoot() + "/config/rat_whitelist.json"; }
  std::vector<std::string> LogMessages() const {
    const std::string path = box.UserLogsDir() + "/trellax_sentinel.log";
    std::vector<std::string> messages;
    // A missing log counts as no messages, which is what a scan that had nothing to record should
    // leave.
    if (!PathExists(path)) return messages;
    // Matches a stamp such as "[2026-12-16 08:57:59] ", which is 22 characters with its closing
    // space. The substr below cuts off exactly that many, so the two must change together.
    const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
    for (const std::string& line : Lines(ReadText(path))) {
      EXPECT_TRUE(std::regex_search(line, stamp)) << line;
      messages.push_back(line.substr(22));
    }
    return messages;
  }
  // Calls besides the process queries.
  std::vector<std::string> OtherCalls() const {
    // Used to show that a scan runs no other command, such as osascript or codesign.
    std::vector<std::string> other;
    for (const std::string& line : box.CallLines()) {
      if (!IsProcessQuery(line)) other.push_back(line);
    }
    return other;
  }
};

std::string Terminated(const std::string& pid) {
  return "  \xE2\x9C\x93 Process " + pid + " terminated. Remote session severed.\n";
}

TEST(RatScan, NothingRunningPrintsOnlyTheAllClear) {
  Console c;
  const RunOutcome run = c.Rat("");
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kAllClear);
  EXPECT_EQ(run.err, "");
  // One listing of the processes serves the whole scan: no search per tool.
  EXPECT_EQ(c.box.CallLines(), std::vector<std::string>{"ps -axww -o pid=,uid=,lstart=,comm="});
  EXPECT_TRUE(c.LogMessages().empty());
}

TEST(RatScan, AnswersChooseTheAction) {
  // One answer and everything it must lead to. When `stopped` is false, the process has to be
  // still running afterwards.
  struct Case {
    std::string input;
    std::string result;  // printed after the prompt; $ stands for the PID
    bool stopped;
    // Messages without their time stamp, again with $ for the PID. Empty for a skip, which leaves
    // no record.
    std::vector<std::string> log;
  };
  const std::vector<std::string> severed = {"RAT_TERMINATED: Severed AnyDesk (PID $)"};
  // Surrounding blanks, a carriage return and upper case make no difference. Beyond that the
  // answer must be exactly one known letter: "kill" and "k k" begin with k and still skip.
  // Skipping is the outcome for whatever is not understood, so a slip of the finger stops nothing.
  const Case cases[] = {
      {"k\n", kTerminated, true, severed},
      {"K\n", kTerminated, true, severed},
      {" k \n", kTerminated, true, severed},
      {"\tK\r\n", kTerminated, true, severed},
      {"k", kTerminated, true, severed},       // a last line without a line break still counts
      {"k\nu\n", kTerminated, true, severed},  // one line per process, the rest stays unread
      {"a\n", kAdded, false, {"RAT_WHITELIST: Allowed AnyDesk"}},
      {"A\n", kAdded, false, {"RAT_WHITELIST: Allowed AnyDesk"}},
      {"u\n", kRemoved, true, {"RAT_UNINSTALLED: AnyDesk"}},
      {"s\n", kSkipped, false, {}},
      {"kill\n", kSkipped, false, {}},
      {"k k\n", kSkipped, false, {}},
      {"x\n", kSkipped, false, {}},
      {"\n", kSkipped, false, {}},
      {"", kSkipped, false, {}},  // end of input with nothing read
  };
  auto with_pid = [](std::string text, const std::string& pid) {
    // Repeats until no $ is left, which must end because a PID holds only digits. With PID 4711,
    // "(PID $)" becomes "(PID 4711)".
    for (size_t at; (at = text.find('$')) != std::string::npos;) text.replace(at, 1, pid);
    return text;
  };
  for (const Case& t : cases) {
    // A new sandbox for each answer; otherwise the whitelist entry from "a" would hide AnyDesk
    // from the cases after it.
    Console c;
    const std::string pid = c.Start("AnyDesk");
    const RunOutcome run = c.Rat(t.input);
    EXPECT_EQ(run.exit_code, 0) << t.input;
    // The line for a stopped process contains its PID, which is known only once the process has
    // started, so it is filled in here and not in the table.
    const std::string result = t.result == kTerminated ? Terminated(pid) : t.result;
    EXPECT_EQ(run.out, Block("AnyDesk", pid, "/Applications/AnyDesk.app") + result)
        << "answer '" << t.input << "'";
    EXPECT_EQ(run.err, "") << t.input;
    EXPECT_TRUE(c.OtherCalls().empty()) << t.input;
    std::vector<std::string> log;
    for (const std::string& line : t.log) log.push_back(with_pid(line, pid));
    EXPECT_EQ(c.LogMessages(), log) << t.input;
    if (t.stopped) {
      EXPECT_TRUE(c.Stopped(pid)) << t.input;
    } else {
      EXPECT_TRUE(c.copies.Running(std::stoi(pid))) << t.input;
    }
  }
}

TEST(RatScan, TwoProcessesGetTwoReportsAndPrompts) {
  Console c;
  std::vector<std::string> pids = {c.Start("AnyDesk"), c.Start("AnyDesk")};
  // Reports come in ascending PID order. The comparison is by number, since as text "1000" would
  // sort before "999".
  std::sort(pids.begin(), pids.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  // Two different answers show that each one goes to the process it was asked about, the first to
  // the lower PID.
  const RunOutcome run = c.Rat("s\nK\n");
  EXPECT_EQ(run.out, Block("AnyDesk", pids[0], "/Applications/AnyDesk.app") + kSkipped +
                         Block("AnyDesk", pids[1], "/Applications/AnyDesk.app") +
                         Terminated(pids[1]));
  EXPECT_TRUE(c.Stopped(pids[1]));
  EXPECT_TRUE(c.copies.Running(std::stoi(pids[0])));
  // Only the stopped process is on record; the skipped one leaves no message.
  EXPECT_EQ(c.LogMessages(),
            std::vector<std::string>{"RAT_TERMINATED: Severed AnyDesk (PID " + pids[1] + ")"});
}

TEST(RatScan, EndOfInputSkipsEveryRemainingProcess) {
  Console c;
  const std::string anydesk = c.Start("AnyDesk");
  const std::string supremo = c.Start("Supremo");
  // A single answer for two processes. The second prompt meets the end of input and must take it
  // as a skip.
  const RunOutcome run = c.Rat("k");
  // A program that kept waiting for more input would run into the time limit instead.
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.out, Block("AnyDesk", anydesk, "/Applications/AnyDesk.app") + Terminated(anydesk) +
                         Block("Supremo", supremo, "/Applications/Supremo.app") + kSkipped);
  EXPECT_TRUE(c.Stopped(anydesk));
  EXPECT_TRUE(c.copies.Running(std::stoi(supremo)));
}

TEST(RatScan, AForgedListingLineStopsNothingItNames) {
  Console c;
  // A program named "x\n<pid> ..." puts a second line into the Mac's listing. Whatever PID it
  // names (a leading zero, another process's number, one that does not exist), nothing but the
  // tool itself is ever stopped.
  const std::string victim = c.Start("Finder");
  const std::string tool = c.Start("AnyDesk");
  const std::string start = "Wed Dec 16 08:57:59 2026";
  // Four lines are added to the real listing: the victim's PID with a leading zero, a PID that
  // does not exist, a PID of zeros, and a line without user or start time. The real AnyDesk stays
  // listed beside them.
  c.box.ListRealProcesses(c.running, "0" + victim + " 0 " + start + " /x/ToDesk\n" + "4194000 0 " +
                                         start + " /x/ToDesk\n" + "00 0 " + start +
                                         " /x/ToDesk\n0123 ToDesk\n");
  // More answers than there should be prompts. If a forged line did get an offer, it would be
  // answered with a kill and not with a harmless skip, so the check on the victim means something.
  const RunOutcome run = c.Rat("k\nk\nk\nk\n");
  // The offer prints "(PID: n)" with a colon, so this shows that the victim was not even offered.
  EXPECT_EQ(run.out.find("PID: " + victim), std::string::npos) << run.out;
  EXPECT_TRUE(c.Stopped(tool));
  EXPECT_TRUE(c.copies.Running(std::stoi(victim)));
  // The one not listed twice is offered, but its check finds no such process to stop.
  EXPECT_NE(run.out.find("(PID 4194000): it is no longer running"), std::string::npos) << run.out;
}

TEST(RatScan, UninstallRemovesEachToolWhereItLives) {
  Console c;
  // This array, `paths` and kSearchNames belong together by index: the process name listed, the
  // name shown, and the place removed. Row 5, for example, is Support-LogMeInR, shown as LogMeIn
  // Rescue. A new tool needs its entry at the same position in all three, and the loop's count and
  // the special case for row 8 must still fit.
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
  std::vector<std::string> pids;
  std::string forged;
  for (size_t i = 0; i < 13; ++i) {
    std::string pid;
    std::string stop_line;
    // Both long names have 16 characters, one more than the limit. They are rows 5 and 8 and get
    // the PIDs 4194005 and 4194008.
    if (std::string(kSearchNames[i]).size() > 15) {
      // Linux keeps 15 bytes of a name, too few for these two rows: a listed process that is
      // gone by the time it would be stopped stands in for them.
      pid = std::to_string(4194000 + i);
      forged += pid + " 0 Wed Dec 16 08:57:59 2026 /opt/" + kSearchNames[i] + "\n";
      // The check before the stop finds no such process, so this line is expected ahead of the
      // removal message; the removal itself still goes on.
      stop_line = "  \xE2\x9C\x97 Could not stop " + std::string(display[i]) + " (PID " + pid +
                  "): it is no longer running\n";
    } else {
      pid = c.Start(kSearchNames[i]);
      pids.push_back(pid);
    }
    const std::string place = c.box.Sys(paths[i]);
    // Row 8 is Chrome Remote Desktop, the one place in the table that is not under /Applications.
    if (i == 8) {
      // A single program file, not a bundle.
      MakeDirs(c.box.Sys("/Library/PrivilegedHelperTools"));
      WriteText(place, "binary");
    } else {
      MakeDirs(place + "/Contents/MacOS");
      WriteText(place + "/Contents/MacOS/tool", "binary");
    }
    input += "u\n";
    // The blocks are expected in table order. The wording depends on the stop: "Process killed and
    // application removed" if it worked, only "Application removed" if the process was already
    // gone.
    expected_out += Block(display[i], pid, paths[i]) + stop_line +
                    (stop_line.empty() ? "  \xE2\x9C\x93 Process killed and application removed: "
                                       : "  \xE2\x9C\x93 Application removed: ") +
                    paths[i] + "\n";
    expected_log.push_back(std::string("RAT_UNINSTALLED: ") + display[i]);
  }
  // A neighbour in the same folder, to prove that the removal takes the tool's own path and no
  // more.
  WriteText(c.box.Sys("/Applications/Keep.app"), "not a known tool");
  // Has to come after the loop: each Start lists the real processes again without the forged
  // lines.
  c.box.ListRealProcesses(c.running, forged);
  const RunOutcome run = c.Rat(input);
  EXPECT_EQ(run.out, expected_out);
  const std::vector<std::string> log = c.LogMessages();
  std::vector<std::string> uninstalled;
  for (const std::string& line : log) {
    // The two processes that could not be stopped leave their own failure messages. Those are set
    // aside here, so that the rest can be compared with one removal message per tool.
    if (line.rfind("RAT_KILL_FAILED: ", 0) != 0) uninstalled.push_back(line);
  }
  EXPECT_EQ(uninstalled, expected_log);
  for (const char* path : paths) EXPECT_FALSE(PathExists(c.box.Sys(path))) << path;
  for (const std::string& pid : pids) EXPECT_TRUE(c.Stopped(pid)) << pid;
  // Removing the single program file must leave the folder that held it.
  EXPECT_TRUE(PathExists(c.box.Sys("/Library/PrivilegedHelperTools")));
  EXPECT_TRUE(PathExists(c.box.Sys("/Applications/Keep.app")));
}

TEST(RatScan, UninstallOfAMissingApplicationStillReportsIt) {
  Console c;
  const std::string pid = c.Start("AnyDesk");
  const RunOutcome run = c.Rat("u\n");
  // Nothing was placed under /Applications in this sandbox, yet the message is the same as after a
  // real removal: an application that is already absent counts as removed.
  EXPECT_EQ(run.out, Block("AnyDesk", pid, "/Applications/AnyDesk.app") + kRemoved);
  EXPECT_TRUE(c.Stopped(pid));
}

TEST(RatScan, AllowedToolsAreLeftAlone) {
  Console c;
  // By bundle identifier (key spelled with a capital D) and by process name in another case.
  MakeDirs(c.box.InstallRoot() + "/config");
  // The names "AD" and "TV" match neither tool, so the match has to come from the identifier in
  // the first entry and from the process name in the second.
  WriteText(c.WhitelistFile(),
            R"({"AuthorizedTools":[{"Name":"AD","BundleID":"com.philandro.anydesk"},
                                   {"Name":"TV","ProcessNames":["teamviewer"]}]})");
  const std::string anydesk = c.Start("AnyDesk");
  const std::string teamviewer = c.Start("TeamViewer");
  // Allowed tools are filtered out before any prompt, so the scan reports all clear although both
  // are running.
  const RunOutcome run = c.Rat("");
  EXPECT_EQ(run.out, kAllClear);
  EXPECT_TRUE(c.copies.Running(std::stoi(anydesk)));
  EXPECT_TRUE(c.copies.Running(std::stoi(teamviewer)));
}

TEST(RatScan, AllowingATechnicianApprovedToolLasts) {
  Console c;
  const std::string anydesk = c.Start("AnyDesk");
  const std::string supremo = c.Start("Supremo");

  // AnyDesk is allowed and Supremo only skipped; the second scan below shows that the first
  // decision lasts and the other does not.
  const RunOutcome first = c.Rat("a\ns\n");
  EXPECT_EQ(first.out, Block("AnyDesk", anydesk, "/Applications/AnyDesk.app") + kAdded +
                           Block("Supremo", supremo, "/Applications/Supremo.app") + kSkipped);
  EXPECT_TRUE(c.copies.Running(std::stoi(anydesk)));  // the allowed process is left alone

  // The default tools stay allowed beside the new entry.
  const std::string file = ReadText(c.WhitelistFile());
  // The pattern is tied to the end of the file: the new entry must be the last in the list, with
  // the brackets closed after it and a final line break. Only the date is left open, because it
  // depends on the day of the run.
  const std::regex entry(
      R"(    \{\n      "Name": "AnyDesk",\n      "BundleId": "com.philandro.anydesk",\n)"
      R"(      "ProcessNames": \[\n        "AnyDesk"\n      \],\n)"
      R"(      "Reason": "Approved by a technician at the TRELLAX console on \d{4}-\d{2}-\d{2}"\n)"
      R"(    \}\n  \]\n\}\n$)");
  EXPECT_TRUE(std::regex_search(file, entry)) << file;
  // No whitelist file existed before, so the built-in entries had to be written out together with
  // the new one.
  EXPECT_NE(file.find("\"Name\": \"Apple Screen Sharing\""), std::string::npos);
  EXPECT_NE(file.find("\"Name\": \"AnyViewer\""), std::string::npos);

  // One answer is enough now, since AnyDesk is no longer offered.
  const RunOutcome second = c.Rat("s\n");
  EXPECT_EQ(second.out, Block("Supremo", supremo, "/Applications/Supremo.app") + kSkipped);

  EXPECT_EQ(c.LogMessages(), std::vector<std::string>{"RAT_WHITELIST: Allowed AnyDesk"});
}

TEST(RatScan, AllowingTwiceInOneScanWritesOneEntry) {
  Console c;
  std::vector<std::string> pids = {c.Start("AnyDesk"), c.Start("AnyDesk")};
  std::sort(pids.begin(), pids.end(),
            [](const std::string& a, const std::string& b) { return std::stoi(a) < std::stoi(b); });
  // The second process is still offered after the first was allowed, so allowing does not shorten
  // a scan that is under way. Both answers are confirmed and logged, but the file gets a single
  // entry.
  const RunOutcome run = c.Rat("a\na\n");
  EXPECT_EQ(run.out, Block("AnyDesk", pids[0], "/Applications/AnyDesk.app") + kAdded +
                         Block("AnyDesk", pids[1], "/Applications/AnyDesk.app") + kAdded);
  const std::string file = ReadText(c.WhitelistFile());
  size_t entries = 0;
  // The quotes are part of the search, so only the complete identifier counts. Starting again at
  // `at + 1` moves past each hit, or the loop would find the same one for ever.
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
  // The shop's file has its own version, description and tool, and none of the built-in entries.
  // All of that has to come through the rewrite.
  WriteText(c.WhitelistFile(), R"({"SchemaVersion":"3","Description":"Shop list",
    "AuthorizedTools":[{"Name":"Zoho","BundleId":"com.zoho.assist","Reason":"ours"}]})");
  const std::string pid = c.Start("AnyDesk");
  c.Rat("a\n");
  const std::string file = ReadText(c.WhitelistFile());
  // The shop's values must stay at the head of the file and in this order, though the layout is
  // rewritten with an indent of two spaces.
  EXPECT_EQ(file.rfind("{\n  \"SchemaVersion\": \"3\",\n  \"Description\": \"Shop list\",\n", 0),
            0u)
      << file;
  EXPECT_NE(file.find("\"Reason\": \"ours\""), std::string::npos);
  // The built-in tools are not mixed into a list the shop wrote itself; they are saved only when
  // there was no file.
  EXPECT_EQ(file.find("Apple Screen Sharing"), std::string::npos);
  // Reads the rewritten file back through the program: AnyDesk is still running but no longer
  // offered.
  EXPECT_EQ(c.Rat("").out, kAllClear);
  EXPECT_TRUE(c.copies.Running(std::stoi(pid)));
}

TEST(RatScan, AllowThatCannotBeSavedSaysSo) {
  Console c;
  // With a folder at that path, and one that is not empty, the file can be neither opened for
  // writing nor put in its place.
  MakeDirs(c.WhitelistFile() + "/blocked");  // a folder holds the file's place
  const std::string pid = c.Start("AnyDesk");
  const RunOutcome run = c.Rat("a\n");
  // Only the beginning is compared, because the reason after the colon comes from the failed write
  // and is not fixed here.
  EXPECT_EQ(run.out.rfind(Block("AnyDesk", pid, "/Applications/AnyDesk.app") +
                              "  \xE2\x9C\x97 Could not add AnyDesk to whitelist: ",
                          0),
            0u)
      << run.out;
  // No "Allowed" on record for a tool that was not allowed.
  const auto log = c.LogMessages();
  // Must hold before log[0] is read; it also shows that the failure is the only message.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].rfind("RAT_WHITELIST_FAILED: Could not allow AnyDesk: ", 0), 0u) << log[0];
}

}  // namespace
