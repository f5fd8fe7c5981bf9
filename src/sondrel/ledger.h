// The shop's bench ledger: a CSV table of tickets. The row for this Mac (by serial number) lends
// the payload its ticket number, technician and bench actions, and the customer's name when the
// configuration allows personal data.
#pragma once

#include <string>
#include <string_view>

#include "sondrel/brand.h"
#include "sondrel/collector.h"

namespace sondrel {

// The one ledger the agent reads (a fixed machine path; see sysroot).
inline constexpr std::string_view kBenchLedgerPath =
    "/Library/Application Support/Kelvaro/tickets/master_bench_ledger.csv";

// Fills TicketId, Technician, BenchActions and, when allowed, Customer and CustomerName from
// the last ticket row whose serial number equals payload.Serial ignoring case (any row with at
// least ten fields when Serial is empty). A missing or malformed ledger changes nothing. The
// agent passes kBenchLedgerPath as placed by sysroot; tests pass their own.
void enrichFromBenchLedger(TelemetryPayload& payload, const ActiveConfig& config,
                           const std::string& ledger_path);

}  // namespace sondrel
