// `trellax --purge` through the real program: the console lines, the incident report it leaves
// in the logs folder, the startup entries it disables in the machine's and the user's folders,
// and every command it runs (all of them fakes).
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <regex>

#include "common/fsutil.h"
#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::PathExists;
using testing_support::ProgramCopies;
using testing_support::ReadText;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::WaitFor;
using testing_support::WriteText;

// These 69 equals signs are compared byte for byte in CheckHeaderAndBody, above and below the
// header text, so the width counts as much as the character.
const std::string kRule(69, '=');
// The tests join this banner and the stage lines into the whole expected console output, so every
// leading space and line break is part of the check. Findings are expected between a stage's own
// line and the next one.
const std::string kBanner = "\n  ─── TRELLAX Forensic Incident Purge & Audit ───\n\n";
const std::string kStage1 = "  [1/4] Scanning & severing remote access processes...\n";
const std::string kStage2 = "  [2/4] Auditing LaunchDaemons & LaunchAgents for persistence...\n";
const std::string kStage3 = "  [3/4] Auditing network services for proxy tampering...\n";
const std::string kStage4 = "  [4/4] Purging browser notification permissions & lockup states...\n";
// Ends in four spaces without a line break, because the tests append the report's path and a final
// "\n" to it.
const std::string kCompleted = "\n  ✓ Forensic purge complete. Incident report saved to:\n    ";
// The last line of the report's body whether or not something was found; on a clean Mac it is the
// entire body.
const std::string kClosing =
    "Purged Safari push notification permissions and browser lockup restart loops.\n";

// Sets just the arguments to match and the text to print; the rest of the rule stays as FakeRule
// sets it up.
FakeRule Answer(const std::string& args, const std::string& out) {
  FakeRule rule;
  rule.args = args;
  rule.out = out;
  return rule;
}

// Each test builds its own, so files, fake answers and recorded calls do not carry over. Anything
// a test plants or lists has to be in place before it calls Run.
struct Machine {
  Sandbox box;
  Machine() {
    // Every command the purge may run, so that none of the real ones is ever reached.
    box.AddFakes({"ps", "killall", "launchctl", "networksetup", "dscacheutil", "osascript"});
    // Starts with no process to find; a test with running tools calls this again with their PIDs.
    box.ListRealProcesses({});
    // Both values reappear in the "Shop:" line that CheckHeaderAndBody expects, so a change here
    // needs the same change there.
    WriteText(box.InstallRoot() + "/config/brand.json",
              R"({"ShopName":"Harbour Mac Repair","PhoneNumber":"+44 20 7946 0321"})");
  }
  std::string LogsDir() const { return box.UserLogsDir(); }
  // The report files in the logs folder.
  std::vector<std::string> Reports() const {
    // A folder that cannot be listed gives an empty list, which the callers' check for exactly one
    // report then turns into a plain failure. Files without the prefix are passed over.
    std::vector<std::string> names;
    auto entries = fsutil::ListDir(LogsDir());
    if (!entries.ok()) return names;
    for (const auto& entry : entries.value) {
      if (entry.name.rfind("incident_report_", 0) == 0) names.push_back(entry.name);
    }
    return names;
  }
};

