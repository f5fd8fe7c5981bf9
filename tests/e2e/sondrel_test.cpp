// The agent through the real program: dormant runs, the local print compared byte for byte, the
// branding search over the three groups of places, option handling and the mode choice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <ctime>
#include <regex>

#include "support/http_server.h"
#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::Golden;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::WriteText;

// These are the programs the agent starts to collect its data. Tests that expect no collection
// fake them too, so an empty CallLines() shows that none of them was started.
const std::vector<std::string> kMacTools = {"sysctl", "sw_vers", "ioreg", "fdesetup", "tmutil"};

// The first three paths are the fixed branding places, listed from strongest to weakest;
// SondrelBranding.FixedPlacesInOrder pins that order. All the paths here are spelled as on a real
// Mac and have to go through box.Sys() before a test touches them.
const char* const kCorvaneBranding = "/Library/Application Support/Corvane/branding.json";
const char* const kKelvaroBranding = "/Library/Application Support/Kelvaro/branding.json";
const char* const kLocalEtcBranding = "/usr/local/etc/corvane/branding.json";
// The agent takes the ticket, technician, bench actions and customer name from this ledger;
// kLedgerText is its content in the print tests.
const char* const kLedger = "/Library/Application Support/Kelvaro/tickets/master_bench_ledger.csv";
// Report mode leaves this file behind even when the endpoint refuses the connection. Dormant runs,
// prints and ticket uploads must not create it.
const char* const kStatusFile = "/Library/Application Support/Corvane/fleet_telemetry_status.json";

// The args text is the complete argument list joined by spaces, for example "-n hw.model", so one
// program can have several answers. A non-zero exit_code plays a tool that fails.
FakeRule Answer(const std::string& args, const std::string& out, int exit_code = 0) {
  FakeRule rule;
  rule.args = args;
  rule.out = out;
  rule.exit_code = exit_code;
  return rule;
}

// The answers match kUnbrandedDocument value for value, so change both together. For example,
// 17179869184 bytes divided by 2^30 give RAM_GB 16, and the product name and version join to
// "macOS 14.4.1".
void AnswerLikeAMac(Sandbox& box) {
  box.AddRule("sysctl", Answer("-n hw.model", "MacBookPro18,3\n"));
  box.AddRule("sysctl", Answer("-n machdep.cpu.brand_string", "Apple M1 Pro\n"));
  box.AddRule("sysctl", Answer("-n hw.memsize", "17179869184\n"));
  box.AddRule("sw_vers", Answer("-productName", "macOS\n"));
  box.AddRule("sw_vers", Answer("-productVersion", "14.4.1\n"));
  // The serial number sits between other lines of the tree, next to a UUID of the same form, so
  // the agent has to pick the right line and cut out the quoted value.
  box.AddRule("ioreg", Answer("-l",
                              "+-o J314sAP  <class IOPlatformExpertDevice>\n"
                              "    {\n"
                              "      \"IOPlatformSerialNumber\" = \"C02XK0ABJGH5\"\n"
                              "      \"IOPlatformUUID\" = \"6B29FC40-CA47-1067-B31D\"\n"
                              "    }\n"));
  box.AddRule("fdesetup", Answer("status", "FileVault is On.\n"));
  // The last part of this path becomes LastBackupTime "2024-05-01-101010", and having a path at
  // all turns BackupStatus to HEALTHY.
  box.AddRule("tmutil",
              Answer("latestbackup", "/Volumes/TM/Backups.backupdb/Studio/2024-05-01-101010\n"));
}

// Both arguments are pasted into the JSON as they are, so they must not hold quotes or
// backslashes. Characters such as < and & are fine in a JSON string.
std::string Nested(const std::string& company, const std::string& token) {
  return R"({"SupportBranding":{"CompanyName":")" + company +
         R"(","FleetTelemetry":{"Enabled":true,"TokenId":")" + token +
         R"(","EndpointUrl":"https://fleet.invalid/in"}}})";
}

