// "brand.json" through trellax::BrandConfigFromJson:
//   - the result is the nine defaults, or each field is the default or a non-empty text of the
//     document; every field is valid UTF-8 and never empty;
//   - it agrees with a plain reading of the documented rules over json::Parse (exact key first,
//     else ignoring case; last occurrence wins; string or null only; anything else, or a top level
//     that is not an object, leaves the defaults);
//   - the record written back with json::Writer reads again as the same record, also with the
//     keys in lower case, after members with unknown keys, and over earlier occurrences;
//   - one member of a wrong type added to that document discards the whole file.
#include "fuzz_support.h"
#include "trellax/brand.h"

namespace {

using trellax::BrandConfig;

constexpr std::string BrandConfig::*kFields[] = {
    &BrandConfig::ShopName,     &BrandConfig::PhoneNumber,  &BrandConfig::PhonePrompt,
    &BrandConfig::SupportEmail, &BrandConfig::Website,      &BrandConfig::AlertTitle,
    &BrandConfig::SubHeader,    &BrandConfig::AlertMessage, &BrandConfig::TechnicianNote};
constexpr std::string_view kKeys[] = {"ShopName",     "PhoneNumber",  "PhonePrompt",
                                      "SupportEmail", "Website",      "AlertTitle",
                                      "SubHeader",    "AlertMessage", "TechnicianNote"};

bool Same(const BrandConfig& a, const BrandConfig& b) {
  for (auto field : kFields) {
    if (a.*field != b.*field) return false;
  }
  return true;
}

// The documented reading, field by field over the parsed members.
BrandConfig Expected(std::string_view text) {
  BrandConfig defaults = trellax::DefaultBrandConfig();
  const Result<json::Value> doc = json::Parse(text);
  if (!doc.ok() || doc.value.kind != json::Value::Kind::kObject) return defaults;
  std::string decoded[std::size(kKeys)];
  for (const json::Member& member : doc.value.members) {
    std::size_t chosen = std::size(kKeys);
    for (std::size_t i = 0; i < std::size(kKeys) && chosen == std::size(kKeys); ++i) {
      if (kKeys[i] == member.key) chosen = i;
    }
    for (std::size_t i = 0; i < std::size(kKeys) && chosen == std::size(kKeys); ++i) {
      if (unicode::EqualFold(kKeys[i], member.key)) chosen = i;
    }
    if (chosen == std::size(kKeys)) continue;
    if (member.value.kind == json::Value::Kind::kString) {
      decoded[chosen] = member.value.text;
    } else if (member.value.kind != json::Value::Kind::kNull) {
      return defaults;
    }
  }
  BrandConfig merged = defaults;
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    if (!decoded[i].empty()) merged.*kFields[i] = decoded[i];
  }
  return merged;
}

enum class Variant { kPlain, kLowerKeys, kNoiseFirst, kWrongType };

std::string Written(const BrandConfig& brand, Variant variant) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  if (variant == Variant::kNoiseFirst) {
    w.Key("ShopNameX").Int(1);
    w.Key("Unknown").BeginArray().Null().Bool(true).EndArray();
    for (std::string_view key : kKeys) w.Key(key).String("overwritten below");
  }
  for (std::size_t i = 0; i < std::size(kKeys); ++i) {
    const std::string key(kKeys[i]);
    w.Key(variant == Variant::kLowerKeys ? unicode::ToLower(key) : key).String(brand.*kFields[i]);
  }
  if (variant == Variant::kWrongType) w.Key("Website").Bool(false);
  w.EndObject();
  return w.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);
  const BrandConfig defaults = trellax::DefaultBrandConfig();
  const BrandConfig brand = trellax::BrandConfigFromJson(text);

  for (std::size_t i = 0; i < std::size(kFields); ++i) {
    const std::string& value = brand.*kFields[i];
    FUZZ_REQUIRE(!value.empty(), "an empty field");
    FUZZ_REQUIRE(fuzz_support::IsValidUtf8(value), "a field with invalid UTF-8");
  }
  FUZZ_REQUIRE(Same(brand, Expected(text)), "the record differs from the documented rules");
  FUZZ_REQUIRE(Same(brand, trellax::BrandConfigFromJson(text)), "the same file read differently");

  for (Variant variant : {Variant::kPlain, Variant::kLowerKeys, Variant::kNoiseFirst}) {
    FUZZ_REQUIRE(Same(trellax::BrandConfigFromJson(Written(brand, variant)), brand),
                 "the record written back reads as another record");
  }
  FUZZ_REQUIRE(Same(trellax::BrandConfigFromJson(Written(brand, Variant::kWrongType)), defaults),
               "a member of the wrong type did not discard the file");
  return 0;
}
