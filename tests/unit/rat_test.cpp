// The scan in-process on the port's in-memory Mac, mostly its unattended form as the daemon
// runs it; the console form is exercised through the real program in tests/e2e/rat_test.cpp.
#include "trellax/rat.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>
#include <functional>
#include <streambuf>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>

#include "support/fake_port.h"
#include "support/sandbox.h"
#include "trellax/whitelist.h"

namespace trellax {
namespace {

using testing_support::FakePort;
using testing_support::Lines;
using testing_support::MachinePath;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WriteText;

// The thirteen rows' search names, in table order; the two long ones cut to 16 bytes.
const char* const kSearchNames[] = {
    "AnyDesk",          "TeamViewer",  "rustdesk",   "Splashtop",        "ScreenConnect",
    "Support-LogMeInR", "UltraViewer", "ZohoAssist", "remoting_me2me_h", "hoptodesk",
    "HelpWire",         "AeroAdmin",   "Supremo"};

// The fake port notes each session call as text, and SessionCalls() gives them back in order.
// These exact words stand for one mute.
const char* const kMute = "MuteAudio";
const char* const kAnyDesk = "/Applications/AnyDesk.app/Contents/MacOS/AnyDesk";

// Builds the whole script that the severed-session alert must carry, so a comparison covers every
// character. The arguments go in as they are: a caller whose shop text holds quotes or backslashes
// has to pass it already escaped. The doubled backslashes leave a backslash and an n in the
// script, not a real line break.
std::string Alert(const std::string& tool, const std::string& shop, const std::string& phone) {
  return "display alert \"\xE2\x9A\xA0\xEF\xB8\x8F REMOTE SESSION SEVERED\" message \"TRELLAX RAT "
         "Watchdog detected an unauthorized remote access tool (" +
         tool +
         ") and instantly terminated it to protect your privacy.\\n\\nIf you did not authorize "
         "this session, please contact " +
         shop + " at " + phone + ".\" as critical";
}

// One sandboxed machine with its own port, folders and streams. ctx keeps pointers to port, in,
// out and err, which live in the same object, so a Scan has to stay where it was built while a
// scan uses it.
struct Scan {
  Sandbox box;
  FakePort port;
  Context ctx;
  // Bait for the unattended scan: if it ever asked a question, it would read a "k" here and
  // ExpectInputUntouched would notice.
  std::istringstream in{"k\nk\n"};
  std::ostringstream out;
  std::ostringstream err;
  // The tests edit this copy. Unattended() carries it into ctx before it scans; a test that calls
  // ScanRunningRATs itself has to copy it over first.
  BrandConfig brand = DefaultBrandConfig();

  Scan() {
    // The account the scan counts as its own. Tests change it to play another user or root without
    // changing the real uid of the test program.
    port.user = getuid();
    ctx.port = &port;
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    EnsureDirectories(ctx.layout);
    ResolveUserFolders(ctx.layout, geteuid(), "");
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &err;
    ctx.home = box.home();
    // Fixed shop details, because Alert and StillRunningAlert are compared with them word for
    // word.
    brand.ShopName = "Fixit Shop";
    brand.PhoneNumber = "555-0100";
    ctx.brand = brand;
  }
  // Runs one scan through the overload without a RemoteToolMemory. Tests about what is remembered
  // from one cycle to the next call ScanRunningRATs with their own memory object instead.
  void Unattended() {
    ctx.brand = brand;
    ScanRunningRATs(ctx, false);
  }
  // The console's scan with `answers` typed at its questions.
  void Attended(const std::string& answers) {
    // Lives only for this call, so ctx.in must go back to the member stream before returning or it
    // would point at a destroyed object. Once the answers are used up, a further question meets
    // end of input.
    std::istringstream typed(answers);
    ctx.in = &typed;
    { ScanRunningRATs(ctx, true); }
    ctx.in = &in;
  }
  // Returns the log lines without their time stamps, so expectations do not depend on the clock.
  std::vector<std::string> LogMessages() const {
    std::vector<std::string> messages;
    for (const std::string& line :
         Lines(ReadText(ctx.layout.UserLogsDir + "/trellax_sentinel.log"))) {
      // Only the width of the sample stamp counts, 22 characters including the trailing space. A
      // line shorter than that would make substr throw, which fails the test.
      messages.push_back(line.substr(std::string("[2026-03-14 09:05:07] ").size()));
    }
    return messages;
  }
  // Nothing was consumed from the console's input.
  void ExpectInputUntouched() {
    // The position has to be checked before the getline below, which moves it. For the same reason
    // this can succeed only once per Scan and belongs at the end of a test.
    EXPECT_EQ(in.tellg(), 0);
    std::string first;
    EXPECT_TRUE(std::getline(in, first));
    EXPECT_EQ(first, "k");
  }
};

// Covers the empty name, both sides of the 16-byte limit, and two real names.
// "Support-LogMeInRescue" has 21 bytes, so its last five, "escue", are dropped.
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

TEST(UnattendedScan, NothingRunningListsOnceAndStaysSilent) {
  Scan s;
  s.port.Run(1, "/sbin/launchd", 0);
  s.port.Run(300, "/Applications/Safari.app/Contents/MacOS/Safari");
  s.Unattended();
  // One listing serves the whole table: the rows are matched against the same snapshot, not looked
  // up one process query at a time.
  EXPECT_EQ(s.port.listings, 1);
  EXPECT_TRUE(s.port.stop_attempts.empty());
  EXPECT_TRUE(s.port.SessionCalls().empty());
  EXPECT_EQ(s.out.str(), "");
  EXPECT_EQ(s.err.str(), "");
  // Even an empty log file would count as a failure here; a scan that finds nothing must not
  // create it.
  EXPECT_FALSE(PathExists(s.ctx.layout.UserLogsDir + "/trellax_sentinel.log"));
  s.ExpectInputUntouched();
}

TEST(UnattendedScan, KillsMutesAndLogsEachProcessInTurnAndOpensOneAlertAtATime) {
  Scan s;
  // The processes are started in neither table order nor PID order, so the expected sequence can
  // only come from the scan's own sorting.
  s.port.Run(77, "/Library/PrivilegedHelperTools/remoting_me2me_host");
  s.port.Run(513, kAnyDesk);
  s.port.Run(512, kAnyDesk);
  s.Unattended();

  const std::string any = "OpenAlert " + Alert("AnyDesk", "Fixit Shop", "555-0100");
  const std::string crd = "OpenAlert " + Alert("Chrome Remote Desktop", "Fixit Shop", "555-0100");
  // Table order first, then PID order within a row. The first alert stays open and the scan
  // goes on: no second window piles on it.
  EXPECT_EQ(s.port.stop_attempts, (std::vector<int>{512, 513, 77}));
  // Three stops give three mutes, but only the first is followed by an alert, because that window
  // is still open when 513 and 77 are handled.
  EXPECT_EQ(s.port.SessionCalls(), (std::vector<std::string>{kMute, any, kMute, kMute}));
  EXPECT_EQ(s.port.open_alerts.size(), 1u);
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 512)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 513)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized Chrome Remote Desktop "
                "(PID 77)"}));
  // The fake removes a process when its stop succeeds, so an empty list means that all three stops
  // went through.
  EXPECT_TRUE(s.port.processes.empty());
  EXPECT_EQ(s.out.str(), "");
  s.ExpectInputUntouched();
}

