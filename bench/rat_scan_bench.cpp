// Times one unattended remote-access scan with every known tool looked for and none running
// (what the daemon does in a quiet cycle): one process listing, matched in-process against the
// thirteen known tools and the catalogue; beside it the bare start of that one listing command,
// so that the scan's own work shows as the difference.
//
//   rat_scan_bench [iterations [fake-program]]
//
// ps, osascript and codesign (at their absolute places below the private root) are the fake
// (by default one that prints nothing and exits at once); the installation tree and fixed paths
// lie in a private folder.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "bench_table.h"
#include "common/fsutil.h"
#include "common/process.h"
#include "mac/commands.h"
#include "trellax/rat.h"
#include "trellax/whitelist.h"

namespace {

using Clock = std::chrono::steady_clock;

double MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Report(const char* what, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) {
    return ms[static_cast<size_t>(q * static_cast<double>(ms.size() - 1))];
  };
  const double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
  std::printf("%-36s median %7.3f ms  mean %7.3f  p10 %7.3f  p90 %7.3f  min %7.3f\n", what, at(0.5),
              mean, at(0.1), at(0.9), ms.front());
}

}  // namespace

int main(int argc, char** argv) {
  const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 300;
  const std::string fake = argc > 2 ? argv[2] : BENCH_FAST_FAKE;

  char pattern[] = "/tmp/rat-scan-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  // Every tool the scan may run, at its place below the private root.
  for (const char* name : {"osascript", "codesign", "ps"}) {
    const std::string link = dir + "/root" + std::string(mac::ToolLocation(name));
    if (fsutil::MkdirAll(fsutil::Dir(link)) || symlink(fake.c_str(), link.c_str()) != 0) {
      std::perror("symlink");
      return 1;
    }
  }
  setenv("TRELLAX_TEST_ROOT", (dir + "/root").c_str(), 1);

  trellax::Context ctx;
  ctx.layout = trellax::MakeLayout(dir + "/root/Users/Shared/Tools/TRELLAX", dir + "/app");
  trellax::EnsureDirectories(ctx.layout);
  trellax::ResolveUserFolders(ctx.layout, geteuid(), "");
  std::istringstream in;
  std::ostringstream out;
  ctx.in = &in;
  ctx.out = &out;
  ctx.err = &out;
  ctx.brand = trellax::DefaultBrandConfig();

  const std::vector<std::vector<std::string>> searches = {
      {dir + "/root/bin/ps", "-axww", "-o", "pid=,uid=,lstart=,comm="}};
  auto scan = [&] { trellax::ScanRunningRATs(ctx, false); };
  auto spawn_only = [&] {
    for (const auto& argv : searches) proc::Run(argv, proc::Capture::kStdout);
  };

  for (int i = 0; i < 20; ++i) {
    scan();
    spawn_only();
  }
  // Alternated, so that a change in machine load falls on both alike.
  std::vector<double> scan_ms, spawn_ms;
  for (int i = 0; i < iterations; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool scan_turn = (turn == 0) == (i % 2 == 0);
      const Clock::time_point start = Clock::now();
      if (scan_turn) {
        scan();
        scan_ms.push_back(MillisecondsSince(start));
      } else {
        spawn_only();
        spawn_ms.push_back(MillisecondsSince(start));
      }
    }
  }

  // The scan's work besides the commands: load the list and match the 13 rows, first with no
  // file (the default applies), then with the default written out as the shop's file.
  auto load_and_match_us = [&] {
    const int kRepeats = 2000;
    int allowed = 0;
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kRepeats; ++i) {
      const trellax::RatWhitelist list = trellax::LoadRatWhitelist(ctx.layout);
      for (const trellax::RatSignature& rat : trellax::KnownRats) {
        allowed += trellax::IsWhitelisted(rat.ProcessName, rat.BundleID, list);
      }
    }
    return allowed == 0 ? MillisecondsSince(start) * 1000 / kRepeats : -1.0;
  };
  const double no_file_us = load_and_match_us();
  if (const Error error =
          fsutil::WriteFile(ctx.layout.ConfigDir + "/" + trellax::kRatWhitelistName,
                            trellax::RatWhitelistToJson(trellax::DefaultRatWhitelist()))) {
    (void)std::fprintf(stderr, "rat_scan_bench: %s\n", error->c_str());
    return 1;
  }
  const double file_us = load_and_match_us();

  std::printf("fake command: %s\niterations: %d (after 20 warm-up rounds)\n", fake.c_str(),
              iterations);
  Report("unattended scan, one listing:", scan_ms);
  Report("one bare spawn of the listing:", spawn_ms);
  const double difference = bench::Median(scan_ms) - bench::Median(spawn_ms);
  std::printf("scan minus spawns (medians): %.3f ms per scan (%.1f%% of the scan)\n", difference,
              100 * difference / bench::Median(scan_ms));
  std::printf("whitelist load + 13 matches alone: %.1f us without a file, %.1f us with one\n",
              no_file_us, file_us);

  const bool clean =
      out.str().empty() && !fsutil::Exists(ctx.layout.UserLogsDir + "/" + "trellax_sentinel.log");
  IgnoreError(fsutil::RemoveAll(dir), "a temporary folder left behind costs nothing");
  if (!clean) {
    (void)std::fprintf(stderr, "unexpected: the scan printed or logged something\n");
    return 1;
  }
  return 0;
}
