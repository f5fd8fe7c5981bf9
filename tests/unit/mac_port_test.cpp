// The system adapter: its scripts and command lines, and how it reads the tools' answers as macOS
// (and, for the process listing, Linux) print them; and what the rest of the sentry reads from a
// snapshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>

#include "mac/commands.h"
#include "mac/port.h"
#include "support/sandbox.h"
#include "trellax/lockup.h"

namespace {

// The start time in the five-word layout that the listing prints, so a full line is a PID, a user
// ID, these five words and then the command. The ParseStartTime table below pins the same text to
// 1797411479 seconds.
const char* const kStart = "Wed Dec 16 08:57:59 2026";

// Takes the PID and user ID as text, so that a test can pass a spelling such as "0123", which a
// number would lose.
std::string Line(const std::string& pid, const std::string& uid, const std::string& command) {
  return pid + " " + uid + " " + kStart + " " + command + "\n";
}

// The input lists the PIDs as 1, 512, 77, 900, 42, but the result is checked as 1, 42, 77, 512,
// 900. The indexes below therefore follow the sorted order, not the order of the lines here.
TEST(ParseProcessListing, ReadsEveryColumnAsAFact) {
  // A hex escape runs on as long as hex digits follow. "\x01name" works because "n" is not one; a
  // name starting with a to f would be swallowed into the escape.
  const std::string output =
      "    1     0 Wed Dec 16 08:57:59 2026 /sbin/launchd\n"
      "  512   501 Tue Dec  1 07:05:09 2026 /Applications/Any Desk Copy.app/Contents/MacOS/Any "
      "Desk\n"
      "\t77\t501 Wed Dec 16 08:57:59 2026\t/Users/x/Downloads/odd\xff\x01name \n"
      "  900   501 Wed Dec 16 08:57:59 2026 kworker/0:1\n"  // Linux prints names, not paths
      "  42  0 Thu Jan  1 00:00:00 1970 /opt/a-name-longer-than-sixteen-bytes\n";
  const std::vector<mac::Process> listed = mac::ParseProcessListing(output);
  // ASSERT rather than EXPECT: with fewer entries the indexes below would read past the end.
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].pid, 1);
  EXPECT_EQ(listed[0].uid, 0u);
  EXPECT_EQ(listed[0].path, "/sbin/launchd");
  EXPECT_EQ(listed[0].name, "launchd");
  // In PID order, blanks inside the path kept, odd bytes and a trailing blank too.
  EXPECT_EQ(listed[1].pid, 42);
  // Zero is a real start time, the first second of 1970, and must stay distinct from the -1 that
  // ParseStartTime returns for text it cannot read.
  EXPECT_EQ(listed[1].started, 0);
  // The name is the last part of the path, cut to 16 bytes, while the path itself stays whole.
  EXPECT_EQ(listed[1].name, "a-name-longer-th");
  EXPECT_EQ(listed[2].pid, 77);
  EXPECT_EQ(listed[2].path, "/Users/x/Downloads/odd\xff\x01name ");
  EXPECT_EQ(listed[3].pid, 512);
  EXPECT_EQ(listed[3].uid, 501u);
  EXPECT_EQ(listed[3].path, "/Applications/Any Desk Copy.app/Contents/MacOS/Any Desk");
  EXPECT_EQ(listed[3].name, "Any Desk");
  // The listing pads a one-digit day with a second blank ("Dec  1"). Both spellings must give the
  // same second.
  EXPECT_EQ(listed[3].started, mac::ParseStartTime("Tue Dec 1 07:05:09 2026"));
  EXPECT_NE(listed[3].started, listed[0].started);
  EXPECT_EQ(listed[4].path, "kworker/0:1");
}

TEST(ParseProcessListing, LinesThatDoNotParseAreSkipped) {
  // Each line breaks one column and leaves the rest believable, so a parser that stops checking
  // that column lets its line through.
  const std::string lines[] = {
      "",
      "garbage line",
      "  900 501 " + std::string(kStart),                     // no command
      "12x 501 " + std::string(kStart) + " /bin/ls",          // not a PID
      "-5 501 " + std::string(kStart) + " /bin/ls",           // negative
      "0 501 " + std::string(kStart) + " /bin/ls",            // a process group, not a process
      "99999999999 501 " + std::string(kStart) + " /bin/ls",  // beyond any PID
      "9 x " + std::string(kStart) + " /bin/ls",              // uid not a number
      "9 501 Wed Foo 16 08:57:59 2026 /bin/ls",               // not a start time
      "9 501 Wed Dec 16 08:57 2026 /bin/ls",
      "9 501 /bin/ls",
  };
  // Every line is parsed alone, so a failure names the exact line. With the line break added, the
  // first entry is a blank line rather than an empty listing.
  for (const std::string& line : lines) {
    EXPECT_TRUE(mac::ParseProcessListing(line + "\n").empty()) << line;
  }
}