TEST(UnattendedScan, EveryRowIsFoundUnderItsProcessName) {
  Scan s;
  for (size_t i = 0; i < KnownRats.size(); ++i) {
    // Uses the full ProcessName, not the cut search name, so the long names also pass through the
    // 16-byte cut on the process side. PIDs rise with the row index, which makes table order and
    // PID order the same here.
    s.port.Run(static_cast<int>(100 + i), "/opt/x/" + std::string(KnownRats[i].ProcessName));
  }
  s.Unattended();
  std::vector<int> expected_stops;
  std::vector<std::string> expected_log;
  for (size_t i = 0; i < KnownRats.size(); ++i) {
    expected_stops.push_back(static_cast<int>(100 + i));
    expected_log.push_back(std::string("RAT_DAEMON_SEVER: Automatically severed unauthorized ") +
                           std::string(KnownRats[i].DisplayName) + " (PID " +
                           std::to_string(100 + i) + ")");
  }
  EXPECT_EQ(s.port.stop_attempts, expected_stops);
  // Comparing the complete list also shows that no row's process is claimed by another row under
  // the wrong display name.
  EXPECT_EQ(s.LogMessages(), expected_log);
}

TEST(UnattendedScan, NamesMatchAsPgrepMatchesThem) {
  struct Case {
    std::string executable;
    bool found;
  };
  // In the last case the first 16 bytes are "xxxxxxxxSupport-", which do not contain
  // "Support-LogMeInR". A match on the uncut name would wrongly find it.
  const Case cases[] = {
      {"anydesk", true},                         // letter case ignored
      {"MyAnyDeskHelper", true},                 // contained anywhere in the name
      {"AnyDes", false},                         // part of the search name is not enough
      {"Support-LogMeInRescue", true},           // both cut to the 16 bytes the kernel keeps
      {"xxxxxxxxSupport-LogMeInRescue", false},  // the search name lies beyond those 16 bytes
  };
  for (const Case& c : cases) {
    // A new machine for each case, so stops and log lines from one name cannot count towards the
    // next.
    Scan s;
    s.port.Run(600, "/opt/" + c.executable);
    s.Unattended();
    EXPECT_EQ(s.port.stop_attempts.size(), c.found ? 1u : 0u) << c.executable;
  }
}

TEST(UnattendedScan, AListingThatFailsIsSaidOnceAndFindsNothing) {
  Scan s;
  s.port.Run(512, kAnyDesk);
  s.port.listing_error = "ps: exited with status 1";
  // Shared by both scans below; it is what lets the second one know that the failure has been
  // logged already.
  RemoteToolMemory memory;
  {
    ScanRunningRATs(s.ctx, false, memory);
    ScanRunningRATs(s.ctx, false, memory);
  }
  EXPECT_TRUE(s.port.stop_attempts.empty());
  // Two failed scans leave one line. AnyDesk is running all the while, yet without a listing
  // nothing may be stopped.
  EXPECT_EQ(s.LogMessages(), std::vector<std::string>{"RAT_SCAN_FAILED: ps: exited with status 1"});
  // The console says so instead of claiming a clean Mac.
  s.Attended("");
  // This scan does not get the memory used above, and the person at the console is told of the
  // failure although the log already holds it.
  EXPECT_EQ(s.out.str(), "  ✗ Could not list the running processes: ps: exited with status 1\n");
}

