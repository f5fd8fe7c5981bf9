// The forensic purge in-process with a pinned clock and time zone: every console line, report
// entry and command in order, the startup entries left on disk, and the failures it rides over.
// tests/e2e/purge_test.cpp runs the same through `trellax --purge`.
#include "trellax/purge.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "common/fsutil.h"
#include "support/fake_port.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakePort;
using testing_support::Lines;
using testing_support::MachinePath;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WriteText;

// The fixture's RemoveAll goes through this mapping as well as the tests' own files; a bare
// "/Library" there would name the machine's real folder.
std::string Sys(const std::string& absolute) { return MachinePath(absolute); }

constexpr std::time_t kStart = 1773475507;  // 2026-03-14 08:05:07 UTC, 09:05:07 CET
// The name carries local time: 08:05:07 UTC becomes 090507 in the fixture's zone. This constant,
// kStart and the date in Header() describe one instant and must change together.
const std::string kReportName = "incident_report_20260314_090507.txt";
// Parentheses matter here: with braces the two values would become a two-character string, since
// 69 is read as the letter E.
const std::string kRule(69, '=');

// With a home folder set, stage 4's lockout reset adds this one call, and it comes after the calls
// of the earlier stages.
const std::vector<std::string> kFlushDns = {"FlushNameCaches"};

const std::string kBanner = "\n  ─── TRELLAX Forensic Incident Purge & Audit ───\n\n";
const std::string kStage1 = "  [1/4] Scanning & severing remote access processes...\n";
const std::string kStage2 = "  [2/4] Auditing LaunchDaemons & LaunchAgents for persistence...\n";
const std::string kStage3 = "  [3/4] Auditing network services for proxy tampering...\n";
const std::string kStage4 = "  [4/4] Purging browser notification permissions & lockup states...\n";
// Closes the report in every test that compares it whole, whether or not anything was found.
const std::string kClosing =
    "Purged Safari push notification permissions and browser lockup restart loops.\n";

// Everything one purge touches. The context points at the port and the streams of this same
// object, so a Purge must stay where it was built. Tests change the members between construction
// and Run().
struct Purge {
  Sandbox box;
  FakePort port;
  Context ctx;
  std::istringstream in{"k\n"};  // the purge never asks; this must stay unread
  std::ostringstream out;
  std::ostringstream err;
  BrandConfig brand = DefaultBrandConfig();

  // Emptying the mapped /Library leaves only the startup entries a test writes itself, so a clean
  // Mac is the starting state. The layout must exist before ResolveUserFolders is called on it. In
  // the zone string the sign counts west of Greenwich, so CET-1 is one hour ahead of UTC.
  Purge() {
    // The report's clock reads Central European time, with its own zone abbreviations.
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    // Changing TZ does not by itself make the C library read it again; without this call the zone
    // of an earlier test could still be in use.
    tzset();
    EXPECT_EQ(fsutil::RemoveAll(Sys("/Library")), std::nullopt);
    ctx.port = &port;
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    ResolveUserFolders(ctx.layout, geteuid(), "");
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &err;
    ctx.home = box.home();
    brand.ShopName = "Fixit \"Mac\" Shop";
    brand.PhoneNumber = "555-0100";
  }
  // The brand is copied into the context at every call, so a test changes `brand`, not
  // `ctx.brand`, which is overwritten here. Passing the start time in keeps the report's name and
  // date independent of the real clock.
  void Run(std::time_t started = kStart) {
    ctx.brand = brand;
    RunForensicPurgeAt(ctx, started);
  }
  // Holds only for a purge started at kStart that found the name free. The folder is read at each
  // call, so it follows a test that moves UserLogsDir.
  std::string ReportPath() const { return ctx.layout.UserLogsDir + "/" + kReportName; }
  // The date is spelled out for kStart, while the shop's name is taken from `brand` at the time of
  // the call. The double quotes in that name are expected in the report as they are, without
  // escaping.
  std::string Header() const {
    return kRule + "\n TRELLAX FORENSIC INCIDENT & CLEANING REPORT\n Date: Sat, 14 Mar 2026 " +
           "09:05:07 CET\n Shop: " + brand.ShopName + " (" + brand.PhoneNumber + ")\n" + kRule +
           "\n\n";
  }
  // The ending of a purge in which no step failed and the report got its first-choice name. Tests
  // with a failed step or a numbered report spell out their own ending.
  std::string Completion() const {
    return "\n  ✓ Forensic purge complete. Incident report saved to:\n    " + ReportPath() + "\n";
  }
};