std::string HostName() {
  // The buffer is zeroed and its last byte is kept out of the call, so the name ends in a null
  // even if gethostname cuts it short.
  char name[257] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// One local time as the agent writes it, for a zone `offset` seconds east of UTC.
std::string LocalText(std::time_t when, int offset) {
  // Shifting the time first and then formatting it as UTC keeps the result free of the time zone
  // the test program itself runs in.
  const std::time_t shifted = when + offset;
  std::tm parts{};
  gmtime_r(&shifted, &parts);
  char text[32];
  // A text that does not fit leaves the buffer undefined: take only what was written.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
  return std::string(text, length);
}

// The run keeps the output as printed, while the document is the text to compare. The document
// stays empty when no Timestamp was found, so a later comparison fails as well.
struct Printed {
  RunOutcome run;
  std::string document;  // the output with the time stamp replaced by @TIMESTAMP@
};

// Runs the agent and checks that its Timestamp is the local time of a second within the run
// (in a zone `offset` seconds east of UTC), then stands a fixed mark in for it.
Printed RunAndPinTimestamp(const Sandbox& box, const std::vector<std::string>& args,
                           int offset = 0) {
  Printed printed;
  // The clock is read on both sides of the run, because the agent may take its time stamp in any
  // second between the two.
  const std::time_t before = std::time(nullptr);
  printed.run = box.Run("sondrel", args);
  const std::time_t after = std::time(nullptr);
  // The newline and two spaces tie the match to a top-level member, and the missing comma after
  // the value means that Timestamp has to be the last one.
  static const std::regex kStamp("\n  \"Timestamp\": \"([^\"]*)\"\n");
  std::smatch match;
  if (!std::regex_search(printed.run.out, match, kStamp)) {
    ADD_FAILURE() << "no Timestamp in:\n" << printed.run.out;
    return printed;
  }
  bool within = false;
  // Trying all the seconds from before to after, both included, keeps the check exact without
  // failing when the clock ticks over during the run.
  for (std::time_t t = before; t <= after; ++t) within = within || match[1] == LocalText(t, offset);
  EXPECT_TRUE(within) << match[1] << " is not between " << LocalText(before, offset) << " and "
                      << LocalText(after, offset);
  // The prefix and suffix leave out the matched text, including its two newlines, so these are put
  // back around the mark. The match points into printed.run.out, which must stay unchanged until
  // here.
  printed.document =
      match.prefix().str() + "\n  \"Timestamp\": \"@TIMESTAMP@\"\n" + match.suffix().str();
  return printed;
}

// The document is taken by value, so the shared constants keep their mark. The text must contain
// @HOST@, which is 6 characters long: without it find() gives npos and replace() throws.
std::string WithHost(std::string document) {
  const std::string host = HostName();
  // The host name goes in as is; a name that JSON would escape would need more care here.
  EXPECT_TRUE(std::regex_match(host, std::regex("[A-Za-z0-9.-]*"))) << host;
  document.replace(document.find("@HOST@"), 6, host);
  return document;
}

// ---- Dormant runs ----

TEST(SondrelDormant, WithoutBrandingNothingHappens) {
  // The runs cover the default mode, a report with an alert, a ticket upload and a print request
  // that is not recognised. Without branding they must all end the same silent way.
  const std::vector<std::vector<std::string>> runs = {
      {},
      {"-event", "LocalSentryAlert", "-alert", "SCAM_LOCKUP_DETECTED: Safari: critical alert"},
      {"-sync-tickets", "t.json"},
      {"now", "-dump-json"},  // parsing stops at "now": no option seen
  };
  for (const auto& args : runs) {
    Sandbox box;
    box.AddFakes(kMacTools);
    // Files that enable nothing do not wake it either.
    WriteText(box.Sys(kCorvaneBranding), R"({"SupportBranding":{"CompanyName":"Asleep"}})");
    // The ticket file exists in the folder the agent starts in, so a quiet upload run cannot be
    // put down to a missing file.
    WriteText(box.dir() + "/t.json", "[]");
    const RunOutcome run = box.Run("sondrel", args);
    // front() on an empty vector is undefined, so the run without arguments gets a label of its
    // own.
    const std::string label = args.empty() ? "(none)" : args.front();
    // Dormant means success without a trace: status 0, nothing on either stream, no tool started
    // and no status file.
    EXPECT_EQ(run.exit_code, 0) << label;
    EXPECT_EQ(run.out, "") << label;
    EXPECT_EQ(run.err, "") << label;
    EXPECT_TRUE(box.CallLines().empty()) << label;
    EXPECT_FALSE(PathExists(box.Sys(kStatusFile))) << label;
  }
}

// ---- The local print, byte for byte ----

// The members after TriggerEvent, the same in every print: tests/golden/payload_tail.json.
const std::string kUnbrandedDocument = R"json({
  "TokenId": "LOCAL",
  "Suite": "CORVANE",
  "PendrakeInstalled": false,
  "AgentBinary": "sondrel",
  "Platform": "darwin",
  "MachineName": "@HOST@",
  "IsBenchStation": false,
  "Serial": "C02XK0ABJGH5",
  "Model": "MacBookPro18,3",
  "OS": "macOS 14.4.1",
  "Profile": "Standard Telemetry",
  "ProfileModified": false,
  "SuiteVersion": "v1.0.0",
  "Brand": "Unbranded-Local",
  "TicketId": "T-1001",
  "Technician": "Bo Tran",
  "BenchActions": "Battery swap; SMC reset",
  "UserAccounts": "",
  "CPU": "Apple M1 Pro",
  "RAM_GB": 16,
  "DiskModel": "",
  "Motherboard": "",
  "BackupStatus": "HEALTHY",
  "SystemDriveHealth": "Healthy",
  "BackupDriveHealth": "NotChecked",
  "DriveIssues": "",
  "BackupDrive": "",
  "BackupDriveBus": "",
  "BackupFreeGB": null,
  "BackupTotalGB": null,
  "LastBackupTime": "2024-05-01-101010",
  "LastRestorePoint": "",
  "LastSystemImage": "",
  "ImageFormat": "None",
  "ImageSizeGB": null,
  "BitLockerStatus": "Protected (FileVault On)",
  "VevOridizArmed": false,
  "VoroReraroArmed": false,
  "ScamAlertActive": false,
  "RatSeveredRecent": false,
  "ActiveRatList": "",
  "WhitelistedRats": "",
  "ActiveAllowedRats": "",
  "ConnectedRats": "",
  "InstalledRats": "",
  "QuietNotifications": false,
  "PreventDeviceEncryption": false,
  "OneDriveDefused": false,
  "AutoUpdateEnabled": false,
  "VssUnthrottled": false,
  "BitLockerDRAArmed": false,
  "WinReHookActive": false,
  "TrayActive": false,
  "SentryActive": false,
  "LongPathsEnabled": false,
  "VoroReraroAlerts": 0,
  "PupAlerts": 0,
  "LastAlertDetail": "",
  "FeaturesArmed": {
    "AutoUpdate": false,
    "OneDriveDefused": false,
    "PreventSilentBitLocker": false,
    "VevOridiz": false,
    "RestorePoint": false,
    "VoroReraro": false,
    "ScamWatchdog": false,
    "SystemImage": false,
    "TraySentry": false,
    "VssAutoHeal": false
  },
  "TriggerEvent": "PeriodicHeartbeat",
)json" + Golden("payload_tail.json");