TEST(UnattendedScan, ShopTextsReachTheAlertEscaped) {
  Scan s;
  // Both characters that matter inside a quoted script string are here. A bare quote would end the
  // string early, and a bare backslash would change the character after it.
  s.brand.ShopName = R"(Joe's "Fix" \ Co)";
  s.brand.PhoneNumber = R"(555\0100 "24h")";
  s.port.Run(9, "/Applications/Supremo.app/Contents/MacOS/Supremo");
  s.Unattended();
  // The expected texts are written out already escaped: each quote gains a backslash and each
  // backslash is doubled, so 555\0100 becomes 555\\0100.
  EXPECT_EQ(
      s.port.SessionCalls(),
      (std::vector<std::string>{kMute, "OpenAlert " + Alert(R"(Supremo)", R"(Joe's \"Fix\" \\ Co)",
                                                            R"(555\\0100 \"24h\")")}));
}

TEST(UnattendedScan, AllowedToolsAreLeftAlone) {
  Scan s;
  // One row allowed by bundle identifier, another by process name in another letter case.
  WriteText(s.ctx.layout.ConfigDir + "/rat_whitelist.json",
            R"({"AuthorizedTools":[{"Name":"TV","BundleId":"COM.TEAMVIEWER.TEAMVIEWER"},
                                   {"Name":"Chrome","ProcessNames":["REMOTING_ME2ME_HOST"]}]})");
  // The processes run under the cut names. The whitelist above gives the full
  // "REMOTING_ME2ME_HOST", so the entry has to match its row even though the process shows only
  // "remoting_me2me_h".
  for (size_t i = 0; i < 13; ++i) s.port.Run(static_cast<int>(100 + i), kSearchNames[i]);
  s.Unattended();
  std::vector<int> expected;
  for (int pid = 100; pid < 113; ++pid) {
    // PID 101 is row 1, TeamViewer, allowed by its bundle identifier; PID 108 is row 8, allowed by
    // process name. The other eleven of the thirteen are stopped.
    if (pid != 101 && pid != 108) expected.push_back(pid);
  }
  EXPECT_EQ(s.port.stop_attempts, expected);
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
  // The tool name is a filler that matches no row and no process names are given, so the bundle
  // identifier alone has to do the allowing.
  for (const char* bundle : bundles) list.AuthorizedTools.push_back({"x", bundle, {}, ""});
  // Written with the program's own serializer, so the list also has to survive the way to JSON and
  // back.
  WriteText(s.ctx.layout.ConfigDir + "/rat_whitelist.json", RatWhitelistToJson(list));
  for (size_t i = 0; i < 13; ++i) s.port.Run(static_cast<int>(100 + i), kSearchNames[i]);
  s.Unattended();
  EXPECT_TRUE(s.port.stop_attempts.empty());
  EXPECT_EQ(s.port.listings, 1);
}

// ---- Tools of other accounts ----

TEST(UnattendedScan, AnotherAccountsToolIsNeverAKillAttemptAndAlertsAtMostHourly) {
  Scan s;
  // Any uid that differs from the scanning account's will do; adding to it keeps the two apart
  // whoever runs the tests.
  const uid_t other = s.port.user + 1000;
  RemoteToolMemory memory;
  const std::string alert_start =
      "OpenAlert display alert \"\xE2\x9A\xA0\xEF\xB8\x8F REMOTE ACCESS TOOL STILL RUNNING\"";
  auto alerts = [&] {
    const std::vector<std::string> calls = s.port.SessionCalls();
    // rfind with position 0 can match only at the start, so this counts the calls that begin with
    // the alert title, whatever text follows.
    return std::count_if(calls.begin(), calls.end(),
                         [&](const std::string& call) { return call.rfind(alert_start, 0) == 0; });
  };
  // The other account restarts the tool under a new PID every cycle; the user closes the alert
  // at once.
  for (int cycle = 0; cycle < 6; ++cycle) {
    s.port.processes.clear();
    s.port.Run(700 + cycle, kAnyDesk, other);
    ScanRunningRATs(s.ctx, false, memory);
    // An open alert would by itself hold back the next one. Closing it leaves the hourly limit as
    // the only reason for silence.
    s.port.CloseAlerts();
    s.port.Sleep(kDaemonPause);
  }
  // Six cycles with PIDs 700 to 705 give one alert and one log line, the line naming PID 700. What
  // is remembered therefore cannot hang on the PID, or each restart would be news.
  EXPECT_EQ(alerts(), 1);
  EXPECT_TRUE(s.port.stop_attempts.empty());
  EXPECT_EQ(s.LogMessages(), std::vector<std::string>{"RAT_OTHER_ACCOUNT: AnyDesk (PID 700, uid " +
                                                      std::to_string(other) + ")"});
  // An hour later it is news again, but not a new log line.
  s.port.now += kOtherAccountAlertEvery;
  // Empties the record so that the count below is of new alerts only; otherwise the first one
  // would be counted again.
  s.port.calls.clear();
  { ScanRunningRATs(s.ctx, false, memory); }
  EXPECT_EQ(alerts(), 1);
  EXPECT_EQ(s.LogMessages().size(), 1u);
  EXPECT_TRUE(s.port.stop_attempts.empty());
}