// Joining the stages' calls into one list makes a comparison check the order between stages as
// well as within each.
std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST(ForensicPurge, CleanMacPrintsTheStagesAndWritesAHeaderOnlyReport) {
  Purge p;
  p.Run();
  EXPECT_EQ(p.out.str(), kBanner + kStage1 + kStage2 + kStage3 + kStage4 + p.Completion());
  EXPECT_EQ(p.err.str(), "");
  // Asked after the purge, when the file already exists: the function still gives the plain name
  // and does not move on to a free one.
  EXPECT_EQ(IncidentReportPath(p.ctx.layout, kStart), p.ReportPath());
  EXPECT_EQ(ReadText(p.ReportPath()), p.Header() + kClosing);
  struct stat info;
  ASSERT_EQ(stat(p.ReportPath().c_str(), &info), 0);
  // The mode expected is 0644 less whatever the caller's mask removes: 022 leaves 0644, 077 leaves
  // 0600. Comparing under 07777 also catches a stray set-user-ID or sticky bit.
  EXPECT_EQ(
      info.st_mode & 07777, 0644u & ~[] {
        // The mask can only be read by setting it, so it is put at 0 for a moment and restored at
        // once.
        mode_t mask = umask(0);
        umask(mask);
        return mask;
      }());
  // The fake has no network services here, so the services are listed but no proxy is asked about.
  EXPECT_EQ(p.port.SessionCalls(), Concat({{"NetworkServices"}, kFlushDns}));
  // Had the purge read the answer, the position would be 2, past "k\n", or -1 after reading to the
  // end.
  EXPECT_EQ(p.in.tellg(), 0);
  // No sentinel log line: the report is the purge's record.
  EXPECT_FALSE(PathExists(p.ctx.layout.UserLogsDir + "/trellax_sentinel.log"));
}

// Header() and ReportPath() are fixed to kStart, so the summer date is spelled out here. June lies
// between the zone's last Sundays of March and October, which adds the second hour: 07:00 UTC
// becomes 09:00 CEST.
TEST(ForensicPurge, DateLineAndFileNameFollowTheLocalZone) {
  Purge p;
  const std::time_t summer = 1781420400;  // 2026-06-14 07:00:00 UTC, 09:00:00 CEST
  p.Run(summer);
  const std::string path = p.ctx.layout.UserLogsDir + "/incident_report_20260614_090000.txt";
  // Index 2 is the third line, after the rule and the title. at() throws on a shorter report, so a
  // missing line fails the test instead of reading past the end.
  EXPECT_EQ(Lines(ReadText(path)).at(2), " Date: Sun, 14 Jun 2026 09:00:00 CEST");
}