// The rows test the ledger reader: CRLF line ends that must not stick to the last column, a quoted
// comma in "Lee, Ann", and a lower-case serial that must match the upper-case one from ioreg.
// T-1001 is found by that serial although T-1002 is the last row.
const char* const kLedgerText =
    "Date,Store,Ticket,Customer,Technician,Serial,Model,Status,Notes,Actions\r\n"
    "2024-04-30,Main,T-1001,\"Lee, Ann\",Bo Tran,c02xk0abjgh5,MBP,Open,,Battery swap; SMC "
    "reset\r\n"
    "2024-05-02,Main,T-1002,Walk-in,Cy Ode,C02OTHER0001,MBA,Open,,Screen\r\n";

// Without branding a print still works, under the token LOCAL. The ledger row names a customer,
// yet the expected document has no Customer member: the name stays out of an unbranded print.
TEST(SondrelPrint, UnbrandedLocalPrint) {
  Sandbox box;
  box.AddFakes(kMacTools);
  AnswerLikeAMac(box);
  WriteText(box.Sys(kLedger), kLedgerText);
  const Printed printed = RunAndPinTimestamp(box, {"-dump-json"});
  EXPECT_EQ(printed.run.exit_code, 0);
  EXPECT_EQ(printed.run.err, "");
  EXPECT_EQ(printed.document, WithHost(kUnbrandedDocument));
  // One program after another, in this order; the pipeline's sh, grep and awk are the real ones.
  EXPECT_EQ(box.CallLines(), (std::vector<std::string>{
                                 "sysctl -n hw.model",
                                 "sysctl -n machdep.cpu.brand_string",
                                 "sw_vers -productName",
                                 "sw_vers -productVersion",
                                 "sysctl -n hw.memsize",
                                 "ioreg -l",
                                 "fdesetup status",
                                 "tmutil latestbackup",
                             }));
  // A print goes to standard output and leaves no status file.
  EXPECT_FALSE(PathExists(box.Sys(kStatusFile)));
}