TEST(AttendedScan, AnotherAccountsToolIsStoppedOnlyUnderSudo) {
  Scan s;
  // The scan runs as 501 and the process belongs to 502. Neither is root, so both the kill and the
  // removal have to be refused.
  s.port.user = 501;
  s.port.Run(512, kAnyDesk, 502);
  s.Attended("k\n");
  EXPECT_NE(s.out.str().find("  ✗ Could not stop AnyDesk (PID 512): it belongs to another "
                             "account (uid 502); only a technician using sudo may stop it\n"),
            std::string::npos)
      << s.out.str();
  EXPECT_TRUE(s.port.stop_attempts.empty());
  // Removal is refused with one line, nothing attempted.
  s.out.str("");
  s.Attended("u\n");
  EXPECT_NE(s.out.str().find("  ✗ Not removed: AnyDesk (PID 512) belongs to another account "
                             "(uid 502); only a technician using sudo may remove it.\n"),
            std::string::npos)
      << s.out.str();
  EXPECT_TRUE(s.port.stop_attempts.empty());
  // The technician with sudo confirms: stopped.
  s.port.user = 0;
  s.out.str("");
  s.Attended("k\n");
  EXPECT_EQ(s.port.stop_attempts, std::vector<int>{512});
  EXPECT_NE(s.out.str().find("  ✓ Process 512 terminated. Remote session severed.\n"),
            std::string::npos);
}

// ---- Tools beyond the thirteen: the catalogue against one process listing ----

// An executable at the Mac path `path`, below this program's private machine root.
void PlaceExecutable(const std::string& path) {
  // MachinePath leads into the private root, so a path such as /usr/libexec/trustd can be created
  // without touching the real one. The folder is everything before the last slash, so the path
  // must contain one.
  const std::string real = MachinePath(path);
  testing_support::MakeDirs(real.substr(0, real.rfind('/')));
  WriteText(real, "binary");
}

// The name matches no row, so only the signer can give this program away. It lies in the shared
// tree, outside both /Applications and a home folder.
const char* const kInvoice = "/Users/Shared/Invoice.app/Contents/MacOS/Invoice";

TEST(UnattendedScan, RenamedToolIsFoundBySignerAndHandledLikeARow) {
  Scan s;
  PlaceExecutable(kInvoice);
  // This program exists on disk too, so it is not passed over for want of a file. The expected
  // calls hold one CodeSigner query, for Invoice, which means that a program in this system folder
  // is not queried.
  PlaceExecutable("/usr/libexec/trustd");
  s.port.Run(1, "/usr/libexec/trustd", 0);
  s.port.Run(600, kInvoice);
  // The fake looks the signer up by executable path and answers with a team identifier and a
  // signing identifier. The first of the two is what turns up in the log line.
  s.port.signers[kInvoice] = {"KU6W3B6JMZ", "com.philandro.anydesk"};
  s.Unattended();
  EXPECT_EQ(s.port.SessionCalls(),
            (std::vector<std::string>{std::string("CodeSigner ") + kInvoice, kMute,
                                      "OpenAlert " + Alert("AnyDesk", "Fixit Shop", "555-0100")}));
  EXPECT_EQ(s.port.stop_attempts, std::vector<int>{600});
  // A tool found through the catalogue is logged with how it was recognised and where it is. The
  // place is the bundle, not the executable deep inside it.
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{"RAT_DAEMON_SEVER: Automatically severed unauthorized "
                                      "AnyDesk (PID 600) by signer KU6W3B6JMZ at "
                                      "/Users/Shared/Invoice.app"}));
  EXPECT_EQ(s.out.str(), "");
  s.ExpectInputUntouched();
}

TEST(UnattendedScan, CatalogueToolByNameAndNoProcessHandledTwice) {
  Scan s;
  // AnyDesk has a row in the table and is known to the catalogue as well, so it could be handled
  // twice. Its log line has the short form of a row.
  s.port.Run(512, kAnyDesk);
  s.port.Run(700, "/Users/x/nomachine/bin/nxserver.bin");
  s.Unattended();
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 512)",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized NoMachine (PID 700) by name "
                "at /Users/x/nomachine/bin/nxserver.bin"}));
  // PID 512 appears once: a process taken by its row is not taken again by the catalogue.
  // nxserver.bin is in no bundle, so its log line gives the executable's own path.
  EXPECT_EQ(s.port.stop_attempts, (std::vector<int>{512, 700}));
}

TEST(UnattendedScan, WhitelistedTeamIdAllowsTheToolUnderAnyName) {
  Scan s;
  PlaceExecutable(kInvoice);
  WriteText(s.ctx.layout.ConfigDir + "/rat_whitelist.json",
            R"json({"AuthorizedTools":[{"Name":"AnyDesk (shop)","TeamIds":["KU6W3B6JMZ"]}]})json");
  for (size_t i = 0; i < 13; ++i) s.port.Run(static_cast<int>(100 + i), kSearchNames[i]);
  // The same tool now runs twice, as PID 100 under its usual name and as PID 600 renamed. The
  // single TeamIds entry has to cover both.
  s.port.Run(600, kInvoice);
  s.port.signers[kInvoice] = {"KU6W3B6JMZ", "com.philandro.anydesk"};
  s.Unattended();
  // Neither found by name (its row) nor stopped when found by signer.
  for (int pid : s.port.stop_attempts) {
    EXPECT_NE(pid, 100);
    EXPECT_NE(pid, 600);
  }
  EXPECT_EQ(s.LogMessages().size(), 12u);  // the other twelve rows
}

