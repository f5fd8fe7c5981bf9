#include "sondrel/ledger.h"

#include "common/csv.h"
#include "common/fsutil.h"
#include "common/sysroot.h"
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
  Result<std::vector<csv::Row>> rows = csv::ReadAll(text.value);
  if (!rows.ok() || rows.value.size() < 2) return;

  // The newest ticket for this Mac is the last one written; the header row never matches.
  for (std::size_t i = rows.value.size() - 1; i >= 1; --i) {
    const csv::Row& row = rows.value[i];
    if (row.size() < kFieldsNeeded) continue;
    if (!payload.Serial.empty() && !unicode::EqualFold(row[kSerialField], payload.Serial)) {
      continue;
    }
    payload.TicketId = row[kTicketIdField];
    payload.Technician = row[kTechnicianField];
    payload.BenchActions = row[kBenchActionsField];
    const std::string& customer = row[kCustomerField];
    if (config.AllowCustPII && !customer.empty() && !IsWalkIn(customer)) {
      payload.Customer = customer;
      payload.CustomerName = customer;
    }
    return;
  }
}

void enrichFromLocalBenchLedgers(TelemetryPayload& payload, const ActiveConfig& config) {
  enrichFromBenchLedger(payload, config, sysroot::Path(kBenchLedgerPath));
}

}  // namespace sondrel
