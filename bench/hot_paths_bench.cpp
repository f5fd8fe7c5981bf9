// The code that runs most often, in process (Google Benchmark), each beside a floor: the same
// task done the plainest way, without the rules our version must keep.
//   title matching    FindScamPhrase on one browser's titles holding no phrase (every quiet
//                     cycle, for every browser) / ASCII-only lower-casing and the same searches;
//   window detector   the detector on one ordinary window's title and address (every quiet
//                     cycle, for every window) / the same title matching;
//   page detector     the detector on a suspicious window with 6,000 characters of page text /
//                     ASCII-only lower-casing of the text and the 20 phrase searches in it;
//   whitelist         the 13 known tools matched against the default list with Unicode simple
//                     case folding (every cycle) / the same with byte equality;
//   whitelist file    reading the shop's list document / parsing it into a generic JSON tree;
//   payload encoding  the agent's payload as compact JSON (every report) / a generic JSON tree
//                     of the same document written out.
//
//   hot_paths_bench [--rows] [--quick] [Google Benchmark flags]
//
// Figures are the median CPU time per operation over 5 repetitions of at least 0.1 s each
// (--quick: 3 of 0.02 s), CPU time so that other work on the machine counts least.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "bench_table.h"
#include "common/unicode.h"
#include "sondrel/collector.h"
#include "trellax/detector.h"
#include "trellax/lockup.h"
#include "trellax/rat.h"
#include "trellax/whitelist.h"

namespace {

// What Safari answers for three ordinary windows: the comma-separated names, one with a
// non-ASCII letter and one with an en dash.
const std::string kTitles =
    "Inbox (3) - support@brixholm.example - Mail, Weather \u2013 Z\u00fcrich, "
    "Apple Store Online - Shop the latest iPhone and Mac, YouTube";

void TitleMatch(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(trellax::FindScamPhrase(kTitles));
}

void TitleMatchFloor(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    std::string lowered(kTitles);
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::optional<std::string_view> found;
    for (std::string_view phrase : trellax::ScamKeywords) {
      if (lowered.find(phrase) != std::string::npos) {
        found = phrase;
        break;
      }
    }
    benchmark::DoNotOptimize(found);
  }
}

void WindowDetector(benchmark::State& state) {
  const trellax::detector::Window window{
      "Safari", "Weather \u2013 Z\u00fcrich, 14 days", "https://weather.example.ch/zurich", {}};
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(trellax::detector::ExamineWindow(window));
  }
}

// A page of 6,000 characters that the detector reads to the end: mostly ASCII prose with some
// accented and Japanese text, numbers and no scam wording.
const std::string& PageText() {
  static const std::string text = [] {
    const std::string paragraph =
        "Our help centre answers questions about orders, deliveries and returns. Call "
        "415 555 0100 between 9 and 17 o'clock, or write to us. R\u00e9servez en ligne: "
        "s\u00e9curit\u00e9 et confort. \u304a\u554f\u3044\u5408\u308f\u305b\u306f"
        "\u3053\u3061\u3089\u3002 Prices include VAT; shipping is free from 50 euros. ";
    std::string page;
    while (unicode::CodePointCount(page) + unicode::CodePointCount(paragraph) <= 6000) {
      page += paragraph;
    }
    while (unicode::CodePointCount(page) < 6000) page += 'x';
    return page;
  }();
  return text;
}

void PageDetector(benchmark::State& state) {
  const trellax::detector::Window window{"Safari", "Helpline Center", "", PageText()};
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(trellax::detector::ExamineWindow(window));
  }
}

void PageDetectorFloor(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state) {
    std::string lowered(PageText());
    for (char& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    int found = 0;
    for (std::string_view phrase : trellax::ScamKeywords) {
      found += lowered.find(phrase) != std::string::npos;
    }
    benchmark::DoNotOptimize(found);
  }
}

void WhitelistMatch(benchmark::State& state) {
  const trellax::RatWhitelist list = trellax::DefaultRatWhitelist();
  for ([[maybe_unused]] auto _ : state) {
    int allowed = 0;
    for (const trellax::RatSignature& rat : trellax::KnownRats) {
      allowed += trellax::IsWhitelisted(rat.ProcessName, rat.BundleID, list);
    }
    benchmark::DoNotOptimize(allowed);
  }
}

void WhitelistMatchFloor(benchmark::State& state) {
  const trellax::RatWhitelist list = trellax::DefaultRatWhitelist();
  for ([[maybe_unused]] auto _ : state) {
    int allowed = 0;
    for (const trellax::RatSignature& rat : trellax::KnownRats) {
      bool match = false;
      for (const trellax::AuthorizedTool& tool : list.AuthorizedTools) {
        match = match || tool.BundleID == rat.BundleID;
        for (const std::string& name : tool.ProcessNames) match = match || name == rat.ProcessName;
      }
      allowed += match;
    }
    benchmark::DoNotOptimize(allowed);
  }
}

const std::string& WhitelistDocument() {
  static const std::string document = trellax::RatWhitelistToJson(trellax::DefaultRatWhitelist());
  return document;
}

void WhitelistRead(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state)
    benchmark::DoNotOptimize(trellax::RatWhitelistFromJson(WhitelistDocument()));
}

void WhitelistReadFloor(benchmark::State& state) {
  for ([[maybe_unused]] auto _ : state)
    benchmark::DoNotOptimize(nlohmann::json::parse(WhitelistDocument()));
}

