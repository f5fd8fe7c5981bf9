// The scam lockup defence through the real program: `--vororeraro` asks the browsers and offers
// the defusal, `--panic` runs it. Every command it runs is a fake.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

#include "common/fsutil.h"
#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WriteText;

// The tests compare output with these strings byte for byte, leading spaces and symbols included,
// so a change of wording in the program needs the same change here.
const std::string kScanning = "  🔍 Scanning active browsers for fraudulent lockup screens...";
const std::string kNothing = "  ✓ No active browser lockups detected. System protected.";
const std::string kDetected = "  \u26A0\uFE0F  DETECTED FRAUD LOCKUP: ";
const std::string kTrigger = "  🚨 TRIGGERING EMERGENCY PANIC DEFUSAL...";
const std::string kStaged = "  ✓ Active session staged to Rescue Vault: ";
// Kept as separate entries because the panic tests index them one by one: a run that keeps
// sessions back prints the first two and replaces the third with a warning.
const std::vector<std::string> kDone = {"  ✓ Screaming audio muted.",
                                        "  ✓ Malicious browser processes terminated.",
                                        "  ✓ Reload loop traps defused."};
const std::string kLogLine =
    "PANIC_DEFUSAL: Executed emergency audio mute, browser termination, and lockout reset.";

// Recorded calls are compared as the program name and its arguments joined by spaces. No shell
// quoting appears, so the script after -e reads as plain words.
const std::string kMute = "osascript -e set volume output muted true";
// The order is part of the expectation: the tests compare the recorded queries with this list as a
// whole, take the first entry as Safari's and the last as Brave's.
const std::vector<std::string> kQueries = {
    Sandbox::WindowsQueryCall("Safari"), Sandbox::WindowsQueryCall("Google Chrome"),
    Sandbox::WindowsQueryCall("Microsoft Edge"), Sandbox::WindowsQueryCall("Brave Browser")};

// Fake rule globs telling the two alerts apart by their buttons.
const char* const kFirstAlert = "*{\"Cancel / Keep Open\", \"RECLAIM MY MAC (Close Browsers)\"}*";
const char* const kSecondAlert = "*{\"Keep Watching\", \"HANG UP & DEFUSE MAC\"}*";
// The fake prints these as its standard output, in the form osascript gives for a clicked button,
// final newline included.
const char* const kReclaim = "button returned:RECLAIM MY MAC (Close Browsers)\n";
const char* const kCancel = "button returned:Cancel / Keep Open\n";
const char* const kHangUp = "button returned:HANG UP & DEFUSE MAC\n";
const char* const kKeepWatching = "button returned:Keep Watching\n";

// Thirteen names, with firefox and Firefox as separate entries. Kills() keeps this order, so
// adding or moving a name changes the expected call list and the totals 27, 28 and 31 checked
// below.
std::vector<std::string> BrowserNames() {
  return {"Safari",   "Google Chrome", "Microsoft Edge", "Brave Browser", "firefox", "Firefox",
          "Opera",    "Arc",           "Orion",          "Vivaldi",       "Floorp",  "Waterfox",
          "LibreWolf"};
}

// A full round of plain killall comes before the first -9, so each browser gets the ordinary
// termination signal before the one it cannot catch. Thirteen names in two rounds make 26 calls.
std::vector<std::string> Kills() {
  std::vector<std::string> calls;
  for (const auto& name : BrowserNames()) calls.push_back("killall " + name);
  for (const auto& name : BrowserNames()) calls.push_back("killall -9 " + name);
  return calls;
}

// The second command also starts with "killall ", so a count by that prefix includes it: 26
// browser kills plus this one gives 27.
const std::vector<std::string> kDnsFlush = {"dscacheutil -flushcache",
                                            "killall -HUP mDNSResponder"};

// Joins call lists in argument order. A single call is passed as a braced list of one, as in
// {kMute}.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// A sandbox whose every command the scan and the defusal run is a fake.
struct LockupBox {
  Sandbox box;
  // Every browser runs, unless a test says otherwise.
  LockupBox() {
    // ps is faked along with the commands under test. Its calls are recorded too, which is why
    // Calls() filters them out.
    box.AddFakes({"osascript", "killall", "dscacheutil", "ps"});
    box.ListRealProcesses({}, Sandbox::ListedBrowsers());
    box.BrowsersQuitOnKill();
  }

