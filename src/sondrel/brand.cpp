#include "sondrel/brand.h"

#include "common/fsutil.h"
#include "common/json_read.h"
#include "common/platform.h"
#include "common/sharedtree.h"
#include "common/sysroot.h"
#include "common/unicode.h"

namespace sondrel {
namespace {

// Beside an explicit branding file (after the file itself).
constexpr std::string_view kBesideExplicit[] = {
    "branding.json",        "brand.json",           "brands/default.json",
    "brands/Ondracor.json", "brands/Brixholm.json",
};

// Beside the agent's own executable; the last two reach the installation above a bin folder.
constexpr std::string_view kBesideExecutable[] = {
    "branding.json",        "config/branding.json", "config/brand.json", "brands/default.json",
    "brands/Ondracor.json", "brands/Brixholm.json", "../branding.json",  "../config/brand.json",
};

// Where a shop's installer puts the file machine-wide.
constexpr std::string_view kFixedPlaces[] = {
    "/Library/Application Support/Corvane/branding.json",
    "/Library/Application Support/Kelvaro/branding.json",
    "/usr/local/etc/corvane/branding.json",
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// null clears the value, so that a later duplicate key can take an answer back.
json::Field OptionalBoolField(std::string_view name, std::optional<bool>* out) {
  return {name, [out](const json::Value& v) -> Error {
            if (v.kind == json::Value::Kind::kNull) {
              out->reset();
              return std::nullopt;
            }
            if (v.kind != json::Value::Kind::kBool) {
              return "expected a boolean, found " + std::string(json::KindName(v.kind));
            }
            *out = v.boolean;
            return std::nullopt;
          }};
}

Error DecodeTelemetry(const json::Value& value, FleetTelemetryConfig& block) {
  const json::Field fields[] = {
      json::BoolField("Enabled", &block.Enabled),
      json::StringField("TokenId", &block.TokenId),
      json::StringField("EndpointUrl", &block.EndpointUrl),
      OptionalBoolField("ReportOnAlert", &block.ReportOnAlert),
      json::Int64Field("LanBenchPort", &block.LanBenchPort),
      json::StringField("ShopSubnet", &block.ShopSubnet),
  };
  return json::DecodeObject(value, fields);
}

Error DecodeSupportBranding(const json::Value& value, SupportBranding& branding) {
  const json::Field fields[] = {
      json::StringField("CompanyName", &branding.CompanyName),
      json::StringField("PhoneNumber", &branding.PhoneNumber),
      json::StringField("SupportUrl", &branding.SupportUrl),
      json::StringField("BrandingToken", &branding.BrandingToken),
      json::StringField("TicketUploadUrl", &branding.TicketUploadUrl),
      json::StringField("TicketApiKey", &branding.TicketApiKey),
      json::StringField("ShopBenchSecret", &branding.ShopBenchSecret),
      json::StringField("RemoteTool", &branding.RemoteTool),
      json::StringField("RemoteToolName", &branding.RemoteToolName),
      json::StringListField("WhitelistedRATs", &branding.WhitelistedRATs),
      json::OptionalObjectField("FleetTelemetry", &branding.FleetTelemetry, DecodeTelemetry),
      json::OptionalObjectField("FleetBeacon", &branding.FleetBeacon, DecodeTelemetry),
  };
  return json::DecodeObject(value, fields);
}

Error DecodeBrandFile(const json::Value& value, BrandFile& file) {
  const json::Field fields[] = {
      json::OptionalObjectField("SupportBranding", &file.SupportBranding, DecodeSupportBranding),
      json::StringField("CompanyName", &file.CompanyName),
      json::StringField("BrandingToken", &file.BrandingToken),
      json::OptionalObjectField("FleetTelemetry", &file.FleetTelemetry, DecodeTelemetry),
      json::OptionalObjectField("FleetBeacon", &file.FleetBeacon, DecodeTelemetry),
  };
  return json::DecodeObject(value, fields);
}

// Nested files carry everything under "SupportBranding"; flat ones only four values.
SupportBranding BrandingInForce(const BrandFile& file) {
  if (file.SupportBranding) return *file.SupportBranding;
  SupportBranding branding;
  branding.CompanyName = file.CompanyName;
  branding.BrandingToken = file.BrandingToken;
  branding.FleetTelemetry = file.FleetTelemetry;
  branding.FleetBeacon = file.FleetBeacon;
  return branding;
}

// The first block that switches reporting on: an enabled FleetTelemetry, an enabled FleetBeacon,
// or one made from the ticket settings.
std::optional<FleetTelemetryConfig> EnablingBlock(const SupportBranding& branding) {
  if (branding.FleetTelemetry && branding.FleetTelemetry->Enabled) return branding.FleetTelemetry;
  if (branding.FleetBeacon && branding.FleetBeacon->Enabled) return branding.FleetBeacon;
  if (!branding.TicketUploadUrl.empty() &&
      (!branding.BrandingToken.empty() || !branding.TicketApiKey.empty())) {
    FleetTelemetryConfig derived;
    derived.Enabled = true;
    derived.TokenId = branding.BrandingToken;
    derived.EndpointUrl = branding.TicketUploadUrl;
    return derived;
  }
  return std::nullopt;
}

}  // namespace

ActiveConfig UnbrandedLocalConfig() {
  ActiveConfig config;
  config.Branding.CompanyName = "Unbranded-Local";
  config.Telemetry.TokenId = "LOCAL";
  return config;
}

std::vector<std::string> CandidateBrandPaths(std::string_view explicit_path,
                                             std::string_view executable) {
  std::vector<std::string> candidates;
  if (!explicit_path.empty()) {
    candidates.emplace_back(explicit_path);
    const std::string folder = fsutil::Dir(explicit_path);
    for (std::string_view name : kBesideExplicit) {
      candidates.push_back(fsutil::Join({folder, name}));
    }
  }
  if (!executable.empty()) {
    const std::string folder = fsutil::Dir(executable);
    for (std::string_view name : kBesideExecutable) {
      candidates.push_back(fsutil::Join({folder, name}));
    }
  }
  for (std::string_view place : kFixedPlaces) candidates.push_back(sysroot::Path(place));
  return candidates;
}

std::vector<std::string> CandidateBrandPaths(std::string_view explicit_path) {
  // The path the system started us by, links not resolved: an agent reached through a link
  // finds the branding beside the link.
  return CandidateBrandPaths(explicit_path, platform::ExecutablePath());
}

std::optional<ActiveConfig> ConfigFromBrandFile(std::string_view content,
                                                std::string_view source_path) {
  if (content.size() >= kByteOrderMark.size() && content.starts_with(kByteOrderMark)) {
    content.remove_prefix(kByteOrderMark.size());
  }
  Result<BrandFile> file = json::DecodeDocument<BrandFile>(content, DecodeBrandFile);
  if (!file.ok()) return std::nullopt;

  SupportBranding branding = BrandingInForce(file.value);
  std::optional<FleetTelemetryConfig> block = EnablingBlock(branding);
  if (!block) return std::nullopt;
  // A blank endpoint passes the whole file over; the other blocks are not tried. The stored
  // endpoint keeps its blanks.
  if (unicode::TrimSpace(block->EndpointUrl).empty()) return std::nullopt;
  if (block->LanBenchPort == 0) block->LanBenchPort = kDefaultLanBenchPort;

  ActiveConfig config;
  config.SourcePath = std::string(source_path);
  config.Branding = std::move(branding);
  config.Telemetry = std::move(*block);
  config.ActiveMode = "4";
  config.AllowCustPII = true;
  return config;
}

Result<ActiveConfig> LoadActiveConfigFrom(std::span<const std::string> candidates) {
  for (const std::string& candidate : candidates) {
    // The file names the endpoint the Mac's report goes to: one another account made or can
    // change (a place below /Users/Shared, say) counts as absent, like a missing one.
    Result<std::string> content = sharedtree::ReadTrusted(candidate);
    if (!content.ok()) continue;
    if (std::optional<ActiveConfig> config = ConfigFromBrandFile(content.value, candidate)) {
      return Ok(std::move(*config));
    }
  }
  return Fail<ActiveConfig>(std::string(kDormantError));
}

Result<ActiveConfig> LoadActiveConfig(std::string_view explicit_path) {
  return LoadActiveConfigFrom(CandidateBrandPaths(explicit_path));
}

}  // namespace sondrel
