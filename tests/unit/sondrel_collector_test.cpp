// Payload collection: the facts the system adapter reads from the macOS tools (fakes at the tools'
// places), the memory arithmetic, the fixed values and the JSON form.
#include "sondrel/collector.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/json_read.h"
#include "support/fake_port.h"
#include "support/sandbox.h"

namespace sondrel {
namespace {

using testing_support::FakePort;
using testing_support::FakeRule;
using testing_support::Sandbox;
using testing_support::TempDir;
using testing_support::UseFakesInProcess;
using testing_support::WriteText;

// What `ioreg -l` prints around the platform entry on a Mac.
const char* const kIoregListing =
    "+-o Root  <class IORegistryEntry, id 0x100000100, retain 27>\n"
    "  | {\n"
    "  |   \"IOPlatformUUID\" = \"6B29FC40-CA47-1067-B31D-00DD010662DA\"\n"
    "  |   \"IOPlatformSerialNumber\" = \"C02XK0ABJGH5\"\n"
    "  |   \"model\" = <\"MacBookPro18,3\">\n"
    "  | }\n";

// Builds one canned reply for a fake tool. The arguments are written as one line joined by spaces,
// and an empty args answers whatever the tool is called with, as the scenarios below rely on. A
// non-zero exit_code makes the tool fail even though it still prints out.
FakeRule Answer(const std::string& args, const std::string& out, int exit_code = 0) {
  FakeRule rule;
  rule.args = args;
  rule.out = out;
  rule.exit_code = exit_code;
  return rule;
}

// A Mac whose tools all answer.
void AnswerLikeAMac(Sandbox& box) {
  // One tool answers several questions, so each sysctl key needs a rule of its own.
  box.AddRule("sysctl", Answer("-n hw.model", "MacBookPro18,3\n"));
  box.AddRule("sysctl", Answer("-n machdep.cpu.brand_string", "Apple M1 Pro\n"));
  // 16 * 1024^3 bytes, which the payload reports as 16.
  box.AddRule("sysctl", Answer("-n hw.memsize", "17179869184\n"));
  box.AddRule("sw_vers", Answer("-productName", "macOS\n"));
  box.AddRule("sw_vers", Answer("-productVersion", "14.4.1\n"));
  box.AddRule("ioreg", Answer("-l", kIoregListing));
  box.AddRule("fdesetup", Answer("status", "FileVault is On.\n"));
  // The trailing slash is part of the answer; the last path component, 2024-05-01-101010, becomes
  // LastBackupTime.
  box.AddRule("tmutil",
              Answer("latestbackup", "/Volumes/TM/Backups.backupdb/Studio/2024-05-01-101010/\n"));
}

const std::vector<std::string> kMacTools = {"sysctl", "sw_vers", "ioreg", "fdesetup", "tmutil"};

// Rules go into the sandbox before the fakes take the tools' places, and the fakes must stay alive
// while collectDarwin runs. Being declared after box, they are also destroyed before it.
TEST(CollectDarwin, ReadsEachFactInOrder) {
  Sandbox box;
  AnswerLikeAMac(box);
  UseFakesInProcess fakes(box);
  TelemetryPayload payload;
  collectDarwin(mac::SystemPort(), payload);

  EXPECT_EQ(payload.Model, "MacBookPro18,3");
  EXPECT_EQ(payload.CPU, "Apple M1 Pro");
  EXPECT_EQ(payload.OS, "macOS 14.4.1");
  EXPECT_EQ(payload.RAM_GB, 16);
  EXPECT_EQ(payload.Serial, "C02XK0ABJGH5");
  // The FileVault state travels in BitLockerStatus; there is no separate member for it among the
  // facts checked here.
  EXPECT_EQ(payload.BitLockerStatus, "Protected (FileVault On)");
  EXPECT_EQ(payload.BackupStatus, "HEALTHY");
  EXPECT_EQ(payload.LastBackupTime, "2024-05-01-101010");
  // Compares the complete call list, so an extra, repeated or reordered tool call fails the test
  // as well as a missing one.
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
}

// The payload values one scenario expects. Rows fill it by position and most members are strings,
// so swapping two of them here would still compile but would compare the wrong facts.
struct Facts {
  std::string model;
  std::string cpu;
  std::string os;
  double ram;
  std::string serial;
  std::string filevault;
  std::string backup;
  std::string last_backup;
};

const char* const kOff = "Unencrypted (FileVault Off)";
const char* const kOn = "Protected (FileVault On)";
const char* const kNoDrive = "NO_DRIVE_CONFIGURED";
const char* const kHealthy = "HEALTHY";
// The result when nothing can be learnt. The two status members are not empty: a silent or failing
// fdesetup reads as FileVault off, and a silent or failing tmutil as no backup drive.
const Facts kNothing{"", "", "", 0, "", kOff, kNoDrive, ""};

// Keeps a missing tool apart from a silent one: a name absent from fakes and rules does not exist,
// while a name in fakes without a rule runs and prints nothing.
struct Scenario {
  const char* name;
  std::vector<std::string> fakes;                       // the tools that exist at all
  std::vector<std::pair<std::string, FakeRule>> rules;  // how they answer
  Facts expected;
};

// Each fact falls back on its own, so one failing tool leaves the others' answers in place. The
// system name and version are trimmed before they are joined, and a missing half takes its space
// with it: " macOS " with no version gives "macOS". A tmutil that succeeds but prints a message
// instead of a path still counts as no backup.
TEST(CollectDarwin, FallsBackWhenToolsFailOrSayNothing) {
  const Scenario scenarios[] = {
      {"no tool exists", {}, {}, kNothing},
      {"every tool exists and prints nothing", kMacTools, {}, kNothing},
      {"a tool that fails counts as silent, even with output",
       kMacTools,
       {{"sysctl", Answer("", "MacBookPro18,3\n", 1)},
        {"sw_vers", Answer("", "macOS\n", 3)},
        {"ioreg", Answer("", kIoregListing, 1)},
        {"fdesetup", Answer("", "FileVault is On.\n", 1)},
        {"tmutil", Answer("", "/Volumes/TM/x\n", 1)}},
       kNothing},
      {"only the product version fails: the name alone",
       kMacTools,
       {{"sw_vers", Answer("-productName", " macOS \n")},
        {"sw_vers", Answer("-productVersion", "", 1)}},
       {"", "", "macOS", 0, "", kOff, kNoDrive, ""}},
      {"only the product name fails: the version alone",
       kMacTools,
       {{"sw_vers", Answer("-productVersion", "14.4\n")},
        {"sw_vers", Answer("-productName", "", 1)}},
       {"", "", "14.4", 0, "", kOff, kNoDrive, ""}},
      {"output trimmed of Unicode white space",
       kMacTools,
       {{"sysctl", Answer("-n hw.model", "\xC2\xA0\t Mac14,2 \xE3\x80\x80\r\n")},
        {"sysctl", Answer("-n hw.memsize", "  12000000000\n\n")}},
       {"Mac14,2", "", "", 11.1, "", kOff, kNoDrive, ""}},
      {"memory size that is not a number",
       kMacTools,
       {{"sysctl", Answer("-n hw.memsize", "unknown oid 'hw.memsize'\n")}},
       kNothing},
      {"FileVault off", kMacTools, {{"fdesetup", Answer("", "FileVault is Off.\n")}}, kNothing},
      {"FileVault on, with more lines",
       kMacTools,
       {{"fdesetup", Answer("", "FileVault is On.\nDeferred enablement appears to be active.\n")}},
       {"", "", "", 0, "", kOn, kNoDrive, ""}},
      {"tmutil unable to find a backup",
       kMacTools,
       {{"tmutil", Answer("", "Unable to locate machine directory for host.\n")}},
       kNothing},
      {"tmutil path without a trailing slash",
       kMacTools,
       {{"tmutil", Answer("", "/Volumes/Time Machine/Backups.backupdb/Mac/2023-12-24-235959\n")}},
       {"", "", "", 0, "", kOff, kHealthy, "2023-12-24-235959"}},
      {"tmutil path ending in several slashes",
       kMacTools,
       {{"tmutil", Answer("", "/Volumes/TM/2024-01-02-030405.backup///\n")}},
       {"", "", "", 0, "", kOff, kHealthy, "2024-01-02-030405.backup"}},
      {"two serial number lines are kept, one per line",
       kMacTools,
       {{"ioreg", Answer("",
                         "\"IOPlatformSerialNumber\" = \"AAA111\"\nother = 1\n"
                         "\"IOPlatformSerialNumber\" = \"BBB222\"\n")}},
       {"", "", "", 0, "AAA111\nBBB222", kOff, kNoDrive, ""}},
      {"a serial number line without the quoted value",
       kMacTools,
       {{"ioreg", Answer("", "IOPlatformSerialNumber = none\n")}},
       kNothing},
  };
  for (const Scenario& s : scenarios) {
    // A new sandbox in each turn keeps one scenario's rules from answering in the next.
    Sandbox box;
    box.AddFakes(s.fakes);
    for (const auto& [name, rule] : s.rules) box.AddRule(name, rule);
    UseFakesInProcess fakes(box);
    TelemetryPayload payload;
    collectDarwin(mac::SystemPort(), payload);
    EXPECT_EQ(payload.Model, s.expected.model) << s.name;
    EXPECT_EQ(payload.CPU, s.expected.cpu) << s.name;
    EXPECT_EQ(payload.OS, s.expected.os) << s.name;
    EXPECT_EQ(payload.RAM_GB, s.expected.ram) << s.name;
    EXPECT_EQ(payload.Serial, s.expected.serial) << s.name;
    EXPECT_EQ(payload.BitLockerStatus, s.expected.filevault) << s.name;
    EXPECT_EQ(payload.BackupStatus, s.expected.backup) << s.name;
    EXPECT_EQ(payload.LastBackupTime, s.expected.last_backup) << s.name;
  }
}

// Divides by 2^30 and keeps whole tenths: 5000000000 bytes are 4.65 GiB, giving 4.6. The whole
// text must be a decimal number, so a unit, a hexadecimal prefix or an unfinished exponent gives
// 0, as do negative, infinite and out-of-range values. A tenth of a GiB is 107374182.4 bytes, so
// 107374182 falls just short and gives 0.
TEST(MemoryGiB, CutsTowardZeroAtTheFirstDecimal) {
  const std::pair<const char*, double> cases[] = {
      {"17179869184", 16},      // exactly 16 GiB
      {"12000000000", 11.1},    // 11.18 GiB is cut, not rounded
      {"8589934591", 7.9},      // one byte short of 8 GiB
      {"1.7179869184e10", 16},  // an exponent is still a decimal number
      {"+34359738368", 32},
      {"107374182", 0},  // just under a tenth of a GiB
      {"0", 0},
      {"-17179869184", 0},
      {"", 0},
      {"abc", 0},
      {"16 GB", 0},
      {"0x400000000", 0},
      {"inf", 0},
      {"nan", 0},
      {"1e400", 0},
      {"1e30", 0},  // no 64-bit whole figure of tenths
      {".5e10", 4.6},
      {"17179869184.", 16},
      {".", 0},
      {"1e", 0},
  };
  // The comparison is exact, without tolerance: 11.1 has to be the very double the literal stands
  // for, so arithmetic that is off in the last bit fails.
  for (const auto& [text, gib] : cases) EXPECT_EQ(MemoryGiB(text), gib) << text;
}

// ---- The whole collection ----

struct CollectFixture {
  FakePort port;  // says nothing of the machine unless a test fills port.machine
  TempDir ledger_dir;
  CollectSources sources;

