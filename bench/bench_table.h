// The benchmark programs' common output: one line per table row, tab-separated and marked "row",
// which scripts/bench.sh gathers into one table. The programs print their detailed figures as
// plain text besides.
//
//   row <TAB> measure <TAB> ours <TAB> floor <TAB> ratio <TAB> goal <TAB> met
#pragma once

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace bench {

// Stands in a column that has nothing to say for this row.
inline const std::string kNone = "—";

inline std::string Format(const char* format, double value) {
  char text[64];
  (void)std::snprintf(text, sizeof text, format, value);
  return text;
}

inline std::string Milliseconds(double ms) { return Format("%.3f ms", ms); }
inline std::string Microseconds(double us) { return Format("%.2f µs", us); }
inline std::string Nanoseconds(double ns) { return Format("%.0f ns", ns); }
inline std::string KiB(double kib) { return Format("%.0f KiB", kib); }
inline std::string Ratio(double ours, double floor) {
  return floor > 0 ? Format("%.2f×", ours / floor) : kNone;
}
inline std::string Met(bool met) { return met ? "yes" : "NO"; }

inline void PrintRow(const std::string& measure, const std::string& ours, const std::string& floor,
                     const std::string& ratio, const std::string& goal, const std::string& met) {
  std::printf("row\t%s\t%s\t%s\t%s\t%s\t%s\n", measure.c_str(), ours.c_str(), floor.c_str(),
              ratio.c_str(), goal.c_str(), met.c_str());
}

inline double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

}  // namespace bench
