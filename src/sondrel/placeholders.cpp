// Sending that this build does not carry yet. The report says so on standard error (the report
// mode itself prints nothing); the upload fails with a text that the entry prints as its notice.
#include <iostream>

#include "sondrel/reporter.h"

namespace sondrel {

Error SendOneWayDiagnostic(const ActiveConfig&, const TelemetryPayload&) {
  std::cerr << "sondrel: the one-way diagnostic report is not available in this build\n";
  return Error("the one-way diagnostic report is not available in this build");
}

Error SyncBenchTicketsFile(const ActiveConfig&, const std::string&) {
  return Error("bench ticket sync is not available in this build");
}

}  // namespace sondrel