// Tools, startup entries in all three folders, and proxies, met in one purge.
TEST(ForensicPurge, EveryFindingIsPrintedReportedAndActedOnInOrder) {
  Purge p;
  // TeamViewer is allowed: it keeps running, yet its startup entry is still disabled.
  WriteText(p.ctx.layout.ConfigDir + "/rat_whitelist.json",
            R"({"AuthorizedTools":[{"Name":"TV","BundleId":"com.teamviewer.TeamViewer"}]})");
  // The PIDs are deliberately out of step with the order expected below: 77 is the lowest and yet
  // is stopped last, so sorting by number would fail.
  p.port.Run(512, "/Applications/AnyDesk.app/Contents/MacOS/AnyDesk");
  p.port.Run(513, "/Applications/AnyDesk.app/Contents/MacOS/AnyDesk");
  p.port.Run(900, "/Applications/TeamViewer.app/Contents/MacOS/TeamViewer");
  p.port.Run(4242, "/Applications/Support-LogMeInRescue.app/Contents/MacOS/Support-LogMeInRescue");
  p.port.Run(77, "/Library/PrivilegedHelperTools/remoting_me2me_host");

  // The folders are expected in this order: daemons, shared agents, the user's agents. Within a
  // folder the names follow byte values, so com.ZohoAssist comes before com.anydesk, because
  // capital Z (90) is below small a (97).
  const std::string daemons = Sys("/Library/LaunchDaemons");
  const std::string agents = Sys("/Library/LaunchAgents");
  const std::string mine = p.box.home() + "/Library/LaunchAgents";
  WriteText(daemons + "/com.apple.backupd.plist", "a");
  WriteText(daemons + "/com.teamviewer.Helper.plist", "tv");
  WriteText(agents + "/com.ZohoAssist.Agents/inner.plist", "zoho");  // a folder
  WriteText(agents + "/com.anydesk.plist.disabled_by_trellax", "old");
  WriteText(agents + "/org.example.notes.plist", "n");
  WriteText(mine + "/anydesk-teamviewer.plist", "both");  // two patterns, one handling
  WriteText(mine + "/com.google.keystone.plist", "k");
  WriteText(mine + "/com.hoptodesk.plist", "h");

  // Between them the services have only the web proxy on, both on, and only the secure one on. The
  // name with blanks and slashes must travel whole through the calls, the console and the report.
  p.port.services = {"Wi-Fi", "USB 10/100/1000 LAN", "Thunderbolt Bridge"};
  using mac::ProxyKind;
  p.port.proxies_on = {{"Wi-Fi", ProxyKind::kWeb},
                       {"USB 10/100/1000 LAN", ProxyKind::kWeb},
                       {"USB 10/100/1000 LAN", ProxyKind::kSecureWeb},
                       {"Thunderbolt Bridge", ProxyKind::kSecureWeb}};
  // Stage 4 runs the lockout reset.
  WriteText(p.box.home() + "/Library/Safari/LastSession.plist", "tabs");

  p.Run();

  EXPECT_EQ(p.out.str(), kBanner + kStage1 +
                             "    ✗ Severed active tool: AnyDesk\n"
                             "    ✗ Severed active tool: LogMeIn Rescue\n"
                             "    ✗ Severed active tool: Chrome Remote Desktop\n" +
                             kStage2 +
                             "    ✗ Disabled startup agent: com.teamviewer.Helper.plist\n"
                             "    ✗ Disabled startup agent: com.ZohoAssist.Agents\n"
                             "    ✗ Disabled startup agent: com.anydesk.plist.disabled_by_trellax\n"
                             "    ✗ Disabled startup agent: anydesk-teamviewer.plist\n"
                             "    ✗ Disabled startup agent: com.hoptodesk.plist\n" +
                             kStage3 +
                             "    ✗ Reset rogue HTTP proxy on network service: Wi-Fi\n"
                             "    ✗ Reset rogue HTTP proxy on network service: USB 10/100/1000 "
                             "LAN\n"
                             "    ✗ Reset rogue HTTPS proxy on network service: USB 10/100/1000 "
                             "LAN\n"
                             "    ✗ Reset rogue HTTPS proxy on network service: Thunderbolt "
                             "Bridge\n" +
                             kStage4 + p.Completion());

  // The console names a tool once, while the report adds its PIDs. Several PIDs of one tool are
  // parted by a line break inside the parentheses, so the AnyDesk entry takes two lines of the
  // report.
  EXPECT_EQ(ReadText(p.ReportPath()),
            p.Header() +
                "Severed active tool: AnyDesk (PID: 512\n513)\n"
                "Severed active tool: LogMeIn Rescue (PID: 4242)\n"
                "Severed active tool: Chrome Remote Desktop (PID: 77)\n"
                "Disabled persistent startup agent: " +
                daemons + "/com.teamviewer.Helper.plist\n" +
                "Disabled persistent startup agent: " + agents + "/com.ZohoAssist.Agents\n" +
                "Disabled persistent startup agent: " + agents +
                "/com.anydesk.plist.disabled_by_trellax\n" +
                "Disabled persistent startup agent: " + mine + "/anydesk-teamviewer.plist\n" +
                "Disabled persistent startup agent: " + mine + "/com.hoptodesk.plist\n" +
                "Reset rogue HTTP proxy on: Wi-Fi\n"
                "Reset rogue HTTP proxy on: USB 10/100/1000 LAN\n"
                "Reset rogue HTTPS proxy on: USB 10/100/1000 LAN\n"
                "Reset rogue HTTPS proxy on: Thunderbolt Bridge\n" +
                kClosing);

  // One listing, then exactly the processes found, by number, in table order.
  EXPECT_EQ(p.port.listings, 1);
  EXPECT_EQ(p.port.stop_attempts, (std::vector<int>{512, 513, 4242, 77}));
  EXPECT_EQ(p.port.processes.size(), 1u);  // TeamViewer, allowed
  // Each entry is unloaded under the path it had before the rename, including the one that already
  // carried the suffix.
  const std::vector<std::string> stage2 = {
      "UnloadAgent " + daemons + "/com.teamviewer.Helper.plist",
      "UnloadAgent " + agents + "/com.ZohoAssist.Agents",
      "UnloadAgent " + agents + "/com.anydesk.plist.disabled_by_trellax",
      "UnloadAgent " + mine + "/anydesk-teamviewer.plist",
      "UnloadAgent " + mine + "/com.hoptodesk.plist"};
  // Both kinds are asked about for every service, and a proxy is switched off only when it
  // answered as on, right after that answer. Three services give one listing, six questions and
  // four resets, eleven calls in all.
  const std::vector<std::string> stage3 = {"NetworkServices",
                                           "ProxyEnabled web Wi-Fi",
                                           "DisableProxy web Wi-Fi",
                                           "ProxyEnabled secure web Wi-Fi",
                                           "ProxyEnabled web USB 10/100/1000 LAN",
                                           "DisableProxy web USB 10/100/1000 LAN",
                                           "ProxyEnabled secure web USB 10/100/1000 LAN",
                                           "DisableProxy secure web USB 10/100/1000 LAN",
                                           "ProxyEnabled web Thunderbolt Bridge",
                                           "ProxyEnabled secure web Thunderbolt Bridge",
                                           "DisableProxy secure web Thunderbolt Bridge"};
  // Stage 1 has no part in this list; its work is checked through `listings` and `stop_attempts`
  // above.
  EXPECT_EQ(p.port.SessionCalls(), Concat({stage2, stage3, kFlushDns}));
  EXPECT_TRUE(p.port.proxies_on.empty());

  // On disk: renamed entries (the folder with its content), the second suffix, the rest intact.
  const std::string suffix = ".disabled_by_trellax";
  EXPECT_EQ(ReadText(daemons + "/com.teamviewer.Helper.plist" + suffix), "tv");
  EXPECT_FALSE(PathExists(daemons + "/com.teamviewer.Helper.plist"));
  EXPECT_EQ(ReadText(daemons + "/com.apple.backupd.plist"), "a");
  EXPECT_EQ(ReadText(agents + "/com.ZohoAssist.Agents" + suffix + "/inner.plist"), "zoho");
  EXPECT_EQ(ReadText(agents + "/com.anydesk.plist" + suffix + suffix), "old");
  EXPECT_FALSE(PathExists(agents + "/com.anydesk.plist" + suffix));
  EXPECT_EQ(ReadText(agents + "/org.example.notes.plist"), "n");
  EXPECT_EQ(ReadText(mine + "/anydesk-teamviewer.plist" + suffix), "both");
  EXPECT_EQ(ReadText(mine + "/com.hoptodesk.plist" + suffix), "h");
  EXPECT_EQ(ReadText(mine + "/com.google.keystone.plist"), "k");
  EXPECT_FALSE(PathExists(p.box.home() + "/Library/Safari/LastSession.plist"));
  EXPECT_EQ(p.in.tellg(), 0);
}

