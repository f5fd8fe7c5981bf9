// The agent's branding file through sondrel::ConfigFromBrandFile:
//   - a file that enables the agent gives a configuration with the source path, mode "4",
//     customer names allowed, an enabled block with a non-blank endpoint and a port that is not 0,
//     and that block is the first of the documented three (FleetTelemetry, FleetBeacon, one made
//     from the ticket settings); every text is valid UTF-8;
//   - the branding in force written back as a nested file gives the same configuration, and so
//     does the flat form when the branding has nothing but the four flat members;
//   - a byte order mark in front of a file that has none changes nothing;
//   - the same file always gives the same outcome.
#include "fuzz_support.h"
#include "sondrel/brand.h"

namespace {

using sondrel::ActiveConfig;
using sondrel::FleetTelemetryConfig;
using sondrel::SupportBranding;

// Each call to the reader gets this same path, so two outcomes can differ only because of the
// text; the entry point also expects it back unchanged as SourcePath.
constexpr std::string_view kSource = "/Shop/config/branding.json";

// Compares member by member, so a member added to the struct must be added here too, or a
// difference in it goes unnoticed. ReportOnAlert is optional, and unset does not equal a set
// false.
bool Same(const FleetTelemetryConfig& a, const FleetTelemetryConfig& b) {
  return a.Enabled == b.Enabled && a.TokenId == b.TokenId && a.EndpointUrl == b.EndpointUrl &&
         a.ReportOnAlert == b.ReportOnAlert && a.LanBenchPort == b.LanBenchPort &&
         a.ShopSubnet == b.ShopSubnet;
}

bool Same(const std::optional<FleetTelemetryConfig>& a,
          const std::optional<FleetTelemetryConfig>& b) {
  // The has_value test comes first, so *b is read only when both sides hold a block; two missing
  // blocks count as equal.
  return a.has_value() == b.has_value() && (!a || Same(*a, *b));
}

bool Same(const SupportBranding& a, const SupportBranding& b) {
  return a.CompanyName == b.CompanyName && a.PhoneNumber == b.PhoneNumber &&
         a.SupportUrl == b.SupportUrl && a.BrandingToken == b.BrandingToken &&
         a.TicketUploadUrl == b.TicketUploadUrl && a.TicketApiKey == b.TicketApiKey &&
         a.ShopBenchSecret == b.ShopBenchSecret && a.RemoteTool == b.RemoteTool &&
         a.RemoteToolName == b.RemoteToolName && a.WhitelistedRATs == b.WhitelistedRATs &&
         Same(a.FleetTelemetry, b.FleetTelemetry) && Same(a.FleetBeacon, b.FleetBeacon);
}

// Two rejections are the same outcome, and a rejection never equals a configuration. That lets the
// checks below compare results before knowing whether the file was accepted.
bool Same(const std::optional<ActiveConfig>& a, const std::optional<ActiveConfig>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->SourcePath == b->SourcePath && Same(a->Branding, b->Branding) &&
         Same(a->Telemetry, b->Telemetry) && a->ActiveMode == b->ActiveMode &&
         a->AllowCustPII == b->AllowCustPII;
}

// A missing block is written as an explicit null rather than left out, so the round trip also
// requires the reader to take null as no block.
void WriteBlock(json::Writer& w, std::string_view key,
                const std::optional<FleetTelemetryConfig>& b) {
  w.Key(key);
  if (!b) {
    w.Null();
    return;
  }
  w.BeginObject();
  w.Key("Enabled").Bool(b->Enabled);
  w.Key("TokenId").String(b->TokenId);
  w.Key("EndpointUrl").String(b->EndpointUrl);
  w.Key("ReportOnAlert");
  // This asks whether a value is present, not whether it is true: a set false is written as false,
  // and only an unset one becomes null.
  if (b->ReportOnAlert) {
    w.Bool(*b->ReportOnAlert);
  } else {
    w.Null();
  }
  w.Key("LanBenchPort").Int(b->LanBenchPort);
  w.Key("ShopSubnet").String(b->ShopSubnet);
  w.EndObject();
}

// Writes each member that Same compares, empty texts included, so a member the reader drops or
// mixes up shows as a difference after reading back.
std::string Nested(const SupportBranding& b) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  w.Key("SupportBranding").BeginObject();
  w.Key("CompanyName").String(b.CompanyName);
  w.Key("PhoneNumber").String(b.PhoneNumber);
  w.Key("SupportUrl").String(b.SupportUrl);
  w.Key("BrandingToken").String(b.BrandingToken);
  w.Key("TicketUploadUrl").String(b.TicketUploadUrl);
  w.Key("TicketApiKey").String(b.TicketApiKey);
  w.Key("ShopBenchSecret").String(b.ShopBenchSecret);
  w.Key("RemoteTool").String(b.RemoteTool);
  w.Key("RemoteToolName").String(b.RemoteToolName);
  w.Key("WhitelistedRATs").BeginArray();
  for (const std::string& rat : b.WhitelistedRATs) w.String(rat);
  w.EndArray();
  WriteBlock(w, "FleetTelemetry", b.FleetTelemetry);
  WriteBlock(w, "FleetBeacon", b.FleetBeacon);
  w.EndObject();
  // Top-level members are ignored beside a nested branding.
  w.Key("CompanyName").String("not the shop");
  // This block is enabled and stands after the nested object, so a reader that merged top-level
  // members or let the last one win would return a different FleetBeacon.
  w.Key("FleetBeacon").BeginObject().Key("Enabled").Bool(true).EndObject();
  w.EndObject();
  return w.text();
}