const std::string kBrandedDocument = R"json({
  "TokenId": "BRX-7",
  "Suite": "CORVANE",
  "PendrakeInstalled": false,
  "AgentBinary": "sondrel",
  "Platform": "darwin",
  "MachineName": "@HOST@",
  "IsBenchStation": false,
  "Serial": "C02XK0ABJGH5",
  "Model": "MacBookPro18,3",
  "OS": "macOS",
  "Profile": "Standard Telemetry",
  "ProfileModified": false,
  "SuiteVersion": "v1.0.0",
  "Brand": "Brixholm \u003cBench\u003e \u0026 Co",
  "TicketId": "T-1001",
  "Technician": "Bo Tran",
  "BenchActions": "Battery swap; SMC reset",
  "Customer": "Lee, Ann",
  "CustomerName": "Lee, Ann",
  "UserAccounts": "",
  "CPU": "Apple M1 Pro",
  "RAM_GB": 11.1,
  "DiskModel": "",
  "Motherboard": "",
  "BackupStatus": "NO_DRIVE_CONFIGURED",
  "SystemDriveHealth": "Healthy",
  "BackupDriveHealth": "NotChecked",
  "DriveIssues": "",
  "BackupDrive": "",
  "BackupDriveBus": "",
  "BackupFreeGB": null,
  "BackupTotalGB": null,
  "LastBackupTime": "",
  "LastRestorePoint": "",
  "LastSystemImage": "",
  "ImageFormat": "None",
  "ImageSizeGB": null,
  "BitLockerStatus": "Unencrypted (FileVault Off)",
  "VevOridizArmed": false,
  "VoroReraroArmed": false,
  "ScamAlertActive": false,
  "RatSeveredRecent": false,
  "ActiveRatList": "",
  "WhitelistedRats": "",
  "ActiveAllowedRats": "",
  "ConnectedRats": "",
  "InstalledRats": "",
  "QuietNotifications": false,
  "PreventDeviceEncryption": false,
  "OneDriveDefused": false,
  "AutoUpdateEnabled": false,
  "VssUnthrottled": false,
  "BitLockerDRAArmed": false,
  "WinReHookActive": false,
  "TrayActive": false,
  "SentryActive": false,
  "LongPathsEnabled": false,
  "VoroReraroAlerts": 0,
  "PupAlerts": 0,
  "LastAlertDetail": "SCAM_LOCKUP_DETECTED: Safari: \u003cb\u003ecritical alert\u003c/b\u003e \u0026 \u2028�\"",
  "FeaturesArmed": {
    "AutoUpdate": false,
    "OneDriveDefused": false,
    "PreventSilentBitLocker": false,
    "VevOridiz": false,
    "RestorePoint": false,
    "VoroReraro": false,
    "ScamWatchdog": false,
    "SystemImage": false,
    "TraySentry": false,
    "VssAutoHeal": false
  },
  "TriggerEvent": "LocalSentryAlert",
)json" + Golden("payload_tail.json");

// An enabled branding lets the customer name of the matched ticket into the print, as both
// Customer and CustomerName.
TEST(SondrelPrint, BrandedPrintWithCustomerData) {
  Sandbox box;
  box.AddFakes(kMacTools);
  box.AddRule("sysctl", Answer("-n hw.model", "MacBookPro18,3\n"));
  box.AddRule("sysctl", Answer("-n machdep.cpu.brand_string", "Apple M1 Pro\n"));
  box.AddRule("sysctl", Answer("-n hw.memsize", "12000000000\n"));
  box.AddRule("sw_vers", Answer("-productName", "macOS\n"));
  // The version query fails, so OS must be just "macOS", with no space left at the end.
  box.AddRule("sw_vers", Answer("-productVersion", "", 1));
  // The serial line comes alone and with a tree mark in front, which must not disturb the search
  // for the quoted value.
  box.AddRule("ioreg", Answer("-l", "| \"IOPlatformSerialNumber\" = \"C02XK0ABJGH5\"\n"));
  box.AddRule("fdesetup", Answer("status", "FileVault is Off.\n"));
  // This answer is a message and not a path, so it must count as no backup: NO_DRIVE_CONFIGURED
  // with an empty LastBackupTime.
  box.AddRule("tmutil", Answer("latestbackup", "Unable to locate machine directory\n"));
  WriteText(box.Sys(kCorvaneBranding), Nested("Brixholm <Bench> & Co", "BRX-7"));
  WriteText(box.Sys(kLedger), kLedgerText);
  const Printed printed = RunAndPinTimestamp(
      box, {"-dump-json", "-TriggerEvent", "LocalSentryAlert", "-alert",
            "SCAM_LOCKUP_DETECTED: Safari: <b>critical alert</b> & \xE2\x80\xA8\xFF\""});
  EXPECT_EQ(printed.run.exit_code, 0);
  EXPECT_EQ(printed.run.err, "");
  EXPECT_EQ(printed.document, WithHost(kBrandedDocument));
  EXPECT_FALSE(PathExists(box.Sys(kStatusFile)));
}

// This head ends right before VevOridizArmed, where the members begin that do not depend on the
// tools. The test below takes the rest from kUnbrandedDocument.
const char* const kSilentMacDocumentHead = R"json({
  "TokenId": "FLAT-1",
  "Suite": "CORVANE",
  "PendrakeInstalled": false,
  "AgentBinary": "sondrel",
  "Platform": "darwin",
  "MachineName": "@HOST@",
  "IsBenchStation": false,
  "Serial": "",
  "Model": "",
  "OS": "",
  "Profile": "Standard Telemetry",
  "ProfileModified": false,
  "SuiteVersion": "v1.0.0",
  "Brand": "Ondracor",
  "TicketId": "T-1002",
  "Technician": "Cy Ode",
  "BenchActions": "Screen",
  "UserAccounts": "",
  "CPU": "",
  "RAM_GB": 0,
  "DiskModel": "",
  "Motherboard": "",
  "BackupStatus": "NO_DRIVE_CONFIGURED",
  "SystemDriveHealth": "Healthy",
  "BackupDriveHealth": "NotChecked",
  "DriveIssues": "",
  "BackupDrive": "",
  "BackupDriveBus": "",
  "BackupFreeGB": null,
  "BackupTotalGB": null,
  "LastBackupTime": "",
  "LastRestorePoint": "",
  "LastSystemImage": "",
  "ImageFormat": "None",
  "ImageSizeGB": null,
  "BitLockerStatus": "Unencrypted (FileVault Off)",
)json";

