// Sending to the shop: the one-way diagnostic report with its local status file, and the upload
// of a bench ticket file. Both are one way: only the answer's status code counts.
#pragma once

#include <string>

#include "common/error.h"
#include "sondrel/brand.h"
#include "sondrel/collector.h"

namespace sondrel {

// Posts the payload as compact JSON to the configuration's telemetry endpoint and records the
// outcome in the status file; empty on a 2xx answer.
Error SendOneWayDiagnostic(const ActiveConfig& config, const TelemetryPayload& payload);

// Posts the file at `path`, unchanged, to the shop's ticket upload address; empty on a 2xx answer.
Error SyncBenchTicketsFile(const ActiveConfig& config, const std::string& path);

}  // namespace sondrel