// Tests exactly the members that Flat leaves out. If one of them had content, the flat form would
// lose it and the comparison would fail although the reader did nothing wrong.
bool OnlyFlatMembers(const SupportBranding& b) {
  return b.PhoneNumber.empty() && b.SupportUrl.empty() && b.TicketUploadUrl.empty() &&
         b.TicketApiKey.empty() && b.ShopBenchSecret.empty() && b.RemoteTool.empty() &&
         b.RemoteToolName.empty() && b.WhitelistedRATs.empty();
}

// The odd case of the first two keys is deliberate input: the round trip holds only if keys are
// matched without regard to case.
std::string Flat(const SupportBranding& b) {
  json::Writer w(json::Layout::kCompact);
  w.BeginObject();
  w.Key("companyname").String(b.CompanyName);
  w.Key("BRANDINGTOKEN").String(b.BrandingToken);
  WriteBlock(w, "FleetTelemetry", b.FleetTelemetry);
  WriteBlock(w, "FleetBeacon", b.FleetBeacon);
  // A null here must count as no nested branding, otherwise the flat members above would be
  // ignored.
  w.Key("SupportBranding").Null();
  w.EndObject();
  return w.text();
}

// The documented choice of the enabling block, without the endpoint test and port default.
std::optional<FleetTelemetryConfig> FirstEnablingBlock(const SupportBranding& b) {
  // A block that is present but disabled is passed over and does not end the search: with
  // FleetTelemetry disabled and FleetBeacon enabled, the result is FleetBeacon.
  if (b.FleetTelemetry && b.FleetTelemetry->Enabled) return b.FleetTelemetry;
  if (b.FleetBeacon && b.FleetBeacon->Enabled) return b.FleetBeacon;
  // The upload address is required, but either credential will do. With only TicketApiKey set, the
  // derived block is enabled with an empty TokenId. Members not assigned here keep the struct's
  // defaults, and the caller's comparison expects those too.
  if (!b.TicketUploadUrl.empty() && (!b.BrandingToken.empty() || !b.TicketApiKey.empty())) {
    FleetTelemetryConfig derived;
    derived.Enabled = true;
    derived.TokenId = b.BrandingToken;
    derived.EndpointUrl = b.TicketUploadUrl;
    return derived;
  }
  return std::nullopt;
}

