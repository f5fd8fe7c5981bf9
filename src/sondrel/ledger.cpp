#include "sondrel/ledger.h"

#include <optional>
#include <utility>

#include "common/csv.h"
#include "common/fsutil.h"
#include "common/unicode.h"

namespace sondrel {
namespace {

// Field positions of a ticket row (0-based); columns 1, 2, 7, 8, 9 and any after 10 are the
// shop's own.
constexpr std::size_t kTicketIdField = 2;
constexpr std::size_t kCustomerField = 3;
constexpr std::size_t kTechnicianField = 4;
constexpr std::size_t kSerialField = 5;
constexpr std::size_t kBenchActionsField = 9;
constexpr std::size_t kFieldsNeeded = 10;

bool IsWalkIn(const std::string& customer) {
  return unicode::ToLower(customer).find("walk-in") != std::string::npos;
}

}  // namespace

void enrichFromBenchLedger(TelemetryPayload& payload, const ActiveConfig& config,
                           const std::string& ledger_path) {
  Result<std::string> text = fsutil::ReadFile(ledger_path);
  if (!text.ok()) return;
  // The newest ticket for this Mac is the last one written; the header row never matches. Rows
  // are walked one at a time, keeping only the latest match, so a ledger of years of tickets
  // costs one row of memory; nothing is taken from a ledger with an error anywhere in it.
  bool header = true;
  std::optional<csv::Row> newest;
  const Error error = csv::ForEachRow(text.value, [&](csv::Row& row) {
    if (std::exchange(header, false)) return;
    if (row.size() < kFieldsNeeded) return;
    if (!payload.Serial.empty() && !unicode::EqualFold(row[kSerialField], payload.Serial)) return;
    newest = std::move(row);
  });
  if (error || !newest) return;

  const csv::Row& row = *newest;
  payload.TicketId = row[kTicketIdField];
  payload.Technician = row[kTechnicianField];
  payload.BenchActions = row[kBenchActionsField];
  const std::string& customer = row[kCustomerField];
  if (config.AllowCustPII && !customer.empty() && !IsWalkIn(customer)) {
    payload.Customer = customer;
    payload.CustomerName = customer;
  }
}

}  // namespace sondrel