TEST(ForensicPurge, AListingThatFailsIsAFailureNotACleanMac) {
  Purge p;
  p.port.listing_error = "ps: exited with status 1";
  p.Run();
  // The three pieces are searched for as one text, so nothing else may stand between the two stage
  // lines: a failed listing must not also report a tool as severed.
  EXPECT_NE(p.out.str().find(
                kStage1 + "  ✗ Could not list the running processes: ps: exited with status 1\n" +
                kStage2),
            std::string::npos)
      << p.out.str();
  EXPECT_NE(p.out.str().find("Forensic purge incomplete: 1 step(s) failed"), std::string::npos);
  EXPECT_NE(ReadText(p.ReportPath())
                .find("Could not list the running processes: ps: exited with status 1\n"),
            std::string::npos);
}

TEST(ForensicPurge, WithoutAHomeFolderOnlyTheSystemFoldersAreAudited) {
  Purge p;
  // Cleared only after the constructor has resolved the user's folders, so the report still has a
  // place to go.
  p.ctx.home = "";
  WriteText(Sys("/Library/LaunchAgents/com.rustdesk.plist"), "r");
  // Written under the sandbox's home although the context no longer names it; it must come through
  // untouched.
  WriteText(p.box.home() + "/Library/LaunchAgents/com.anydesk.plist", "a");
  p.Run();
  EXPECT_TRUE(PathExists(Sys("/Library/LaunchAgents/com.rustdesk.plist.disabled_by_trellax")));
  EXPECT_TRUE(PathExists(p.box.home() + "/Library/LaunchAgents/com.anydesk.plist"));
  // Nor does the lockout reset run without a home folder: no DNS flush.
  EXPECT_EQ(p.port.SessionCalls(),
            Concat({{"UnloadAgent " + Sys("/Library/LaunchAgents/com.rustdesk.plist"),
                     "NetworkServices"}}));
  EXPECT_EQ(ReadText(p.ReportPath()), p.Header() + "Disabled persistent startup agent: " +
                                          Sys("/Library/LaunchAgents/com.rustdesk.plist") + "\n" +
                                          kClosing);
}