// Checks the header against the file's name: both carry the start of the purge, the date line
// in the RFC 1123 form with the zone (the sandbox runs in UTC). Returns the report's body.
std::string CheckHeaderAndBody(const std::string& name, const std::string& report) {
  // Six groups take the name apart: incident_report_20261216_085759.txt gives 2026, 12, 16, 08, 57
  // and 59.
  const std::regex file(R"(incident_report_(\d{4})(\d{2})(\d{2})_(\d{2})(\d{2})(\d{2})\.txt)");
  std::smatch stamp;
  EXPECT_TRUE(std::regex_match(name, stamp, file)) << name;
  // EXPECT_TRUE records a failure but carries on, and std::stoi would throw on the empty groups of
  // a name that did not match. The empty body returned here fails the caller's comparison as well.
  if (stamp.empty()) return "";
  std::tm parts{};
  // std::tm counts years from 1900 and months from 0, so 2026 becomes 126 and month 12 becomes 11.
  parts.tm_year = std::stoi(stamp[1]) - 1900;
  parts.tm_mon = std::stoi(stamp[2]) - 1;
  parts.tm_mday = std::stoi(stamp[3]);
  parts.tm_hour = std::stoi(stamp[4]);
  parts.tm_min = std::stoi(stamp[5]);
  parts.tm_sec = std::stoi(stamp[6]);
  // timegm reads the fields as UTC whatever zone the test process runs in. Going to a time_t and
  // back through gmtime_r also works out the day of the week, which the file name lacks and %a
  // needs.
  const std::time_t when = timegm(&parts);
  std::tm utc{};
  gmtime_r(&when, &utc);
  char text[64];
  const std::size_t length =
      std::strftime(text, sizeof text, "%a, %d %b %Y %H:%M:%S UTC", &utc);  // C locale names
  const std::string date(text, length);

  const std::string header = kRule +
                             "\n TRELLAX FORENSIC INCIDENT & CLEANING REPORT\n Date: " + date +
                             "\n Shop: Harbour Mac Repair (+44 20 7946 0321)\n" + kRule + "\n\n";
  // A report shorter than the header yields a shorter string here and fails the comparison; substr
  // from position 0 does not throw.
  EXPECT_EQ(report.substr(0, header.size()), header);
  // substr throws when its start lies beyond the end, so the start is capped: a cut-off report
  // gives an empty body instead of an exception.
  return report.substr(std::min(header.size(), report.size()));
}

TEST(PurgeCommand, CleanMacShowsTheStagesAndReportsNothingFound) {
  Machine m;
  const RunOutcome run = m.box.Run("trellax", {"--purge"}, "", 60);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const auto reports = m.Reports();
  // ASSERT, not EXPECT: reports[0] is read next and must exist.
  ASSERT_EQ(reports.size(), 1u);
  const std::string path = m.LogsDir() + "/" + reports[0];
  // The path comes from listing the folder, so this also proves that the console names the file
  // that was really written.
  EXPECT_EQ(run.out, kBanner + kStage1 + kStage2 + kStage3 + kStage4 + kCompleted + path + "\n");
  EXPECT_EQ(CheckHeaderAndBody(reports[0], ReadText(path)), kClosing);

  // One listing of the processes, not a search per tool.
  std::vector<std::string> expected = {"ps -axww -o pid=,uid=,lstart=,comm="};
  // The whole list is compared, so order counts and an extra call fails the test. With no service
  // listed no proxy is queried, and with no startup entry launchctl is not run.
  expected.push_back("networksetup -listallnetworkservices");
  expected.push_back("dscacheutil -flushcache");
  expected.push_back("killall -HUP mDNSResponder");
  EXPECT_EQ(m.box.CallLines(), expected);
  EXPECT_FALSE(PathExists(m.LogsDir() + "/trellax_sentinel.log"));
}

