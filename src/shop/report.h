// What one agent sends, as the shop server reads it: the request's head (decided before any body
// byte is read) and the diagnostic report's members the server keeps. Everything here is text
// the Mac's side chose, and a scammer may sit on that side: it is stored and shown as data only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace shop {

// Limits on what one request may cost: the request line and headers (8 KiB), a diagnostic
// report's body (64 KiB), a bench-ticket upload's body (1 MiB), the nesting of a report's JSON.
inline constexpr std::size_t kMaxHeadBytes = 8192;
inline constexpr std::size_t kMaxReportBytes = 65536;
inline constexpr std::size_t kMaxTicketBytes = 1048576;
inline constexpr int kMaxReportDepth = 8;  // nesting of a report's JSON

// The two uploads. An agent may be given one address for both; its User-Agent tells them apart.
enum class Upload { kReport, kTickets };

inline constexpr std::string_view kReportPath = "/api/diagnostics";
inline constexpr std::string_view kTicketsPath = "/api/bench-tickets";
inline constexpr std::string_view kReportAgent = "Corvane-OneWayReporter/";
inline constexpr std::string_view kTicketsAgent = "Corvane-TicketSync/";

// The headers that decide a request, as received (absent headers stay empty optionals).
struct RequestHead {
  std::string method;
  std::string target;
  std::optional<std::string> user_agent;
  std::optional<std::string> content_length;
  std::optional<std::string> transfer_encoding;
  std::optional<std::string> api_key;        // X-API-Key
  std::optional<std::string> authorization;  // Authorization
};

// What to do with a request before its body is read: refuse it with `status`, or read
// `body_length` bytes of an upload of `kind` carrying `key`.
struct Admission {
  int status = 0;  // 0: read the body
  Upload kind = Upload::kReport;
  std::string key;
  std::size_t body_length = 0;
};

// Checks the method, path, User-Agent, Content-Length (required, within the kind's limit) and the
// key (X-API-Key and a Bearer Authorization must agree when both are sent). Refusals: 404 an
// unknown path, 405 another method, 411 no Content-Length, 413 too long a body, 400 a malformed
// or chunked request, 401 no key or two keys that differ.
Admission Admit(const RequestHead& head);

// The members of a diagnostic report the server keeps. Unknown members are ignored; a member of
// the wrong type makes the report malformed.
struct Report {
  std::string token_id;       // TokenId
  std::string serial;         // Serial
  std::string machine_name;   // MachineName
  std::string model;          // Model
  std::string os;             // OS
  std::string cpu;            // CPU
  double ram_gb = 0;          // RAM_GB
  std::string brand;          // Brand
  std::string ticket_id;      // TicketId
  std::string technician;     // Technician
  std::string customer;       // Customer
  std::string backup_status;  // BackupStatus
  std::string last_backup;    // LastBackupTime
  std::string filevault;      // BitLockerStatus
  std::string trigger;        // TriggerEvent
  std::string alert;          // LastAlertDetail
  std::string timestamp;      // Timestamp, the Mac's local time
};

// Reads a report body: a JSON object no deeper than kMaxReportDepth.
Result<Report> ParseReport(std::string_view body);

// The Mac a report comes from, within its shop: its serial number, or when the agent could not
// read one, its host name ("name:" + MachineName).
std::string MacKey(const Report& report);

// A 128-bit digest of some bytes (BLAKE2b): the same report sent twice has the same digest.
using Digest = std::array<std::uint8_t, 16>;
Digest DigestOf(std::string_view bytes);
// The digest of the Mac's facts (everything but the trigger, alert and time stamp), so that a
// snapshot is kept only when they change.
Digest FactsDigest(const Report& report);
std::string Hex(const Digest& digest);

}  // namespace shop