// With no macOS tool at all, the serial number is empty, so the last ticket of the ledger is
// taken; its customer is a walk-in and stays out although names are allowed.
TEST(SondrelPrint, MacWithoutToolsBrandedBesideTheExecutable) {
  // An empty list leaves the agent without any of the macOS tools. Their members must come out
  // empty or zero, and the run must still succeed.
  Sandbox box;
  box.AddFakes({});
  const std::string agent =
      box.PlaceProgram("sondrel", box.Sys("/Users/Shared/Tools/Corvane/dist/sondrel"));
  // This file uses the flat layout, with the members at the top level instead of under
  // SupportBranding. Its blank CompanyName makes the brand fall back to "Ondracor".
  WriteText(box.Sys("/Users/Shared/Tools/Corvane/branding.json"),
            R"({"CompanyName":"","FleetTelemetry":{"Enabled":true,"TokenId":"FLAT-1",
                "EndpointUrl":"https://fleet.invalid/in"}})");
  WriteText(box.Sys(kLedger), kLedgerText);
  // RunAndPinTimestamp starts the agent through box.Run, which does not reach this placed copy, so
  // the time stamp is checked by hand here.
  const std::time_t before = std::time(nullptr);
  const RunOutcome run = box.RunAt(agent, {"-dump-json"});
  const std::time_t after = std::time(nullptr);
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  const std::string head = WithHost(kSilentMacDocumentHead);
  EXPECT_EQ(run.out.substr(0, head.size()), head);
  // The rest is the fixed tail shared with the unbranded print.
  const std::string tail = kUnbrandedDocument;
  const std::string from = "  \"VevOridizArmed\"";
  // The tail can be shared because this run also has no alert and the default trigger event. If
  // the member were missing from the output, find() would give npos and the substr() below would
  // throw.
  const std::string expected_tail = tail.substr(tail.find(from));
  const std::string actual_tail = run.out.substr(run.out.find(from));
  // The 14 characters skipped are the member name in quotes, the colon, the space and the opening
  // quote. The 19 taken are the length of "YYYY-MM-DD HH:MM:SS".
  const std::string stamp = actual_tail.substr(actual_tail.find("\"Timestamp\": \"") + 14, 19);
  // Comparing as text works because the fields have fixed widths and run from year to second, so
  // text order is time order.
  EXPECT_TRUE(stamp >= LocalText(before, 0) && stamp <= LocalText(after, 0)) << stamp;
  std::string pinned = actual_tail;
  pinned.replace(pinned.find(stamp), stamp.size(), "@TIMESTAMP@");
  EXPECT_EQ(pinned, expected_tail);
}

TEST(SondrelPrint, TimestampIsLocalTime) {
  Sandbox box;
  box.AddFakes(kMacTools);
  box.env()["TZ"] = "IST-5:30";  // a POSIX rule, UTC+5:30, no zone files needed
  // The offset is 19800 seconds. POSIX zone rules count hours west of UTC as positive, so the
  // minus sign in the rule above means east, and the offset here is positive.
  const Printed printed = RunAndPinTimestamp(box, {"-dump-json"}, 5 * 3600 + 30 * 60);
  EXPECT_EQ(printed.run.exit_code, 0);
}

