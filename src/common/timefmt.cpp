#include "common/timefmt.h"

#include <cstdio>

namespace timefmt {
namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::tm Local(std::time_t when) {
  std::tm parts{};
  localtime_r(&when, &parts);
  return parts;
}

// Year, month, day, hour, minute, second of local time, in that order, through `format`.
std::string LocalFields(std::time_t when, const char* format) {
  std::tm t = Local(when);
  char text[64];
  (void)std::snprintf(text, sizeof text, format, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                      t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace

std::string LocalDateTime(std::time_t when) {
  return LocalFields(when, "%04d-%02d-%02d %02d:%02d:%02d");
}

std::string LocalStamp(std::time_t when) { return LocalFields(when, "%04d%02d%02d_%02d%02d%02d"); }

std::string Rfc1123Local(std::time_t when) {
  std::tm t = Local(when);
  char text[96];
  const char* zone = t.tm_zone != nullptr ? t.tm_zone : "UTC";
  (void)std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %s", kDays[t.tm_wday % 7],
                      t.tm_mday, kMonths[t.tm_mon % 12], t.tm_year + 1900, t.tm_hour, t.tm_min,
                      t.tm_sec, zone);
  return text;
}

std::string Rfc3339Utc(std::time_t when) {
  std::tm t{};
  gmtime_r(&when, &t);
  char text[64];
  (void)std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", t.tm_year + 1900,
                      t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  return text;
}

}  // namespace timefmt