  // The browser's windows, one a title.
  void Titles(const std::string& app, const std::vector<std::string>& titles, int exit_code = 0) {
    // A non-zero exit_code makes the query fail while its error output stays empty. A refused
    // Automation permission also carries an error text, so that test builds its own rule.
    FakeRule rule;
    rule.args = Sandbox::WindowsQueryGlob(app);
    rule.out = Sandbox::WindowRecords(titles);
    rule.exit_code = exit_code;
    box.AddRule("osascript", rule);
  }
  // The visible text of the page in the browser's window number `window`.
  void PageText(const std::string& app, int window, const std::string& text) {
    // The first star in the glob leaves open how the script words the tab. The " -e " right after
    // the number ends it, so a rule for window 1 does not match a query for window 12.
    FakeRule rule;
    rule.args = "*-e tell application \"" + app + "\" to set t to text of * window id " +
                std::to_string(window) + " -e *";
    rule.out = text + "\n";
    box.AddRule("osascript", rule);
  }
  // Answers for one alert in sequence; later showings get no answer (declined).
  void Answers(const char* alert, const std::vector<std::pair<std::string, int>>& answers) {
    // One rule is added per answer, in the order given. An empty text with exit code 1 stands for
    // an alert that failed to show.
    for (const auto& [out, exit_code] : answers) {
      FakeRule rule;
      rule.args = alert;
      rule.out = out;
      rule.exit_code = exit_code;
      // Each answer is used up by one showing. Without the limit the first answer would also serve
      // the closing alert after a defusal, and the sequence of a row such as "cancel, hang up"
      // would change.
      rule.times = 1;
      box.AddRule("osascript", rule);
    }
  }
  // The calls besides the process listing.
  std::vector<std::string> Calls() const {
    std::vector<std::string> calls;
    for (const std::string& call : box.CallLines()) {
      // rfind with position 0 is a prefix test. The space after ps keeps a longer command name
      // that begins with the same letters in the list.
      if (call.rfind("ps ", 0) != 0) calls.push_back(call);
    }
    return calls;
  }
  std::string Log() const { return ReadText(box.UserLogsDir() + "/trellax_sentinel.log"); }
  std::vector<std::string> VaultFolders() const {
    std::vector<std::string> names;
    for (const auto& entry : fsutil::ListDir(box.UserVaultDir()).value) {
      names.push_back(entry.name);
    }
    return names;
  }
};

// Both conditions are needed: the prefix rules out the other osascript calls, such as the window
// queries and the mute, and the button text tells which of the two alerts it is.
bool IsAlert(const std::string& call, const char* buttons) {
  return call.rfind("osascript -e display alert ", 0) == 0 &&
         call.find(buttons) != std::string::npos;
}

// The alert calls in order: "1" for the scam alert, "2" for the safety check.
std::string AlertSequence(const std::vector<std::string>& calls) {
  // Calls that are not alerts add nothing, so a whole call list can be passed in. The closing
  // quote and brace in the searched text require the button to be the last in the alert's list.
  // Two alerts declined in turn give "12".
  std::string sequence;
  for (const auto& call : calls) {
    if (IsAlert(call, "\"RECLAIM MY MAC (Close Browsers)\"}")) sequence += "1";
    if (IsAlert(call, "\"HANG UP & DEFUSE MAC\"}")) sequence += "2";
  }
  return sequence;
}

// Comparing the whole call list with kQueries also proves what did not happen: no page text was
// requested, nothing was muted and no alert came up. A query that fails without an error text
// still ends in the all-clear, unlike the refusal tested further down.
TEST(Vororeraro, NothingFoundAsksEachRunningBrowserOnce) {
  struct Case {
    const char* name;
    int exit_code;
    std::vector<std::string> titles;
  };
  const Case cases[] = {{"no text", 0, {}},
                        {"ordinary titles", 0, {"Inbox", "Weather"}},
                        {"every query failed", 1, {}}};
  for (const Case& c : cases) {
    // A new sandbox for each case, so that rules, recorded calls and the log of one case cannot
    // leak into the next.
    LockupBox lb;
    for (const char* app : {"Safari", "Google Chrome", "Microsoft Edge", "Brave Browser"}) {
      lb.Titles(app, c.titles, c.exit_code);
    }
    const auto run = lb.box.Run("trellax", {"--vororeraro"});
    EXPECT_EQ(run.exit_code, 0) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(run.out, kScanning + "\n" + kNothing + "\n") << c.name;
    EXPECT_EQ(lb.Calls(), kQueries) << c.name;
    EXPECT_EQ(lb.Log(), "") << c.name;  // the console scan writes no log line
  }
}

