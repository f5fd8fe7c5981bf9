// The customer's figure: how long a scam page stands before the daemon's alert appears. The real
// daemon (the test copy, its fixed paths below a private root, its own 1.5 s pace) runs against
// a Safari stand-in that starts answering with a scam title at a stamped moment; the alert's
// stand-in notes when the alert process starts. The moment of arrival moves evenly across one
// cycle, one daemon per arrival, so that the figures cover every phase of the pace.
//
//   time_to_alert_bench [--rows] [--quick]
//
// Printed: from the query that first sees the title to the alert's start (the daemon's own
// reaction: mute, log line, alert), and from the title's arrival to the alert's start (what the
// customer waits), median and worst of the arrivals. --quick takes 10 arrivals instead of 40.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_table.h"
#include "common/fsutil.h"
#include "mac/commands.h"

extern char** environ;

namespace {

using Nanoseconds = long long;
constexpr Nanoseconds kMillisecond = 1000000;
constexpr Nanoseconds kPace = 1500 * kMillisecond;

std::vector<Nanoseconds> Moments(const std::string& path) {
  std::vector<Nanoseconds> moments;
  std::ifstream in(path);
  for (Nanoseconds moment = 0; in >> moment;) moments.push_back(moment);
  return moments;
}

pid_t daemon_pid = -1;
std::string private_dir;

void Cleanup() {
  if (daemon_pid > 0) {
    kill(daemon_pid, SIGTERM);
    waitpid(daemon_pid, nullptr, 0);
    daemon_pid = -1;
  }
  if (!private_dir.empty()) {
    IgnoreError(fsutil::RemoveAll(private_dir), "a temporary folder left behind costs nothing");
    private_dir.clear();
  }
}

[[noreturn]] void Fail(const std::string& what) {
  (void)std::fprintf(stderr, "time_to_alert_bench: %s\n", what.c_str());
  Cleanup();
  std::exit(1);
}

// Waits until `done` holds, for at most `limit`; whether it did.
template <typename Done>
bool WaitFor(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  bool rows = false;
  int arrivals = 40;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rows") == 0) {
      rows = true;
    } else if (std::strcmp(argv[i], "--quick") == 0) {
      arrivals = 10;
    } else {
      (void)std::fprintf(stderr, "usage: time_to_alert_bench [--rows] [--quick]\n");
      return 2;
    }
  }
  std::string pattern = "/tmp/time-to-alert-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed");
  private_dir = pattern;
  const std::string root = private_dir + "/root";
  const std::string stamps = private_dir + "/stamps";
  const std::string trellax = private_dir + "/app/trellax";
  for (const std::string& folder : {root, private_dir + "/home", private_dir + "/app", stamps}) {
    if (fsutil::MkdirAll(folder)) Fail("cannot make " + folder);
  }
  for (std::string_view location : mac::ToolLocations()) {
    const std::string place = root + std::string(location);
    if (fsutil::MkdirAll(fsutil::Dir(place)) || symlink(BENCH_ALERT_FAKE, place.c_str()) != 0) {
      Fail("cannot place the stand-in at " + place);
    }
  }
  if (symlink(BENCH_TRELLAX, trellax.c_str()) != 0) Fail("cannot place the program");
  setenv("HOME", (private_dir + "/home").c_str(), 1);
  setenv("TRELLAX_TEST_ROOT", root.c_str(), 1);
  setenv("TMPDIR", private_dir.c_str(), 1);
  setenv("BENCH_ALERT_DIR", stamps.c_str(), 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("TZ", "UTC", 1);
  unsetenv("TRELLAX_TEST_DAEMON_PAUSE_MS");  // the daemon's own pace

  std::vector<double> reaction_ms;  // the query that saw the title -> the alert
  std::vector<double> waited_ms;    // the title's arrival -> the alert
  for (int k = 0; k < arrivals; ++k) {
    for (const char* name : {"arrival", "queries", "seen", "alert"}) {
      unlink((stamps + "/" + name).c_str());
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    char* daemon_argv[] = {const_cast<char*>(trellax.c_str()), const_cast<char*>("--daemon"),
                           nullptr};
    const int error =
        posix_spawn(&daemon_pid, trellax.c_str(), &actions, nullptr, daemon_argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) Fail(std::string("cannot start the daemon: ") + std::strerror(error));

    // The first query fixes the daemon's phase; the title arrives that far into a later cycle.
    if (!WaitFor([&] { return !Moments(stamps + "/queries").empty(); }, std::chrono::seconds(10))) {
      Fail("the daemon never asked Safari");
    }
    const Nanoseconds first_query = Moments(stamps + "/queries").front();
    const Nanoseconds arrival = first_query + 500 * kMillisecond + k * kPace / arrivals;
    {
      const std::string next = stamps + "/arrival.new";
      std::ofstream(next) << arrival << "\n";
      if (rename(next.c_str(), (stamps + "/arrival").c_str()) != 0) Fail("cannot stamp");
    }
    if (!WaitFor([&] { return !Moments(stamps + "/alert").empty(); }, std::chrono::seconds(10))) {
      Fail("no alert within 10 s of the arrival");
    }
    const Nanoseconds seen = Moments(stamps + "/seen").front();
    const Nanoseconds alert = Moments(stamps + "/alert").front();
    reaction_ms.push_back(static_cast<double>(alert - seen) / kMillisecond);
    waited_ms.push_back(static_cast<double>(alert - arrival) / kMillisecond);
    kill(daemon_pid, SIGTERM);
    waitpid(daemon_pid, nullptr, 0);
    daemon_pid = -1;
  }
  Cleanup();

  const double reaction_median = bench::Median(reaction_ms);
  const double reaction_worst = *std::max_element(reaction_ms.begin(), reaction_ms.end());
  const double waited_median = bench::Median(waited_ms);
  const double waited_worst = *std::max_element(waited_ms.begin(), waited_ms.end());
  std::printf("%d arrivals spread over one 1.5 s cycle, one daemon each\n", arrivals);
  std::printf("query that saw the title -> alert started: median %.1f ms, worst %.1f ms\n",
              reaction_median, reaction_worst);
  std::printf("title arrived -> alert started          : median %.1f ms, worst %.1f ms\n",
              waited_median, waited_worst);
  if (rows) {
    const std::string n = std::to_string(arrivals);
    bench::PrintRow(
        "time to alert: the query that first sees a scam title -> the alert starts, "
        "worst of " +
            n + " arrivals across one cycle",
        bench::Milliseconds(reaction_worst), bench::kNone, bench::kNone, "≤ 100 ms",
        bench::Met(reaction_worst <= 100.0));
    bench::PrintRow("time to alert: a scam title appears -> the alert starts, median of " + n,
                    bench::Milliseconds(waited_median), bench::kNone, bench::kNone,
                    "about half the pace", bench::kNone);
    bench::PrintRow("time to alert: a scam title appears -> the alert starts, worst of " + n,
                    bench::Milliseconds(waited_worst), bench::kNone, bench::kNone,
                    "≤ 1,700 ms (pace + 0.2 s)", bench::Met(waited_worst <= 1700.0));
  }
  return 0;
}
