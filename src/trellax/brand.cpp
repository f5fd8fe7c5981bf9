/*
 * Builds the branding in layers: the compiled-in texts form a complete record, and a decoded JSON
 * document then replaces single fields of it. Two parallel tables, member pointers and JSON keys,
 * drive decoding, and the merge walks the member pointers again. Loading reads the file's text and
 * passes it through that same merge, so a failed read or decode still yields a full record.
 */
#include "trellax/brand.h"

#include "build_settings.h"
#include "common/fsutil.h"
#include "common/json_read.h"
#include "trellax/config_file.h"

namespace trellax {
namespace {

// The fields in record order, shared by decoding and merging.
constexpr std::string BrandConfig::*kFields[] = {
    &BrandConfig::ShopName,     &BrandConfig::PhoneNumber,  &BrandConfig::PhonePrompt,
    &BrandConfig::SupportEmail, &BrandConfig::Website,      &BrandConfig::AlertTitle,
    &BrandConfig::SubHeader,    &BrandConfig::AlertMessage, &BrandConfig::TechnicianNote};
// Paired with kFields by index: entry 1, "PhoneNumber", fills BrandConfig::PhoneNumber. The
// assertion below compares only the lengths, so a changed order would compile and put texts in the
// wrong fields.
constexpr std::string_view kKeys[] = {"ShopName",     "PhoneNumber",  "PhonePrompt",
                                      "SupportEmail", "Website",      "AlertTitle",
                                      "SubHeader",    "AlertMessage", "TechnicianNote"};
static_assert(std::size(kFields) == std::size(kKeys));

Error DecodeBrand(const json::Value& value, BrandConfig& brand) {
  std::vector<json::Field> fields;
  for (size_t i = 0; i < std::size(kFields); ++i) {
    // Each entry points into `brand`, which must therefore stay in place until DecodeObject
    // returns.
    fields.push_back(json::StringField(kKeys[i], &(brand.*kFields[i])));
  }
  return json::DecodeObject(value, fields);
}

}  // namespace

BrandConfig DefaultBrandConfig() {
  BrandConfig brand;
  brand.ShopName = "Ondracor";
  brand.PhoneNumber = build_settings::kDefaultPhoneNumber;
  brand.PhonePrompt = "Call or Text";
  brand.SupportEmail = build_settings::kDefaultSupportEmail;
  brand.Website = build_settings::kDefaultWebsite;
  brand.AlertTitle = "THE SCREEN SHOWING BEHIND THIS PROMPT IS A SCAM";
  brand.SubHeader = "Browser audio muted. Never call anyone you do not know or trust.";
  // One fixed text: it names the default shop and number even when a file replaces those.
  brand.AlertMessage =
      std::string(
          "A browser tab or remote tool has seized your screen to scare you into calling "
          "an unauthorized call center. If anyone is on the phone saying 'that is just "
          "our tool' or threatening arrest, THEY ARE A SCAMMER. If you need assistance, "
          "please Call or Text Ondracor at ") +
      build_settings::kDefaultPhoneNumber + ".";
  brand.TechnicianNote =
      "Apple, Microsoft, banks, and Law Enforcement will NEVER freeze your screen, demand remote "
      "access, threaten arrest, or ask for payment via gift cards or Bitcoin.";
  return brand;
}

BrandConfig BrandConfigFromJson(std::string_view document) {
  BrandConfig merged = DefaultBrandConfig();
  Result<BrandConfig> decoded = json::DecodeDocument<BrandConfig>(document, DecodeBrand);
  // One decoding error drops the whole document, including fields that were valid.
  if (!decoded.ok()) return merged;
  for (auto field : kFields) {
    // Empty means "keep the default": with ShopName "Acme" and Website "", only the shop name
    // changes, and no document can blank a text.
    if (!(decoded.value.*field).empty()) merged.*field = decoded.value.*field;
  }
  return merged;
}

BrandConfig LoadBrandConfig(const Layout& layout) {
  Result<std::string> text = ReadConfigFile(layout, "brand.json");
  if (!text.ok()) return DefaultBrandConfig();
  return BrandConfigFromJson(text.value);
}

}  // namespace trellax