TEST(ForensicPurge, EachReportIsANewFileAndTheNextPurgeInTheSameSecondTakesTheNextName) {
  Purge p;
  p.Run();
  const std::string first = ReadText(p.ReportPath());
  // Names taken in advance (by anyone, as a link to the user's own file or a plain file) are
  // passed over, never written through.
  const std::string stem = p.ctx.layout.UserLogsDir + "/incident_report_20260314_090507";
  WriteText(p.box.home() + "/.zshrc", "export PATH\n");
  ASSERT_EQ(symlink((p.box.home() + "/.zshrc").c_str(), (stem + "-2.txt").c_str()), 0);
  // A different shop makes the second report differ from the first, so writing over the first one
  // would show in the comparison below.
  p.brand.ShopName = "Second Shop";
  // The stream keeps the first run's text; without emptying it the exact comparison below would
  // see both runs.
  p.out.str("");
  p.Run();
  // The first report holds the plain name and the link holds -2, so the second purge must settle
  // on -3 and leave both as they were.
  EXPECT_EQ(ReadText(p.ReportPath()), first);
  EXPECT_EQ(ReadText(p.box.home() + "/.zshrc"), "export PATH\n");
  EXPECT_EQ(ReadText(stem + "-3.txt"), p.Header() + kClosing);
  EXPECT_EQ(p.out.str(), kBanner + kStage1 + kStage2 + kStage3 + kStage4 +
                             "\n  ✓ Forensic purge complete. Incident report saved to:\n    " +
                             stem + "-3.txt\n");
  auto entries = fsutil::ListDir(p.ctx.layout.UserLogsDir);
  ASSERT_TRUE(entries.ok());
  // The three are the first report, the planted link and the new report.
  ASSERT_EQ(entries.value.size(), 3u);  // no temporary file left beside them
}