TEST(Vororeraro, OnlyTheBrowsersThatRunAreAsked) {
  LockupBox lb;
  lb.box.ListRealProcesses(
      {}, Sandbox::ListedLine(4194410,
                              "/Applications/Brave Browser.app/Contents/MacOS/Brave "
                              "Browser"));
  lb.Titles("Brave Browser", {"Inbox"});
  const auto run = lb.box.Run("trellax", {"--vororeraro"});
  EXPECT_EQ(run.out, kScanning + "\n" + kNothing + "\n");
  // The last entry of kQueries is Brave's, the one browser in the listing above.
  EXPECT_EQ(lb.Calls(), std::vector<std::string>{kQueries.back()});
  // With no browser running, nothing is asked at all.
  lb.box.ListRealProcesses({});
  // Without this the Brave query of the first run would still be in the list, and the check for no
  // calls would fail.
  lb.box.ClearCalls();
  EXPECT_EQ(lb.box.Run("trellax", {"--vororeraro"}).out, kScanning + "\n" + kNothing + "\n");
  EXPECT_TRUE(lb.Calls().empty());
}

// The error text with code -1743 is what sets this apart from a plain failed query. The refusal
// replaces the all-clear line, yet the exit code stays 0 and the remaining browsers are still
// asked.
TEST(Vororeraro, ABrowserThatRefusedAutomationIsNamedInsteadOfAnAllClear) {
  LockupBox lb;
  lb.Titles("Safari", {"Inbox"});
  FakeRule refused;
  refused.args = Sandbox::WindowsQueryGlob("Google Chrome");
  refused.err = "execution error: Not authorized to send Apple events to Google Chrome. (-1743)\n";
  refused.exit_code = 1;
  lb.box.AddRule("osascript", refused);
  const auto run = lb.box.Run("trellax", {"--vororeraro"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kScanning + "\n" +
                         "  ✗ Google Chrome refused Automation: its pages could not be checked "
                         "(allow TRELLAX under Privacy & Security › Automation).\n");
  EXPECT_EQ(lb.Calls(), kQueries);
}

// The scan stops at the first browser with a hit: Safari's title is ordinary, Chrome's matches,
// Edge is not reached. That gives five calls: two queries, the mute and two alerts. The mute comes
// before the first question, so it has happened even when the user declines both.
TEST(Vororeraro, DecliningBothAlertsLeavesTheAudioMutedAndTheBrowsersRunning) {
  LockupBox lb;
  WriteText(
      lb.box.InstallRoot() + "/config/brand.json",
      R"({"ShopName": "Fix \"It\" Shop", "PhoneNumber": "555-0100", "Website": "fixit.example"})");
  lb.Titles("Safari", {"Weather"});
  lb.Titles("Google Chrome", {"Inbox", "Call 1-888-555-0199 now"});
  lb.Titles("Microsoft Edge", {"CRITICAL ALERT"});  // never asked
  lb.Answers(kFirstAlert, {{kCancel, 0}});
  lb.Answers(kSecondAlert, {{kKeepWatching, 0}});
  const auto run = lb.box.Run("trellax", {"--vororeraro"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // The report names the marker that matched, "1-888-", not the whole number or title.
  EXPECT_EQ(run.out, kScanning + "\n" + kDetected + "Google Chrome: 1-888-\n");
  const auto calls = lb.Calls();
  ASSERT_EQ(calls.size(), 5u);
  // Chrome gives no page text: nothing more is asked of it.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 2),
            (std::vector<std::string>{kQueries[0], kQueries[1]}));
  EXPECT_EQ(calls[2], kMute);
  EXPECT_EQ(AlertSequence(calls), "12");
  // The shop's texts, escaped, in both alerts.
  EXPECT_NE(calls[3].find("Verified Trusted Local Support: Fix \\\"It\\\" Shop\\nFix \\\"It\\\" "
                          "Shop at 555-0100 (fixit.example)\" buttons"),
            std::string::npos);
  EXPECT_NE(calls[4].find("assistance, Call or Text Fix \\\"It\\\" Shop at 555-0100.\" buttons"),
            std::string::npos);
  EXPECT_EQ(lb.Log(), "");
}

TEST(Vororeraro, ASafariPageWhoseTextShowsTheLockupIsFound) {
  // The title alone says little; Safari's text of that one page decides.
  LockupBox lb;
  // The second title belongs to window 2, the number that the page text rule and the expected
  // query below both use.
  lb.Titles("Safari", {"Weather", "Helpline Center"});
  lb.PageText("Safari", 2,
              "Access to this computer has been blocked for security reasons. Do not restart "
              "your computer. Call the toll free helpline now: 1-866-555-0188.");
  lb.Answers(kFirstAlert, {{kCancel, 0}});
  lb.Answers(kSecondAlert, {{kKeepWatching, 0}});
  const auto run = lb.box.Run("trellax", {"--vororeraro"});
  EXPECT_EQ(run.out, kScanning + "\n" + kDetected + "Safari: scam page text\n");
  const auto calls = lb.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], kQueries[0]);
  // The "is running" guard matters because a tell block would otherwise launch Safari. The length
  // test comes before the cut because asking for characters 1 to 32768 of a shorter text is an
  // error in AppleScript.
  EXPECT_EQ(calls[1],
            "osascript -e if application \"Safari\" is running then -e tell application "
            "\"Safari\" to set t to text of current tab of window id 2 -e if (length of t) > "
            "32768 then set t to text 1 thru 32768 of t -e return t -e end if");
  EXPECT_EQ(calls[2], kMute);
}

