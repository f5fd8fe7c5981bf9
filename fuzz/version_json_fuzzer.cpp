// "version.json", the local override and the server's answer, through
// trellax::DecodeVersionManifest:
//   - decoding succeeds only for a document that parses as a JSON object, and then every text is
//     valid UTF-8;
//   - decoded over the local record (this build's version and the default address) and over a
//     fresh record, fields the document leaves out keep what they held and all others agree;
//   - a decoded record written back with json::Writer decodes to the same record;
//   - the same input always decodes the same.
#include "fuzz_support.h"
#include "trellax/layout.h"
#include "trellax/updater.h"

namespace {

using trellax::VersionManifest;

constexpr std::string VersionManifest::*kTexts[] = {
    &VersionManifest::Product,     &VersionManifest::Version, &VersionManifest::ReleaseName,
    &VersionManifest::BuildDate,   &VersionManifest::Channel, &VersionManifest::ManifestURL,
    &VersionManifest::DownloadURL, &VersionManifest::Sha256,  &VersionManifest::UpdateNotes};
constexpr std::string_view kTextKeys[] = {"product",      "version", "release_name",
                                          "build_date",   "channel", "manifest_url",
                                          "download_url", "sha256",  "update_notes"};

bool Same(const VersionManifest& a, const VersionManifest& b) {
  for (auto field : kTexts) {
    if (a.*field != b.*field) return false;
  }
  return a.PublicAutoUpdateAvailable == b.PublicAutoUpdateAvailable;
}

// A record whose every field holds `mark`; a field that still holds it after decoding, with two
// different marks, was left out by the document.
VersionManifest Marked(const char* mark, bool flag) {
  VersionManifest m;
  for (auto field : kTexts) m.*field = mark;
  m.PublicAutoUpdateAvailable = flag;
  return m;
}

std::string Written(const VersionManifest& m) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  for (std::size_t i = 0; i < std::size(kTexts); ++i) w.Key(kTextKeys[i]).String(m.*kTexts[i]);
  w.Key("public_autoupdate_available").Bool(m.PublicAutoUpdateAvailable);
  w.EndObject();
  return w.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);

  VersionManifest fresh;  // the server's answer is decoded into an empty record
  const Error error = trellax::DecodeVersionManifest(text, fresh);
  VersionManifest local;  // the override is decoded over this build's values
  local.Version = trellax::kProductVersion;
  local.ManifestURL = "https://updates.example/version.json";
  const VersionManifest local_before = local;
  const Error local_error = trellax::DecodeVersionManifest(text, local);
  VersionManifest marked = Marked("mark one", true);
  VersionManifest marked2 = Marked("mark two", false);
  const Error marked_error = trellax::DecodeVersionManifest(text, marked);
  const Error marked2_error = trellax::DecodeVersionManifest(text, marked2);
  FUZZ_REQUIRE(error == local_error && error == marked_error && error == marked2_error,
               "the verdict depends on the record decoded over");
  VersionManifest fresh_again;
  FUZZ_REQUIRE(trellax::DecodeVersionManifest(text, fresh_again) == error,
               "the same answer decoded differently");
  if (error) {
    FUZZ_REQUIRE(!error->empty(), "a rejection says why");
    return 0;
  }
  FUZZ_REQUIRE(Same(fresh, fresh_again), "the same answer decoded differently");

  const Result<json::Value> doc = json::Parse(text);
  FUZZ_REQUIRE(doc.ok() && doc.value.kind == json::Value::Kind::kObject,
               "decoded a document that is not a JSON object");
  for (auto field : kTexts) {
    FUZZ_REQUIRE(fuzz_support::IsValidUtf8(fresh.*field), "a text with invalid UTF-8");
    // Left out (or null): the marked record still has its mark, the fresh one nothing.
    const bool left_out = marked.*field == "mark one" && marked2.*field == "mark two";
    FUZZ_REQUIRE(left_out ? (fresh.*field).empty() && local.*field == local_before.*field
                          : marked.*field == fresh.*field && local.*field == fresh.*field,
                 "a field depends on the record decoded over");
  }
  const bool flag_left_out = marked.PublicAutoUpdateAvailable && !marked2.PublicAutoUpdateAvailable;
  FUZZ_REQUIRE(flag_left_out
                   ? !local.PublicAutoUpdateAvailable && !fresh.PublicAutoUpdateAvailable
                   : local.PublicAutoUpdateAvailable == fresh.PublicAutoUpdateAvailable &&
                         marked.PublicAutoUpdateAvailable == fresh.PublicAutoUpdateAvailable,
               "the public channel flag depends on the record decoded over");

  VersionManifest back;
  FUZZ_REQUIRE(!trellax::DecodeVersionManifest(Written(fresh), back) && Same(back, fresh),
               "the record written back decodes to another record");
  return 0;
}
