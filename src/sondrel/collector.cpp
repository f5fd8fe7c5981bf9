/*
 * Builds the diagnostic record of one Mac and writes it as JSON. MachineSources gathers the
 * inputs, and CollectFrom fills the record in layers: fixed values first, then the port's facts,
 * then the bench ledger, so a later layer can replace what an earlier one set. PayloadJson walks
 * kPayloadMembers, a table of keys and member pointers, and ValueWriter picks the JSON form from
 * each pointer's type. A new field therefore has to be added to the struct and the table, and a
 * new field type to FieldRef and ValueWriter as well.
 */
#include "sondrel/collector.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "common/sysroot.h"
#include "common/timefmt.h"
#include "common/unicode.h"
#include "sondrel/ledger.h"

namespace sondrel {
namespace {

// ---- The JSON shape of the payload ----

template <typename T>
using MemberOf = T TelemetryPayload::*;

using FieldRef =
    std::variant<MemberOf<std::string>, MemberOf<bool>, MemberOf<std::int64_t>, MemberOf<double>,
                 MemberOf<std::optional<double>>, MemberOf<std::optional<std::int64_t>>,
                 MemberOf<std::map<std::string, bool>>, MemberOf<std::vector<DriveSummary>>,
                 MemberOf<CloudSyncState>>;

// Holds a pointer to member rather than a value, so one constexpr table serves every payload.
// omit_when_empty works for text members only, since IsEmptyText is false for other types.
struct PayloadMember {
  std::string_view key;
  FieldRef field;
  bool omit_when_empty = false;
};

// The key of every member is its field's name.
#define MEMBER(name) \
  PayloadMember { #name, &TelemetryPayload::name }
// The name is turned into the key text, so renaming a field also renames its key in the JSON.
#define MEMBER_OMITTED_WHEN_EMPTY(name) \
  PayloadMember { #name, &TelemetryPayload::name, true }

// Every member, in the order the document lists them.
constexpr PayloadMember kPayloadMembers[] = {
    MEMBER(TokenId),
    MEMBER(Suite),
    MEMBER(PendrakeInstalled),
    MEMBER(AgentBinary),
    MEMBER(Platform),
    MEMBER(MachineName),
    MEMBER(IsBenchStation),
    MEMBER(Serial),
    MEMBER(Model),
    MEMBER(OS),
    MEMBER(Profile),
    MEMBER(ProfileModified),
    MEMBER(SuiteVersion),
    MEMBER(Brand),
    MEMBER(TicketId),
    MEMBER(Technician),
    MEMBER(BenchActions),
    MEMBER_OMITTED_WHEN_EMPTY(Customer),
    MEMBER_OMITTED_WHEN_EMPTY(CustomerName),
    MEMBER_OMITTED_WHEN_EMPTY(CustomerPhone),
    MEMBER_OMITTED_WHEN_EMPTY(Phone),
    MEMBER(UserAccounts),
    MEMBER(CPU),
    MEMBER(RAM_GB),
    MEMBER(DiskModel),
    MEMBER(Motherboard),
    MEMBER(BackupStatus),
    MEMBER(SystemDriveHealth),
    MEMBER(BackupDriveHealth),
    MEMBER(DriveIssues),
    MEMBER(BackupDrive),
    MEMBER(BackupDriveBus),
    MEMBER(BackupFreeGB),
    MEMBER(BackupTotalGB),
    MEMBER(LastBackupTime),
    MEMBER(LastRestorePoint),
    MEMBER(LastSystemImage),
    MEMBER(ImageFormat),
    MEMBER(ImageSizeGB),
    MEMBER(BitLockerStatus),
    MEMBER(VevOridizArmed),
    MEMBER(VoroReraroArmed),
    MEMBER(ScamAlertActive),
    MEMBER(RatSeveredRecent),
    MEMBER(ActiveRatList),
    MEMBER(WhitelistedRats),
    MEMBER(ActiveAllowedRats),
    MEMBER(ConnectedRats),
    MEMBER(InstalledRats),
    MEMBER(QuietNotifications),
    MEMBER(PreventDeviceEncryption),
    MEMBER(OneDriveDefused),
    MEMBER(AutoUpdateEnabled),
    MEMBER(VssUnthrottled),
    MEMBER(BitLockerDRAArmed),
    MEMBER(WinReHookActive),
    MEMBER(TrayActive),
    MEMBER(SentryActive),
    MEMBER(LongPathsEnabled),
    MEMBER(VoroReraroAlerts),
    MEMBER(PupAlerts),
    MEMBER(LastAlertDetail),
    MEMBER(FeaturesArmed),
    MEMBER(TriggerEvent),
    MEMBER(SsdLifeRemaining),
    MEMBER(SsdWearPct),
    MEMBER(SsdTempC),
    MEMBER(PendingReboot),
    MEMBER(PendingRebootReason),
    MEMBER(UptimeDays),
    MEMBER(DirtyUptime),
    MEMBER(FastStartupActive),
    MEMBER(BatteryHealthPct),
    MEMBER(RecentBsod),
    MEMBER(LastBsodDetail),
    MEMBER(RestorePointCount),
    MEMBER(BsodCount30Days),
    MEMBER(RecentBsodCodes),
    MEMBER(LastUpdateHotFixID),
    MEMBER(LastUpdateInstalledOn),
    MEMBER(LastUpdateDescription),
    MEMBER(BadSectorsDetected),
    MEMBER(BadSectorDetail),
    MEMBER(AllDrives),
    MEMBER(UserDataGB),
    MEMBER(CloudSync),
    MEMBER(RamSlotsTotal),
    MEMBER(RamSlotsUsed),
    MEMBER(RamMaxGB),
    MEMBER(RamSpeedMHz),
    MEMBER(GpuName),
    MEMBER(MoboManufacturer),
    MEMBER(MoboModel),
    MEMBER(MoboVersion),
    MEMBER(BiosVersion),
    MEMBER(BiosReleaseDate),
    MEMBER(TpmPresent),
    MEMBER(TpmReady),
    MEMBER(Timestamp),
};
// Catches an entry added or dropped by accident. It does not look at the struct: a field left out
// of the table still compiles and is simply not written.
static_assert(std::size(kPayloadMembers) == 99);

#undef MEMBER
#undef MEMBER_OMITTED_WHEN_EMPTY

// Writes one array element; the caller opens and closes the array around it.
void WriteDrive(json::Writer& w, const DriveSummary& drive) {
  w.BeginObject();
  w.Key("Drive").String(drive.Drive);
  w.Key("Label").String(drive.Label);
  w.Key("Bus").String(drive.Bus);
  w.Key("TotalGB").Double(drive.TotalGB);
  w.Key("FreeGB").Double(drive.FreeGB);
  w.Key("UsedPct").Int(drive.UsedPct);
  w.EndObject();
}

// All four members are written even when unset, so a default state gives three empty strings and
// false.
void WriteCloudSync(json::Writer& w, const CloudSyncState& state) {
  w.BeginObject();
  w.Key("OneDrive").String(state.OneDrive);
  w.Key("GoogleDrive").String(state.GoogleDrive);
  w.Key("Dropbox").String(state.Dropbox);
  w.Key("HasKfmTrap").Bool(state.HasKfmTrap);
  w.EndObject();
}

// The known keys in their fixed order, then any others in byte order.
void WriteFeatures(json::Writer& w, const std::map<std::string, bool>& features) {
  w.BeginObject();
  for (std::string_view key : kFeatureKeys) {
    // A known key absent from the map is skipped, not written as false. The map has no transparent
    // comparator, so the view must become a string for the lookup.
    const auto found = features.find(std::string(key));
    if (found != features.end()) w.Key(key).Bool(found->second);
  }
  for (const auto& [key, armed] : features) {
    // Skips the keys already written above, so none appears twice. The map's own ordering sorts
    // the rest: with Zed, Extra and AutoUpdate present, the object lists AutoUpdate, Extra, Zed.
    if (std::find(std::begin(kFeatureKeys), std::end(kFeatureKeys), key) ==
        std::end(kFeatureKeys)) {
      w.Key(key).Bool(armed);
    }
  }
  w.EndObject();
}

// Has one overload for each alternative of FieldRef; std::visit does not compile if one is
// lacking. It holds references, so it must not outlive the writer or the payload.
struct ValueWriter {
  json::Writer& w;
  const TelemetryPayload& p;

  void operator()(MemberOf<std::string> m) const { w.String(p.*m); }
  void operator()(MemberOf<bool> m) const { w.Bool(p.*m); }
  void operator()(MemberOf<std::int64_t> m) const { w.Int(p.*m); }
  void operator()(MemberOf<double> m) const { w.Double(p.*m); }
  void operator()(MemberOf<std::optional<double>> m) const { w.OptionalDouble(p.*m); }
  void operator()(MemberOf<std::optional<std::int64_t>> m) const { w.OptionalInt(p.*m); }
  void operator()(MemberOf<std::map<std::string, bool>> m) const { WriteFeatures(w, p.*m); }
  void operator()(MemberOf<std::vector<DriveSummary>> m) const {
    // Opening and closing the array outside the loop is what makes an empty list come out as [].
    w.BeginArray();
    for (const DriveSummary& drive : p.*m) WriteDrive(w, drive);
    w.EndArray();
  }
  void operator()(MemberOf<CloudSyncState> m) const { WriteCloudSync(w, p.*m); }
};

bool IsEmptyText(const TelemetryPayload& p, const FieldRef& field) {
  const auto* text = std::get_if<MemberOf<std::string>>(&field);
  // get_if returns a pointer to the stored member pointer, so the inner star fetches that and `.*`
  // applies it to the payload.
  return text != nullptr && (p.**text).empty();
}

// ---- Reading the machine ----

std::string HostName() {
  // The buffer is zeroed and one byte longer than the size passed, so even a cut-off name, which
  // gethostname may leave unterminated, ends in a null.
  char name[256 + 1] = {};  // host names are at most 255 bytes on both systems
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// An optional sign, digits with at most one decimal point (at least one digit), and an optional
// exponent: the decimal numbers sysctl could print. Hex, inf and nan are not numbers here.
bool IsDecimalNumber(std::string_view text) {
  std::size_t i = 0;
  // Moves the shared index past a run of digits and returns its length; zero means no digit stood
  // there.
  auto digits = [&] {
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - start;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." and
  // "+" fail.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent letter must be followed by digits: "1e3" passes, "1e" and "1e+" do not.
    if (digits() == 0) return false;
  }
  // Anything left over, even a space or line break, makes the whole text not a number.
  return i == text.size();
}

// The last element of a path, trailing separators removed first.
std::string LastPathElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // A path made only of slashes is empty by now and gives an empty result; "/a/b.backup//" gives
  // "b.backup".
  const std::size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

double MemoryGiB(std::string_view byte_count) {
  // This check must come before strtod, which would also accept leading spaces, hex and "inf", and
  // would ignore trailing text.
  if (!IsDecimalNumber(byte_count)) return 0;
  // The text is plain ASCII digits here and no locale is set, so strtod reads it as written.
  const std::string text(byte_count);
  const double bytes = std::strtod(text.c_str(), nullptr);
  // A figure too large for a double, such as 1e999, becomes infinity and is dropped here along
  // with zero and negative values.
  if (!std::isfinite(bytes) || !(bytes > 0)) return 0;
  // Scaling to tenths first lets an integer cast do the cutting: 12000000000 bytes is about 111.76
  // tenths, cut to 111 and returned as 11.1.
  const double tenths = bytes * 9.313225746154785e-10 * 10;  // 2^-30: bytes to GiB
  // Beyond 64-bit tenths there is no whole figure to cut to.
  if (!(tenths < 9223372036854775808.0)) return 0;
  // Converting a double outside the 64-bit range is undefined, so this cast relies on the limit
  // tested just above.
  return static_cast<double>(static_cast<std::int64_t>(tenths)) / 10;
}

void collectDarwin(mac::Port& port, TelemetryPayload& payload) {
  const mac::MachineFacts facts = port.DescribeMachine();
  payload.Model = facts.model;
  payload.CPU = facts.processor;
  // Trimming removes the joining space when the name or the version is empty.
  payload.OS = unicode::TrimSpace(facts.product_name + " " + facts.product_version);
  payload.RAM_GB = MemoryGiB(facts.memory_bytes);
  // An empty serial from the port leaves the payload's current value in place.
  if (!facts.serial.empty()) payload.Serial = facts.serial;
  // The member is named after BitLocker, but here it carries the state of FileVault, as the text
  // in brackets says.
  payload.BitLockerStatus =
      facts.filevault_on ? "Protected (FileVault On)" : "Unencrypted (FileVault Off)";
  // The backup path decides both members. LastBackupTime gets the path's last element as text, not
  // a parsed time, and HEALTHY means that a latest backup was reported; its age is not considered.
  if (!facts.latest_backup.empty()) {
    payload.LastBackupTime = LastPathElement(facts.latest_backup);
    payload.BackupStatus = "HEALTHY";
  } else {
    payload.BackupStatus = "NO_DRIVE_CONFIGURED";
  }
}

// The port is not set here; the member's default initializer supplies the system port.
CollectSources MachineSources() {
  CollectSources sources;
  sources.machine_name = HostName();
  sources.started = std::time(nullptr);
  sources.ledger_path = sysroot::Path(kBenchLedgerPath);
  return sources;
}

// `sources.port` is dereferenced without a check, so a caller giving its own sources must keep it
// non-null and alive for the whole call.
TelemetryPayload CollectFrom(const ActiveConfig& config, std::string_view trigger_event,
                             std::string_view alert_detail, const CollectSources& sources) {
  TelemetryPayload payload;
  payload.TokenId = config.Telemetry.TokenId;
  payload.Suite = "CORVANE";
  payload.PendrakeInstalled = false;
  payload.Platform = "darwin";
  payload.MachineName = sources.machine_name;
  payload.Profile = "Standard Telemetry";
  payload.SuiteVersion = "v1.0.0";
  // An empty company name falls back to a fixed brand, so this step leaves Brand filled.
  payload.Brand =
      config.Branding.CompanyName.empty() ? std::string("Ondracor") : config.Branding.CompanyName;
  payload.SystemDriveHealth = "Healthy";
  payload.BackupDriveHealth = "NotChecked";
  payload.ImageFormat = "None";
  payload.TriggerEvent = std::string(trigger_event);
  payload.LastAlertDetail = std::string(alert_detail);
  payload.AllDrives.clear();
  payload.CloudSync.OneDrive = "NotInstalled";
  payload.CloudSync.GoogleDrive = "NotInstalled";
  payload.CloudSync.Dropbox = "NotInstalled";
  // Presetting every known key lets WriteFeatures find all ten, which keeps the FeaturesArmed
  // object complete.
  for (std::string_view key : kFeatureKeys) payload.FeaturesArmed[std::string(key)] = false;
  // The time comes from the sources, so it marks the start of collection, before the port and the
  // ledger are read.
  payload.Timestamp = timefmt::LocalDateTime(sources.started);
  payload.AgentBinary = "sondrel";  // a fixed name, whatever the executable is called

  collectDarwin(*sources.port, payload);
  // Runs last so that it works on a record already holding the machine's facts. It also receives
  // the configuration, whose AllowCustPII says whether customer names may enter the payload.
  enrichFromBenchLedger(payload, config, sources.ledger_path);
  return payload;
}

Result<TelemetryPayload> Collect(const ActiveConfig& config, std::string_view trigger_event,
                                 std::string_view alert_detail) {
  return Ok(CollectFrom(config, trigger_event, alert_detail, MachineSources()));
}

std::string PayloadJson(const TelemetryPayload& payload, json::Layout layout) {
  json::Writer w(layout);
  w.BeginObject();
  for (const PayloadMember& member : kPayloadMembers) {
    // Tested before the key is written, because a key without a value would break the object. An
    // empty Phone disappears with its key, while an empty Serial is still written as an empty
    // string.
    if (member.omit_when_empty && IsEmptyText(payload, member.field)) continue;
    w.Key(member.key);
    // Calls the overload matching the stored pointer type, which writes the one value that belongs
    // to the key above.
    std::visit(ValueWriter{w, payload}, member.field);
  }
  w.EndObject();
  return w.text();
}

}  // namespace sondrel