TEST(Vororeraro, EveryAlertOutcomeDecidesTheDefusal) {
  // Each row gives the answers for both alerts and what must follow. The alert strings are
  // adjacent literals that the compiler joins: "12" "12" is "1212", the pair before the defusal
  // and the closing pair after it. In the reclaim row the closing alert is answered at once, so
  // its sequence is "11".
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int>> first;
    std::vector<std::pair<std::string, int>> second;
    bool defused;
    std::string alerts;  // the alerts shown, the closing one after a defusal included
  };
  const Row rows[] = {
      // The closing alert's RECLAIM does not start a second defusal.
      {"reclaim",
       {{kReclaim, 0}, {kReclaim, 0}},
       {},
       true,
       "1"
       "1"},
      {"cancel, hang up",
       {{kCancel, 0}},
       {{kHangUp, 0}},
       true,
       "12"
       "12"},
      {"cancel, keep watching", {{kCancel, 0}}, {{kKeepWatching, 0}}, false, "12"},
      {"failed, hang up",
       {{"", 1}},
       {{kHangUp, 0}},
       true,
       "12"
       "12"},
      {"failed, failed", {{"", 1}}, {{"", 1}}, false, "12"},
  };
  for (const Row& row : rows) {
    LockupBox lb;
    lb.Titles("Safari", {"CRITICAL ALERT from Apple Security"});
    lb.Answers(kFirstAlert, row.first);
    lb.Answers(kSecondAlert, row.second);
    const auto run = lb.box.Run("trellax", {"--vororeraro"});
    EXPECT_EQ(run.exit_code, 0) << row.name;
    const auto calls = lb.Calls();
    EXPECT_EQ(AlertSequence(calls), row.alerts) << row.name;
    std::vector<std::string> lines = {kScanning, kDetected + "Safari: critical alert"};
    size_t kills = 0;
    // The comparison yields a bool, which adds 1 for each call starting with "killall ".
    for (const auto& call : calls) kills += call.rfind("killall ", 0) == 0;
    if (row.defused) {
      lines.push_back(kTrigger);
      for (const auto& done : kDone) lines.push_back(done);
      EXPECT_EQ(kills, 27u) << row.name;  // 26 browser kills and the DNS responder, once
      EXPECT_EQ(Lines(lb.Log()).size(), 1u) << row.name;
    } else {
      EXPECT_EQ(kills, 0u) << row.name;
      EXPECT_EQ(lb.Log(), "") << row.name;
    }
    // HOME has no browser state, so the vault still gets its folder: that line comes too.
    auto out = Lines(run.out);
    if (row.defused) {
      // Seven lines are the scan, the detection, the trigger, the staged vault and the three
      // closing lines. The vault line holds a time-stamped path, so it is checked by its prefix
      // and removed before the exact comparison. The size check must come first, since index 3 and
      // the erase rely on it.
      ASSERT_EQ(out.size(), 7u) << row.name;
      EXPECT_EQ(out[3].rfind(kStaged, 0), 0u) << row.name;
      out.erase(out.begin() + 3);
    }
    EXPECT_EQ(out, lines) << row.name;
    EXPECT_EQ(calls.front(), kQueries[0]);
    // The title's own alarm wording needs no page text: the mute follows at once.
    EXPECT_EQ(calls[1], kMute);
  }
}