TEST(ParseProcessListing, ANameWithALineBreakCannotSpeakForAnotherProcess) {
  // Process 700 is named "x\n0123 ToDesk" (and a second time with a whole forged line): the
  // listing shows extra lines. One that names a listed PID (as "0123" names 123) takes that PID
  // out of the snapshot altogether; one that does not parse is skipped.
  const std::string output = Line("123", "501", "/Applications/Safari.app/Contents/MacOS/Safari") +
                             Line("700", "502", "/tmp/x") + "0123 ToDesk\n" +
                             Line("701", "502", "/tmp/y") + Line("0123", "501", "/x/ToDesk") +
                             Line("702", "502", "/tmp/z") + "00 ToDesk\n";
  const std::vector<mac::Process> listed = mac::ParseProcessListing(output);
  std::vector<int> pids;
  for (const mac::Process& process : listed) pids.push_back(process.pid);
  // Process 123 is gone although its genuine line came first: once two lines claim a number,
  // neither is believed. Processes 700, 701 and 702 survive the stray text after their lines, and
  // "00" removes nothing because 0 is not a process.
  EXPECT_EQ(pids, (std::vector<int>{700, 701, 702}));
}

// The text carries no time zone and none is applied: midnight on 1 January 1970 is exactly 0.
// Results can be compared with each other, but they are wall-clock readings counted as if in UTC.
TEST(ParseStartTime, CountsSecondsOfTheCivilCalendar) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  // 1 March 2000 checks the century rule: 946684800 for 1 January plus 60 days of 86400 seconds is
  // 951868800, which is right only if 2000 has a 29 February. The weekday does not affect the
  // result: 14 March 2026 is a Saturday, and the row that says "Mon" is still read. Day 32, hour
  // 24 and a wrong number of words give -1 instead of rolling over.
  const Case cases[] = {
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Wed Dec 16 08:57:59 2026", 1797411479},
      {"Thu Feb 29 12:00:00 2024", 1709208000},  // a leap day
      {"Wed Mar  1 00:00:00 2000", 951868800},
      {"Mon Mar 14 08:05:07 2026", 1773475507},
      {"Dec 16 08:57:59 2026", -1},  // four words
      {"Wed Dec 16 08:57:59 2026 x", -1},
      {"Wed Dec 32 08:57:59 2026", -1},
      {"Wed Dec 16 24:57:59 2026", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(mac::ParseStartTime(c.text), c.seconds) << c.text;
}

// The search ignores letter case and finds the text anywhere in the name. An empty search text
// matches nothing, although an empty string is formally part of every name; otherwise a blank
// entry would select every process.
TEST(NameContains, MatchesAsPgrepIDoes) {
  mac::Process process;
  process.name = "MyAnyDeskHelper";
  EXPECT_TRUE(mac::NameContains(process, "anydesk"));
  EXPECT_TRUE(mac::NameContains(process, "ANYDESKHELPER"));
  EXPECT_FALSE(mac::NameContains(process, "AnyDesks"));
  EXPECT_FALSE(mac::NameContains(process, ""));
  process.name = "Support-LogMeInR";  // what the kernel keeps of Support-LogMeInRescue
  // The name holds 16 characters and the search text 21, so a plain search could never succeed.
  // The search text has to be shortened to what a name can hold before the two are compared.
  EXPECT_TRUE(mac::NameContains(process, "Support-LogMeInRescue"));
}

TEST(RunningBrowsers, AsksOnlyWhatRunsAndEverythingWhenTheListingFailed) {
  // Builds a successful listing with the path and name filled as the parser fills them, and PIDs
  // counting up from 100. The user ID and start time stay at their defaults because this test does
  // not depend on them.
  auto named = [](const std::vector<std::string>& paths) {
    std::vector<mac::Process> processes;
    int pid = 100;
    for (const std::string& path : paths) {
      mac::Process process;
      process.pid = pid++;
      process.path = path;
      // The copy into a string is made within this statement, while the temporary from substr is
      // still alive, so it holds even if StoredName returns only a view.
      process.name = std::string(mac::StoredName(path.substr(path.rfind('/') + 1)));
      processes.push_back(process);
    }
    return Ok(processes);
  };
  using trellax::BrowserSet;
  EXPECT_EQ(trellax::RunningBrowsers(named({})), (BrowserSet{false, false, false, false}));
  // Safari is the first flag and Brave the fourth. Chrome's flag stays false because its helper
  // lies under Frameworks, and "/tmp/safari" does not add a browser by its name alone.
  EXPECT_EQ(trellax::RunningBrowsers(
                named({"/Applications/Safari.app/Contents/MacOS/Safari",
                       "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
                       // helpers and look-alikes are not the browser
                       "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Helper",
                       "/tmp/safari"})),
            (BrowserSet{true, false, false, true}));
  // A failed listing says nothing about what runs, so every browser counts as possibly running.
  // Treating the failure as an empty list would silently skip open browsers.
  EXPECT_EQ(trellax::RunningBrowsers(Fail<std::vector<mac::Process>>("ps failed")),
            trellax::kEveryBrowser);
}

TEST(SystemPort, ListsThisProcessAndStopsOnlyWhatItListed) {
  mac::Port& port = mac::SystemPort();
  const Result<std::vector<mac::Process>> snapshot = port.Processes();
  // The test program's own root has no /bin/ps below it: the adapter never falls back to PATH.
  ASSERT_FALSE(snapshot.ok());
  // The error must name the tool's full place, so a reader of the message can tell which program
  // could not be run.
  EXPECT_NE(snapshot.error->find("/bin/ps"), std::string::npos) << *snapshot.error;
  mac::Process self;
  self.pid = getpid();
  // The returned text is the reason for a refusal. The program's own PID is turned down even
  // though the process exists and belongs to the same user.
  EXPECT_EQ(*port.Stop(self), "refused to stop this process");
  mac::Process group;
  group.pid = 0;
  // To kill(), PID 0 means the caller's whole process group, so passing it on would signal this
  // program and its siblings.
  EXPECT_EQ(*port.Stop(group), "refused to stop this process");
  EXPECT_EQ(port.User(), geteuid());
}

// ---- Browsers ----

std::string Joined(const std::vector<std::string>& lines) {
  std::string all;
  for (const std::string& line : lines) all += line + "\n";
  return all;
}

TEST(BrowserScripts, AskOnlyARunningBrowserAndOnlyForWhatIsNeeded) {
  // One question for every window's number, title and address. The separators are taken
  // outside the tell (inside it `tab` is the browser's class), and every backslash is escaped
  // before the escapes are written, so that the answer can be read back exactly.
  const std::string escape =
      "on esc(t)\n"
      "if t is missing value then return \"\"\n"
      "set t to t as text\n"
      "set saved to AppleScript's text item delimiters\n"
      "repeat with pair in {{\"\\\\\", \"\\\\\\\\\"}, {tab, \"\\\\t\"}, {linefeed, \"\\\\n\"}, "
      "{return, \"\\\\r\"}}\n"
      "set AppleScript's text item delimiters to item 1 of pair\n"
      "set parts to text items of t\n"
      "set AppleScript's text item delimiters to item 2 of pair\n"
      "set t to parts as text\n"
      "end repeat\n"
      "set AppleScript's text item delimiters to saved\n"
      "return t\n"
      "end esc\n";
  // Each property is read in its own try block, so a window that refuses one still gives a full
  // record, with 0 or an empty text in that place. The "is running" guard matters because a bare
  // tell would launch the browser. "my" is needed because inside the tell a plain call to esc
  // would go to the browser.
  auto windows = [&](const std::string& app, const std::string& title, const std::string& url) {
    return escape + "if application \"" + app + "\" is running then\nset sep to tab\n" +
           "set nl to linefeed\ntell application \"" + app +
           "\"\nset answer to \"\"\nrepeat with w in windows\nset n to 0\nset t to \"\"\n" +
           "set u to \"\"\ntry\nset n to id of w\nend try\ntry\nset t to " + title +
           "\nend try\ntry\nset u to " + url + "\nend try\n" +
           "set answer to answer & (n as text) & sep & my esc(t) & sep & my esc(u) & nl\n" +
           "end repeat\nreturn answer\nend tell\nend if\n";
  };
  // Safari speaks of a window's name and current tab, Edge of a title and active tab. Only these
  // words and the application's name differ; the record that comes back has the same form.
  EXPECT_EQ(Joined(mac::WindowsScript(mac::Browser::kSafari)),
            windows("Safari", "name of w", "URL of current tab of w"));
  EXPECT_EQ(Joined(mac::WindowsScript(mac::Browser::kEdge)),
            windows("Microsoft Edge", "title of active tab of w", "URL of active tab of w"));
  // The text of one window's page, cut by the script before it crosses.
  EXPECT_EQ(Joined(mac::PageTextScript(mac::Browser::kSafari, 4711, 32768)),
            "if application \"Safari\" is running then\n"
            "tell application \"Safari\" to set t to text of current tab of window id 4711\n"
            "if (length of t) > 32768 then set t to text 1 thru 32768 of t\n"
            "return t\n"
            "end if\n");
  // Counting windows needs an Apple event, so macOS has to decide on permission, yet no title or
  // address is read.
  EXPECT_EQ(mac::ConsentScript(mac::Browser::kBrave),
            "if application \"Brave Browser\" is running then tell application \"Brave Browser\" "
            "to count windows");
}

// Stands for a tool that ran to its end. A nonzero status also fills the error field, which
// ReadConsent falls back on when standard error is empty.
proc::RunResult Ran(int exit_code, std::string output, std::string error_output = "") {
  proc::RunResult run;
  run.started = true;
  run.exit_code = exit_code;
  run.output = std::move(output);
  run.error_output = std::move(error_output);
  if (exit_code != 0) run.error = "exit status " + std::to_string(exit_code);  // as proc::Run says
  return run;
}

// Stands for a tool that could not be launched: only the error is set, and the started flag keeps
// its default. Each reader below must treat this as a failure, not as an empty answer.
proc::RunResult NeverStarted() {
  proc::RunResult run;
  run.error = "exec: \"/usr/bin/osascript\": No such file or directory";
  return run;
}

// Error -1743 is what macOS reports when the user has not allowed one program to control another.
// ReadWindows and ReadConsent are both tested with this text.
const char* const kRefusal =
    "0:46: execution error: Not authorized to send Apple events to Google Chrome. (-1743)\n";

TEST(ReadWindows, TellsTheAnswersApartAndKeepsWhateverCameOnStandardOutput) {
  struct Case {
    const char* name;
    proc::RunResult run;
    mac::BrowserReply reply;
    std::vector<std::string> titles;
  };
  // The exit status decides first. After success, standard error is ignored, and blank output
  // means silence rather than an answer. After a failure, a refusal is looked for on standard
  // error only, because standard output carries page titles and a page could put "(-1743)" in its
  // own. The extra line break in the first row, which osascript adds, must not become a third
  // window.
  const Case cases[] = {
      {"windows",
       Ran(0, "7\tInbox\thttps://mail.example/\n9\tWeather\t\n\n"),
       mac::BrowserReply::kAnswered,
       {"Inbox", "Weather"}},
      {"not running or no windows", Ran(0, ""), mac::BrowserReply::kSilent, {}},
      {"only osascript's line break", Ran(0, "\n"), mac::BrowserReply::kSilent, {}},
      {"refused by number", Ran(1, "", kRefusal), mac::BrowserReply::kRefused, {}},
      {"refused by text",
       Ran(1, "", "Not authorized to send Apple events to Safari.\n"),
       mac::BrowserReply::kRefused,
       {}},
      {"another error",
       Ran(1, "", "execution error: timeout (-1712)\n"),
       mac::BrowserReply::kFailed,
       {}},
      // A failed query still gives what reached standard output, but never standard error.
      {"failed with text",
       Ran(1, "Your device is locked\n", "Apple Support (-1712)\n"),
       mac::BrowserReply::kFailed,
       {"Your device is locked"}},
      {"the refusal number on standard output only",
       Ran(1, "Page (-1743)\n"),
       mac::BrowserReply::kFailed,
       {"Page (-1743)"}},
      {"success whatever standard error says",
       Ran(0, "", "warning (-1743)\n"),
       mac::BrowserReply::kSilent,
       {}},
      {"no osascript", NeverStarted(), mac::BrowserReply::kFailed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mac::BrowserWindows answer = mac::ReadWindows(c.run);
    EXPECT_EQ(answer.reply, c.reply);
    std::vector<std::string> titles;
    for (const mac::BrowserWindow& window : answer.windows) titles.push_back(window.title);
    EXPECT_EQ(titles, c.titles);
  }
}

TEST(ParseWindowRecords, HostileTitlesCannotForgeOrSplitARecord) {
  struct Case {
    const char* name;
    std::string output;
    std::vector<mac::BrowserWindow> windows;
  };
  auto same = [](const mac::BrowserWindow& a, const mac::BrowserWindow& b) {
    return a.id == b.id && a.title == b.title && a.address == b.address;
  };
  // Lines and tabs are split first and escapes undone afterwards. In the forged title, the written
  // \n and \t are still two characters each at the split, so the record stays one window with id
  // 3; undoing them earlier would create a window 4. Only the first two real tabs separate fields,
  // which is why a third stays in the address. A carriage return is dropped only when it is a raw
  // one before the line feed. Id 0 marks text that did not have the form of a record.
  const Case cases[] = {
      {"commas stay inside a title",
       "12\tCRITICAL ALERT, call now, 1-888-555-0100\thttps://a.example/x,y\n",
       {{12, "CRITICAL ALERT, call now, 1-888-555-0100", "https://a.example/x,y"}}},
      {"line breaks and tabs in a title come back as they were",
       "3\tWarning\\n4\\tforged\\thttps://support.apple.com/\\r\thttps://evil.example/\n",
       {{3, "Warning\n4\tforged\thttps://support.apple.com/\r", "https://evil.example/"}}},
      {"backslashes, and an escape the script never writes",
       "5\tC:\\\\Windows\\\\System32 \\q\t\n",
       {{5, "C:\\Windows\\System32 \\q", ""}}},
      {"Unicode line separators are text", "6\tA\u2028B\u0085C\t\n", {{6, "A\u2028B\u0085C", ""}}},
      {"a carriage return before the line feed",
       "8\tInbox\thttps://m.example/\r\n",
       {{8, "Inbox", "https://m.example/"}}},
      // An answer in another form is kept whole as a title rather than lost.
      {"no tabs", "Your device is locked\n", {{0, "Your device is locked", ""}}},
      {"one tab", "4\tTitle only\n", {{0, "4\tTitle only", ""}}},
      {"not a number", "x1\tTitle\taddress\n", {{0, "x1\tTitle\taddress", ""}}},
      {"a third tab stays in the address",
       "2\tT\thttps://a.example/\textra\n",
       {{2, "T", "https://a.example/\textra"}}},
      {"several windows, no final line break",
       "1\tA\t\n2\tB\thttps://b.example/",
       {{1, "A", ""}, {2, "B", "https://b.example/"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<mac::BrowserWindow> windows = mac::ParseWindowRecords(c.output);
    // Stops here on a different count, because the loop below uses one index for both lists.
    ASSERT_EQ(windows.size(), c.windows.size());
    for (size_t i = 0; i < windows.size(); ++i) {
      EXPECT_TRUE(same(windows[i], c.windows[i]))
          << windows[i].id << " [" << windows[i].title << "] [" << windows[i].address << "]";
    }
  }
}

TEST(ReadPageText, CutsAtTheLimitOnACharactersStart) {
  EXPECT_EQ(mac::ReadPageText(Ran(0, "Blocked for security reasons\n"), 100),
            "Blocked for security reasons");
  // The limit counts bytes, and the line break that osascript adds is not part of the result.
  EXPECT_EQ(mac::ReadPageText(Ran(0, "abcdef\n"), 4), "abcd");
  // "é" is two bytes: a cut inside it keeps none of it.
  EXPECT_EQ(mac::ReadPageText(Ran(0, "ab\u00E9cd\n"), 3), "ab");
  EXPECT_EQ(mac::ReadPageText(Ran(0, "ab\u00E9cd\n"), 4), "ab\u00E9");
  // "€" takes three bytes, so a limit of 2 leaves nothing. The result is an empty text, not a
  // missing one: the page was read, unlike in the failed runs that follow.
  EXPECT_EQ(mac::ReadPageText(Ran(0, "\u20AC\u20AC"), 2), "");
  // A failed run gives no text at all, even with output present. ReadWindows differs: it keeps
  // what a failed query printed.
  EXPECT_EQ(mac::ReadPageText(Ran(1, "partial", "error (-1728)"), 100), std::nullopt);
  EXPECT_EQ(mac::ReadPageText(NeverStarted(), 100), std::nullopt);
}

TEST(ReadConsent, CountsMeanAllowedSilenceNotRunning) {
  struct Case {
    const char* name;
    proc::RunResult run;
    mac::Consent consent;
    std::string reason;
  };
  // The answer is trimmed before it is judged, so a blank and a line break count as silence, while
  // "0" is an answer. Only kFailed carries a reason: the first line of standard error, trimmed, or
  // the run's own error when standard error is empty, as in "exit status 3".
  const Case cases[] = {
      {"running with windows", Ran(0, "3\n"), mac::Consent::kAllowed, ""},
      // Allowed although there is no title to read: the count still answers.
      {"running without windows", Ran(0, "0\n"), mac::Consent::kAllowed, ""},
      {"not running: the guard answers nothing", Ran(0, " \n"), mac::Consent::kNotRunning, ""},
      {"refused", Ran(1, "", kRefusal), mac::Consent::kRefused, ""},
      {"another error: its first line",
       Ran(1, "", "  execution error: Can’t get application. (-1728)\nmore\n"),
       mac::Consent::kFailed, "execution error: Can’t get application. (-1728)"},
      {"an error without words", Ran(3, ""), mac::Consent::kFailed, "exit status 3"},
      {"no osascript", NeverStarted(), mac::Consent::kFailed,
       "exec: \"/usr/bin/osascript\": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const mac::ConsentReply reply = mac::ReadConsent(c.run);
    EXPECT_EQ(reply.consent, c.consent);
    EXPECT_EQ(reply.reason, c.reason);
  }
}

// ---- Alerts ----

TEST(AlertScript, QuotesEveryTextAndJoinsTheLinesWithAppleScriptsLineBreak) {
  mac::Alert alert;
  alert.title = "100% \"SCAM\"";
  // The lines are joined with a written \n, which AppleScript turns into a break, so the empty
  // line shows as two in a row. The real line break inside the last text goes through as it is,
  // since AppleScript allows one inside quotes. The single backslash of the path must be doubled,
  // or AppleScript would read it together with the "T" as an escape.
  alert.lines = {"C:\\Temp", "", "two\nlines"};
  alert.buttons = {"No", "Say \"Yes\""};
  // Buttons are counted from 1, as AppleScript counts them, so 2 means the second one.
  alert.default_button = 2;
  EXPECT_EQ(mac::AlertScript(alert),
            "display alert \"100% \\\"SCAM\\\"\" message \"C:\\\\Temp\\n\\ntwo\nlines\" buttons "
            "{\"No\", \"Say \\\"Yes\\\"\"} default button 2 as critical");
  // Without buttons, both the button list and the default clause are left out, and the alert shows
  // the system's own button.
  mac::Alert plain;
  plain.title = "T";
  plain.lines = {"M"};
  EXPECT_EQ(mac::AlertScript(plain), "display alert \"T\" message \"M\" as critical");
}

TEST(ReadAlertAnswer, TheButtonOfARunThatEndedWell) {
  struct Case {
    const char* name;
    proc::RunResult run;
    std::optional<std::string> button;  // none: not answered
  };
  // The text after "button returned:" is the answer, trimmed. The exit status outranks it: a run
  // that ended with an error gives no answer even if a button's text was printed, so a failed
  // dialog cannot pass for the user's choice.
  const Case cases[] = {
      {"a button", Ran(0, "button returned:RECLAIM MY MAC (Close Browsers)\n"),
       "RECLAIM MY MAC (Close Browsers)"},
      {"another button", Ran(0, "button returned:Cancel / Keep Open\n"), "Cancel / Keep Open"},
      // Standard error is captured together with standard output.
      {"no mark: the whole answer", Ran(0, "  RECLAIM MY MAC (Close Browsers)\n"),
       "RECLAIM MY MAC (Close Browsers)"},
      {"the button text but an error status",
       Ran(1, "button returned:RECLAIM MY MAC (Close Browsers)\n"), std::nullopt},
      {"timed out", Ran(1, "execution error: AppleEvent timed out. (-1712)\n"), std::nullopt},
      {"no osascript", NeverStarted(), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<std::string> answer = mac::ReadAlertAnswer(c.run);
    EXPECT_EQ(answer.ok(), c.button.has_value());
    // EXPECT_EQ does not stop the test on a mismatch, so this check keeps the next line from
    // reading an absent button.
    if (answer.ok() && c.button) {
      EXPECT_EQ(answer.value, *c.button);
    }
  }
}

// ---- launchd, network, signatures, the machine ----

TEST(ParseLaunchJobs, PidOrDashThenTheLabelInTheLastColumn) {
  const std::vector<mac::LaunchJob> jobs = mac::ParseLaunchJobs(
      "PID\tStatus\tLabel\n"
      "512\t0\tcom.ondracor.trellax.sentry\n"
      "-\t78\tcom.apple.Finder\n"
      "  4242   -9   com.example.blank-separated\n"
      "88\u00a0x\tcom.example.unicode-space\n"
      "x12\t0\tcom.example.not-a-pid\n"
      "0\t0\tcom.example.pid-zero\n"
      "lonely\n"
      "-\t0\tlast.without.line.break");
  ASSERT_EQ(jobs.size(), 5u);
  EXPECT_EQ(jobs[0].pid, 512);
  EXPECT_EQ(jobs[0].label, "com.ondracor.trellax.sentry");
  // A dash means that the job is loaded without a running process; it is kept with no PID rather
  // than dropped.
  EXPECT_EQ(jobs[1].pid, std::nullopt);
  EXPECT_EQ(jobs[1].label, "com.apple.Finder");
  EXPECT_EQ(jobs[2].pid, 4242);
  EXPECT_EQ(jobs[2].label, "com.example.blank-separated");
  EXPECT_EQ(jobs[3].pid, 88);
  EXPECT_EQ(jobs[3].label, "com.example.unicode-space");
  EXPECT_EQ(jobs[4].label, "last.without.line.break");
}

TEST(ParseNetworkServices, EnabledServicesTrimmedInOrder) {
  // An asterisk anywhere in a line removes it. That covers the introductory sentence and the
  // disabled service, and also "VPN (*Office)", whose asterisk is part of its name. Blank lines
  // are dropped and outer blanks trimmed.
  EXPECT_EQ(mac::ParseNetworkServices(
                "An asterisk (*) denotes that a network service is disabled.\nWi-Fi\n"
                "  USB 10/100/1000 LAN  \n*Bluetooth PAN\n\nThunderbolt Bridge\nVPN (*Office)\n"),
            (std::vector<std::string>{"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"}));
  EXPECT_TRUE(mac::ParseNetworkServices("").empty());
}

TEST(ParseProxyEnabled, OnlyTheExactWords) {
  // The match respects letter case: "Enabled: yes" does not count, and neither does empty output.
  EXPECT_TRUE(mac::ParseProxyEnabled("Enabled: Yes\nServer: 10.6.6.6\nPort: 8080\n"));
  EXPECT_FALSE(mac::ParseProxyEnabled("Enabled: No\nServer: \nPort: 0\n"));
  EXPECT_FALSE(mac::ParseProxyEnabled("Enabled: yes\n"));
  EXPECT_FALSE(mac::ParseProxyEnabled(""));
}

TEST(ParseCodesignOutput, ReadsTeamAndIdentifier) {
  const mac::Signer signer = mac::ParseCodesignOutput(
      "Executable=/Users/x/Downloads/Invoice.app/Contents/MacOS/Invoice\n"
      "Identifier=com.philandro.anydesk\n"
      "Format=app bundle with Mach-O universal (x86_64 arm64)\n"
      "Authority=Developer ID Application: philandro Software GmbH (KU6W3B6JMZ)\n"
      "TeamIdentifier=KU6W3B6JMZ\n");
  EXPECT_EQ(signer.team_id, "KU6W3B6JMZ");
  EXPECT_EQ(signer.identifier, "com.philandro.anydesk");
  // "not set" is codesign's wording for a missing team. It must become an empty text, or it would
  // look like the name of a team.
  const mac::Signer adhoc =
      mac::ParseCodesignOutput("Identifier=a.out\nSignature=adhoc\nTeamIdentifier=not set\n");
  EXPECT_EQ(adhoc.team_id, "");
  EXPECT_EQ(adhoc.identifier, "a.out");
  const mac::Signer unsigned_code =
      mac::ParseCodesignOutput("/x/y: code object is not signed at all\n");
  EXPECT_EQ(unsigned_code.team_id, "");
  EXPECT_EQ(unsigned_code.identifier, "");
}

TEST(TeamRequirement, OnlyATeamIdReachesTheRequirement) {
  struct Case {
    std::string text;
    bool team_id;
  };
  // The text is placed between quotes in a requirement, so exactly ten characters from A-Z and 0-9
  // are accepted. Several rows have the right length and fail on one character alone. The last
  // would close the quote early and continue as = "A" or "B"Z", changing what is required of the
  // signer. The row with a zero byte passes its length of 10 explicitly, because the string would
  // otherwise end at that byte and test only nine characters.
  const Case cases[] = {
      {"KU6W3B6JMZ", true},
      {"0123456789", true},
      {"", false},
      {"KU6W3B6JM", false},    // nine
      {"KU6W3B6JMZX", false},  // eleven
      {"ku6w3b6jmz", false},
      {"KU6W3B6JM\n", false},
      {"KU6W3B6JM ", false},
      {std::string("KU6W3B6JM\0", 10), false},
      {"KU6W3B6J\xc3\x9c", false},  // ten bytes, one of them not A-Z
      {"A\" or \"B\"Z", false},     // ten characters of requirement language
  };
  for (const Case& c : cases) {
    EXPECT_EQ(mac::IsTeamId(c.text), c.team_id) << c.text;
    const std::optional<std::string> requirement = mac::TeamRequirement(c.text);
    if (c.team_id) {
      EXPECT_EQ(requirement,
                "anchor apple generic and certificate leaf[subject.OU] = \"" + c.text + "\"");
    } else {
      EXPECT_EQ(requirement, std::nullopt) << c.text;
    }
  }
}

// The command lines of the AnyViewer install as the adapter runs them; what it refuses to build
// is refused without running anything.
TEST(SystemPort, InstallCommandsCarryTheirSafeguards) {
  testing_support::Sandbox box;
  box.AddFakes({"codesign", "curl", "open"});
  mac::Port& port = mac::SystemPort();
  {
    // The fakes are in use only while this object lives, so the calls are made inside the block
    // and examined after it.
    testing_support::UseFakesInProcess fakes(box);
    // No value means success here; a value is the error. The next two calls must return an error
    // because TeamRequirement has no requirement for their team.
    EXPECT_EQ(port.VerifySignature("/m/AnyViewer.app", "KU6W3B6JMZ"), std::nullopt);
    EXPECT_NE(port.VerifySignature("/m/AnyViewer.app", "A\" or \"B\"Z"), std::nullopt);
    EXPECT_NE(port.VerifySignature("/m/AnyViewer.app", ""), std::nullopt);
    // The limit is 512 * 1024 * 1024 = 536870912 bytes, and the 300 seconds become --max-time;
    // both are checked in the curl arguments below. The multiplication is done in 64 bits.
    EXPECT_EQ(port.Download("https://dl.example/a.dmg", "/t/a.dmg", std::chrono::seconds(300),
                            std::uint64_t{512} * 1024 * 1024),
              std::nullopt);
    EXPECT_EQ(port.OpenApplication("/Applications/AnyViewer.app"), std::nullopt);
    // A bare name is refused because "open -a" would look for any application so called, which
    // need not be the one just installed.
    EXPECT_NE(port.OpenApplication("AnyViewer"), std::nullopt);
    EXPECT_NE(port.OpenApplication(""), std::nullopt);
  }
  const std::vector<testing_support::FakeCall> calls = box.Calls();
  // Seven requests were made and three commands ran, so the four refused ones never reached a
  // tool.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].name, "codesign");
  // The "=" after -R tells codesign that the requirement itself follows; without it the text would
  // be taken as the name of a file.
  EXPECT_EQ(calls[0].args,
            (std::vector<std::string>{
                "--verify", "--deep", "--strict",
                "-R=anchor apple generic and certificate leaf[subject.OU] = \"KU6W3B6JMZ\"",
                "/m/AnyViewer.app"}));
  EXPECT_EQ(calls[1].name, "curl");
  // Since -L follows redirects, the HTTPS rule is given twice, for the first address and for every
  // redirect. -f turns an HTTP error into a failing exit status, so an error page is not taken for
  // the disk image.
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{
                               "-fsSL", "--proto", "=https", "--proto-redir", "=https", "--tlsv1.2",
                               "--connect-timeout", "15", "--max-time", "300", "--max-filesize",
                               "536870912", "-o", "/t/a.dmg", "https://dl.example/a.dmg"}));
  EXPECT_EQ(calls[2].name, "open");
  EXPECT_EQ(calls[2].args, (std::vector<std::string>{"-a", "/Applications/AnyViewer.app"}));
}

TEST(MachineParsers, SerialFileVaultAndBackup) {
  EXPECT_EQ(mac::ParseSerialNumber("+-o Root  <class IORegistryEntry>\n"
                                   "  |   \"IOPlatformUUID\" = \"6B29FC40\"\n"
                                   "  |   \"IOPlatformSerialNumber\" = \"C02XK0ABJGH5\"\n"),
            "C02XK0ABJGH5");
  // Several serial numbers are all kept, in order, one per line. An entry without quotes, as in
  // the next check, gives nothing.
  EXPECT_EQ(mac::ParseSerialNumber("\"IOPlatformSerialNumber\" = \"AAA111\"\nother = 1\n"
                                   "\"IOPlatformSerialNumber\" = \"BBB222\"\n"),
            "AAA111\nBBB222");
  EXPECT_EQ(mac::ParseSerialNumber("IOPlatformSerialNumber = none\n"), "");
  EXPECT_TRUE(mac::ParseFileVaultStatus("FileVault is On.\nDeferred enablement.\n"));
  EXPECT_FALSE(mac::ParseFileVaultStatus("FileVault is Off.\n"));
  EXPECT_EQ(mac::ParseLatestBackup("/Volumes/TM/Backups.backupdb/Mac/2023-12-24-235959\n"),
            "/Volumes/TM/Backups.backupdb/Mac/2023-12-24-235959");
  // The tool's message in place of a path gives an empty text, so it cannot be mistaken for a
  // backup.
  EXPECT_EQ(mac::ParseLatestBackup("Unable to locate machine directory for host.\n"), "");
}

TEST(ToolLocation, EveryToolHasAnAbsolutePlace) {
  const std::vector<std::string_view> places = mac::ToolLocations();
  for (std::string_view place : places) {
    EXPECT_EQ(place.front(), '/') << place;
    // Looking up the last part of each place must lead back to that place. Two tools with the same
    // file name in different directories would fail here.
    EXPECT_EQ(mac::ToolLocation(place.substr(place.rfind('/') + 1)), place);
  }
  EXPECT_EQ(mac::ToolLocation("osascript"), "/usr/bin/osascript");
  // A tool outside the table has no location, and the empty answer keeps it from being searched
  // for elsewhere.
  EXPECT_EQ(mac::ToolLocation("sh"), "");
}

}  // namespace