// When both modes are asked for, the print is made and no upload is tried. An upload that failed
// would put a notice on standard error and end with status 1.
TEST(SondrelPrint, PrintWinsOverTicketUpload) {
  Sandbox box;
  box.AddFakes(kMacTools);
  WriteText(box.Sys(kCorvaneBranding), Nested("Shop", "TK"));
  WriteText(box.dir() + "/t.json", "{}");
  const RunOutcome run = box.Run("sondrel", {"-dump-json", "-sync-tickets", "t.json"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.err, "");
  // The 23 characters are the opening brace, the TokenId line and the indent of the next member.
  // Together with the closing brace checked below they show that a complete document was printed.
  EXPECT_EQ(run.out.substr(0, 23), "{\n  \"TokenId\": \"TK\",\n  ");
  EXPECT_EQ(run.out.substr(run.out.size() - 3), "\n}\n");
}

// ---- Options ----

// The usage text after its first line.
const std::string kUsageBody = Golden("sondrel_usage.txt");

// Help wins over the print option before it, in all four spellings. The branding is in place, so
// the missing output does not come from a dormant run.
TEST(SondrelOptions, HelpPrintsTheUsageAndDoesNothingElse) {
  for (const char* flag : {"-h", "-help", "--h", "--help"}) {
    Sandbox box;
    box.AddFakes(kMacTools);
    WriteText(box.Sys(kCorvaneBranding), Nested("Shop", "TK"));
    const RunOutcome run = box.Run("sondrel", {"-dump-json", flag});
    EXPECT_EQ(run.exit_code, 0) << flag;
    EXPECT_EQ(run.out, "") << flag;
    // The usage goes to standard error even when it was asked for, and the status is still 0. An
    // option error prints the same text but ends with 2.
    EXPECT_EQ(run.err, "Usage of " + box.ProgramPath("sondrel") + ":\n" + kUsageBody) << flag;
    EXPECT_TRUE(box.CallLines().empty()) << flag;
  }
}

TEST(SondrelOptions, UsageNamesTheProgramAsInvoked) {
  Sandbox box;
  // The last argument is the name the program is started under, so the first usage line shows this
  // bare name and not the full path. No branding is needed for help.
  const RunOutcome run =
      box.RunAt(box.ProgramPath("sondrel"), {"--help"}, "", 30, std::string("sondrel"));
  EXPECT_EQ(run.err, std::string("Usage of sondrel:\n") + kUsageBody);
}

TEST(SondrelOptions, OptionErrorsExitWithStatusTwo) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The messages name the option with a single dash even when it was typed with two, as for
  // --event. Three dashes are a syntax error, and a value-taking option at the end of the line
  // lacks its argument.
  const Case cases[] = {
      {{"-dump-json", "-verbose"}, "flag provided but not defined: -verbose"},
      {{"-dump-json", "--event"}, "flag needs an argument: -event"},
      {{"-dump-json=maybe"}, "invalid boolean value \"maybe\" for -dump-json: parse error"},
      {{"---dump-json"}, "bad flag syntax: ---dump-json"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.AddFakes(kMacTools);
    WriteText(box.Sys(kCorvaneBranding), Nested("Shop", "TK"));
    const RunOutcome run = box.Run("sondrel", c.args);
    EXPECT_EQ(run.exit_code, 2) << c.message;
    EXPECT_EQ(run.out, "") << c.message;
    EXPECT_EQ(run.err, c.message + "\nUsage of " + box.ProgramPath("sondrel") + ":\n" + kUsageBody);
    // Options are checked before any data is collected, so a bad one must not start a tool
    // although -dump-json came first.
    EXPECT_TRUE(box.CallLines().empty()) << c.message;
  }
}

// The members that the options set, from a print.
struct RunValues {
  std::string token;
  std::string event;
  std::string alert;
};

// A value is read up to the next quote and must be followed by a comma, so one with an escaped
// quote, or the last member, is reported as "<absent>". That mark keeps a missing member apart
// from an empty one.
RunValues PrintedValues(const std::string& out) {
  auto member = [&](const std::string& key) {
    std::smatch match;
    const std::regex pattern("\n  \"" + key + "\": \"([^\"]*)\",\n");
    return std::regex_search(out, match, pattern) ? match[1].str() : "<absent>";
  };
  return {member("TokenId"), member("TriggerEvent"), member("LastAlertDetail")};
}

TEST(SondrelOptions, AliasesShareOneValue) {
  struct Case {
    std::vector<std::string> args;
    std::string event;
    std::string alert;
  };
  // The last spelling on the line wins, whichever alias it uses. A value-taking option swallows
  // the next argument even if it starts with a dash, so "-second" and "--" become alert texts, and
  // "--" does not end the options there.
  const Case cases[] = {
      {{"-dump-json"}, "PeriodicHeartbeat", ""},
      {{"-dump-json", "-event", "A", "-TriggerEvent", "B"}, "B", ""},
      {{"-dump-json", "-TriggerEvent", "B", "-event", "A"}, "A", ""},
      {{"--dump-json", "--AlertDetail=first", "-alert", "-second"}, "PeriodicHeartbeat", "-second"},
      {{"-dump-json=1", "-alert", "--", "rest"}, "PeriodicHeartbeat", "--"},
  };
  for (const Case& c : cases) {
    Sandbox box;
    box.AddFakes(kMacTools);
    const RunOutcome run = box.Run("sondrel", c.args);
    // A failed run has no values to compare, so the test stops at this point instead of reporting
    // three more failures.
    ASSERT_EQ(run.exit_code, 0) << c.event;
    const RunValues values = PrintedValues(run.out);
    EXPECT_EQ(values.token, "LOCAL");
    EXPECT_EQ(values.event, c.event);
    EXPECT_EQ(values.alert, c.alert);
  }
}

// ---- Ticket upload and report modes (their answers: sondrel_report_test) ----

// A shop whose endpoint is a loopback port where nobody listens.
std::string UnreachableShop() {
  // A closed loopback port refuses at once, so the tests see a failed delivery without a long wait
  // and without leaving the machine. The port differs between runs, which is why the checks below
  // match only part of the message.
  return R"({"SupportBranding":{"CompanyName":"Shop","FleetTelemetry":{"Enabled":true,)"
         R"("TokenId":"TK","EndpointUrl":"http://127.0.0.1:)" +
         std::to_string(testing_support::UnusedLocalPort()) + R"(/in"}}})";
}