// The state after a remote-access scam: tools running, startup entries planted (one already
// disabled by an earlier purge), proxies set. The report is kept for the record in
// test-output/purge/ of the build folder.
TEST(PurgeCommand, ScammedMacIsCleanedAndEveryFindingReported) {
  Machine m;
  ProgramCopies copies;
  // Two processes of one tool, to show that they make a single finding: one console line, and one
  // report line holding both PIDs.
  std::vector<pid_t> anydesk = {copies.Start("AnyDesk"), copies.Start("AnyDesk")};
  // The report is expected to give the PIDs in ascending order, and start order does not guarantee
  // that once the system's numbering wraps round.
  std::sort(anydesk.begin(), anydesk.end());
  const pid_t hoptodesk = copies.Start("hoptodesk");
  m.box.ListRealProcesses({anydesk[0], anydesk[1], hoptodesk});
  const std::string daemons = m.box.Sys("/Library/LaunchDaemons");
  const std::string agents = m.box.Sys("/Library/LaunchAgents");
  const std::string mine = m.box.home() + "/Library/LaunchAgents";
  // The one-digit contents tell the files apart after the purge, so the checks at the end can
  // prove which file was renamed and that its content survived. Entries "2" and "6" match no known
  // tool and must keep their names.
  WriteText(daemons + "/com.logmein.rescue.helper.plist", "1");
  WriteText(daemons + "/com.apple.afpfs.plist", "2");
  WriteText(agents + "/com.anydesk.anydesk.plist.disabled_by_trellax", "3");
  WriteText(agents + "/com.zoho.assist.agent/agent.plist", "4");  // a folder
  WriteText(mine + "/com.google.Chrome.remoting_host.plist", "5");
  WriteText(mine + "/com.microsoft.update.plist", "6");
  // The listing holds a heading that is not a service, a name with spaces that must stay whole,
  // and a name marked with an asterisk, which means the service is disabled.
  m.box.AddRule("networksetup",
                Answer("-listallnetworkservices",
                       "An asterisk (*) denotes that a network service is disabled.\n"
                       "Wi-Fi\nThunderbolt Ethernet Slot 1\n*USB 10/100 LAN\n"));
  // Wi-Fi has both proxies on, the Thunderbolt service only the HTTPS one. Its HTTP query has no
  // rule here, and no HTTP finding is expected for it.
  m.box.AddRule("networksetup", Answer("-getwebproxy Wi-Fi", "Enabled: Yes\nServer: 185.0.0.9\n"));
  m.box.AddRule("networksetup", Answer("-getsecurewebproxy Wi-Fi", "Enabled: Yes\n"));
  m.box.AddRule("networksetup",
                Answer("-getsecurewebproxy Thunderbolt Ethernet Slot 1", "Enabled: Yes\n"));

  const RunOutcome run = m.box.Run("trellax", {"--purge"}, "", 60);
  EXPECT_EQ(run.exit_code, 0);
  const auto reports = m.Reports();
  ASSERT_EQ(reports.size(), 1u);
  const std::string path = m.LogsDir() + "/" + reports[0];
  // Stage 2 findings come in folder order: the machine's daemons, the machine's agents, then the
  // user's agents. Tools appear under their display name, so the process hoptodesk is shown as
  // HopToDesk.
  EXPECT_EQ(run.out,
            kBanner + kStage1 +
                "    ✗ Severed active tool: AnyDesk\n"
                "    ✗ Severed active tool: HopToDesk\n" +
                kStage2 +
                "    ✗ Disabled startup agent: com.logmein.rescue.helper.plist\n"
                "    ✗ Disabled startup agent: com.anydesk.anydesk.plist.disabled_by_trellax\n"
                "    ✗ Disabled startup agent: com.zoho.assist.agent\n"
                "    ✗ Disabled startup agent: com.google.Chrome.remoting_host.plist\n" +
                kStage3 +
                "    ✗ Reset rogue HTTP proxy on network service: Wi-Fi\n"
                "    ✗ Reset rogue HTTPS proxy on network service: Wi-Fi\n"
                "    ✗ Reset rogue HTTPS proxy on network service: Thunderbolt Ethernet Slot 1\n" +
                kStage4 + kCompleted + path + "\n");

  const std::string report = ReadText(path);
  // Same findings and order as on the console, but with PIDs and full paths. Several PIDs are
  // parted by a line break inside one pair of brackets, as in "(PID: 501\n502)".
  EXPECT_EQ(CheckHeaderAndBody(reports[0], report),
            "Severed active tool: AnyDesk (PID: " + std::to_string(anydesk[0]) + "\n" +
                std::to_string(anydesk[1]) +
                ")\n"
                "Severed active tool: HopToDesk (PID: " +
                std::to_string(hoptodesk) +
                ")\n"
                "Disabled persistent startup agent: " +
                daemons + "/com.logmein.rescue.helper.plist\n" +
                "Disabled persistent startup agent: " + agents +
                "/com.anydesk.anydesk.plist.disabled_by_trellax\n" +
                "Disabled persistent startup agent: " + agents + "/com.zoho.assist.agent\n" +
                "Disabled persistent startup agent: " + mine +
                "/com.google.Chrome.remoting_host.plist\n" +
                "Reset rogue HTTP proxy on: Wi-Fi\n"
                "Reset rogue HTTPS proxy on: Wi-Fi\n"
                "Reset rogue HTTPS proxy on: Thunderbolt Ethernet Slot 1\n" +
                kClosing);
  const std::string kept = std::string(TRELLAX_TEST_BINARY_DIR) + "/test-output/purge";
  // Both helpers hand back an optional error, so std::nullopt means success.
  EXPECT_EQ(fsutil::MkdirAll(kept), std::nullopt);
  EXPECT_EQ(fsutil::WriteFile(kept + "/" + reports[0], report), std::nullopt);

  // Stage 1 stops exactly the processes its listing found, by identifier, each checked first;
  // the disabled service is never asked.
  for (pid_t pid : {anydesk[0], anydesk[1], hoptodesk}) {
    // A process that was told to stop may take a moment to disappear, hence the wait instead of a
    // single look.
    EXPECT_TRUE(WaitFor([&] { return !copies.Running(pid); })) << pid;
  }
  const std::vector<std::string> calls = m.box.CallLines();
  // Each of these must have run exactly once: one identity check per PID, and one switch-off per
  // proxy that was found enabled.
  for (const std::string& kill : std::vector<std::string>{
           "ps -ww -o pid=,uid=,lstart=,comm= -p " + std::to_string(anydesk[0]),
           "ps -ww -o pid=,uid=,lstart=,comm= -p " + std::to_string(anydesk[1]),
           "ps -ww -o pid=,uid=,lstart=,comm= -p " + std::to_string(hoptodesk),
           std::string("networksetup -setwebproxystate Wi-Fi off"),
           "networksetup -setsecurewebproxystate Wi-Fi off",
           std::string("networksetup -setsecurewebproxystate Thunderbolt Ethernet Slot 1 off")}) {
    EXPECT_EQ(std::count(calls.begin(), calls.end(), kill), 1) << kill;
  }
  for (const std::string& call : calls) {
    EXPECT_EQ(call.find("USB 10/100 LAN"), std::string::npos) << call;
    // Only the forced kill by name is ruled out; the "killall -HUP mDNSResponder" that goes with
    // the DNS flush does not match this prefix.
    EXPECT_EQ(call.rfind("killall -9", 0), std::string::npos) << call;  // never by name
  }
  // The unload names the path without the suffix, the one the entry had before it was disabled.
  EXPECT_EQ(std::count(calls.begin(), calls.end(),
                       "launchctl unload " + agents + "/com.zoho.assist.agent"),
            1);

  const std::string suffix = ".disabled_by_trellax";
  EXPECT_EQ(ReadText(daemons + "/com.logmein.rescue.helper.plist" + suffix), "1");
  EXPECT_EQ(ReadText(daemons + "/com.apple.afpfs.plist"), "2");
  EXPECT_EQ(ReadText(agents + "/com.anydesk.anydesk.plist" + suffix + suffix), "3");
  // The folder is renamed as a whole, so the suffix lands on the folder and the file inside keeps
  // its name.
  EXPECT_EQ(ReadText(agents + "/com.zoho.assist.agent" + suffix + "/agent.plist"), "4");
  EXPECT_EQ(ReadText(mine + "/com.google.Chrome.remoting_host.plist" + suffix), "5");
  EXPECT_EQ(ReadText(mine + "/com.microsoft.update.plist"), "6");
}

}  // namespace

