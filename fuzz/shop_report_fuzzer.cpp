// A diagnostic report's body as the shop server reads it, through shop::ParseReport:
//   - reading succeeds only for a JSON object, and then every kept text is valid UTF-8;
//   - the same input always reads the same, and has the same digests;
//   - a report written back as JSON reads to the same report;
//   - whatever the alert says, it opens at most the incident its own tag names.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "shop/incidents.h"
#include "shop/report.h"

namespace {

// Paired by index with kKeys: entry 12, filevault, is written under "BitLockerStatus". Adding,
// removing or moving an entry here needs the same change there. ram_gb is not a text, so Same and
// the write-back handle it on their own.
constexpr std::string shop::Report::*kTexts[] = {&shop::Report::token_id,
                                                 &shop::Report::serial,
                                                 &shop::Report::machine_name,
                                                 &shop::Report::model,
                                                 &shop::Report::os,
                                                 &shop::Report::cpu,
                                                 &shop::Report::brand,
                                                 &shop::Report::ticket_id,
                                                 &shop::Report::technician,
                                                 &shop::Report::customer,
                                                 &shop::Report::backup_status,
                                                 &shop::Report::last_backup,
                                                 &shop::Report::filevault,
                                                 &shop::Report::trigger,
                                                 &shop::Report::alert,
                                                 &shop::Report::timestamp};
// The write-back loop takes its bound from kTexts, so a shorter table here would be read past its
// end.
constexpr const char* kKeys[] = {
    "TokenId",      "Serial",         "MachineName",     "Model",        "OS",
    "CPU",          "Brand",          "TicketId",        "Technician",   "Customer",
    "BackupStatus", "LastBackupTime", "BitLockerStatus", "TriggerEvent", "LastAlertDetail",
    "Timestamp"};

// A report member that is neither in kTexts nor compared here can change in the round trip without
// being noticed.
bool Same(const shop::Report& a, const shop::Report& b) {
  for (auto field : kTexts) {
    if (a.*field != b.*field) return false;
  }
  return a.ram_gb == b.ram_gb;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body = fuzz_support::Text(data, size);
  const Result<shop::Report> first = shop::ParseReport(body);
  const Result<shop::Report> second = shop::ParseReport(body);
  // Only the verdicts are compared; the values are compared once both are known to have succeeded.
  FUZZ_REQUIRE(first.ok() == second.ok(), "the same body reads the same");
  FUZZ_REQUIRE(shop::DigestOf(body) == shop::DigestOf(body), "the digest is stable");
  if (!first.ok()) return 0;
  FUZZ_REQUIRE(Same(first.value, second.value), "the same body reads the same");
  // The npos test comes first because it guards the index. For a body of space, line feed, "{}"
  // the first other character is at 2, the brace.
  FUZZ_REQUIRE(body.find_first_not_of(" \t\r\n") != std::string_view::npos &&
                   body[body.find_first_not_of(" \t\r\n")] == '{',
               "only an object is a report");
  nlohmann::ordered_json written = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < std::size(kTexts); ++i) {
    const std::string& text = first.value.*kTexts[i];
    // This has to precede dump() below, which by default throws on a string that is not valid
    // UTF-8.
    FUZZ_REQUIRE(fuzz_support::IsValidUtf8(text), "kept texts are valid UTF-8");
    written[kKeys[i]] = text;
  }
  written["RAM_GB"] = first.value.ram_gb;
  // Empty texts are written too, as "", and must read back as empty.
  const Result<shop::Report> again = shop::ParseReport(written.dump());
  FUZZ_REQUIRE(again.ok() && Same(again.value, first.value),
               "a report written back reads the same");
  // Taken from the parsed reports, not the bytes: the rewritten body may differ from the input in
  // spacing and key order, so DigestOf could not be compared here.
  FUZZ_REQUIRE(shop::FactsDigest(again.value) == shop::FactsDigest(first.value),
               "the same facts have the same digest");
  if (const std::optional<shop::IncidentKind> kind = shop::IncidentFor(first.value.alert)) {
    const std::string_view tag = shop::EventTag(first.value.alert);
    // substr stops at the end of a short alert, so an alert without the colon and space after its
    // tag fails the comparison instead of throwing. With a tag of 4 characters the first 6 are
    // compared.
    FUZZ_REQUIRE(first.value.alert.substr(0, tag.size() + 2) == std::string(tag) + ": ",
                 "an incident's tag opens the alert");
  }
  return 0;
}