TEST(SondrelModes, TicketUploadCollectsNothing) {
  // Switching the print off with -dump-json=false must act as if the option were not given, so the
  // upload is still chosen.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"-sync-tickets", "t.json"},
        std::vector<std::string>{"-dump-json=false", "-sync-tickets", "t.json"}}) {
    Sandbox box;
    box.AddFakes(kMacTools);
    WriteText(box.Sys(kCorvaneBranding), UnreachableShop());
    WriteText(box.dir() + "/t.json", "[]");
    const RunOutcome run = box.Run("sondrel", args);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the notice.
    EXPECT_EQ(run.err.rfind("Corvane bench ticket sync notice: POST http://127.0.0.1:", 0), 0u)
        << run.err;
    EXPECT_NE(run.err.find("connection refused"), std::string::npos) << run.err;
    // An upload sends the ticket file alone, so no tool is started, and its failure shows in the
    // exit status.
    EXPECT_TRUE(box.CallLines().empty());
    EXPECT_FALSE(PathExists(box.Sys(kStatusFile)));
  }
}

// Unlike a ticket upload, a report that cannot be delivered stays silent and ends with 0. The
// status file is the sign that the report was tried.
TEST(SondrelModes, ReportModeCollectsAndEndsWithZero) {
  Sandbox box;
  box.AddFakes(kMacTools);
  WriteText(box.Sys(kCorvaneBranding), UnreachableShop());
  const RunOutcome run =
      box.Run("sondrel", {"-event", "LocalSentryAlert", "-alert", "RAT_SEVERED: AnyDesk"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
  // Eight is the number of calls listed in UnbrandedLocalPrint: a report collects as much as a
  // print does.
  EXPECT_EQ(box.CallLines().size(), 8u);
  EXPECT_TRUE(PathExists(box.Sys(kStatusFile)));
}

// ---- Where the branding is found ----

std::string TokenOfPrint(const RunOutcome& run) { return PrintedValues(run.out).token; }

TEST(SondrelBranding, ExplicitPathThenItsSiblings) {
  Sandbox box;
  box.AddFakes(kMacTools);
  const std::string shop = box.dir() + "/shop";
  // The explicit file may have any name. The siblings are found by fixed names, with brand.json
  // ahead of brands/default.json, and the fixed place comes last.
  WriteText(shop + "/custom.json", Nested("Custom", "EXPLICIT"));
  WriteText(shop + "/plain.json", R"({"CompanyName":"enables nothing"})");
  WriteText(shop + "/brand.json", Nested("Sibling", "SIBLING"));
  WriteText(shop + "/brands/default.json", Nested("Later", "LATER"));
  WriteText(box.Sys(kCorvaneBranding), Nested("Fixed", "FIXED"));

  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "-config", shop + "/custom.json"})),
            "EXPLICIT");
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "--config=" + shop + "/custom.json"})),
            "EXPLICIT");
  // The file named here is valid JSON but enables nothing, so the search moves on to its siblings.
  // -ConfigPath is another spelling of -config.
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "-ConfigPath", shop + "/plain.json"})),
            "SIBLING");
  // A relative path is taken from the working folder (the sandbox folder here).
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "-config", "shop/missing.json"})),
            "SIBLING");
  // With a trailing slash the siblings are looked for inside the folder, without it beside it.
  MakeDirs(shop + "/inner");
  WriteText(shop + "/inner/branding.json", Nested("Inner", "INNER"));
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "-config", shop + "/inner/"})), "INNER");
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "-config", shop + "/inner"})),
            "SIBLING");
  // A blank endpoint passes a file over, and the search goes on.
  WriteText(shop + "/brand.json",
            R"({"FleetTelemetry":{"Enabled":true,"TokenId":"BLANK","EndpointUrl":"  "},
                "FleetBeacon":{"Enabled":true,"TokenId":"BEACON","EndpointUrl":"https://b"}})");
  // The blank FleetTelemetry endpoint rules out the whole file: its usable FleetBeacon block is
  // not taken instead, so BEACON must not appear.
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "-config", shop + "/plain.json"})),
            "LATER");
  // Nothing beside the explicit path: the fixed places still count.
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json", "-config", box.dir() + "/x/y.json"})),
            "FIXED");
}