namespace {

// A technician runs the purge with sudo from the customer's account. The customer's home comes
// from the account database, not from HOME (root's own after `sudo -H`); the customer's agents
// and browser traps are handled as the customer, so nothing there ends up root's; root's own
// HOME is not touched.
constexpr uid_t kCustomer = 65534;

// These three paths are relative to a home folder, so the same ones serve the customer's home and
// root's.
const std::string kAgent = "/Library/LaunchAgents/com.teamviewer.helper.plist";
const std::string kPreferences = "/Library/Application Support/Google/Chrome/Default/Preferences";
const std::string kSavedState =
    "/Library/Saved Application State/com.apple.Safari.savedState/windows.plist";

// Plants one trap of each kind. A purged home has the agent renamed, "Crashed" turned into
// "Normal" and the saved state gone; a home left alone still has all three as written here.
void PlantTraps(const std::string& home) {
  WriteText(home + kAgent, "<plist/>");
  WriteText(home + kPreferences, R"({"profile":{"exit_type":"Crashed"}})");
  WriteText(home + kSavedState, "tabs");
}

TEST(PurgeCommand, UnderSudoWorksInTheCallersHomeAsTheCaller) {
  Machine m;
  const std::string customer = m.box.SudoFrom(kCustomer);
  PlantTraps(customer);
  // The traps were written by the test's own user. Without this handover NotOwnedBy would report
  // the planted files themselves, not just what the purge created.
  testing_support::ChownTree(customer, kCustomer, kCustomer);
  PlantTraps(m.box.home());

  const RunOutcome run = m.box.Run("trellax", {"--purge"});
  EXPECT_EQ(run.exit_code, 0);
  // "left alone" is the wording printed when no customer account is known, so it must not appear
  // here.
  EXPECT_EQ(run.out.find("left alone"), std::string::npos) << run.out;
  EXPECT_TRUE(PathExists(customer + kAgent + ".disabled_by_trellax")) << run.out;
  EXPECT_EQ(ReadText(customer + kPreferences), R"({"profile":{"exit_type":"Normal"}})");
  EXPECT_FALSE(PathExists(customer + kSavedState));
  // Covers the whole tree, including the renamed agent and the rewritten Preferences: a file that
  // the purge had created as root would be listed.
  EXPECT_EQ(testing_support::NotOwnedBy(customer, kCustomer), std::vector<std::string>{});
  // Root's own home is nobody's customer here.
  EXPECT_TRUE(PathExists(m.box.home() + kAgent));
  EXPECT_EQ(ReadText(m.box.home() + kPreferences), R"({"profile":{"exit_type":"Crashed"}})");
  EXPECT_TRUE(PathExists(m.box.home() + kSavedState));
}

TEST(PurgeCommand, RootWithoutACallerLeavesEveryHomeAlone) {
  Machine m;
  // No caller at all, the state of a root login without sudo.
  m.box.SudoFrom(std::nullopt);
  PlantTraps(m.box.home());
  const RunOutcome run = m.box.Run("trellax", {"--purge"});
  EXPECT_EQ(run.exit_code, 0);
  // Both skipped steps give the same reason, so the text is shared by the stage 2 and stage 4
  // checks.
  const std::string why =
      " left alone: running as root with no customer account (SUDO_UID is not set); run it with "
      "sudo from the customer's own account\n";
  // Enclosing the message between two stage lines proves that it is the only output of stage 2.
  EXPECT_NE(run.out.find(kStage2 + "  ✗ The customer's launch agents" + why + kStage3),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(kStage4 + "  ✗ The customer's browser traps" + why), std::string::npos)
      << run.out;
  EXPECT_TRUE(PathExists(m.box.home() + kAgent));
  EXPECT_EQ(ReadText(m.box.home() + kPreferences), R"({"profile":{"exit_type":"Crashed"}})");
  EXPECT_TRUE(PathExists(m.box.home() + kSavedState));
}

}  // namespace