// Preferences of a Chromium profile in each of the states the reset must tell apart.
const std::string kOnce = R"({"profile":{"exit_type":"Crashed","exited_cleanly":false}})";
// Two crash marks in one file: the reset has to change both, not stop at the first.
const std::string kTwice = R"({"a":{"exit_type":"Crashed"},"b":{"exit_type":"Crashed"}})";
// The space after the colon makes this text differ from the form the reset replaces, so the file
// is expected to stay as it is.
const std::string kSpaced = R"({"profile":{"exit_type": "Crashed"}})";
// Already marked Normal, so there is nothing to replace and the file must not be written again.
const std::string kAbsent = R"({"profile":{"exit_type":"Normal"}})";

TEST(Panic, StagesKillsResetsLogsAndReassures) {
  LockupBox lb;
  const std::string home = lb.box.home();
  const std::string states = home + "/Library/Saved Application State/";
  const std::string support = home + "/Library/Application Support/";
  WriteText(states + "com.apple.Safari.savedState/windows.plist", "safari tabs");
  WriteText(states + "com.google.Chrome.savedState/windows.plist", "chrome tabs");
  WriteText(states + "com.brave.Browser.savedState/windows.plist", "brave tabs");
  WriteText(states + "com.apple.Terminal.savedState/windows.plist", "terminal");
  WriteText(home + "/Library/Safari/LastSession.plist", "last session");
  WriteText(support + "Google/Chrome/Default/Preferences", kOnce);
  WriteText(support + "Google/Chrome/Profile 1/Preferences", kTwice);
  WriteText(support + "Microsoft Edge/Default/Preferences", kSpaced);
  WriteText(support + "BraveSoftware/Brave-Browser/Default/Preferences", kAbsent);
  for (const char* untouched :
       {"Microsoft Edge/Default/Preferences", "BraveSoftware/Brave-Browser/Default/Preferences"}) {
    // A modification time far in the past shows up a rewrite even when the bytes come out the
    // same, which a comparison of contents alone would miss.
    const timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (support + untouched).c_str(), old, 0), 0);
  }
  // No browser is running: every kill fails.
  FakeRule none_running;
  // Each killall exits 1 with this message. The run must still go through the full kill list,
  // print nothing on standard error and report success.
  none_running.err = "No matching processes belonging to you were found\n";
  none_running.exit_code = 1;
  lb.box.AddRule("killall", none_running);
  lb.box.ListRealProcesses({}, "");

  const auto run = lb.box.Run("trellax", {"--panic"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");

  // One new vault folder, named by the local time.
  ASSERT_EQ(lb.VaultFolders().size(), 1u);
  const std::string vaults = lb.box.UserVaultDir();
  std::vector<std::string> stamps;
  for (const auto& line : Lines(run.out)) {
    // Collected in a list so that the size check also catches a second staged line. The path taken
    // from the output is then used to read the vault, which proves that the printed location is
    // the real one.
    if (line.rfind(kStaged, 0) == 0) stamps.push_back(line.substr(kStaged.size()));
  }
  ASSERT_EQ(stamps.size(), 1u);
  const std::string vault = stamps[0];
  EXPECT_TRUE(std::regex_match(vault, std::regex(vaults + "/\\d{8}_\\d{6}"))) << vault;
  EXPECT_EQ(run.out, kTrigger + "\n" + kStaged + vault + "\n" + kDone[0] + "\n" + kDone[1] + "\n" +
                         kDone[2] + "\n");
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState/windows.plist"), "safari tabs");
  EXPECT_EQ(ReadText(vault + "/com.google.Chrome.savedState/windows.plist"), "chrome tabs");
  EXPECT_EQ(ReadText(vault + "/LastSession.plist"), "last session");
  EXPECT_EQ(ReadText(vault + "/com.brave.Browser.savedState/windows.plist"), "brave tabs");
  EXPECT_EQ(Lines(ReadText(vault + "/RESCUE_INSTRUCTIONS.txt")).size(), 10u);

  // Everything in the order the defusal runs it.
  const auto calls = lb.Calls();
  // The total is one mute, 26 kills, two DNS commands and two closing alerts. The alerts are split
  // off below because their text is long and checked by its buttons, while the other 29 must match
  // exactly and in order.
  ASSERT_EQ(calls.size(), 31u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.end() - 2),
            Concat({{kMute}, Kills(), kDnsFlush}));
  EXPECT_EQ(AlertSequence({calls.end() - 2, calls.end()}), "12");

  // The reload traps are gone, the copies stay in the vault.
  EXPECT_FALSE(PathExists(states + "com.apple.Safari.savedState"));
  EXPECT_FALSE(PathExists(states + "com.google.Chrome.savedState"));
  EXPECT_FALSE(PathExists(states + "com.brave.Browser.savedState"));
  // Terminal's saved state lies in the same folder and must survive, so the reset may not clear
  // the folder as a whole.
  EXPECT_TRUE(PathExists(states + "com.apple.Terminal.savedState/windows.plist"));
  EXPECT_FALSE(PathExists(home + "/Library/Safari/LastSession.plist"));
  // Just the exit_type value changes. The neighbouring exited_cleanly stays false, so the expected
  // text differs from the original in one word.
  EXPECT_EQ(ReadText(support + "Google/Chrome/Default/Preferences"),
            R"({"profile":{"exit_type":"Normal","exited_cleanly":false}})");
  EXPECT_EQ(ReadText(support + "Google/Chrome/Profile 1/Preferences"),
            R"({"a":{"exit_type":"Normal"},"b":{"exit_type":"Normal"}})");
  EXPECT_EQ(ReadText(support + "Microsoft Edge/Default/Preferences"), kSpaced);
  EXPECT_EQ(ReadText(support + "BraveSoftware/Brave-Browser/Default/Preferences"), kAbsent);
  for (const char* untouched :
       {"Microsoft Edge/Default/Preferences", "BraveSoftware/Brave-Browser/Default/Preferences"}) {
    struct stat info {};
    ASSERT_EQ(stat((support + untouched).c_str(), &info), 0);
    EXPECT_EQ(info.st_mtim.tv_sec, 1000000000) << untouched;
  }

  const auto log = Lines(lb.Log());
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      log[0], std::regex("\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\] " + kLogLine)))
      << log[0];
}