TEST(ForensicPurge, EachFailureIsShownReportedAndCountedAndThePurgeGoesOn) {
  Purge p;
  // A tool that cannot be stopped beside one that can, an entry that cannot be renamed (the
  // suffix makes its name too long for any file system), a proxy that stays on, a browser trap
  // that cannot be removed, and a logs folder that cannot be created.
  const std::string long_name = "com.anydesk." + std::string(230, 'x') + ".plist";
  WriteText(Sys("/Library/LaunchDaemons/") + long_name, "d");
  WriteText(Sys("/Library/LaunchDaemons/com.rustdesk.plist"), "r");
  // A path below a plain file fails even for root, whom permission bits would not stop, so the
  // test gives the same result under any account.
  p.ctx.layout.UserLogsDir = p.box.dir() + "/occupied/logs";
  WriteText(p.box.dir() + "/occupied", "a file, not a folder");
  const std::string trap = p.box.home() + "/Library/Safari/LastSession.plist";
  // Writing a file inside turns the trap's own path into a folder that is not empty, which a plain
  // remove refuses.
  WriteText(trap + "/inside", "a folder where a file belongs");
  p.port.Run(512, "/Applications/AnyDesk.app/Contents/MacOS/AnyDesk");
  p.port.Run(513, "/Applications/AnyDesk.app/Contents/MacOS/AnyDesk");
  // Only one of AnyDesk's two processes refuses, so the same tool is expected first as a failure
  // and then as severed.
  p.port.refuse_stop[512] = "Operation not permitted";
  p.port.services = {"Wi-Fi"};
  p.port.proxies_on = {{"Wi-Fi", mac::ProxyKind::kWeb}};
  p.port.refuse_proxy_reset["Wi-Fi"] = "** Error: permission denied";
  p.Run();

  const std::string path = p.ctx.layout.UserLogsDir + "/" + kReportName;
  const std::string daemons = Sys("/Library/LaunchDaemons");
  // The four counted steps are the process, the startup entry, the proxy and the browser trap. The
  // unsaved report is not among them; it gets its own line with the path and the reason.
  EXPECT_EQ(p.out.str(),
            kBanner + kStage1 +
                "  ✗ Could not stop AnyDesk (PID 512): Operation not permitted\n"
                "    ✗ Severed active tool: AnyDesk\n" +
                kStage2 + "  ✗ Could not disable startup agent " + long_name + ": rename " +
                daemons + "/" + long_name + ": file name too long\n" +
                "    ✗ Disabled startup agent: com.rustdesk.plist\n" + kStage3 +
                "  ✗ Could not reset the HTTP proxy on network service Wi-Fi: ** Error: "
                "permission denied\n" +
                kStage4 + "  ✗ Could not reset a browser trap: remove " + trap +
                ": directory not empty\n" +
                "\n  ✗ Forensic purge incomplete: 4 step(s) failed, each shown above.\n"
                "  ✗ The incident report could not be saved to:\n    " +
                path + "\n    open " + p.box.dir() + "/occupied: not a directory\n");
  EXPECT_EQ(ReadText(daemons + "/" + long_name), "d");
  EXPECT_TRUE(PathExists(daemons + "/com.rustdesk.plist.disabled_by_trellax"));
  EXPECT_EQ(ReadText(trap + "/inside"), "a folder where a file belongs");
  EXPECT_FALSE(PathExists(path));
  // Failures of the purge belong to the console output and the report; nothing goes to the error
  // stream.
  EXPECT_EQ(p.err.str(), "");
}

// Unlike the test before, no process of the tool could be stopped, so no "Severed" line may appear
// on the console or in the report.
TEST(ForensicPurge, AToolThatCannotBeStoppedIsLoggedAndReportedButNotCalledSevered) {
  Purge p;
  p.port.Run(700, "/Applications/RustDesk.app/Contents/MacOS/rustdesk");
  p.port.refuse_stop[700] = "Operation not permitted";
  p.Run();
  EXPECT_EQ(p.out.str(), kBanner + kStage1 +
                             "  ✗ Could not stop RustDesk (PID 700): Operation not permitted\n" +
                             kStage2 + kStage3 + kStage4 +
                             "\n  ✗ Forensic purge incomplete: 1 step(s) failed, each shown "
                             "above. Incident report saved to:\n    " +
                             p.ReportPath() + "\n");
  EXPECT_EQ(ReadText(p.ReportPath()),
            p.Header() + "Could not stop RustDesk (PID 700): Operation not permitted\n" + kClosing);
  // A clean purge leaves this log absent; a refused stop adds exactly one line to it, besides the
  // entry in the report.
  const auto log = Lines(ReadText(p.ctx.layout.UserLogsDir + "/trellax_sentinel.log"));
  ASSERT_EQ(log.size(), 1u);
  // Only the text after the first "] " is compared, so the bracketed start of the line may vary
  // from run to run.
  EXPECT_EQ(log[0].substr(log[0].find("] ") + 2),
            "RAT_KILL_FAILED: RustDesk (PID 700): Operation not permitted");
  // Exactly the processes the listing found, by number; never a kill by name.
  EXPECT_EQ(p.port.stop_attempts, std::vector<int>{700});
  EXPECT_EQ(p.port.Count("SignalApplications"), 0);
}

}  // namespace
}  // namespace trellax