TEST(UnattendedScan, MalformedCatalogueLeavesTheBuiltInAndIsLoggedOnce) {
  Scan s;
  // The array is never closed, so the file cannot be parsed at all. NoMachine must still be found,
  // from the built-in catalogue.
  WriteText(s.ctx.layout.ConfigDir + "/remote_tools.json", "{\"Tools\": [\n");
  // Carries the fact that the bad file was reported over to the second scan. With a new memory for
  // each scan the REMOTE_TOOLS_INVALID line would appear twice.
  RemoteToolMemory memory;
  {
    s.port.Run(700, "/Users/x/nxserver.bin");
    ScanRunningRATs(s.ctx, false, memory);
    s.port.Run(700, "/Users/x/nxserver.bin");  // back again
    ScanRunningRATs(s.ctx, false, memory);
  }
  const std::vector<std::string> log = s.LogMessages();
  // ASSERT and not EXPECT, because the lines below index into the log. One complaint about the
  // file and two stops make three.
  ASSERT_EQ(log.size(), 3u);
  // Only the beginning is compared; after the colon comes the reason for the rejection, whose
  // wording is left open.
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
  s.port.Run(700, "/Users/x/evil\x1b]0;\tdir/nxserver.bin");
  s.Unattended();
  // Each control character becomes four printable ones, a backslash, an x and two hex digits: the
  // tab turns into \x09. The harmless "]0;" next to it stays as it is.
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{"RAT_DAEMON_SEVER: Automatically severed unauthorized "
                                      "NoMachine (PID 700) by name at "
                                      "/Users/x/evil\\x1b]0;\\x09dir/nxserver.bin"}));
}

// A tool the customer was talked into running from their own Downloads folder.
struct HomeTool {
  // Declared before executable because members are initialised in this order and executable is
  // built from bundle.
  std::string bundle;
  std::string executable;
  // Puts the same path in two places, under the private machine root and in the sandbox's home.
  // Without the first there is nothing to read a signer from; without the second there is nothing
  // to remove.
  explicit HomeTool(const Scan& s)
      : bundle(s.ctx.home + "/Downloads/Invoice.app"),
        executable(bundle + "/Contents/MacOS/Invoice") {
    // The signer is read through the machine root; the removal happens in the real home.
    PlaceExecutable(executable);
    testing_support::MakeDirs(bundle + "/Contents/MacOS");
    WriteText(executable, "binary");
  }
};

TEST(AttendedScan, CatalogueToolIsShownWithHowItWasFoundAndCanBeUninstalled) {
  Scan s;
  const HomeTool tool(s);
  s.port.Run(600, tool.executable);
  s.port.signers[tool.executable] = {"Y9MY52XZDB", "tv.parsec.www"};
  s.Attended("u\n");
  // The whole screen is compared. The result follows the prompt on the same line because typed
  // keys are not echoed into this stream, so no line break comes from the answer.
  EXPECT_EQ(s.out.str(),
            "\n"
            "  ⚠️  UNAUTHORIZED REMOTE ACCESS TOOL DETECTED\n"
            "  Application : Parsec (PID: 600)\n"
            "  Path        : " +
                tool.bundle +
                "\n"
                "  Recognised  : by signer Y9MY52XZDB\n"
                "\n"
                "    [K] Terminate / Sever Connection (Immediate Defense)\n"
                "    [A] Allow & Add to Whitelist     (Technician Approved)\n"
                "    [U] Deep Uninstall & Purge\n"
                "    [S] Skip\n"
                "\n"
                "  Select action [k/a/u/s]:   ✓ Process killed and application removed: " +
                tool.bundle + "\n");
  EXPECT_FALSE(PathExists(tool.bundle));
  // A removal that succeeds leaves one line for the whole action; the kill that went with it is
  // not logged separately.
  EXPECT_EQ(s.LogMessages(), (std::vector<std::string>{"RAT_UNINSTALLED: Parsec by signer "
                                                       "Y9MY52XZDB at " +
                                                       tool.bundle}));
}

TEST(AttendedScan, UninstallRemovesNothingOutsideTheApplicationPlaces) {
  // An application in the shared tree may be another account's; a bare executable is no bundle.
  for (const std::string& place : {std::string(kInvoice), std::string("/Users/x/nxserver.bin")}) {
    Scan s;
    PlaceExecutable(place);
    s.port.Run(600, place);
    s.port.signers[place] = {"Y9MY52XZDB", "tv.parsec.www"};
    s.Attended("u\n");
    // The refusal names what would have been removed: the bundle where there is one, otherwise the
    // executable itself.
    const std::string shown = place == kInvoice ? "/Users/Shared/Invoice.app" : place;
    EXPECT_NE(s.out.str().find("  ✗ Not removed: " + shown +
                               " is not an application in /Applications or in your home "
                               "folder.\n"),
              std::string::npos)
        << s.out.str();
    EXPECT_TRUE(PathExists(MachinePath(place)));
    // The place is judged before anything is done, so a refused removal leaves the process running
    // as well.
    EXPECT_TRUE(s.port.stop_attempts.empty());
  }
}