// A report as a shop's Mac sends it: the fixed values, what the commands found, a ticket.
sondrel::TelemetryPayload SamplePayload() {
  sondrel::TelemetryPayload p;
  p.TokenId = "BRX-7";
  p.Suite = "CORVANE";
  p.AgentBinary = "sondrel";
  p.Platform = "darwin";
  p.MachineName = "Front-Desk-iMac";
  p.Serial = "C02XK0ABJ1GJ";
  p.Model = "iMac21,1";
  p.OS = "macOS 14.5";
  p.Profile = "Standard Telemetry";
  p.SuiteVersion = "v1.0.0";
  p.Brand = "Brixholm";
  p.TicketId = "T-20240501-0042";
  p.Technician = "Dana";
  p.BenchActions = "Removed AnyDesk; reset Safari; FileVault checked";
  p.CPU = "Apple M1";
  p.RAM_GB = 16;
  p.BackupStatus = "HEALTHY";
  p.SystemDriveHealth = "Healthy";
  p.BackupDriveHealth = "NotChecked";
  p.LastBackupTime = "2024-05-01-120000";
  p.ImageFormat = "None";
  p.BitLockerStatus = "Protected (FileVault On)";
  p.LastAlertDetail = "Safari: apple support";
  p.TriggerEvent = "PeriodicHeartbeat";
  for (std::string_view key : sondrel::kFeatureKeys) p.FeaturesArmed[std::string(key)] = false;
  p.CloudSync.OneDrive = "NotInstalled";
  p.CloudSync.GoogleDrive = "NotInstalled";
  p.CloudSync.Dropbox = "NotInstalled";
  p.Timestamp = "2024-05-01 12:00:00";
  return p;
}

void PayloadEncoding(benchmark::State& state) {
  const sondrel::TelemetryPayload payload = SamplePayload();
  for ([[maybe_unused]] auto _ : state) {
    benchmark::DoNotOptimize(sondrel::PayloadJson(payload, json::Layout::kCompact));
  }
}

void PayloadEncodingFloor(benchmark::State& state) {
  const nlohmann::ordered_json tree =
      nlohmann::ordered_json::parse(sondrel::PayloadJson(SamplePayload(), json::Layout::kCompact));
  for ([[maybe_unused]] auto _ : state) benchmark::DoNotOptimize(tree.dump());
}

// Each measure and its floor, in table order.
struct Pair {
  const char* name;
  void (*ours)(benchmark::State&);
  void (*floor)(benchmark::State&);
  std::string measure;
  double goal_ns = 0;  // an upper bound the figure must stay under; 0 when there is none
};

std::vector<Pair> Pairs() {
  const size_t payload_bytes = sondrel::PayloadJson(SamplePayload(), json::Layout::kCompact).size();
  return {
      {"title_match", TitleMatch, TitleMatchFloor,
       "title matching, one browser's titles (" + std::to_string(kTitles.size()) +
           " bytes, no phrase) (floor: ASCII lower-casing + the same 20 searches)"},
      {"window_detector", WindowDetector, TitleMatchFloor,
       "detector, one ordinary window's title and address (floor: ASCII lower-casing + the 20 "
       "title searches)"},
      {"page_detector", PageDetector, PageDetectorFloor,
       "detector, a suspicious window with 6,000 characters of page text (floor: ASCII "
       "lower-casing + the 20 searches in the text)",
       50000},
      {"whitelist_match", WhitelistMatch, WhitelistMatchFloor,
       "whitelist matching, the 13 known tools against the default list (floor: byte "
       "equality)"},
      {"whitelist_read", WhitelistRead, WhitelistReadFloor,
       "whitelist file reading, the default list (" + std::to_string(WhitelistDocument().size()) +
           " bytes) (floor: nlohmann::json::parse)"},
      {"payload_encoding", PayloadEncoding, PayloadEncodingFloor,
       "payload encoding, compact JSON (" + std::to_string(payload_bytes) +
           " bytes) (floor: nlohmann::ordered_json::dump of the same document)"},
  };
}

// Keeps the usual console output and notes each benchmark's median CPU time.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  MedianReporter() : benchmark::ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    benchmark::ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        median_ns[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }
  std::map<std::string, double> median_ns;
};

}  // namespace

int main(int argc, char** argv) {
  bool rows = false;
  bool quick = false;
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--rows") {
      rows = true;
    } else if (std::string_view(argv[i]) == "--quick") {
      quick = true;
    } else {
      args.push_back(argv[i]);
    }
  }
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 2;

  const std::vector<Pair> pairs = Pairs();
  for (const Pair& pair : pairs) {
    for (const auto& [suffix, function] : {std::pair{"", pair.ours}, {"/floor", pair.floor}}) {
      benchmark::RegisterBenchmark((std::string(pair.name) + suffix).c_str(), function)
          ->Unit(benchmark::kNanosecond)
          ->MinTime(quick ? 0.02 : 0.1)
          ->Repetitions(quick ? 3 : 5)
          ->ReportAggregatesOnly(true);
    }
  }
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

  if (rows) {
    for (const Pair& pair : pairs) {
      const auto ours = reporter.median_ns.find(pair.name);
      const auto floor = reporter.median_ns.find(std::string(pair.name) + "/floor");
      if (ours == reporter.median_ns.end() || floor == reporter.median_ns.end()) continue;
      const bool goal = pair.goal_ns > 0;
      bench::PrintRow(pair.measure, bench::Nanoseconds(ours->second),
                      bench::Nanoseconds(floor->second), bench::Ratio(ours->second, floor->second),
                      goal ? "< " + bench::Microseconds(pair.goal_ns / 1000) : bench::kNone,
                      goal ? bench::Met(ours->second < pair.goal_ns) : bench::kNone);
    }
  }
  return 0;
}
