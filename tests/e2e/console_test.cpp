// The console menus through the real program with scripted standard input.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "build_settings.h"
#include "support/sandbox.h"

namespace {

using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::Sandbox;
using testing_support::WriteText;

// Ends without a line break because the program waits for input on the same line. Scripted input
// is not echoed, so whatever an action prints first follows the prompt directly, and the tests can
// search for the prompt joined to that text.
const std::string kPrompt = "  Select an option [1-8, T, Q]: ";
const std::string kTechPrompt = "  Select technician action [1-6, 0]: ";
// Starts with a line break of its own, so an action's last line, which has already ended, is
// followed by one blank line before this text.
const std::string kPause = "\n  Press ENTER to continue...\n";
const std::string kFarewell = "\n  Exiting TRELLAX. Have a great day!\n";

// A sandbox whose macOS commands answer quietly: nothing installed, nothing running.
struct ConsoleBox : Sandbox {
  ConsoleBox() {
    AddFakes({"launchctl", "open", "osascript", "killall", "ps"});
    ListRealProcesses({});
  }
};

// Counts occurrences by restarting the search one character after each hit, so overlapping matches
// count too: "aa" is found twice in "aaa". The text sought must not be empty, since an empty one
// matches at every position.
size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Builds the whole menu, prompt included, so that tests can compare complete output. The status
// goes in twice, bare for the daemon row and in brackets for the autostart row, which ties both
// rows to one state. A change to any menu wording has to be repeated here.
std::string MainScreen(const std::string& status, const std::string& brand_row) {
  const std::string eq(77, '='), dash(77, '-');
  return "\n" + eq +
         "\n  💾 TRELLAX — Quorvane (0.1.0-alpha)\n"
         "  Autonomous macOS Scam Sentry, RAT Watchdog & Diagnostic Suite\n" +
         eq +
         "\n"
         "  Status: Sentry Daemon : " +
         status +
         "\n"
         "          Start with OS : [" +
         status +
         "]\n"
         "          Shop Brand    : " +
         brand_row +
         "\n"
         "          Remote Tool   : AnyViewer (Ondracor Authorized)\n"
         "          Emergency Key : Control + Command + B\n" +
         dash +
         "\n"
         "  VORORERARO FRAUD DEFENSE:\n"
         "    [1] Scan & Neutralize Active Browser Lockups\n"
         "    [2] Launch Educational Fraud Simulation Demo\n"
         "    [3] Trigger Emergency Panic Defusal (Mute Audio + Terminate Browsers)\n"
         "\n"
         "  RAT INTERCEPTOR & REMOVER:\n"
         "    [4] Scan Running Remote Access Tools (AnyDesk, TeamViewer, etc.)\n"
         "    [5] Run Deep Forensic Purge & Incident Report\n"
         "    [6] Launch Authorized Remote Support (AnyViewer) + Permissions Helper\n"
         "\n"
         "  SETTINGS & SENTRY AUTOPILOT:\n"
         "    [7] Toggle 'Start with OS' (LaunchAgent Sentry Daemon)\n"
         "    [8] Check for Updates (AutoUpdate Manifest)\n"
         "    [T] Technician Mode (Bench Diagnostics, Rollback, Private Channel)\n" +
         dash +
         "\n"
         "    [0 / Q] Exit TRELLAX\n"
         "\n" +
         kPrompt;
}

// Expected technician screen up to and including its prompt. Only the host of the update address
// varies. The screen opens with a line break and a rule of 77 equals signs, which other tests use
// to recognise that it has been drawn again.
std::string TechScreen(const std::string& host) {
  const std::string eq(77, '='), dash(77, '-');
  return "\n" + eq + "\n  💾 TRELLAX — TECHNICIAN BENCH CONTROL (Ondracor Tech Mode)\n" + eq +
         "\n"
         "  [1] System Diagnostics & Telemetry Inspection\n"
         "  [2] Check for Upgrades via Private Channel (" +
         host +
         ")\n"
         "  [3] Revert to Previous Checkpoint (Rollback)\n"
         "  [4] View Recent Sentinel & Threat Incident Logs\n"
         "  [5] Inspect Active Session Rescue Vault\n"
         "  [6] Toggle 'Start with OS' (LaunchAgent Daemon)\n"
         "  [0] Return to Main Menu\n" +
         dash + "\n" + kTechPrompt;
}

TEST(MainMenu, LeavingAnswersPrintTheFarewellWithoutPause) {
  // Covers letter case, surrounding blanks and a last answer with no line break after it, where
  // the input ends right behind the letter.
  for (const char* answer : {"0\n", "q\n", "Q\n", "exit\n", "EXIT\n", "Exit\n", "  q  \n", "q"}) {
    ConsoleBox box;
    // The three fields meet in one row of the menu, as name (number - prompt), which gives "Fixit
    // (555-0100 - Text us)".
    WriteText(box.InstallRoot() + "/config/brand.json",
              R"({"ShopName":"Fixit","PhoneNumber":"555-0100","PhonePrompt":"Text us"})");
    auto run = box.Run("trellax", {}, answer);
    EXPECT_EQ(run.exit_code, 0);
    // Comparing the complete output also proves that no pause and no second screen come between
    // the answer and the farewell.
    EXPECT_EQ(run.out, MainScreen("NOT INSTALLED", "Fixit (555-0100 - Text us)") + kFarewell)
        << answer;
  }
}

TEST(MainMenu, UnknownAnswersPauseAndRedraw) {
  ConsoleBox box;
  // Prompt and pause take one line each, so the six lines serve three rounds: "10" and an empty
  // line, an empty line and "abc", an empty line and "q". The text typed at a pause is dropped,
  // even "q", and the fourth prompt then meets the end of the input, which also leads to the
  // farewell. An empty answer counts as unknown and pauses like the others.
  auto run = box.Run("trellax", {}, "10\n\n\nabc\n\nq\n");
  // With no brand file written, the built-in shop name and phone text appear. The number is taken
  // from the build settings, so a build with another number still passes.
  const std::string screen =
      MainScreen("NOT INSTALLED", std::string("Ondracor (") + build_settings::kDefaultPhoneNumber +
                                      " - Call or Text)");
  EXPECT_EQ(run.out, screen + kPause + screen + kPause + screen + kPause + screen + kFarewell);
}

TEST(MainMenu, EndOfInputLeavesAtThePromptAndAtThePause) {
  ConsoleBox box;
  auto at_prompt = box.Run("trellax", {}, "");
  EXPECT_EQ(Count(at_prompt.out, kPrompt), 1u);
  EXPECT_TRUE(at_prompt.out.ends_with(kPrompt + kFarewell));

  auto at_pause = box.Run("trellax", {}, "10\n");
  // One prompt only: when the input ends at the pause, the program leaves straight away and does
  // not draw the menu again.
  EXPECT_EQ(Count(at_pause.out, kPrompt), 1u);
  EXPECT_TRUE(at_pause.out.ends_with(kPause + kFarewell));
}

TEST(MainMenu, DemoOpensThePageBelowTheRootEvenWhenMissing) {
  ConsoleBox box;
  // The blanks around the 2 must be trimmed for the answer to be recognised. The empty line then
  // ends the pause, and q leaves.
  auto run = box.Run("trellax", {}, " 2 \n\nq\n");
  EXPECT_NE(run.out.find(kPrompt + "  ✓ Educational demo launched in default browser.\n" + kPause),
            std::string::npos);
  const auto calls = box.CallLines();
  // This test never creates the page, yet success is reported, so the message depends on how the
  // open command ends and not on a check for the file. The recorded call pins the exact path
  // handed over.
  EXPECT_NE(
      std::find(calls.begin(), calls.end(), "open " + box.dir() + "/app/demo/vororeraro-demo.html"),
      calls.end());
}

TEST(MainMenu, ADemoThatDoesNotOpenSaysWhy) {
  ConsoleBox box;
  testing_support::FakeRule refused;
  refused.err = "The file /x/vororeraro-demo.html does not exist.\n";
  refused.exit_code = 1;
  box.AddRule("open", refused);
  auto run = box.Run("trellax", {}, "2\n\nq\n");
  EXPECT_NE(run.out.find(kPrompt +
                         "  ✗ Could not open the educational demo: The file "
                         "/x/vororeraro-demo.html does not exist.\n" +
                         kPause),
            std::string::npos)
      << run.out;
  EXPECT_EQ(run.out.find("Educational demo launched"), std::string::npos);
}

TEST(MainMenu, TechnicianModeReturnsToThePause) {
  ConsoleBox box;
  // T enters technician mode, 0 returns from it to the main menu's pause, the empty line ends that
  // pause, and q leaves.
  auto run = box.Run("trellax", {}, "T\n0\n\nq\n");
  std::string_view url = build_settings::kDefaultManifestURL;
  url.remove_prefix(url.find("://") + 3);
  const std::string host(url.substr(0, url.find('/')));
  EXPECT_NE(run.out.find(kPrompt + TechScreen(host) + kPause), std::string::npos) << run.out;
  EXPECT_TRUE(run.out.ends_with(kFarewell));
}

TEST(TechMode, OnlyLowerCaseWordsLeaveAndThereIsNoPause) {
  ConsoleBox box;
  // The first four lines, the empty one included, each bring the screen back, and only the fifth
  // leaves, hence five prompts. The main menu differs: it accepts these words in capitals as well,
  // and it prints a farewell, which must be absent here.
  auto run = box.Run("trellax", {"--tech"}, "Q\nEXIT\nExit\n\nexit\n");
  EXPECT_EQ(Count(run.out, kTechPrompt), 5u);
  EXPECT_EQ(run.out.find("Press ENTER"), std::string::npos);
  EXPECT_EQ(run.out.find("Exiting"), std::string::npos);
}

TEST(TechMode, EndOfInputReturns) {
  ConsoleBox box;
  auto run = box.Run("trellax", {"--tech"}, "");
  EXPECT_EQ(run.exit_code, 0);
  // A single prompt shows that the end of the input ends the loop instead of being taken as an
  // unknown answer and redrawn without end.
  EXPECT_EQ(Count(run.out, kTechPrompt), 1u);
}

TEST(TechMode, LogViewShowsTheLastTwentyPieces) {
  struct Case {
    const char* name;
    int entries;
    bool final_break;
    int first_shown;  // number of the first entry shown; 0 when none
  };
  // The log is split at line breaks, and a final break leaves an empty last piece that uses up one
  // of the twenty places without being shown. Thirty entries with a final break make 31 pieces, of
  // which 12 to 31 are kept, so entries 12 to 30 appear. Without the break there are 30 pieces,
  // and entries 11 to 30 appear.
  const Case cases[] = {
      {"five entries", 5, true, 1},
      {"thirty entries", 30, true, 12},
      {"thirty without final break", 30, false, 11},
      {"empty file", 0, true, 0},
  };
  for (const auto& c : cases) {
    ConsoleBox box;
    std::string log;
    for (int i = 1; i <= c.entries; ++i) {
      log += "[2026-03-14 09:05:07] PANIC_DEFUSAL: entry " + std::to_string(i);
      if (i < c.entries || c.final_break) log += "\n";
    }
    WriteText(box.UserLogsDir() + "/trellax_sentinel.log", log);
    auto run = box.Run("trellax", {"--tech"}, " 4 \n0\n");
    std::string expected = "\n--- RECENT LOG ENTRIES ---\n";
    // The test for a positive first number keeps the loop from running at all for the empty file.
    // Otherwise 0 <= 0 would let it add an entry 0 that the log never had.
    for (int i = c.first_shown; c.first_shown > 0 && i <= c.entries; ++i) {
      expected += "  [2026-03-14 09:05:07] PANIC_DEFUSAL: entry " + std::to_string(i) + "\n";
    }
    // The prompt in front and the start of the next screen behind fix both ends of the listing, so
    // one entry too many or too few makes the search fail.
    EXPECT_NE(run.out.find(kTechPrompt + expected + "\n" + std::string(77, '=')), std::string::npos)
        << c.name << "\n"
        << run.out;
  }
}

// The shared log is writable by other accounts: what a line says is shown, what its escape
// sequences would do (clear the screen, draw a banner, retitle the terminal) is not done.
TEST(TechMode, LogViewAndVaultListingShowControlCharactersAsEscapes) {
  ConsoleBox box;
  // The literal is split before FAKE because a hexadecimal escape takes in every hex digit that
  // follows: joined up, F and A would become part of \x07. The carriage return has to come out as
  // \x0d, while the tab stays as it is.
  WriteText(box.UserLogsDir() + "/trellax_sentinel.log",
            "[2026-03-14 09:05:07] PANIC_DEFUSAL: \x1b[2J\x1b[H\x1b]0;pwned\x07"
            "FAKE\r\tOK\n");
  // Directory names can hold control characters too, so the vault listing is checked with a colour
  // sequence in a name.
  MakeDirs(box.UserVaultDir() + "/20260314_090507\x1b[31m");
  auto run = box.Run("trellax", {"--tech"}, "4\n5\n0\n");
  EXPECT_NE(run.out.find("--- RECENT LOG ENTRIES ---\n"
                         "  [2026-03-14 09:05:07] PANIC_DEFUSAL: \\x1b[2J\\x1b[H\\x1b]0;pwned"
                         "\\x07FAKE\\x0d\tOK\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("    • 20260314_090507\\x1b[31m\n"), std::string::npos) << run.out;
  // Applies to the whole run, so the menu screens themselves must not use terminal sequences
  // either.
  EXPECT_EQ(run.out.find('\x1b'), std::string::npos);
}

TEST(TechMode, LogViewSkipsBlankLinesAndReportsAMissingLog) {
  ConsoleBox box;
  auto missing = box.Run("trellax", {"--tech"}, "4\n0\n");
  EXPECT_NE(missing.out.find(kTechPrompt + "  ℹ No incident logs recorded yet.\n"),
            std::string::npos);
  // Same sandbox as before, now with a log. The blank lines inside it are left out, and the extra
  // line break expected after "two" is the one that opens the next screen.
  WriteText(box.UserLogsDir() + "/trellax_sentinel.log", "one\n\n\ntwo\n");
  auto run = box.Run("trellax", {"--tech"}, "4\n0\n");
  EXPECT_NE(run.out.find("--- RECENT LOG ENTRIES ---\n  one\n  two\n\n"), std::string::npos);
}

TEST(TechMode, VaultListingInByteOrder) {
  ConsoleBox box;
  const std::string vault = box.UserVaultDir();
  auto empty = box.Run("trellax", {"--tech"}, "5\n0\n");
  EXPECT_NE(empty.out.find("  Inspecting Rescue Vault at: " + vault +
                           "\n  ℹ Vault empty. No staged browser sessions.\n"),
            std::string::npos);
  // The later date is created first, so a listing in order of creation would fail. In byte order
  // digits come before letters, which puts notes.txt last; it also shows that plain files are
  // listed beside folders.
  MakeDirs(vault + "/20260314_090507");
  MakeDirs(vault + "/20260101_120000");
  WriteText(vault + "/notes.txt", "x");
  auto run = box.Run("trellax", {"--tech"}, "5\n0\n");
  EXPECT_NE(run.out.find("  Inspecting Rescue Vault at: " + vault +
                         "\n    • 20260101_120000\n    • 20260314_090507\n    • notes.txt\n"),
            std::string::npos);
}

}  // namespace

namespace {

// The fixed rows match the brand data that StatusBox writes, so the two must change together. Both
// arguments have to bring their own closing line breaks, because none is added after them here.
std::string StatusScreen(const std::string& telemetry_row, const std::string& tool_rows) {
  const std::string eq(77, '='), dash(77, '-');
  return "\n" + eq + "\n  💾 TRELLAX SYSTEM STATUS & BENCH DIAGNOSTICS\n" + eq + "\n" +
         "  Product Version   : 0.1.0-alpha\n"
         "  Shop Brand        : Fixit\n"
         "  Emergency Phone   : 555-0100 (Call or Text)\n"
         "  Support Email     : help@fixit.example\n"
         "  Shop Website      : https://fixit.example\n"
         "  Start with OS     : NOT INSTALLED\n" +
         telemetry_row + dash + "\n  Whitelisted Remote Access Tools:\n" + tool_rows + eq + "\n";
}

struct StatusBox : ConsoleBox {
  StatusBox() {
    // No phone prompt is given, so the status screen has to fall back to "Call or Text".
    WriteText(InstallRoot() + "/config/brand.json",
              R"({"ShopName":"Fixit","PhoneNumber":"555-0100","SupportEmail":"help@fixit.example",)"
              R"("Website":"https://fixit.example"})");
    WriteText(InstallRoot() + "/config/rat_whitelist.json", R"({"AuthorizedTools":[
      {"Name":"Exactly22CharactersAbc","BundleId":"com.a","Reason":"r1"},
      {"Name":"TwentyThreeCharactersAbc","BundleId":"com.b","Reason":"r2"},
      {"Name":"Überwachung Ärztin","BundleId":"com.c","Reason":"Geprüft"}]})");
  }
};

// Names are padded to 22 characters, followed by one space. The first fills the column exactly,
// and the second, with 24 characters, runs over without being cut. The third has 18 characters but
// 20 bytes in UTF-8, so it gets four blanks plus the separating one; padding by bytes would give
// two fewer.
const std::string kToolRows =
    "    • Exactly22CharactersAbc (com.a) — r1\n"
    "    • TwentyThreeCharactersAbc (com.b) — r2\n"
    "    • Überwachung Ärztin     (com.c) — Geprüft\n";

TEST(StatusScreen, NoAgentAndPaddingByCharacters) {
  StatusBox box;
  auto run = box.Run("trellax", {"--status"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out,
            StatusScreen("  Telemetry Engine  : [NONE : Strict Zero-Phone-Home Charter Enforced]\n",
                         kToolRows));
}

TEST(StatusScreen, AgentPlaces) {
  {
    StatusBox box;
    const std::string third = box.Sys("/Users/Shared/Tools/Corvane/dist/sondrel");
    WriteText(third, "#!/bin/sh\n");
    auto run = box.Run("trellax", {"--status"});
    EXPECT_EQ(run.out,
              StatusScreen(
                  "  Telemetry Engine  : [DETECTED : Optional Corvane drop-in at " + third + "]\n",
                  kToolRows));
  }
  {
    StatusBox box;
    MakeDirs(box.InstallRoot() + "/bin/sondrel");  // a folder counts too
    // Both places are filled at once, and the expected text names the one below the install root,
    // so that place has to win over the running program's own folder.
    WriteText(box.dir() + "/app/bin/sondrel", "x");
    auto run = box.Run("trellax", {"--status"});
    EXPECT_NE(run.out.find("[DETECTED : Optional Corvane drop-in at " + box.InstallRoot() +
                           "/bin/sondrel]\n"),
              std::string::npos);
  }
  {
    StatusBox box;
    WriteText(box.dir() + "/app/bin/sondrel", "x");  // below the running program's root
    auto run = box.Run("trellax", {"--status"});
    EXPECT_NE(run.out.find("[DETECTED : Optional Corvane drop-in at " + box.dir() +
                           "/app/bin/sondrel]\n"),
              std::string::npos);
  }
}

TEST(StatusScreen, ShownFromTechModeAndFollowedByItsScreen) {
  StatusBox box;
  auto run = box.Run("trellax", {"--tech"}, "1\n0\n");
  const std::string status = StatusScreen(
      "  Telemetry Engine  : [NONE : Strict Zero-Phone-Home Charter Enforced]\n", kToolRows);
  // The technician screen follows the status output directly, with no pause between them, unlike
  // an action started from the main menu.
  EXPECT_NE(run.out.find(kTechPrompt + status + "\n" + std::string(77, '=') +
                         "\n  💾 TRELLAX — TECHNICIAN BENCH CONTROL"),
            std::string::npos);
}

}  // namespace

namespace {

using testing_support::FakeRule;

// Every answer of the main menu reaches its action: each action's first line follows the prompt.
TEST(MainMenu, EveryActionAnswerRunsItsAction) {
  struct Case {
    const char* input;
    std::string first_line;
  };
  // Answers 2, 7 and T have tests of their own. Input 6 carries two extra lines with n, which the
  // action reads for itself before the empty line reaches the pause.
  const Case cases[] = {
      {"1\n\nq\n", "  🔍 Scanning active browsers for fraudulent lockup screens...\n"},
      {"3\n\nq\n", "  🚨 TRIGGERING EMERGENCY PANIC DEFUSAL...\n"},
      {" 4 \n\nq\n", "  ✓ No rogue remote access tools detected running.\n"},
      {"5\n\nq\n", "\n  ─── TRELLAX Forensic Incident Purge & Audit ───\n"},
      {"6\nn\nn\n\nq\n", "\n  ─── Ondracor Authorized Remote Support (AnyViewer) ───\n"},
      {"8\n\nq\n", "\n  💾 TRELLAX Manifest AutoUpdate Engine\n"},
  };
  for (const auto& c : cases) {
    ConsoleBox box;
    box.AddFakes({"dscacheutil", "networksetup", "curl", "hdiutil", "codesign", "spctl", "xattr"});
    auto run = box.Run("trellax", {}, c.input);
    EXPECT_EQ(run.exit_code, 0) << c.input;
    EXPECT_NE(run.out.find(kPrompt + c.first_line), std::string::npos) << c.input << run.out;
    // Exactly one pause shows that each action took just the input meant for it. A leftover line
    // would reach the prompt as an unknown answer and cause a second pause.
    EXPECT_EQ(Count(run.out, kPause), 1u) << c.input;
    EXPECT_TRUE(run.out.ends_with(kFarewell)) << c.input;
  }
}

TEST(TechMode, UpdateAndRollbackAnswers) {
  ConsoleBox box;
  // The private channel goes to a local port where nobody listens: no request leaves the machine.
  WriteText(box.InstallRoot() + "/config/version.json",
            R"({"manifest_url":"http://127.0.0.1:9/version.json"})");
  auto run = box.Run("trellax", {"--tech"}, "2\n3\n0\n");
  EXPECT_NE(run.out.find(kTechPrompt + "\n  💾 TRELLAX Manifest AutoUpdate Engine\n"),
            std::string::npos);
  EXPECT_NE(run.out.find("  Connecting to update endpoint: http://127.0.0.1:9/version.json\n"),
            std::string::npos);
  EXPECT_NE(run.out.find(kTechPrompt + "\n  ▶ Searching for TRELLAX rollback checkpoints...\n"),
            std::string::npos);
}

// Answer 7 of the main menu and 6 of technician mode switch autostart by its state.
TEST(Consoles, ToggleFollowsTheAutostartState) {
  const std::string label = "com.ondracor.trellax.sentry";
  struct Case {
    const char* name;
    std::string pid;  // the agent's column in `launchctl list`; empty when not loaded
    bool plist_present;
    bool disables;
  };
  // The switch disables only when the agent is loaded, and a "-" in place of a process number
  // still counts as loaded. A plist that is present but not loaded leads to enabling, so the file
  // alone does not mean "on".
  const Case cases[] = {
      {"running", "512", true, true},
      {"loaded idle", "-", true, true},
      {"installed, not loaded", "", true, false},
      {"not installed", "", false, false},
  };
  for (const auto& c : cases) {
    // The second input takes the longer way: T, then 6 to toggle, 0 to return, an empty line for
    // the pause and q. Both ways must give the same result in every state.
    for (const char* input : {"7\n\nq\n", "T\n6\n0\n\nq\n"}) {
      ConsoleBox box;
      box.AddLaunchd();
      if (!c.pid.empty()) box.MarkLoaded(label, c.pid);
      const std::string plist = box.home() + "/Library/LaunchAgents/" + label + ".plist";
      if (c.plist_present) WriteText(plist, "old");
      auto run = box.Run("trellax", {}, input);
      const auto calls = box.CallLines();
      // Looks for the exact load command with this plist, so a disable that loads the agent on the
      // way is caught as well.
      const bool loaded =
          std::find(calls.begin(), calls.end(), "launchctl load -w " + plist) != calls.end();
      if (c.disables) {
        EXPECT_NE(run.out.find("  ✓ 'Start with OS' disabled. LaunchAgent removed.\n"),
                  std::string::npos)
            << c.name << " " << input;
        EXPECT_FALSE(loaded) << c.name;
        EXPECT_FALSE(testing_support::PathExists(plist)) << c.name;
      } else {
        EXPECT_NE(run.out.find("  ✓ 'Start with OS' enabled. LaunchAgent loaded.\n"),
                  std::string::npos)
            << c.name << " " << input;
        EXPECT_TRUE(loaded) << c.name;
      }
      // launchd ends in the state asked for.
      EXPECT_EQ(box.IsLoaded(label), !c.disables) << c.name << " " << input;
    }
  }
}

// After its own line, an enable from either menu asks each browser for Automation consent.
TEST(Consoles, ToggleEnableAsksTheBrowsersForConsent) {
  for (const char* input : {"7\n\nq\n", "T\n6\n0\n\nq\n"}) {
    SCOPED_TRACE(input);
    ConsoleBox box;
    box.AddLaunchd();
    testing_support::FakeRule refused;
    refused.args = "-e if application \"Safari\" is running then * to count windows";
    refused.err = "execution error: Not authorized to send Apple events to Safari. (-1743)\n";
    refused.exit_code = 1;
    box.AddRule("osascript", refused);
    auto run = box.Run("trellax", {}, input);
    EXPECT_NE(run.out.find("  ✓ 'Start with OS' enabled. LaunchAgent loaded.\n"
                           "  ✗ Safari: Automation refused – allow TRELLAX under Privacy & "
                           "Security › Automation\n"
                           "  • Google Chrome not running: open it and enable again to ask now\n"
                           "  • Microsoft Edge not running: open it and enable again to ask now\n"
                           "  • Brave Browser not running: open it and enable again to ask now\n"),
              std::string::npos)
        << run.out;
  }
}

// A switch that launchd did not follow is reported as a failure, never as done.
TEST(Consoles, ToggleReportsWhatLaunchdDidNotDo) {
  const std::string label = "com.ondracor.trellax.sentry";
  struct Case {
    const char* name;
    testing_support::LaunchdStandIn launchd;
    bool loaded_before;
    std::string failure;
    std::string success;  // the line that must not appear
  };
  // Each case switches off both ways launchd could carry out the request, since either one might
  // still succeed alone. The expected line quotes the error of the bootstrap or bootout call.
  const Case cases[] = {
      {"enable",
       {.load_works = false, .bootstrap_works = false},
       false,
       "  ✗ Failed to enable autostart: LaunchAgent com.ondracor.trellax.sentry is not loaded "
       "(launchctl bootstrap: Bootstrap failed: 5: Input/output error)\n",
       "  ✓ 'Start with OS' enabled."},
      {"disable",
       {.unload_works = false, .bootout_works = false},
       true,
       "  ✗ Failed to disable autostart: LaunchAgent com.ondracor.trellax.sentry is still loaded "
       "(launchctl bootout: Boot-out failed: 1: Operation not permitted)\n",
       "  ✓ 'Start with OS' disabled."},
  };
  for (const auto& c : cases) {
    for (const char* input : {"7\n\nq\n", "T\n6\n0\n\nq\n"}) {
      SCOPED_TRACE(std::string(c.name) + " " + input);
      ConsoleBox box;
      box.AddLaunchd(c.launchd);
      if (c.loaded_before) box.MarkLoaded(label, "512");
      auto run = box.Run("trellax", {}, input);
      EXPECT_NE(run.out.find(c.failure), std::string::npos) << run.out;
      EXPECT_EQ(run.out.find(c.success), std::string::npos);
      // No consent questions after a failed enable.
      for (const auto& call : box.CallLines())
        EXPECT_EQ(call.find("count windows"), std::string::npos);
      // The state must be as it was before the run: still not loaded after the failed enable,
      // still loaded after the failed disable.
      EXPECT_EQ(box.IsLoaded(label), c.loaded_before);
    }
  }
}

TEST(Consoles, ToggleReportsAFailedEnable) {
  ConsoleBox box;
  // Takes away the home directory, below which the LaunchAgents folder lies, so enabling has to
  // stop with that reason in its failure line.
  box.env()["HOME"] = "";
  auto run = box.Run("trellax", {}, "7\n\nq\n");
  EXPECT_NE(
      run.out.find("  ✗ Failed to enable autostart: unable to determine user home directory\n"),
      std::string::npos);
}

}  // namespace
