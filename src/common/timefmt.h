// Time stamps in the fixed formats the programs write. Names of days and months are English
// whatever the locale; the current time is passed in so that callers and tests decide it.
#pragma once

#include <ctime>
#include <string>

namespace timefmt {

// "2026-03-14 09:05:07" in local time.
std::string LocalDateTime(std::time_t when);
// "20260314_090507" in local time.
std::string LocalStamp(std::time_t when);
// "Sat, 14 Mar 2026 09:05:07 CET": RFC 1123 in local time with the zone's abbreviation.
std::string Rfc1123Local(std::time_t when);
// "2026-03-14T08:05:07Z": RFC 3339 in UTC.
std::string Rfc3339Utc(std::time_t when);

}  // namespace timefmt
