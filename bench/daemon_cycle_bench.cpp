// Times the daemon's quiet cycle (one listing of 400 processes, matched against the known tools
// and the catalogue with the signer cache warm, no browser running so none asked, nothing found)
// without its pause, against a minimal loop that only spawns and waits for the same command;
// then the same with Safari running and showing three ordinary windows (the browser query and the
// detector join the cycle; the floor spawns both commands);
// counts the processes a cycle starts, with no browser running and with Safari running; reports
// the daemon's own CPU time per cycle (children excluded) and its peak resident memory after 10
// and after 1,000 cycles.
//
//   daemon_cycle_bench [--rows] [--skip-memory] [rounds [fake-program]]
//
// --rows adds the table rows scripts/bench.sh gathers (see bench_table.h); --skip-memory leaves
// out the 1,000 cycles of the memory figures (process_bench measures the real daemon's).
//
// osascript and codesign, run by their absolute places below the private root, are the fake (by
// default one that exits at once), and ps (also there) the listing stand-in (bench_listing.h); the
// installation tree and fixed paths lie in a private folder, with the listed applications' files in
// it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "bench_listing.h"
#include "bench_table.h"
#include "common/fsutil.h"
#include "mac/commands.h"
#include "trellax/daemon.h"
#include "trellax/lockup.h"
#include "trellax/rat.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double CpuMilliseconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_usec) / 1000.0;
  };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

long PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// The floor: posix_spawnp and waitpid for each command, streams on the null device.
void SpawnAll(const std::vector<std::vector<std::string>>& commands) {
  for (const auto& command : commands) {
    std::vector<char*> argv;
    argv.reserve(command.size() + 1);
    for (const auto& arg : command) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
      int status;
      waitpid(pid, &status, 0);
    }
    posix_spawn_file_actions_destroy(&actions);
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool rows = false;
  bool memory = true;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--rows") {
      rows = true;
    } else if (std::string(argv[i]) == "--skip-memory") {
      memory = false;
    } else {
      positional.emplace_back(argv[i]);
    }
  }
  const int rounds = !positional.empty() ? std::max(1, std::atoi(positional[0].c_str())) : 20;
  const std::string fake = positional.size() > 1 ? positional[1] : BENCH_FAST_FAKE;
  const int kBatch = 25;  // cycles per timed batch

  char pattern[] = "/tmp/daemon-cycle-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = pattern;
  IgnoreError(fsutil::MkdirAll(dir + "/root/bin"),
              "a folder that cannot be made fails the run at its first use");
  // The sentry runs each tool from its place below the private root: the stand-in `target` is
  // linked there.
  auto place_fakes = [&](const std::string& target) {
    for (const char* name : {"osascript", "codesign"}) {
      const std::string place = dir + "/root" + std::string(mac::ToolLocation(name));
      unlink(place.c_str());
      if (fsutil::MkdirAll(fsutil::Dir(place)) || symlink(target.c_str(), place.c_str()) != 0) {
        std::perror("symlink");
        std::exit(1);
      }
    }
  };
  place_fakes(fake);
  const std::string ps = dir + "/root/bin/ps";
  if (symlink(BENCH_PS_FAKE, ps.c_str()) != 0) {
    std::perror("symlink");
    return 1;
  }
  for (int i = BENCH_LISTED_SYSTEM; i < BENCH_LISTED_PROCESSES; ++i) {
    char path[80];
    BenchListedPath(i, path, sizeof path);
    const std::string real = dir + "/root" + path;
    if (fsutil::MkdirAll(fsutil::Dir(real)) || fsutil::WriteFile(real, "application")) {
      (void)std::fprintf(stderr, "cannot create %s\n", real.c_str());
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

  const std::vector<std::vector<std::string>> commands = {
      {ps, "-axww", "-o", "pid=,uid=,lstart=,comm="}};

  // Warm the signer cache: every listed application read once, at most 8 a cycle.
  trellax::DaemonState state;
  const size_t applications = BENCH_LISTED_PROCESSES - BENCH_LISTED_SYSTEM;
  for (int i = 0; i < 100 && state.remote_tools.signers.entries.size() < applications; ++i) {
    trellax::RunDaemonCycle(ctx, state);
  }
  if (state.remote_tools.signers.entries.size() != applications) {
    (void)std::fprintf(stderr, "the signer cache did not take the %zu applications\n",
                       applications);
    return 1;
  }

  // The processes a cycle starts, counted by the recording stand-ins: with no browser running,
  // then with Safari running.
  auto started_per_cycle = [&](bool browser) {
    const std::string log = dir + "/calls.log";
    IgnoreError(fsutil::WriteFile(log, ""), "a log that cannot be emptied shows as a failed count");
    setenv("BENCH_CALL_LOG", log.c_str(), 1);
    place_fakes(BENCH_RECORDING_FAKE);
    if (browser) setenv("BENCH_LIST_BROWSER", "1", 1);
    const int kCounted = 10;
    for (int i = 0; i < kCounted; ++i) trellax::RunDaemonCycle(ctx, state);
    unsetenv("BENCH_LIST_BROWSER");
    unsetenv("BENCH_CALL_LOG");
    place_fakes(fake);
    const Result<std::string> calls = fsutil::ReadFile(log);
    const std::string text = calls.ok() ? calls.value : "";
    return static_cast<double>(std::count(text.begin(), text.end(), '\n')) / kCounted;
  };
  const double started_quiet = started_per_cycle(false);
  const double started_browser = started_per_cycle(true);

  // Memory first, before the timing loops add their own allocations.
  for (int i = 0; i < 10; ++i) trellax::RunDaemonCycle(ctx, state);
  const long rss_after_10 = PeakRssKb();
  for (int i = 10; memory && i < 100; ++i) trellax::RunDaemonCycle(ctx, state);
  const long rss_after_100 = PeakRssKb();
  for (int i = 100; memory && i < 1000; ++i) trellax::RunDaemonCycle(ctx, state);
  const long rss_after_1000 = PeakRssKb();

  // Alternating batches, so that a change in machine load falls on both alike.
  struct Timing {
    std::vector<double> cycle_ms, floor_ms;
    double cycle_cpu_ms = 0;
    double floor_cpu_ms = 0;
  };
  auto time_cycles = [&](const std::vector<std::vector<std::string>>& floor_commands) {
    Timing t;
    for (int round = 0; round < rounds; ++round) {
      for (int turn = 0; turn < 2; ++turn) {
        const bool cycle_turn = (turn == 0) == (round % 2 == 0);
        const double cpu_before = CpuMilliseconds();
        const Clock::time_point start = Clock::now();
        for (int i = 0; i < kBatch; ++i) {
          if (cycle_turn) {
            trellax::RunDaemonCycle(ctx, state);
          } else {
            SpawnAll(floor_commands);
          }
        }
        const double per =
            std::chrono::duration<double, std::milli>(Clock::now() - start).count() / kBatch;
        if (cycle_turn) {
          t.cycle_ms.push_back(per);
          t.cycle_cpu_ms += CpuMilliseconds() - cpu_before;
        } else {
          t.floor_ms.push_back(per);
          t.floor_cpu_ms += CpuMilliseconds() - cpu_before;
        }
      }
    }
    return t;
  };
  const Timing quiet_timing = time_cycles(commands);
  const std::vector<double>& cycle_ms = quiet_timing.cycle_ms;
  const std::vector<double>& floor_ms = quiet_timing.floor_ms;
  const double cycle_cpu_ms = quiet_timing.cycle_cpu_ms;
  const double floor_cpu_ms = quiet_timing.floor_cpu_ms;
  const int timed_cycles = rounds * kBatch;

  // Safari running with three ordinary windows: the browser query and the detector on each
  // window join the cycle, and the floor spawns the same two commands.
  setenv("BENCH_LIST_BROWSER", "1", 1);
  place_fakes(BENCH_WINDOWS_FAKE);
  const Timing browser_timing = time_cycles({commands[0], {BENCH_WINDOWS_FAKE}});
  place_fakes(fake);
  unsetenv("BENCH_LIST_BROWSER");
  const double browser_own_cpu = browser_timing.cycle_cpu_ms / timed_cycles;
  const double browser_floor_cpu = browser_timing.floor_cpu_ms / timed_cycles;

  std::printf("fake command: %s; %d rounds of %d cycles each way\n", fake.c_str(), rounds, kBatch);
  std::printf("quiet cycle without pause : median %.3f ms\n", bench::Median(cycle_ms));
  std::printf("one bare spawn (floor)    : median %.3f ms\n", bench::Median(floor_ms));
  std::printf("ratio cycle / floor       : %.3f\n",
              bench::Median(cycle_ms) / bench::Median(floor_ms));
  std::printf("own CPU per quiet cycle   : %.3f ms (user+system, children excluded)\n",
              cycle_cpu_ms / timed_cycles);
  std::printf("own CPU per floor loop    : %.3f ms (the same spawn alone)\n",
              floor_cpu_ms / timed_cycles);
  std::printf(
      "Safari with 3 windows     : cycle median %.3f ms, floor %.3f ms, own CPU %.3f ms, "
      "floor's %.3f ms\n",
      bench::Median(browser_timing.cycle_ms), bench::Median(browser_timing.floor_ms),
      browser_own_cpu, browser_floor_cpu);
  std::printf("processes started a cycle: %.1f with no browser running, %.1f with Safari\n",
              started_quiet, started_browser);
  std::printf("peak RSS after 10 cycles  : %ld KiB\n", rss_after_10);
  if (memory) {
    std::printf("peak RSS after 100 cycles : %ld KiB\n", rss_after_100);
    std::printf("peak RSS after 1000 cycles: %ld KiB\n", rss_after_1000);
  }

  if (rows) {
    const double cycle = bench::Median(cycle_ms);
    const double floor = bench::Median(floor_ms);
    const double own_cpu = cycle_cpu_ms / timed_cycles;
    const double floor_cpu = floor_cpu_ms / timed_cycles;
    bench::PrintRow(
        "one quiet daemon cycle, no pause, catalogue on, 400 processes listed, signer cache warm, "
        "no browser running (floor: a bare loop of its one spawn)",
        bench::Milliseconds(cycle), bench::Milliseconds(floor), bench::Ratio(cycle, floor),
        "≤ 1.10×", bench::Met(cycle <= 1.10 * floor));
    bench::PrintRow("daemon own CPU per cycle, children excluded (floor: the bare loop's)",
                    bench::Milliseconds(own_cpu), bench::Milliseconds(floor_cpu),
                    bench::Ratio(own_cpu, floor_cpu), "< 1 ms", bench::Met(own_cpu < 1.0));
    bench::PrintRow("daemon own CPU per cycle beyond the bare loop's (the difference)",
                    bench::Milliseconds(own_cpu - floor_cpu), bench::kNone, bench::kNone,
                    "≤ 0.5 ms", bench::Met(own_cpu - floor_cpu <= 0.5));
    bench::PrintRow(
        "daemon own CPU per cycle beyond the bare loop's, Safari running with 3 ordinary windows "
        "(browser query and detector included)",
        bench::Milliseconds(browser_own_cpu - browser_floor_cpu), bench::kNone, bench::kNone,
        "≤ 0.5 ms", bench::Met(browser_own_cpu - browser_floor_cpu <= 0.5));
    bench::PrintRow("processes a quiet cycle starts, no browser running",
                    bench::Format("%.1f", started_quiet), bench::kNone, bench::kNone, "≤ 1",
                    bench::Met(started_quiet <= 1.0));
    bench::PrintRow("processes a quiet cycle starts, Safari running",
                    bench::Format("%.1f", started_browser), bench::kNone, bench::kNone, "≤ 2",
                    bench::Met(started_browser <= 2.0));
  }

  const bool quiet =
      out.str().empty() && !fsutil::Exists(ctx.layout.UserLogsDir + "/trellax_sentinel.log");
  IgnoreError(fsutil::RemoveAll(dir), "a temporary folder left behind costs nothing");
  if (!quiet) {
    (void)std::fprintf(stderr, "unexpected: a quiet cycle printed or logged something\n");
    return 1;
  }
  return 0;
}