// Gathers pointers into c instead of copies, so c must stay unchanged until the loop ends.
// SourcePath and ActiveMode are left out because the caller compares them with fixed texts.
void CheckTexts(const ActiveConfig& c) {
  const SupportBranding& b = c.Branding;
  std::vector<const std::string*> texts = {&b.CompanyName,
                                           &b.PhoneNumber,
                                           &b.SupportUrl,
                                           &b.BrandingToken,
                                           &b.TicketUploadUrl,
                                           &b.TicketApiKey,
                                           &b.ShopBenchSecret,
                                           &b.RemoteTool,
                                           &b.RemoteToolName,
                                           &c.Telemetry.TokenId,
                                           &c.Telemetry.EndpointUrl,
                                           &c.Telemetry.ShopSubnet};
  for (const std::string& rat : b.WhitelistedRATs) texts.push_back(&rat);
  // Both blocks are checked besides Telemetry, since a disabled or unchosen block can carry text
  // of its own.
  for (const auto* block : {&b.FleetTelemetry, &b.FleetBeacon}) {
    if (*block) {
      for (const std::string* s :
           {&(*block)->TokenId, &(*block)->EndpointUrl, &(*block)->ShopSubnet}) {
        texts.push_back(s);
      }
    }
  }
  for (const std::string* s : texts) {
    FUZZ_REQUIRE(fuzz_support::IsValidUtf8(*s), "a text with invalid UTF-8");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);
  const std::optional<ActiveConfig> config = sondrel::ConfigFromBrandFile(text, kSource);
  FUZZ_REQUIRE(Same(config, sondrel::ConfigFromBrandFile(text, kSource)),
               "the same file read differently");
  // Input that already starts with the mark is skipped, because the rule covers one added mark,
  // not two.
  if (!text.starts_with("\xEF\xBB\xBF")) {
    FUZZ_REQUIRE(
        Same(config, sondrel::ConfigFromBrandFile("\xEF\xBB\xBF" + std::string(text), kSource)),
        "a byte order mark in front changed the outcome");
  }
  // Rejection is a valid outcome; everything below dereferences config.
  if (!config) return 0;

  std::string_view body = text;
  // Only the view is shortened, by the mark's three bytes, so json::Parse receives the document
  // alone.
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  const Result<json::Value> doc = json::Parse(body);
  FUZZ_REQUIRE(doc.ok() && doc.value.kind == json::Value::Kind::kObject,
               "a file that is not a JSON object enabled the agent");
  FUZZ_REQUIRE(config->SourcePath == kSource && config->ActiveMode == "4" && config->AllowCustPII,
               "a configuration from a file without its source, mode or customer permission");
  const FleetTelemetryConfig& t = config->Telemetry;
  FUZZ_REQUIRE(t.Enabled, "the enabling block is not enabled");
  FUZZ_REQUIRE(!unicode::TrimSpace(t.EndpointUrl).empty(),
               "an enabling block with a blank endpoint");
  FUZZ_REQUIRE(t.LanBenchPort != 0, "the bench port was not defaulted");
  std::optional<FleetTelemetryConfig> first = FirstEnablingBlock(config->Branding);
  FUZZ_REQUIRE(first.has_value(), "enabled without an enabling block");
  // The branding may still hold port 0 while Telemetry carries the default, so the default is
  // filled in before comparing; any other port must match as it stands.
  if (first->LanBenchPort == 0) first->LanBenchPort = sondrel::kDefaultLanBenchPort;
  FUZZ_REQUIRE(Same(*first, t), "the enabling block is not the first of the three");
  CheckTexts(*config);

  // Only the branding is written back, so the reader has to choose the block and fill in the port
  // afresh and still arrive at the same Telemetry.
  FUZZ_REQUIRE(Same(sondrel::ConfigFromBrandFile(Nested(config->Branding), kSource), config),
               "the branding written back as a nested file reads differently");
  if (OnlyFlatMembers(config->Branding)) {
    FUZZ_REQUIRE(Same(sondrel::ConfigFromBrandFile(Flat(config->Branding), kSource), config),
                 "the branding written back as a flat file reads differently");
  }
  return 0;
}