  // sources.port points at this object's own port, so a copy of the fixture would still refer to
  // the original's. Tests therefore keep it as a local and change port and sources in place.
  CollectFixture() {
    sources.port = &port;
    sources.machine_name = "shop-mac-07";
    sources.started = 1710407107;  // 2024-03-14 09:05:07 UTC
    // Only the path is set; no file is written here. A test that needs a ledger writes it first.
    sources.ledger_path = ledger_dir.path() + "/master_bench_ledger.csv";
  }
};

// Sets the TZ variable for one scope and puts the old state back at the end. The environment
// belongs to the whole process, so without the restoring destructor later tests would format their
// times in this zone.
class WithTimeZone {
 public:
  explicit WithTimeZone(const char* zone) {
    // Copied into a string at once, because the pointer from getenv may no longer be valid after
    // setenv.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", zone, 1);
    // Makes the C library read TZ again; changing the variable alone need not affect later local
    // time conversions.
    tzset();
  }
  ~WithTimeZone() {
    // No value means TZ was not set at all. That differs from an empty TZ, so it must be removed
    // rather than set to "".
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Four origins meet in one payload: the configuration, the two event arguments, the sources of the
// run, and constants. The fake machine is left blank, so the facts normally read from tools show
// their fallbacks.
TEST(CollectFrom, SetsTheFixedValuesTheRunAndTheConfiguration) {
  CollectFixture f;
  // The timestamp below is local time, so the zone has to be fixed for it to be the same on any
  // machine.
  WithTimeZone zone("UTC");
  ActiveConfig config;
  config.Telemetry.TokenId = "TK-42";
  config.Branding.CompanyName = "Brixholm Repair";
  const TelemetryPayload p =
      CollectFrom(config, "LocalSentryAlert", "RAT_SEVERED: AnyDesk", f.sources);
  EXPECT_EQ(p.TokenId, "TK-42");
  EXPECT_EQ(p.Brand, "Brixholm Repair");
  EXPECT_EQ(p.MachineName, "shop-mac-07");
  EXPECT_EQ(p.TriggerEvent, "LocalSentryAlert");
  EXPECT_EQ(p.LastAlertDetail, "RAT_SEVERED: AnyDesk");
  EXPECT_EQ(p.Timestamp, "2024-03-14 09:05:07");
  EXPECT_EQ(p.Suite, "CORVANE");
  EXPECT_EQ(p.AgentBinary, "sondrel");
  EXPECT_EQ(p.Platform, "darwin");
  EXPECT_EQ(p.Profile, "Standard Telemetry");
  EXPECT_EQ(p.SuiteVersion, "v1.0.0");
  EXPECT_EQ(p.SystemDriveHealth, "Healthy");
  EXPECT_EQ(p.BackupDriveHealth, "NotChecked");
  EXPECT_EQ(p.ImageFormat, "None");
  EXPECT_EQ(p.CloudSync.OneDrive, "NotInstalled");
  EXPECT_EQ(p.CloudSync.GoogleDrive, "NotInstalled");
  EXPECT_EQ(p.CloudSync.Dropbox, "NotInstalled");
  EXPECT_EQ(p.FeaturesArmed.size(), 10u);
  // Streaming the key tells which feature was armed if one is.
  for (const auto& [key, armed] : p.FeaturesArmed) EXPECT_FALSE(armed) << key;
  // A machine that says nothing leaves the fallbacks.
  EXPECT_EQ(p.BitLockerStatus, "Unencrypted (FileVault Off)");
  EXPECT_EQ(p.BackupStatus, "NO_DRIVE_CONFIGURED");
}

TEST(CollectFrom, TimestampIsLocalTime) {
  CollectFixture f;
  // POSIX counts the offset westward, so the minus sign means east of UTC: 09:05:07 plus 5:30 is
  // 14:35:07.
  WithTimeZone zone("IST-5:30");  // a POSIX rule: UTC+5:30, no zone files needed
  const TelemetryPayload p = CollectFrom(UnbrandedLocalConfig(), "E", "", f.sources);
  EXPECT_EQ(p.Timestamp, "2024-03-14 14:35:07");
}

// The default applies only to an empty name. The local configuration brings its own brand and
// token, which must come through unchanged.
TEST(CollectFrom, EmptyCompanyNameGivesTheDefaultBrand) {
  CollectFixture f;
  EXPECT_EQ(CollectFrom(ActiveConfig{}, "E", "", f.sources).Brand, "Ondracor");
  EXPECT_EQ(CollectFrom(UnbrandedLocalConfig(), "E", "", f.sources).Brand, "Unbranded-Local");
  EXPECT_EQ(CollectFrom(UnbrandedLocalConfig(), "E", "", f.sources).TokenId, "LOCAL");
}

// The machine reports the serial in capitals and the ledger has it in small letters, so the lookup
// has to ignore case. The second row carries another serial; any of its values in the payload
// would mean the wrong row was taken.
TEST(CollectFrom, TheLedgerLooksUpTheSerialReadFromTheRegistry) {
  CollectFixture f;
  f.port.machine.serial = "C02XK0ABJGH5";
  WriteText(f.sources.ledger_path,
            "Date,Store,Ticket,Customer,Tech,Serial,Model,Status,Notes,Actions\n"
            "d,s,T-1,Ann,Bo,c02xk0abjgh5,m,st,n,Battery\n"
            "d,s,T-2,Cy,Di,OTHER,m,st,n,Screen\n");
  ActiveConfig config;
  config.AllowCustPII = true;
  const TelemetryPayload p = CollectFrom(config, "E", "", f.sources);
  EXPECT_EQ(p.TicketId, "T-1");
  EXPECT_EQ(p.Customer, "Ann");
  EXPECT_EQ(p.BenchActions, "Battery");
}

// ---- JSON form ----

std::string Compact(const TelemetryPayload& p) { return PayloadJson(p, json::Layout::kCompact); }

// Each of the four customer members is left out on its own when empty, while other empty strings
// are still written as "". With only Customer and CustomerName set, UserAccounts must follow
// directly, which shows that the phone members are still absent there.
TEST(PayloadJson, LeavesOutEmptyCustomerMembersOnly) {
  TelemetryPayload p;
  const std::string without = Compact(p);
  for (const char* key : {"Customer", "CustomerName", "CustomerPhone", "Phone"}) {
    // Both quotes belong to the search: without the closing one, Customer would also be found in
    // CustomerName.
    EXPECT_EQ(without.find("\"" + std::string(key) + "\""), std::string::npos) << key;
  }
  EXPECT_NE(without.find("\"TicketId\":\"\""), std::string::npos);
  EXPECT_NE(without.find("\"UserAccounts\":\"\""), std::string::npos);

  p.Customer = "Ann";
  p.CustomerName = "Ann";
  const std::string with = Compact(p);
  EXPECT_NE(with.find("\"BenchActions\":\"\",\"Customer\":\"Ann\",\"CustomerName\":\"Ann\","
                      "\"UserAccounts\":\"\""),
            std::string::npos)
      << with;
}

TEST(PayloadJson, CompactFormHasNoWhiteSpaceAndEveryMember) {
  CollectFixture f;
  // Filled by position with the raw texts a port hands over. The memory size is still a string of
  // bytes here and becomes 16 in the JSON.
  f.port.machine = {"MacBookPro18,3",
                    "Apple M1 Pro",
                    "macOS",
                    "14.4.1",
                    "17179869184",
                    "C02XK0ABJGH5",
                    true,
                    "/Volumes/TM/Backups.backupdb/Studio/2024-05-01-101010/"};
  const std::string text = Compact(CollectFrom(UnbrandedLocalConfig(), "E", "", f.sources));
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // These two searches cover string values as well as the layout, so the sample data must not
  // contain a comma followed by a space. MacBookPro18,3 passes because no space follows its comma.
  EXPECT_EQ(text.find("\": "), std::string::npos);
  EXPECT_EQ(text.find(", "), std::string::npos);
  Result<json::Value> doc = json::Parse(text);
  // Must hold before the members are read: front() and back() on an empty list would be undefined.
  ASSERT_TRUE(doc.ok()) << *doc.error;
  // Adding or removing a payload member changes this count. The customer members are absent
  // because this collection has nothing to fill them with.
  EXPECT_EQ(doc.value.members.size(), 95u);  // 99 less the four customer members
  EXPECT_EQ(doc.value.members.front().key, "TokenId");
  EXPECT_EQ(doc.value.members.back().key, "Timestamp");
  // A whole number is written without a decimal part. The comma in the search keeps 16.5 or 160
  // from matching.
  EXPECT_NE(text.find("\"RAM_GB\":16,"), std::string::npos);
  // An empty list is written as [] and a number that was not set as null, so a reader can tell an
  // unknown size from zero.
  EXPECT_NE(text.find("\"AllDrives\":[],\"UserDataGB\":null,"), std::string::npos);
  // Pins the order of the keys as well as their values. They are not in byte order, so a writer
  // that sorted them would fail here.
  EXPECT_NE(text.find("\"FeaturesArmed\":{\"AutoUpdate\":false,\"OneDriveDefused\":false,"
                      "\"PreventSilentBitLocker\":false,\"VevOridiz\":false,"
                      "\"RestorePoint\":false,\"VoroReraro\":false,\"ScamWatchdog\":false,"
                      "\"SystemImage\":false,\"TraySentry\":false,\"VssAutoHeal\":false},"
                      "\"TriggerEvent\":\"E\","),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"CloudSync\":{\"OneDrive\":\"NotInstalled\",\"GoogleDrive\":"
                      "\"NotInstalled\",\"Dropbox\":\"NotInstalled\",\"HasKfmTrap\":false},"),
            std::string::npos);
}

TEST(PayloadJson, WritesNumbersAndEscapesStrings) {
  TelemetryPayload p;
  p.RAM_GB = MemoryGiB("12000000000");
  p.LastAlertDetail = "<script>&\xE2\x80\xA8\xE2\x80\xA9\"\\\n\x01 bad:\xFF";
  // BackupTotalGB is left unset on purpose, so a set and an unset number are checked side by side:
  // 0.5, then null.
  p.BackupFreeGB = 0.5;
  p.SsdTempC = -3;
  // Filled in the order the JSON shows: drive, label, bus, total, free, used percentage. The free
  // size of 1e21 checks the exponent form, written with its sign as 1e+21, while 494.38 keeps
  // plain decimals.
  p.AllDrives.push_back({"/", "Macintosh HD", "NVMe", 494.38, 1e21, 12});
  const std::string text = Compact(p);
  EXPECT_NE(text.find("\"RAM_GB\":11.1,"), std::string::npos);
  EXPECT_NE(text.find("\"LastAlertDetail\":\"\\u003cscript\\u003e\\u0026\\u2028\\u2029\\\"\\\\"
                      "\\n\\u0001 bad:\xEF\xBF\xBD\","),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("\"BackupFreeGB\":0.5,\"BackupTotalGB\":null,"), std::string::npos);
  EXPECT_NE(text.find("\"SsdTempC\":-3,"), std::string::npos);
  EXPECT_NE(text.find("\"AllDrives\":[{\"Drive\":\"/\",\"Label\":\"Macintosh HD\",\"Bus\":"
                      "\"NVMe\",\"TotalGB\":494.38,\"FreeGB\":1e+21,\"UsedPct\":12}],"),
            std::string::npos)
      << text;
}

}  // namespace
}  // namespace sondrel