TEST(SondrelBranding, BesideTheExecutableAsStarted) {
  Sandbox box;
  box.AddFakes(kMacTools);
  WriteText(box.Sys(kCorvaneBranding), Nested("Fixed", "FIXED"));

  // Installed as the sentry's third agent place: the shop's folder above dist/.
  const std::string dist =
      box.PlaceProgram("sondrel", box.Sys("/Users/Shared/Tools/Corvane/dist/sondrel"));
  // The files are added from the weakest place to the strongest: config/ in the shop's folder,
  // then the shop's folder itself, then brands/ beside the program. A file that does not take over
  // from the one before shows the older token.
  WriteText(box.Sys("/Users/Shared/Tools/Corvane/config/brand.json"), Nested("Cfg", "CORVANE-CFG"));
  EXPECT_EQ(TokenOfPrint(box.RunAt(dist, {"-dump-json"})), "CORVANE-CFG");
  WriteText(box.Sys("/Users/Shared/Tools/Corvane/branding.json"), Nested("Up", "CORVANE-UP"));
  EXPECT_EQ(TokenOfPrint(box.RunAt(dist, {"-dump-json"})), "CORVANE-UP");
  WriteText(box.Sys("/Users/Shared/Tools/Corvane/dist/brands/Brixholm.json"), Nested("B", "BRIX"));
  EXPECT_EQ(TokenOfPrint(box.RunAt(dist, {"-dump-json"})), "BRIX");

  // In the sentry's bin folder: the sentry's config folder, once it carries our members.
  const std::string bin = box.PlaceProgram("sondrel", box.InstallRoot() + "/bin/sondrel");
  WriteText(box.InstallRoot() + "/config/brand.json",
            R"({"ShopName":"Ondracor","PhoneNumber":"(555) 010-0142"})");
  // A shop name and a phone number enable nothing, so the search passes this file over and ends at
  // the fixed place.
  EXPECT_EQ(TokenOfPrint(box.RunAt(bin, {"-dump-json"})), "FIXED");
  WriteText(box.InstallRoot() + "/config/brand.json",
            R"({"ShopName":"Ondracor","FleetBeacon":{"Enabled":true,"TokenId":"SENTRY-CFG",
                "EndpointUrl":"https://fleet.invalid"}})");
  // A FleetBeacon block is accepted in place of FleetTelemetry, here at the top level of the file.
  EXPECT_EQ(TokenOfPrint(box.RunAt(bin, {"-dump-json"})), "SENTRY-CFG");

  // Started by a relative path: the start folder goes in front.
  const std::string app = box.dir() + "/app";
  box.ProgramPath("sondrel");
  WriteText(app + "/config/branding.json", Nested("Rel", "RELATIVE"));
  EXPECT_EQ(TokenOfPrint(box.RunAt("./sondrel", {"-dump-json"}, "", 30, std::nullopt, app)),
            "RELATIVE");
  // Starting from a folder without branding shows that the search follows the path of the program
  // and not the working folder.
  MakeDirs(box.dir() + "/shop-less");
  EXPECT_EQ(TokenOfPrint(box.RunAt("../app/sondrel", {"-dump-json"}, "", 30, std::nullopt,
                                   box.dir() + "/shop-less")),
            "RELATIVE");
}

TEST(SondrelBranding, FixedPlacesInOrder) {
  Sandbox box;
  box.AddFakes(kMacTools);
  // The places are filled from the weakest to the strongest, so a new usable file has to take over
  // from the one before.
  WriteText(box.Sys(kLocalEtcBranding), Nested("Etc", "ETC"));
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json"})), "ETC");
  // The three bytes in front are a UTF-8 byte order mark, which the reader must skip.
  WriteText(box.Sys(kKelvaroBranding), "\xEF\xBB\xBF" + Nested("Kelvaro", "KELVARO"));
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json"})), "KELVARO");
  // Enabled is the text "true" and not the boolean, so it does not count and the Kelvaro file
  // stays in charge.
  WriteText(box.Sys(kCorvaneBranding), R"({"FleetTelemetry":{"Enabled":"true"}})");
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json"})), "KELVARO");
  WriteText(
      box.Sys(kCorvaneBranding),
      R"({"SupportBranding":{"TicketUploadUrl":"https://tickets.invalid","TicketApiKey":"k"}})");
  // Ticket upload settings alone are enough for a file to be chosen. It has no TokenId, so the
  // token prints as empty, neither "KELVARO" from the next place nor "LOCAL" as without branding.
  EXPECT_EQ(TokenOfPrint(box.Run("sondrel", {"-dump-json"})), "");
}

}  // namespace
