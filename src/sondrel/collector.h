// The diagnostic payload: one record of the Mac per run, the JSON document the agent sends to
// the shop or prints. Most members describe facilities the agent does not read on macOS; they
// carry fixed or empty values so that every report has the same members.
#pragma once

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_write.h"
#include "mac/port.h"
#include "sondrel/brand.h"

namespace sondrel {

struct DriveSummary {
  std::string Drive;
  std::string Label;
  std::string Bus;
  double TotalGB = 0;
  double FreeGB = 0;
  std::int64_t UsedPct = 0;
};

struct CloudSyncState {
  std::string OneDrive;
  std::string GoogleDrive;
  std::string Dropbox;
  bool HasKfmTrap = false;
};

// The members in the order the JSON document lists them.
struct TelemetryPayload {
  std::string TokenId;
  std::string Suite;
  bool PendrakeInstalled = false;
  std::string AgentBinary;
  std::string Platform;
  std::string MachineName;
  bool IsBenchStation = false;
  std::string Serial;
  std::string Model;
  std::string OS;
  std::string Profile;
  bool ProfileModified = false;
  std::string SuiteVersion;
  std::string Brand;
  std::string TicketId;
  std::string Technician;
  std::string BenchActions;
  std::string Customer;       // left out of the JSON when empty
  std::string CustomerName;   // left out of the JSON when empty
  std::string CustomerPhone;  // left out of the JSON when empty
  std::string Phone;          // left out of the JSON when empty
  std::string UserAccounts;
  std::string CPU;
  double RAM_GB = 0;
  std::string DiskModel;
  std::string Motherboard;
  std::string BackupStatus;
  std::string SystemDriveHealth;
  std::string BackupDriveHealth;
  std::string DriveIssues;
  std::string BackupDrive;
  std::string BackupDriveBus;
  std::optional<double> BackupFreeGB;
  std::optional<double> BackupTotalGB;
  std::string LastBackupTime;
  std::string LastRestorePoint;
  std::string LastSystemImage;
  std::string ImageFormat;
  std::optional<double> ImageSizeGB;
  std::string BitLockerStatus;
  bool VevOridizArmed = false;
  bool VoroReraroArmed = false;
  bool ScamAlertActive = false;
  bool RatSeveredRecent = false;
  std::string ActiveRatList;
  std::string WhitelistedRats;
  std::string ActiveAllowedRats;
  std::string ConnectedRats;
  std::string InstalledRats;
  bool QuietNotifications = false;
  bool PreventDeviceEncryption = false;
  bool OneDriveDefused = false;
  bool AutoUpdateEnabled = false;
  bool VssUnthrottled = false;
  bool BitLockerDRAArmed = false;
  bool WinReHookActive = false;
  bool TrayActive = false;
  bool SentryActive = false;
  bool LongPathsEnabled = false;
  std::int64_t VoroReraroAlerts = 0;
  std::int64_t PupAlerts = 0;
  std::string LastAlertDetail;
  std::map<std::string, bool> FeaturesArmed;  // written in kFeatureKeys order
  std::string TriggerEvent;
  std::optional<std::int64_t> SsdLifeRemaining;
  std::optional<std::int64_t> SsdWearPct;
  std::optional<std::int64_t> SsdTempC;
  bool PendingReboot = false;
  std::string PendingRebootReason;
  double UptimeDays = 0;
  bool DirtyUptime = false;
  bool FastStartupActive = false;
  std::optional<std::int64_t> BatteryHealthPct;
  bool RecentBsod = false;
  std::string LastBsodDetail;
  std::int64_t RestorePointCount = 0;
  std::int64_t BsodCount30Days = 0;
  std::string RecentBsodCodes;
  std::string LastUpdateHotFixID;
  std::string LastUpdateInstalledOn;
  std::string LastUpdateDescription;
  bool BadSectorsDetected = false;
  std::string BadSectorDetail;
  std::vector<DriveSummary> AllDrives;  // written as [] when empty, never null
  std::optional<double> UserDataGB;
  CloudSyncState CloudSync;
  std::optional<std::int64_t> RamSlotsTotal;
  std::optional<std::int64_t> RamSlotsUsed;
  std::optional<std::int64_t> RamMaxGB;
  std::string RamSpeedMHz;
  std::string GpuName;
  std::string MoboManufacturer;
  std::string MoboModel;
  std::string MoboVersion;
  std::string BiosVersion;
  std::string BiosReleaseDate;
  bool TpmPresent = false;
  bool TpmReady = false;
  std::string Timestamp;
};

// The ten FeaturesArmed keys, in the order the document writes them.
inline constexpr std::string_view kFeatureKeys[] = {
    "AutoUpdate",   "OneDriveDefused", "PreventSilentBitLocker", "VevOridiz",
    "RestorePoint", "VoroReraro",      "ScamWatchdog",           "SystemImage",
    "TraySentry",   "VssAutoHeal",
};

// What collection takes from the machine; tests give their own.
struct CollectSources {
  std::string machine_name;              // the host name; empty when it could not be read
  std::time_t started = 0;               // the moment collection began
  std::string ledger_path;               // the bench ledger
  mac::Port* port = &mac::SystemPort();  // the facts of collectDarwin
};

// The host name, then the clock, then the fixed ledger place.
CollectSources MachineSources();

// Builds the payload: fixed values, the run's event and alert detail, the configuration's token
// and shop, the facts of collectDarwin and the bench ledger's ticket. Never fails.
TelemetryPayload CollectFrom(const ActiveConfig& config, std::string_view trigger_event,
                             std::string_view alert_detail, const CollectSources& sources);
// The same on this machine. Reports no error today; callers still handle one.
Result<TelemetryPayload> Collect(const ActiveConfig& config, std::string_view trigger_event,
                                 std::string_view alert_detail);

// Fills model, processor, OS, memory, serial number, FileVault and Time Machine state from the
// port's description of the machine.
void collectDarwin(mac::Port& port, TelemetryPayload& payload);

// The GiB figure of a byte count as sysctl prints it, cut toward zero at the first decimal
// place (17179869184 -> 16, 12000000000 -> 11.1); 0 when the text is not a positive number.
double MemoryGiB(std::string_view byte_count);

// The payload as JSON: members in record order, the customer members left out when empty,
// optional numbers as null. kIndented is the layout of the local print. No final line break.
std::string PayloadJson(const TelemetryPayload& payload, json::Layout layout);

}  // namespace sondrel
