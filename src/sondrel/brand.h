// The agent's branding: it stays dormant unless a shop's branding file switches it on. This module
// knows the file's records, the ordered places to look for it and the rules that turn the first
// suitable file into the run's ActiveConfig.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace sondrel {

// One telemetry block of a branding file ("FleetTelemetry" or "FleetBeacon").
struct FleetTelemetryConfig {
  bool Enabled = false;
  std::string TokenId;
  std::string EndpointUrl;
  std::optional<bool> ReportOnAlert;  // carried only; the agent reports on every run
  std::int64_t LanBenchPort = 0;      // carried only; the agent opens no port
  std::string ShopSubnet;             // carried only
};

// The shop's branding in force. Fields marked "carried" are part of the file format but give no
// run mode anything to do.
struct SupportBranding {
  std::string CompanyName;
  std::string PhoneNumber;  // carried
  std::string SupportUrl;   // carried
  std::string BrandingToken;
  std::string TicketUploadUrl;
  std::string TicketApiKey;
  std::string ShopBenchSecret;               // carried
  std::string RemoteTool;                    // carried
  std::string RemoteToolName;                // carried
  std::vector<std::string> WhitelistedRATs;  // carried
  std::optional<FleetTelemetryConfig> FleetTelemetry;
  std::optional<FleetTelemetryConfig> FleetBeacon;
};

// The file as written: either nested (everything under "SupportBranding") or flat (four
// top-level members).
struct BrandFile {
  std::optional<sondrel::SupportBranding> SupportBranding;
  std::string CompanyName;
  std::string BrandingToken;
  std::optional<FleetTelemetryConfig> FleetTelemetry;
  std::optional<FleetTelemetryConfig> FleetBeacon;
};

// The run's resolved configuration; made once, then only read.
struct ActiveConfig {
  std::string SourcePath;  // the candidate, as listed, whose file was chosen
  SupportBranding Branding;
  FleetTelemetryConfig Telemetry;  // the enabling block, LanBenchPort defaulted
  std::string ActiveMode;          // "4" when resolved from a file
  bool AllowCustPII = false;       // customer names from the bench ledger may enter the payload
};

inline constexpr std::int64_t kDefaultLanBenchPort = 9477;
inline constexpr std::string_view kDormantError =
    "no active shop branding token with FleetTelemetry.Enabled found (dormant by charter)";

// The configuration of a local print when no branding file enables the agent: company
// "Unbranded-Local", token "LOCAL", everything else empty, customer names not allowed.
ActiveConfig UnbrandedLocalConfig();

// The candidate files, in search order: the explicit path (the -config value; empty when not
// given) and its siblings, the places beside the executable at `executable` (an absolute path;
// empty leaves them out), then the machine's fixed places.
std::vector<std::string> CandidateBrandPaths(std::string_view explicit_path,
                                             std::string_view executable);
// The same for this process's own executable.
std::vector<std::string> CandidateBrandPaths(std::string_view explicit_path);

// The configuration one file's content gives when read from `source_path`, or nothing when the
// file is unusable or enables nothing (a leading byte order mark is dropped first).
std::optional<ActiveConfig> ConfigFromBrandFile(std::string_view content,
                                                std::string_view source_path);

// The first candidate that can be read and gives a configuration; otherwise kDormantError. A
// candidate that is not trusted (sharedtree.h: owned by another account, or writable by others,
// itself or a folder on its way) counts as absent.
// Prints and writes nothing.
Result<ActiveConfig> LoadActiveConfigFrom(std::span<const std::string> candidates);
Result<ActiveConfig> LoadActiveConfig(std::string_view explicit_path);

}  // namespace sondrel