TEST(AttendedScan, UninstallRemovesAnInstallPlaceTheShopsCatalogueNames) {
  Scan s;
  WriteText(s.ctx.layout.ConfigDir + "/remote_tools.json",
            R"({"Tools":[{"Name":"Shop Tool","ProcessNames":["shoptool"],
                          "AppPaths":["/opt/ShopTool.app"]}]})");
  // /opt is neither /Applications nor the home folder, so this removal would be refused like those
  // in the test above if the AppPaths entry did not name the bundle.
  PlaceExecutable("/opt/ShopTool.app/Contents/MacOS/shoptool");
  s.port.Run(600, "/opt/ShopTool.app/Contents/MacOS/shoptool");
  s.Attended("u\n");
  EXPECT_NE(s.out.str().find("  ✓ Process killed and application removed: /opt/ShopTool.app\n"),
            std::string::npos)
      << s.out.str();
  EXPECT_FALSE(PathExists(MachinePath("/opt/ShopTool.app")));
  // Only the named bundle goes; its parent folder has to stay.
  EXPECT_TRUE(PathExists(MachinePath("/opt")));
}

TEST(AttendedScan, UninstallNeverFollowsALinkSwappedIntoThePath) {
  Scan s;
  // The process runs below ~/p; before the key is pressed, p becomes a link to a folder the
  // customer keeps (here one holding an application of the same name).
  const std::string kept = s.box.dir() + "/kept";
  testing_support::MakeDirs(kept + "/Invoice.app/Contents/MacOS");
  // Has the same name as the running program, so the path through the link leads to an existing
  // file. The refusal therefore cannot come from a file that is simply missing.
  WriteText(kept + "/Invoice.app/Contents/MacOS/nxserver.bin", "binary");
  ASSERT_EQ(symlink(kept.c_str(), (s.ctx.home + "/p").c_str()), 0);
  s.port.Run(600, s.ctx.home + "/p/Invoice.app/Contents/MacOS/nxserver.bin");
  s.Attended("u\n");
  EXPECT_NE(s.out.str().find("  ✗ Not removed: " + s.ctx.home +
                             "/p/Invoice.app no longer holds the program that was found "
                             "running.\n"),
            std::string::npos)
      << s.out.str();
  EXPECT_TRUE(PathExists(kept + "/Invoice.app/Contents/MacOS/nxserver.bin"));
}

// Answers typed at the console, with something done to the machine the moment the first key is
// read: what another account could do between the scan and the technician's key press.
class TypedAfter : public std::streambuf {
 public:
  // Nothing happens at construction. The action waits for the first read, by which time the scan
  // has already made its findings.
  TypedAfter(std::string text, std::function<void()> meanwhile)
      : text_(std::move(text)), meanwhile_(std::move(meanwhile)) {}

 protected:
  // The stream calls this when it has no characters left to give, so the first call is the first
  // read and a later one means the text is used up.
  int_type underflow() override {
    // The exchange empties meanwhile_ before the action runs, so it happens once however often the
    // stream asks again.
    if (meanwhile_) std::exchange(meanwhile_, nullptr)();
    // Only the first call has no buffer yet. Setting it again on later calls would replay the
    // answers without end instead of reaching end of input. The buffer points into text_, so the
    // object must not be moved after this.
    if (gptr() == nullptr) setg(text_.data(), text_.data(), text_.data() + text_.size());
    return gptr() < egptr() ? traits_type::to_int_type(*gptr()) : traits_type::eof();
  }

 private:
  std::string text_;
  std::function<void()> meanwhile_;
};

