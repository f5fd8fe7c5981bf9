/*
 * Decides from the head alone whether an upload's body is worth reading, then turns a report's
 * body into a Report and derives its identities. Admit works without touching the body and settles
 * the upload's kind, its key and its length. ParseReport decodes the JSON, MacKey names the Mac it
 * came from, and the two digests identify the upload, one by its exact bytes and one by its
 * decoded facts. The functions share no state, but the digests rely on libsodium, which has to be
 * started first.
 */
#include "shop/report.h"

#include <sodium.h>

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/json_read.h"

namespace shop {
namespace {

// substr stops at the end of the text, so a text shorter than the prefix simply compares unequal.
bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters from b as a has. The
  // casts matter too: tolower is undefined for a negative char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// A header value without the blanks HTTP allows around it.
std::string_view Trimmed(std::string_view value) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!value.empty() && blank(value.front())) value.remove_prefix(1);
  while (!value.empty() && blank(value.back())) value.remove_suffix(1);
  return value;
}

// The key a request carries: X-API-Key, a Bearer Authorization, or both when they agree.
std::optional<std::string> PresentedKey(const RequestHead& head) {
  // These views point into `head`; only the key finally chosen is copied.
  std::optional<std::string_view> from_header;
  if (head.api_key) from_header = Trimmed(*head.api_key);
  std::optional<std::string_view> from_bearer;
  if (head.authorization) {
    const std::string_view value = Trimmed(*head.authorization);
    constexpr std::string_view kScheme = "bearer ";
    // The scheme with its blank takes 7 characters, so a value needs at least 8 to hold a key. Any
    // other Authorization refuses the request even when X-API-Key is present.
    if (value.size() <= kScheme.size() ||
        !EqualsIgnoringCase(value.substr(0, kScheme.size()), kScheme)) {
      return std::nullopt;  // another scheme, or none: not a key of ours
    }
    from_bearer = Trimmed(value.substr(kScheme.size()));
  }
  // Two different keys leave it unclear which shop is meant, so neither is used and Admit answers
  // 401. A blank X-API-Key beside a real Bearer key counts as different.
  if (from_header && from_bearer && *from_header != *from_bearer) return std::nullopt;
  const std::optional<std::string_view> key = from_header ? from_header : from_bearer;
  if (!key || key->empty()) return std::nullopt;
  return std::string(*key);
}

std::optional<std::size_t> DecimalLength(std::string_view text) {
  text = Trimmed(text);
  // Nineteen digits always fit an unsigned 64-bit number, whose largest value has twenty.
  if (text.empty() || text.size() > 19) return std::nullopt;
  std::size_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first character that is no digit: "12a" reads 12 but ends early and is
  // refused, as are "+5" and "-5".
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void AddField(crypto_generichash_state& state, std::string_view field) {
  // Length first, so that ("ab", "c") and ("a", "bc") differ.
  const std::uint64_t length = field.size();
  // The length goes in as the machine holds it in memory, so digests agree only between machines
  // of the same byte order.
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&length), sizeof length);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(field.data()),
                            field.size());
}

}  // namespace

// The first check that fails sets the status and ends the judgement: path, method, framing, key,
// then length. A sender without a key therefore gets 401 whatever length it declares. The key and
// body length are filled in only when all checks have passed.
Admission Admit(const RequestHead& head) {
  Admission admission;
  const std::string_view target = head.target;
  // Without a '?', find returns npos and substr keeps the whole target.
  const std::string_view path = target.substr(0, target.find('?'));
  if (path == kReportPath) {
    admission.kind = Upload::kReport;
  } else if (path == kTicketsPath) {
    admission.kind = Upload::kTickets;
  } else {
    admission.status = 404;
    return admission;
  }
  if (head.method != "POST") {
    admission.status = 405;
    return admission;
  }
  // One address may serve both uploads: the agent names which one it sends.
  if (head.user_agent) {
    // The agent's name outranks the path, and must be settled before the size limit is chosen by
    // kind below.
    if (StartsWith(*head.user_agent, kTicketsAgent)) admission.kind = Upload::kTickets;
    if (StartsWith(*head.user_agent, kReportAgent)) admission.kind = Upload::kReport;
  }
  if (head.transfer_encoding) {
    // A body framed two ways is how requests are smuggled past a proxy; one framed only by
    // chunks has no length to check before it is read.
    admission.status = head.content_length ? 400 : 411;
    return admission;
  }
  std::optional<std::string> key = PresentedKey(head);
  if (!key) {
    admission.status = 401;
    return admission;
  }
  if (!head.content_length) {
    admission.status = 411;
    return admission;
  }
  const std::optional<std::size_t> length = DecimalLength(*head.content_length);
  if (!length) {
    admission.status = 400;
    return admission;
  }
  const std::size_t limit = admission.kind == Upload::kReport ? kMaxReportBytes : kMaxTicketBytes;
  // A body of exactly the limit is admitted, and so is a length of 0.
  if (*length > limit) {
    admission.status = 413;
    return admission;
  }
  admission.key = std::move(*key);
  admission.body_length = *length;
  return admission;
}