// Another account holds the account's vault folder and something blocks its place in the home:
// nothing can be staged, so every session stays where it is and the customer is told the scam
// page may come back.
TEST(Panic, AVaultThatCannotBeMadeDeletesNoSession) {
  LockupBox lb;
  const std::string home = lb.box.home();
  const std::string states = home + "/Library/Saved Application State/";
  WriteText(states + "com.apple.Safari.savedState/windows.plist", "safari tabs");
  WriteText(states + "com.brave.Browser.savedState/windows.plist", "brave tabs");
  WriteText(home + "/Library/Safari/LastSession.plist", "last session");
  WriteText(home + "/Library/Safari/UserNotificationPermissions.plist", "permissions");
  const std::string vaults = home + "/Library/Application Support/TRELLAX/rescue_vault";
  // A plain file at the path where the vault folder would go: no folder can be made at or below
  // it, even by root.
  WriteText(vaults, "in the way");
  const std::string corner = lb.box.InstallRoot() + "/rescue_vault/" + std::to_string(geteuid());
  testing_support::MakeDirs(corner);
  // Giving a folder to another account needs root, so the test is skipped elsewhere. Once uid 4242
  // owns it, the program must turn it down and fall back to the home, where the file above blocks
  // the way.
  if (chown(corner.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "changing owners needs root";
  lb.box.ListRealProcesses({}, "");  // the kills ended every browser

  const auto run = lb.box.Run("trellax", {"--panic"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");

  EXPECT_EQ(ReadText(states + "com.apple.Safari.savedState/windows.plist"), "safari tabs");
  EXPECT_EQ(ReadText(states + "com.brave.Browser.savedState/windows.plist"), "brave tabs");
  EXPECT_EQ(ReadText(home + "/Library/Safari/LastSession.plist"), "last session");
  // Permissions reopen no tabs: they go as always.
  EXPECT_FALSE(PathExists(home + "/Library/Safari/UserNotificationPermissions.plist"));
  EXPECT_TRUE(lb.VaultFolders().empty());

  const auto out = Lines(run.out);
  // Seven lines again, but different ones: the trigger, the two vault lines, the mute and kill
  // lines, then one warning each for Safari and Brave. The line about defused reload traps must
  // not appear, because the tabs are still there.
  ASSERT_EQ(out.size(), 7u) << run.out;
  EXPECT_EQ(out[0], kTrigger);
  EXPECT_TRUE(std::regex_match(
      out[1], std::regex("  ✗ Rescue Vault incomplete \\(1 item\\(s\\) not saved\\): " + vaults +
                         "/\\d{8}_\\d{6}")))
      << out[1];
  EXPECT_EQ(out[2].rfind("    open " + vaults, 0), 0u) << out[2];
  EXPECT_EQ(out[3], kDone[0]);
  EXPECT_EQ(out[4], kDone[1]);
  EXPECT_EQ(out[5],
            "  ✗ Safari's tabs were kept because they could not be saved. The scam page may "
            "reopen when Safari starts again.");
  EXPECT_EQ(out[6],
            "  ✗ Brave's tabs were kept because they could not be saved. The scam page may "
            "reopen when Brave starts again.");

  const auto log = Lines(lb.Log());
  // Three events are logged: the fallback to the home, the incomplete defusal in place of the
  // usual PANIC_DEFUSAL line, and the vault that could not be filled.
  ASSERT_EQ(log.size(), 3u) << lb.Log();
  EXPECT_NE(
      log[0].find("] PRIVATE_FOLDER_TAKEN: " + corner + " owned by uid 4242; using " + vaults),
      std::string::npos)
      << log[0];
  EXPECT_TRUE(std::regex_match(log[1], std::regex("\\[[-0-9: ]{19}\\] PANIC_DEFUSAL_INCOMPLETE: "
                                                  "rescue vault, lockout reset")))
      << log[1];
  EXPECT_NE(log[2].find("] RESCUE_VAULT_INCOMPLETE: " + vaults + "/"), std::string::npos) << log[2];
}

TEST(Panic, WithoutHomeStillKillsAndLogsButStagesAndResetsNothing) {
  LockupBox lb;
  // Removed from the environment the program will get, so it has to be done before Run.
  lb.box.env().erase("HOME");
  lb.box.ListRealProcesses({}, "");  // the kills ended every browser
  lb.Answers(kFirstAlert, {{kReclaim, 0}});
  const auto run = lb.box.Run("trellax", {"--panic"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, kTrigger + "\n" + kDone[0] + "\n" + kDone[1] + "\n" + kDone[2] + "\n");
  const auto calls = lb.Calls();
  // One mute, 26 kills and a single alert make 28. The closing alert gets the RECLAIM answer, so
  // the second alert is not shown.
  ASSERT_EQ(calls.size(), 28u);
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.end() - 1),
            Concat({{kMute}, Kills()}));  // no DNS flush either
  EXPECT_EQ(AlertSequence({calls.back()}), "1");
  EXPECT_TRUE(lb.VaultFolders().empty());
  ASSERT_EQ(Lines(lb.Log()).size(), 1u);
  EXPECT_NE(lb.Log().find(kLogLine), std::string::npos);
}

}  // namespace

namespace {

// A technician runs the panic with sudo from the customer's account: the customer's sessions
// are staged and reset as the customer, in the home the account database names (HOME is root's
// own after `sudo -H`, and is left alone), and nothing the panic makes is root's.
constexpr uid_t kCustomer = 65534;

// Starts with a slash so that it can be appended to either home, the customer's or root's.
const std::string kSafariState =
    "/Library/Saved Application State/com.apple.Safari.savedState/windows.plist";

TEST(Panic, UnderSudoStagesAndResetsTheCallersSessionsAsTheCaller) {
  LockupBox lb;
  lb.box.ListRealProcesses({}, "");
  const std::string customer = lb.box.SudoFrom(kCustomer);
  // An installed tree: the shared folders are open to every account, sticky.
  for (const char* shared : {"/logs", "/rescue_vault"}) {
    testing_support::MakeDirs(lb.box.InstallRoot() + shared);
    // The mode is set by chmod after the folder exists, because a mode given at creation would be
    // reduced by the umask.
    ASSERT_EQ(chmod((lb.box.InstallRoot() + shared).c_str(), 01777), 0);
  }
  WriteText(customer + kSafariState, "customer tabs");
  // The test runs as root, so the files it has just written belong to root. They are handed over
  // after the last write, otherwise the ownership checks at the end would find the test's own
  // files.
  testing_support::ChownTree(customer, kCustomer, kCustomer);
  // A second session in root's own home, with different text. Reading "customer tabs" from the
  // vault and "root's tabs" here afterwards shows which home was used.
  WriteText(lb.box.home() + kSafariState, "root's tabs");

  const auto run = lb.box.Run("trellax", {"--panic"});
  EXPECT_EQ(run.exit_code, 0);
  std::string vault;
  for (const auto& line : Lines(run.out)) {
    if (line.rfind(kStaged, 0) == 0) vault = line.substr(kStaged.size());
  }
  ASSERT_FALSE(vault.empty()) << run.out;
  EXPECT_EQ(vault.rfind(lb.box.InstallRoot() + "/rescue_vault/", 0), 0u) << vault;
  EXPECT_EQ(ReadText(vault + "/com.apple.Safari.savedState/windows.plist"), "customer tabs");
  // The helper lists the paths with another owner, so an empty list means the whole vault belongs
  // to the customer, and a failure prints the offending paths.
  EXPECT_EQ(testing_support::NotOwnedBy(vault, kCustomer), std::vector<std::string>{});
  EXPECT_FALSE(PathExists(customer + kSafariState));
  EXPECT_EQ(testing_support::NotOwnedBy(customer, kCustomer), std::vector<std::string>{});
  EXPECT_NE(run.out.find(kDone[2]), std::string::npos) << run.out;
  EXPECT_EQ(ReadText(lb.box.home() + kSafariState), "root's tabs");
  // The event went to the caller's own log, which is the caller's too.
  const std::string logs = lb.box.InstallRoot() + "/logs/" + std::to_string(kCustomer);
  EXPECT_NE(ReadText(logs + "/trellax_sentinel.log").find(kLogLine), std::string::npos);
  EXPECT_EQ(testing_support::NotOwnedBy(logs, kCustomer), std::vector<std::string>{});
}

TEST(Panic, RootWithoutACallerLeavesTheSessionsAlone) {
  LockupBox lb;
  lb.box.ListRealProcesses({}, "");
  // No calling account is given, so the program runs as root without SUDO_UID. It still mutes and
  // kills, but a warning takes the place of the third closing line, the session stays and the log
  // records the defusal as incomplete.
  lb.box.SudoFrom(std::nullopt);
  WriteText(lb.box.home() + kSafariState, "tabs");
  const auto run = lb.box.Run("trellax", {"--panic"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, kTrigger + "\n" + kDone[0] + "\n" + kDone[1] + "\n" +
                         "  ✗ The customer's browser sessions and reload traps left alone: running "
                         "as root with no customer account (SUDO_UID is not set); run it with "
                         "sudo from the customer's own account\n");
  EXPECT_EQ(ReadText(lb.box.home() + kSafariState), "tabs");
  EXPECT_TRUE(lb.VaultFolders().empty());
  EXPECT_NE(lb.Log().find("PANIC_DEFUSAL_INCOMPLETE: rescue vault, lockout reset"),
            std::string::npos)
      << lb.Log();
}

}  // namespace