TEST(AttendedScan, UninstallRemovesOnlyTheBundleThatHoldsTheProgramFoundRunning) {
  struct Case {
    const char* name;
    // Gets the bundle path and changes the disk in the middle of the scan, between the finding and
    // the handling of the key.
    std::function<void(const std::string& app)> meanwhile;
    bool removed;
  };
  const Case cases[] = {
      {"nothing changes", [](const std::string&) {}, true},
      {"the program is replaced by another file",
       [](const std::string& app) {
         // Written beside it first, so the new file cannot reuse the old one's inode.
         const std::string program = app + "/Contents/MacOS/nxserver.bin";
         WriteText(program + ".new", "another program");
         // The path stays the same while the file behind it becomes another one, so a check by
         // name alone would notice nothing. A failing ASSERT leaves only this lambda; the test
         // itself runs on.
         ASSERT_EQ(rename((program + ".new").c_str(), program.c_str()), 0);
       },
       false},
      {"the bundle is replaced by another one",
       [](const std::string& app) {
         // Moved aside, not deleted, so the old bundle still exists and a new one at the same path
         // cannot be confused with it.
         ASSERT_EQ(rename(app.c_str(), (app + ".old").c_str()), 0);
         WriteText(app + "/Contents/MacOS/nxserver.bin", "the customer's own");
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scan s;
    const std::string app = s.ctx.home + "/Downloads/Invoice.app";
    WriteText(app + "/Contents/MacOS/nxserver.bin", "binary");
    s.port.Run(600, app + "/Contents/MacOS/nxserver.bin");
    // The lambda holds references to c and app; both outlive the scan, which is the only place
    // where it runs.
    TypedAfter typed("u\n", [&] { c.meanwhile(app); });
    std::istream in(&typed);
    s.ctx.in = &in;
    ScanRunningRATs(s.ctx, true);
    if (c.removed) {
      EXPECT_NE(s.out.str().find("  ✓ Process killed and application removed: " + app + "\n"),
                std::string::npos)
          << s.out.str();
      EXPECT_FALSE(PathExists(app));
    } else {
      EXPECT_NE(s.out.str().find("  ✗ Not removed: " + app +
                                 " no longer holds the program that was found running.\n"),
                std::string::npos)
          << s.out.str();
      EXPECT_TRUE(PathExists(app + "/Contents/MacOS/nxserver.bin"));
      // The comparison with what was found comes before the kill, so a changed bundle means that
      // nothing is stopped either.
      EXPECT_TRUE(s.port.stop_attempts.empty());
      // The log gives the reason in its own words, "the application changed since the scan", while
      // the console tells the user that the program is no longer there.
      EXPECT_EQ(s.LogMessages().back(), "RAT_UNINSTALL_FAILED: NoMachine by name at " + app +
                                            ": the application changed since the scan");
    }
  }
}

TEST(AttendedScan, AllowingACatalogueToolLastsByItsTeamId) {
  Scan s;
  PlaceExecutable(kInvoice);
  s.port.Run(600, kInvoice);
  s.port.signers[kInvoice] = {"Y9MY52XZDB", "tv.parsec.www"};
  s.Attended("a\n");
  EXPECT_NE(s.out.str().find("  ✓ Added Parsec to whitelist.\n"), std::string::npos);
  const RatWhitelist list = LoadRatWhitelist(s.ctx.layout);
  // The new entry comes third, after two others that the loaded list holds. ASSERT guards the
  // index on the next line.
  ASSERT_EQ(list.AuthorizedTools.size(), 3u);
  // What is saved is the signer's team, not only a name or a path, so a renamed or moved copy
  // stays allowed.
  EXPECT_EQ(list.AuthorizedTools[2].TeamIds, std::vector<std::string>{"Y9MY52XZDB"});
  // The next scan leaves it alone.
  s.out.str("");
  s.Attended("");
  EXPECT_EQ(s.out.str(), "  ✓ No rogue remote access tools detected running.\n");
}

// ---- Processes that cannot be stopped, applications that cannot be removed ----

std::string StillRunningAlert(const std::string& tool) {
  // Shop and phone are written in as the Scan constructor sets them, so with other shop details
  // this text can serve only as a measure of position.
  return "display alert \"\xE2\x9A\xA0\xEF\xB8\x8F REMOTE ACCESS TOOL STILL RUNNING\" message "
         "\"TRELLAX RAT Watchdog detected an unauthorized remote access tool (" +
         tool +
         ") but could not stop it.\\n\\nDo not let anyone control this Mac or type a password. "
         "Please call Fixit Shop at 555-0100 now.\" as critical";
}

TEST(UnattendedScan, AProcessThatCannotBeStoppedIsAlertedOnceWhileItRuns) {
  Scan s;
  // The refusal belongs to the PID and stays in force when the process list is rebuilt, so 512
  // refuses in each cycle in which it appears.
  s.port.refuse_stop[512] = "Operation not permitted";
  RemoteToolMemory memory;
  // Plays one daemon cycle with exactly these PIDs running. Stops and calls are cleared first, so
  // the returned list belongs to this cycle alone; the memory is kept on purpose, since it is what
  // the test is about.
  auto cycle = [&](const std::vector<int>& pids) {
    s.port.processes.clear();
    for (int pid : pids) s.port.Run(pid, kAnyDesk);
    s.port.stop_attempts.clear();
    s.port.calls.clear();
    ScanRunningRATs(s.ctx, false, memory);
    return s.port.SessionCalls();
  };
  const std::string alert = "OpenAlert " + StillRunningAlert("AnyDesk");

  // First cycle: 512 refuses, 513 stops. One alert, saying what could not be done; the second
  // kill of the same tool adds no window.
  EXPECT_EQ(cycle({512, 513}), (std::vector<std::string>{kMute, alert, kMute}));
  EXPECT_EQ(s.port.stop_attempts, (std::vector<int>{512, 513}));
  // With the window closed, the silence of the next cycles has to come from the memory and not
  // from an alert still on the screen.
  s.port.CloseAlerts();
  // Three more cycles with 512 still there: tried again, quietly.
  for (int i = 0; i < 3; ++i) {
    // Empty means that even the mute is left out. The stop itself is still tried, as the next line
    // checks.
    EXPECT_TRUE(cycle({512}).empty()) << i;
    EXPECT_EQ(s.port.stop_attempts, std::vector<int>{512});
  }
  EXPECT_EQ(memory.unstoppable, std::set<int>{512});
  // Gone for one cycle: forgotten, so its return is news again, alerted once the hour is over.
  cycle({});
  EXPECT_TRUE(memory.unstoppable.empty());
  // News again, so it is muted and logged, but the clock has not moved since the first alert and
  // the hourly limit holds the window back.
  EXPECT_EQ(cycle({512}), (std::vector<std::string>{kMute}));
  // Has the same effect as a cycle without the process, so the next refusal counts as new. Moving
  // the clock on then lifts the second obstacle, the hourly limit.
  memory.unstoppable.clear();
  s.port.now += kOtherAccountAlertEvery;
  EXPECT_EQ(cycle({512}), (std::vector<std::string>{kMute, alert}));
  s.port.CloseAlerts();

  // Three failures are logged over all these cycles: the first, the one after the return, and the
  // one after the hour. The three quiet retries add nothing.
  EXPECT_EQ(s.LogMessages(),
            (std::vector<std::string>{
                "RAT_KILL_FAILED: AnyDesk (PID 512): Operation not permitted",
                "RAT_DAEMON_SEVER: Automatically severed unauthorized AnyDesk (PID 513)",
                "RAT_KILL_FAILED: AnyDesk (PID 512): Operation not permitted",
                "RAT_KILL_FAILED: AnyDesk (PID 512): Operation not permitted"}));
  // The alert is one argument, with the shop's texts escaped as in the other alerts.
  s.brand.ShopName = R"(Joe's "Fix")";
  s.ctx.brand = s.brand;
  memory.unstoppable.clear();
  s.port.now += kOtherAccountAlertEvery;
  cycle({512});
  const auto calls = s.port.SessionCalls();
  // One mute and then the alert, so the script is in the second call.
  ASSERT_EQ(calls.size(), 2u);
  const std::string script = calls[1].substr(std::string("OpenAlert ").size());
  // The text before this sentence does not depend on the shop, so the escaped sentence must start
  // at the same offset as in the standard alert. If the escaping were wrong, find would give npos
  // and the two would differ.
  EXPECT_EQ(script.find(R"(Please call Joe's \"Fix\" at 555-0100 now.)"),
            StillRunningAlert("AnyDesk").find("Please call"))
      << script;
  EXPECT_EQ(s.out.str(), "");
}

TEST(AttendedScan, AKillThatFailsIsSaidWithItsReasonAndNeverCalledTerminated) {
  Scan s;
  s.port.Run(512, kAnyDesk);
  s.port.refuse_stop[512] = "Operation not permitted";
  s.Attended("k\n");
  EXPECT_NE(s.out.str().find("  Select action [k/a/u/s]:   ✗ Could not stop AnyDesk (PID 512): "
                             "Operation not permitted\n"),
            std::string::npos)
      << s.out.str();
  // The menu's own "Terminate" does not disturb this, because find respects letter case and looks
  // for the longer word.
  EXPECT_EQ(s.out.str().find("terminated"), std::string::npos);
  EXPECT_EQ(s.LogMessages(), std::vector<std::string>{
                                 "RAT_KILL_FAILED: AnyDesk (PID 512): Operation not permitted"});
}

// Makes a folder immutable for as long as it lives (root on a file system with attributes;
// on macOS the same refusal comes from App Management).
class Immutable {
 public:
  explicit Immutable(std::string path) : path_(std::move(path)) {
    // On a system without chattr, or without the rights for it, the command fails, ok_ stays false
    // and the caller can skip. Its error text is thrown away because that outcome is expected.
    ok_ = std::system(("chattr +i '" + path_ + "' 2>/dev/null").c_str()) == 0;
  }
  ~Immutable() {
    // Unlocks only what was locked. A folder left immutable could not be deleted when the sandbox
    // is cleared away.
    if (ok_) {
      EXPECT_EQ(std::system(("chattr -i '" + path_ + "'").c_str()), 0);
    }
  }
  // A copy would lift the lock when it is destroyed, while the original still counts on it.
  Immutable(const Immutable&) = delete;
  Immutable& operator=(const Immutable&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST(AttendedScan, UninstallThatIsRefusedKeepsTheApplicationAndSaysWhy) {
  Scan s;
  const HomeTool tool(s);
  s.port.Run(600, tool.executable);
  s.port.signers[tool.executable] = {"Y9MY52XZDB", "tv.parsec.www"};
  // Declared after s, so it is destroyed first and the folder is unlocked before the sandbox goes.
  // The lock keeps the entries of Contents in place, while what lies inside MacOS is not locked
  // itself; hence only the MacOS folder is checked further down.
  Immutable locked(tool.bundle + "/Contents");
  if (!locked.ok())
    GTEST_SKIP() << "chattr +i is refused here (needs root and ext4-like attributes)";
  s.Attended("u\n");
  const std::string out = s.out.str();
  EXPECT_NE(out.find("  Select action [k/a/u/s]:   ✗ Could not remove " + tool.bundle + ": "),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("operation not permitted (allow App Management or Full Disk Access for the "
                     "app running TRELLAX in System Settings › Privacy & Security, then try "
                     "again)\n"),
            std::string::npos)
      << out;
  // No success wording may slip in. "Could not remove" is followed by a space, so it does not
  // contain the word searched for.
  EXPECT_EQ(out.find("removed"), std::string::npos) << out;
  // What the locked folder holds stays; the application is still there.
  EXPECT_TRUE(PathExists(tool.bundle + "/Contents/MacOS"));
  const auto log = s.LogMessages();
  // The process can be stopped here, yet that leaves no line of its own; the failed removal is the
  // only entry.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(
      log[0].rfind(
          "RAT_UNINSTALL_FAILED: Parsec by signer Y9MY52XZDB at " + tool.bundle + ": remove ", 0),
      0u)
      << log[0];
}

TEST(AttendedScan, UninstallGoesOnWhenTheProcessStaysAndSaysBoth) {
  Scan s;
  const HomeTool tool(s);
  s.port.Run(600, tool.executable);
  // The opposite of the test before: here the kill is refused and the removal is free to work.
  s.port.refuse_stop[600] = "Operation not permitted";
  s.port.signers[tool.executable] = {"Y9MY52XZDB", "tv.parsec.www"};
  s.Attended("u\n");
  // The success line says only "Application removed", not "Process killed and application
  // removed", because the process is still running. The order of the two lines is part of what is
  // checked.
  EXPECT_NE(s.out.str().find("  Select action [k/a/u/s]:   ✗ Could not stop Parsec (PID 600): "
                             "Operation not permitted\n"
                             "  ✓ Application removed: " +
                             tool.bundle + "\n"),
            std::string::npos)
      << s.out.str();
  EXPECT_FALSE(PathExists(tool.bundle));
}

}  // namespace
}  // namespace trellax