Result<Report> ParseReport(std::string_view body) {
  Result<json::Value> document = json::Parse(body, kMaxReportDepth);
  if (!document.ok()) return Fail<Report>(std::move(*document.error));
  Report report;
  // Each entry ties a name in the JSON to the address of a member of `report`, so `report` must
  // stay in place until DecodeObject has run. The quoted names are what is looked for in the body;
  // a member can be renamed freely, as filevault shows, which is filled from BitLockerStatus.
  const json::Field fields[] = {
      json::StringField("TokenId", &report.token_id),
      json::StringField("Serial", &report.serial),
      json::StringField("MachineName", &report.machine_name),
      json::StringField("Model", &report.model),
      json::StringField("OS", &report.os),
      json::StringField("CPU", &report.cpu),
      json::DoubleField("RAM_GB", &report.ram_gb),
      json::StringField("Brand", &report.brand),
      json::StringField("TicketId", &report.ticket_id),
      json::StringField("Technician", &report.technician),
      json::StringField("Customer", &report.customer),
      json::StringField("BackupStatus", &report.backup_status),
      json::StringField("LastBackupTime", &report.last_backup),
      json::StringField("BitLockerStatus", &report.filevault),
      json::StringField("TriggerEvent", &report.trigger),
      json::StringField("LastAlertDetail", &report.alert),
      json::StringField("Timestamp", &report.timestamp),
  };
  if (Error error = json::DecodeObject(document.value, fields)) {
    return Fail<Report>(std::move(*error));
  }
  return Ok(std::move(report));
}

std::string MacKey(const Report& report) {
  if (!report.serial.empty()) return report.serial;
  // The prefix keeps a machine name apart from a serial with the same text: a Mac named "A1"
  // becomes "name:A1".
  return "name:" + report.machine_name;
}

Digest DigestOf(std::string_view bytes) {
  // The digest covers the bytes as they came, so the same facts with other spacing give another
  // value; FactsDigest is the one that ignores such differences.
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  return digest;
}

// Leaves out the trigger, alert and timestamp, so two reports that differ only in these have the
// same digest. The order of the fields is part of the result: adding, dropping or moving one
// changes the digest of every report.
Digest FactsDigest(const Report& report) {
  crypto_generichash_state state;
  Digest digest{};
  crypto_generichash_init(&state, nullptr, 0, digest.size());
  char ram[32];
  // to_chars writes the shortest text that reads back as the same number and ignores the locale,
  // so 16.0 is always "16". Should it fail, the field counts as empty.
  const auto [end, error] = std::to_chars(ram, ram + sizeof ram, report.ram_gb);
  const std::string_view ram_text(ram,
                                  error == std::errc() ? static_cast<std::size_t>(end - ram) : 0);
  for (const std::string_view field :
       {std::string_view(report.token_id), std::string_view(report.serial),
        std::string_view(report.machine_name), std::string_view(report.model),
        std::string_view(report.os), std::string_view(report.cpu), ram_text,
        std::string_view(report.brand), std::string_view(report.ticket_id),
        std::string_view(report.technician), std::string_view(report.customer),
        std::string_view(report.backup_status), std::string_view(report.last_backup),
        std::string_view(report.filevault)}) {
    AddField(state, field);
  }
  // The state is spent after this call; another digest needs a new init.
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

std::string Hex(const Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(digest.size() * 2);
  for (const std::uint8_t byte : digest) {
    // High half first: 0xA7 gives 10, 'a', then 7, '7'. A small byte keeps its leading zero, so
    // the text is always twice the digest's size.
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

}  // namespace shop
