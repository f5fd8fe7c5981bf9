#include "sondrel/reporter.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/fsutil.h"
#include "common/http.h"
#include "common/json_write.h"
#include "common/secret.h"
#include "common/sysroot.h"
#include "common/timefmt.h"
#include "common/unicode.h"
#include "common/url.h"

namespace sondrel {
namespace {

// The only trace a report leaves on the Mac; the agent never reads it back.
constexpr std::string_view kStatusFilePath =
    "/Library/Application Support/Corvane/fleet_telemetry_status.json";

constexpr std::chrono::seconds kReportTimeLimit{5};
constexpr std::chrono::seconds kTicketTimeLimit{8};
// Of any answer only this much is read, and thrown away: nothing a server says is acted on.
constexpr std::size_t kAnswerBytesRead = 4096;

constexpr std::string_view kPlatform = "darwin";
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
constexpr std::string_view kDirection = "ONE_WAY_OUTBOUND_ONLY";
constexpr std::string_view kReportedText =
    "OK (Strictly 1-Way Diagnostic Report; WAN Directives Ignored)";
constexpr std::string_view kNoUploadAddress =
    "no TicketUploadUrl or EndpointUrl configured in branding.json";

// The content of the status file, members in the order written.
struct DispatchStatus {
  std::string LastAttemptUtc;
  std::string LastAttemptLocal;
  std::string TriggerEvent;
  std::string EndpointUrl;
  std::string Direction;
  bool Success = false;
  std::int64_t StatusCode = 0;
  std::string Status;
};

std::string StatusJson(const DispatchStatus& status) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  w.Key("LastAttemptUtc").String(status.LastAttemptUtc);
  w.Key("LastAttemptLocal").String(status.LastAttemptLocal);
  w.Key("TriggerEvent").String(status.TriggerEvent);
  w.Key("EndpointUrl").String(status.EndpointUrl);
  w.Key("Direction").String(status.Direction);
  w.Key("Success").Bool(status.Success);
  w.Key("StatusCode").Int(status.StatusCode);
  w.Key("Status").String(status.Status);
  w.EndObject();
  return w.text();
}

// Several agents may finish at the same moment (one per logged event): each writes its file
// beside the status file and renames it into place, so a reader never sees a torn or mixed file.
// Every failure is silent; the report itself has already happened.
void writeLocalStatus(const std::string& endpoint, const std::string& trigger_event, bool success,
                      int status_code, const std::string& status_text) {
  const std::time_t now = std::time(nullptr);
  DispatchStatus status;
  status.LastAttemptUtc = timefmt::Rfc3339Utc(now);
  status.LastAttemptLocal = timefmt::LocalDateTime(now);
  status.TriggerEvent = trigger_event;
  status.EndpointUrl = endpoint;
  status.Direction = kDirection;
  status.Success = success;
  status.StatusCode = status_code;
  status.Status = status_text;

  const std::string path = sysroot::Path(kStatusFilePath);
  // The status file is the agent's only trace: when it cannot be written there is nobody left
  // to tell, and the agent stays silent by design.
  IgnoreError(fsutil::MkdirAll(fsutil::Dir(path), 0755), "the write below fails in its place");
  IgnoreError(fsutil::WriteFileAtomic(path, StatusJson(status), 0644), "no channel to report on");
}

bool IsSuccess(int status_code) { return status_code >= 200 && status_code <= 299; }

// Every place `text` quotes `address`, as configured or as the HTTP client quotes it (only its
// password masked), becomes url::WithoutSecrets(address).
std::string WithAddressMasked(std::string text, const std::string& address) {
  const std::string shown = url::WithoutSecrets(address);
  for (const std::string& quoted : {address, url::WithoutPassword(address)}) {
    if (quoted.empty() || quoted == shown) continue;
    for (size_t at = text.find(quoted); at != std::string::npos;
         at = text.find(quoted, at + shown.size())) {
      text.replace(at, quoted.size(), shown);
    }
  }
  return text;
}

// What the agent writes or returns never holds a secret: the address the exchange went to is
// shown without its password and query values, and the shop's API key, which leaves the Mac
// only in its own request headers, is masked wherever else it appears.
std::string WithoutSecrets(std::string text, const std::string& address,
                           const std::string& api_key) {
  return secret::Mask(WithAddressMasked(std::move(text), address), {unicode::TrimSpace(api_key)});
}

// Content type and user agent, then the key headers only when the shop configured a key.
std::vector<http::Header> RequestHeaders(std::string user_agent, const std::string& api_key) {
  std::vector<http::Header> headers = {
      {"Content-Type", std::string(kJsonContentType)},
      {"User-Agent", std::move(user_agent)},
  };
  if (!api_key.empty()) {
    headers.push_back({"X-API-Key", api_key});
    headers.push_back({"Authorization", "Bearer " + api_key});
  }
  return headers;
}

http::Request OneWayPost(const std::string& address, std::string body,
                         std::vector<http::Header> headers, std::chrono::seconds limit) {
  http::Request request;
  request.method = http::Method::kPost;
  request.url = address;
  request.headers = std::move(headers);
  request.body = std::move(body);  // its length goes out as Content-Length
  request.timeout = limit;
  request.max_body_bytes = kAnswerBytesRead;
  // A redirect is a failed exchange, never followed: the payload, the tickets and the key go
  // to the address the shop configured or nowhere.
  request.follow_redirects = false;
  return request;
}

}  // namespace

Error SendOneWayDiagnostic(const ActiveConfig& config, const TelemetryPayload& payload) {
  const std::string& key = config.Branding.TicketApiKey;
  // Used exactly as stored: surrounding blanks make the address unusable, not trimmed.
  const std::string& endpoint = config.Telemetry.EndpointUrl;
  const std::string shown_endpoint = WithoutSecrets(endpoint, endpoint, key);
  auto record_failure = [&](const std::string& why) -> Error {
    const std::string text = WithoutSecrets(why, endpoint, key);
    writeLocalStatus(shown_endpoint, payload.TriggerEvent, false, 0, text);
    return text;
  };

  // Writing the payload cannot fail: every member has a JSON form.
  std::string body = PayloadJson(payload, json::Layout::kCompact);
  if (Error unusable = http::CheckUrl(endpoint)) return record_failure(*unusable);

  std::string user_agent =
      "Corvane-OneWayReporter/1.0 (" + std::string(kPlatform) + "; " + payload.AgentBinary + ")";
  Result<http::Response> sent = http::Send(OneWayPost(
      endpoint, std::move(body), RequestHeaders(std::move(user_agent), key), kReportTimeLimit));
  if (!sent.ok()) return record_failure(*sent.error);

  // The answer's status code is all that counts; its body was read up to the cap and dropped,
  // also when reading it failed part way.
  const int code = sent.value.status;
  const bool success = IsSuccess(code);
  writeLocalStatus(shown_endpoint, payload.TriggerEvent, success, code,
                   success ? std::string(kReportedText) : "HTTP " + std::to_string(code));
  if (success) return std::nullopt;
  return "telemetry endpoint returned HTTP " + std::to_string(code);
}

Error SyncBenchTicketsFile(const ActiveConfig& config, const std::string& path) {
  const std::string& key = config.Branding.TicketApiKey;
  // The file is sent as it is: neither parsed nor checked.
  Result<std::string> tickets = fsutil::ReadFile(path);
  if (!tickets.ok()) return secret::Mask(*tickets.error, {unicode::TrimSpace(key)});

  const std::string& address = !config.Branding.TicketUploadUrl.empty()
                                   ? config.Branding.TicketUploadUrl
                                   : config.Telemetry.EndpointUrl;
  if (address.empty()) return std::string(kNoUploadAddress);
  if (Error unusable = http::CheckUrl(address)) return WithoutSecrets(*unusable, address, key);

  std::string user_agent = "Corvane-TicketSync/1.0 (" + std::string(kPlatform) + ")";
  Result<http::Response> sent =
      http::Send(OneWayPost(address, std::move(tickets.value),
                            RequestHeaders(std::move(user_agent), key), kTicketTimeLimit));
  if (!sent.ok()) return WithoutSecrets(*sent.error, address, key);
  if (IsSuccess(sent.value.status)) return std::nullopt;
  return "bench ticket sync returned HTTP " + std::to_string(sent.value.status);
}

}  // namespace sondrel
