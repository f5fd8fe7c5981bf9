// Whole-program costs, each beside a floor that does only what a run cannot avoid:
//   trellax --version      against /bin/true: wall time and peak memory;
//   trellax --daemon       resident memory after 10 and after 1,000 quiet cycles, and its peak,
//                          with 400 processes in the listing of every cycle;
//   sondrel -dump-json     against /bin/true plus the 8 commands the collection runs;
//   one sondrel report     against the same plus one bare POST of a body as large as the payload
//                          to the same receiver on 127.0.0.1.
//
//   process_bench [--rows] [--quick]
//
// The programs are the test copies: the same code and link options as the installed ones, with
// the machine's fixed paths placed below TRELLAX_TEST_ROOT (a private folder here), so that no run
// touches /Users, /Library or the real HOME; the installed trellax creates its folders under
// /Users/Shared at every start. The macOS commands resolve to stand-ins through a private folder
// first on PATH: one that exits at once for the timings, one that records its calls for the
// checks made first (the floor runs what the agent runs; the report reaches the receiver).
// Runs of a program and of its floor alternate, so that a change in machine load falls on both
// alike; each figure is the median of many runs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_listing.h"
#include "bench_table.h"
#include "common/fsutil.h"
#include "mac/commands.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using Argv = std::vector<std::string>;

// The stand-in commands; the daemon and the agent run no others in a quiet run.
const char* const kFakedCommands[] = {"sysctl",    "sw_vers", "ioreg",       "fdesetup", "tmutil",
                                      "osascript", "killall", "dscacheutil", "codesign"};

// What the agent's collection runs, in its order. The check pass compares the calls these make
// with the agent's own, so a change on either side stops the benchmark instead of skewing it.
const std::vector<Argv> kCollectionCommands = {
    {"sysctl", "-n", "hw.model"},   {"sysctl", "-n", "machdep.cpu.brand_string"},
    {"sw_vers", "-productName"},    {"sw_vers", "-productVersion"},
    {"sysctl", "-n", "hw.memsize"}, {"ioreg", "-l"},
    {"fdesetup", "status"},         {"tmutil", "latestbackup"},
};

const char* const kBrandingFile = "/Library/Application Support/Corvane/branding.json";
const char* const kStatusFile = "/Library/Application Support/Corvane/fleet_telemetry_status.json";

[[noreturn]] void Fail(const std::string& what);

struct Ran {
  double ms = 0;
  int status = -1;  // as waitpid reports it
};

// Starts `argv` (searched on PATH unless it names a path) with standard input from the null
// device, standard output to `out_path`, standard error to the null device.
pid_t Start(const Argv& argv, const std::string& out_path = "/dev/null") {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) Fail("cannot start " + argv[0] + ": " + std::strerror(error));
  return pid;
}

int Wait(pid_t pid) {
  int status = -1;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

Ran RunTimed(const Argv& argv, const std::string& out_path = "/dev/null") {
  const Clock::time_point start = Clock::now();
  const pid_t pid = Start(argv, out_path);
  Ran ran;
  ran.status = Wait(pid);
  ran.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return ran;
}

bool ExitedZero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

void SpawnAll(const std::vector<Argv>& commands) {
  for (const Argv& command : commands) Wait(Start(command));
}

// The least an HTTP report costs: a fresh loopback connection, the request in one piece, the
// answer read to its end. True when the answer is a 200.
bool BarePost(int port, const std::string& body) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string request = "POST /report HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                        "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                        std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t n = send(fd, request.data() + sent, request.size() - sent, 0);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) answer.append(buffer, n);
  }
  close(fd);
  return answer.rfind("HTTP/1.0 200", 0) == 0 || answer.rfind("HTTP/1.1 200", 0) == 0;
}

std::string ReadText(const std::string& path) {
  Result<std::string> text = fsutil::ReadFile(path);
  return text.ok() ? text.value : std::string();
}

// Whether the last report's status file records a success; the file is removed, so that the
// next report's outcome cannot be mistaken for this one's.
bool ReportSucceeded(const std::string& root) {
  const nlohmann::json status = nlohmann::json::parse(ReadText(root + kStatusFile), nullptr, false);
  IgnoreError(fsutil::RemoveAll(root + kStatusFile),
              "a status file that stays is read as the next outcome only if the next report writes "
              "none, which the check catches");
  return status.is_object() && status.value("Success", false) == true;
}

// The peak resident memory of one run in KiB, through the small launcher (see peak_rss.c).
double PeakKib(const Argv& argv, const std::string& dir) {
  Argv launch = {BENCH_PEAK_RSS, dir + "/peak"};
  launch.insert(launch.end(), argv.begin(), argv.end());
  IgnoreError(fsutil::RemoveAll(dir + "/peak"), "a stale figure is overwritten by the launcher");
  const int status = Wait(Start(launch));
  const Result<std::string> text = fsutil::ReadFile(dir + "/peak");
  if (!ExitedZero(status) || !text.ok()) Fail("cannot measure the memory of " + argv[0]);
  return std::atof(text.value.c_str());
}

// The median peak of `runs` runs.
double MedianPeakKib(const Argv& argv, const std::string& dir, int runs) {
  std::vector<double> kib;
  kib.reserve(runs);
  for (int i = 0; i < runs; ++i) kib.push_back(PeakKib(argv, dir));
  return bench::Median(kib);
}

std::optional<std::string> FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Everything the run started, ended and reaped on every way out; the private folder removed.
struct Cleanup {
  pid_t server = -1;
  pid_t daemon = -1;
  std::string dir;

  void Now() {
    for (pid_t* pid : {&daemon, &server}) {
      if (*pid > 0) {
        kill(*pid, SIGTERM);
        Wait(*pid);
        *pid = -1;
      }
    }
    if (!dir.empty() && std::getenv("BENCH_KEEP_DIR") == nullptr) {
      IgnoreError(fsutil::RemoveAll(dir), "a temporary folder left behind costs nothing");
    }
    dir.clear();
  }
};
Cleanup cleanup;

void Fail(const std::string& what) {
  (void)std::fprintf(stderr, "process_bench: %s\n", what.c_str());
  cleanup.Now();
  std::exit(1);
}

// ---- The daemon's memory ----

// A figure of /proc/<pid>/status in KiB ("VmRSS", "VmHWM"); -1 where there is no /proc.
long StatusKib(pid_t pid, const std::string& key) {
  std::istringstream status(ReadText("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// Resident memory in KiB: /proc where there is one, else ps.
long ResidentKib(pid_t pid) {
  const long from_proc = StatusKib(pid, "VmRSS");
  if (from_proc >= 0) return from_proc;
  const std::string command = "ps -o rss= -p " + std::to_string(pid);
  FILE* ps = popen(command.c_str(), "r");
  if (ps == nullptr) return -1;
  long kib = -1;
  if (std::fscanf(ps, "%ld", &kib) != 1) kib = -1;
  pclose(ps);
  return kib;
}

// User plus system CPU of the process itself in milliseconds (Linux /proc; -1 elsewhere).
double OwnCpuMs(pid_t pid) {
  const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i >= 14) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Counts the daemon's cycles by the process listing that begins each, read from the recording
// stand-ins' log as it grows.
struct CycleCounter {
  std::string log;
  size_t offset = 0;
  std::string partial;
  size_t cycles = 0;

  size_t Count() {
    const std::string text = ReadText(log);
    if (text.size() <= offset) return cycles;
    partial += text.substr(offset);
    offset = text.size();
    size_t start = 0;
    for (size_t end; (end = partial.find('\n', start)) != std::string::npos; start = end + 1) {
      if (partial.compare(start, end - start, "ps -axww -o pid=,uid=,lstart=,comm=") == 0) {
        ++cycles;
      }
    }
    partial.erase(0, start);
    return cycles;
  }
};

// The smallest resident size over a series of samples: a single one may catch a command's
// start in flight; a leak raises the least.
long LeastResidentKib(pid_t pid) {
  long least = ResidentKib(pid);
  for (int i = 0; i < 60; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const long kib = ResidentKib(pid);
    if (kib >= 0 && (least < 0 || kib < least)) least = kib;
  }
  return least;
}

void WaitForCycles(CycleCounter& counter, size_t cycles, pid_t pid) {
  const Clock::time_point limit = Clock::now() + std::chrono::minutes(5);
  while (counter.Count() < cycles) {
    if (Clock::now() > limit)
      Fail("the daemon did not reach " + std::to_string(cycles) + " cycles");
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      cleanup.daemon = -1;
      Fail("the daemon ended on its own");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

struct DaemonMemory {
  long early_kib = 0;  // least resident size once 10 cycles have passed
  long late_kib = 0;   // the same after 1,000
  long peak_kib = -1;  // highest resident size of the whole run; -1 where there is no /proc
  double cpu_ms_per_cycle = -1;
  size_t early_cycles = 0;
  size_t late_cycles = 0;
};

}  // namespace

int main(int argc, char** argv) {
  bool rows = false;
  bool quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--rows") {
      rows = true;
    } else if (arg == "--quick") {
      quick = true;
    } else {
      (void)std::fprintf(stderr, "usage: process_bench [--rows] [--quick]\n");
      return 2;
    }
  }
  // A receiver that goes away must fail the bare POST, not end the benchmark.
  (void)std::signal(SIGPIPE, SIG_IGN);
  const int version_runs = quick ? 100 : 400;
  const int agent_runs = quick ? 15 : 60;
  const int report_runs = quick ? 10 : 40;

  const std::optional<std::string> python = FindOnPath("python3");
  if (!python) Fail("python3 is needed for the report receiver");

  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/process-bench-XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) Fail("mkdtemp failed");
  const std::string dir = pattern;
  cleanup.dir = dir;
  const std::string root = dir + "/root";
  const std::string fast = dir + "/fast-bin";
  const std::string recording = dir + "/recording-bin";
  for (const std::string& folder : {root, dir + "/home", fast, recording, dir + "/app"}) {
    if (Error error = fsutil::MkdirAll(folder)) Fail(*error);
  }
  bool linked = true;
  for (const char* name : kFakedCommands) {
    linked = linked && symlink(BENCH_FAST_FAKE, (fast + "/" + name).c_str()) == 0 &&
             symlink(BENCH_RECORDING_FAKE, (recording + "/" + name).c_str()) == 0;
  }
  // The daemon's process listing: 400 processes, 100 of them applications whose files exist, so
  // that it reads each signer once and then keeps it.
  // The sentry runs it by its absolute path, which lies below the private root.
  linked = linked && !fsutil::MkdirAll(root + "/bin") &&
           symlink(BENCH_PS_FAKE, (root + "/bin/ps").c_str()) == 0;
  for (int i = BENCH_LISTED_SYSTEM; i < BENCH_LISTED_PROCESSES; ++i) {
    char path[80];
    BenchListedPath(i, path, sizeof path);
    linked = linked && !fsutil::MkdirAll(fsutil::Dir(root + path)) &&
             !fsutil::WriteFile(root + path, "application");
  }
  // Started by these paths, the programs take dir/app as the folder they were installed in.
  const std::string trellax = dir + "/app/trellax";
  const std::string sondrel = dir + "/app/sondrel";
  linked = linked && symlink(BENCH_TRELLAX, trellax.c_str()) == 0 &&
           symlink(BENCH_SONDREL, sondrel.c_str()) == 0;
  if (!linked) Fail(std::string("cannot place the stand-ins: ") + std::strerror(errno));

  // The receiver, before PATH changes.
  const std::string port_file = dir + "/port";
  cleanup.server = Start({*python, BENCH_POST_SINK, port_file});
  int port = 0;
  for (int i = 0; i < 1000 && port == 0; ++i) {
    port = std::atoi(ReadText(port_file).c_str());
    if (port == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (port == 0) Fail("the report receiver did not start");

  // The private machine. No proxy may stand between the agent and the receiver.
  for (const char* proxy : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy",
                            "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    unsetenv(proxy);
  }
  setenv("HOME", (dir + "/home").c_str(), 1);
  setenv("TRELLAX_TEST_ROOT", root.c_str(), 1);
  setenv("TMPDIR", dir.c_str(), 1);
  setenv("LANG", "C.UTF-8", 1);
  setenv("TZ", "UTC", 1);
  // The programs run each tool from its place below the private root; the floors find the same
  // stand-ins through PATH.
  auto use_commands = [&](const std::string& folder) {
    setenv("PATH", (folder + ":/usr/bin:/bin").c_str(), 1);
    for (const char* name : kFakedCommands) {
      const std::string place = root + std::string(mac::ToolLocation(name));
      unlink(place.c_str());
      if (fsutil::MkdirAll(fsutil::Dir(place)) ||
          symlink((folder + "/" + name).c_str(), place.c_str()) != 0) {
        Fail("cannot place the stand-in for " + std::string(name));
      }
    }
  };
  nlohmann::json branding = {
      {"SupportBranding",
       {{"CompanyName", "Brixholm"},
        {"FleetTelemetry",
         {{"Enabled", true},
          {"TokenId", "BRX-7"},
          {"EndpointUrl", "http://127.0.0.1:" + std::to_string(port) + "/report"}}}}}};
  if (Error error = fsutil::MkdirAll(fsutil::Dir(root + kBrandingFile))) Fail(*error);
  if (Error error = fsutil::WriteFile(root + kBrandingFile, branding.dump())) Fail(*error);

  // ---- Checks: each timed run does what it should, the floors do the same work ----
  use_commands(recording);
  const std::string calls = dir + "/calls.log";
  setenv("BENCH_CALL_LOG", calls.c_str(), 1);
  const Ran version = RunTimed({trellax, "--version"}, dir + "/version.out");
  if (!ExitedZero(version.status) || ReadText(dir + "/version.out").rfind("TRELLAX ", 0) != 0) {
    Fail("trellax --version did not print its version");
  }
  const Ran dump = RunTimed({sondrel, "-dump-json"}, dir + "/dump.json");
  const nlohmann::json payload =
      nlohmann::json::parse(ReadText(dir + "/dump.json"), nullptr, false);
  if (!ExitedZero(dump.status) || !payload.is_object() || payload.value("TokenId", "") != "BRX-7") {
    Fail("sondrel -dump-json did not print the branded payload");
  }
  const std::string agent_calls = ReadText(calls);
  IgnoreError(fsutil::RemoveAll(calls), "a call log that stays makes the comparison below fail");
  SpawnAll(kCollectionCommands);
  const std::string floor_calls = ReadText(calls);
  IgnoreError(fsutil::RemoveAll(calls), "a call log that stays makes the comparison below fail");
  if (agent_calls.empty() || agent_calls != floor_calls) {
    Fail("the floor does not run the agent's commands:\nagent:\n" + agent_calls + "floor:\n" +
         floor_calls);
  }
  const Ran report = RunTimed({sondrel});
  const std::string status_text = ReadText(root + kStatusFile);
  if (!ExitedZero(report.status) || !ReportSucceeded(root)) {
    Fail("the report did not reach the receiver: " + status_text);
  }
  // The report's body is the compact form of the printed payload.
  const std::string body = payload.dump();
  if (!BarePost(port, body)) Fail("the receiver did not answer the bare POST");
  unsetenv("BENCH_CALL_LOG");

  // ---- Timings ----
  use_commands(fast);
  std::vector<double> version_ms, true_ms;
  for (int i = 0; i < 20; ++i) {
    RunTimed({trellax, "--version"});
    RunTimed({"/bin/true"});
  }
  for (int i = 0; i < version_runs; ++i) {
    for (int turn = 0; turn < 2; ++turn) {
      if ((turn == 0) == (i % 2 == 0)) {
        version_ms.push_back(RunTimed({trellax, "--version"}).ms);
      } else {
        true_ms.push_back(RunTimed({"/bin/true"}).ms);
      }
    }
  }

  auto agent_floor = [&](bool with_post) {
    const Clock::time_point start = Clock::now();
    Wait(Start({"/bin/true"}));
    SpawnAll(kCollectionCommands);
    if (with_post && !BarePost(port, body)) Fail("the bare POST failed");
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  };
  auto time_agent = [&](const Argv& run, bool with_post, int runs, std::vector<double>& ours,
                        std::vector<double>& floor) {
    for (int i = 0; i < 3; ++i) {
      RunTimed(run);
      agent_floor(with_post);
    }
    for (int i = 0; i < runs; ++i) {
      for (int turn = 0; turn < 2; ++turn) {
        if ((turn == 0) == (i % 2 == 0)) {
          const Ran ran = RunTimed(run);
          if (!ExitedZero(ran.status)) Fail(run[0] + " failed during the timings");
          // Every timed report must have reached the receiver; its status file tells.
          if (with_post && !ReportSucceeded(root)) Fail("a timed report failed");
          ours.push_back(ran.ms);
        } else {
          floor.push_back(agent_floor(with_post));
        }
      }
    }
  };
  std::vector<double> dump_ms, dump_floor_ms, report_ms, report_floor_ms;
  time_agent({sondrel, "-dump-json"}, false, agent_runs, dump_ms, dump_floor_ms);
  time_agent({sondrel}, true, report_runs, report_ms, report_floor_ms);

  // ---- Peak memory of whole runs ----
  const double v_kib = MedianPeakKib({trellax, "--version"}, dir, 9);
  const double t_kib = MedianPeakKib({"/bin/true"}, dir, 9);
  const double dump_kib = MedianPeakKib({sondrel, "-dump-json"}, dir, 3);
  const double report_kib = MedianPeakKib({sondrel}, dir, 3);

  // ---- The daemon over 1,000 quiet cycles ----
  use_commands(recording);
  const std::string daemon_calls = dir + "/daemon-calls.log";
  setenv("BENCH_CALL_LOG", daemon_calls.c_str(), 1);
  // A short pause leaves moments with no command in flight for the samples.
  setenv("TRELLAX_TEST_DAEMON_PAUSE_MS", "1", 1);
  cleanup.daemon = Start({trellax, "--daemon"}, dir + "/daemon.out");
  CycleCounter counter;
  counter.log = daemon_calls;
  DaemonMemory memory;
  WaitForCycles(counter, 10, cleanup.daemon);
  memory.early_kib = LeastResidentKib(cleanup.daemon);
  memory.early_cycles = counter.Count();
  const double early_cpu = OwnCpuMs(cleanup.daemon);
  WaitForCycles(counter, 1000, cleanup.daemon);
  const double late_cpu = OwnCpuMs(cleanup.daemon);
  const size_t cpu_cycles = counter.Count() - memory.early_cycles;
  memory.late_kib = LeastResidentKib(cleanup.daemon);
  memory.late_cycles = counter.Count();
  memory.peak_kib = StatusKib(cleanup.daemon, "VmHWM");
  if (early_cpu >= 0 && late_cpu >= 0 && cpu_cycles > 0) {
    memory.cpu_ms_per_cycle = (late_cpu - early_cpu) / static_cast<double>(cpu_cycles);
  }
  kill(cleanup.daemon, SIGTERM);
  Wait(cleanup.daemon);
  cleanup.daemon = -1;
  unsetenv("BENCH_CALL_LOG");
  cleanup.Now();

  // ---- Figures ----
  const double v_ms = bench::Median(version_ms), t_ms = bench::Median(true_ms);
  const double d_ms = bench::Median(dump_ms), df_ms = bench::Median(dump_floor_ms);
  const double r_ms = bench::Median(report_ms), rf_ms = bench::Median(report_floor_ms);
  std::printf("runs: --version %d, -dump-json %d, report %d (each beside its floor, alternated)\n",
              version_runs, agent_runs, report_runs);
  std::printf("trellax --version         : median %.3f ms, peak RSS %.0f KiB\n", v_ms, v_kib);
  std::printf("/bin/true                 : median %.3f ms, peak RSS %.0f KiB\n", t_ms, t_kib);
  std::printf("sondrel -dump-json        : median %.3f ms, peak RSS %.0f KiB\n", d_ms, dump_kib);
  std::printf("  floor (true + 8 cmds)   : median %.3f ms\n", df_ms);
  std::printf("  the agent's commands as the stand-ins saw them (the floor's were the same):\n");
  std::istringstream seen(agent_calls);
  for (std::string line; std::getline(seen, line);) std::printf("    %s\n", line.c_str());
  std::printf("sondrel report            : median %.3f ms, peak RSS %.0f KiB\n", r_ms, report_kib);
  std::printf("  floor (+ bare POST)     : median %.3f ms (body %zu bytes)\n", rf_ms, body.size());
  std::printf(
      "daemon resident memory    : %ld KiB after %zu cycles, %ld KiB after %zu, peak %ld KiB\n",
      memory.early_kib, memory.early_cycles, memory.late_kib, memory.late_cycles, memory.peak_kib);
  if (memory.cpu_ms_per_cycle >= 0) {
    std::printf("daemon own CPU per cycle  : %.3f ms over %zu cycles (/proc, clock ticks)\n",
                memory.cpu_ms_per_cycle, cpu_cycles);
  }

  if (rows) {
    const double kFourMiB = 4096;
    const long kFlatKib = 64;  // growth allowed from cycle 10 to cycle 1,000: allocator noise
    const long growth = memory.late_kib - memory.early_kib;
    bench::PrintRow("`trellax --version` wall time (floor: `/bin/true`)", bench::Milliseconds(v_ms),
                    bench::Milliseconds(t_ms), bench::Ratio(v_ms, t_ms), "≤ 1.50×",
                    bench::Met(v_ms <= 1.5 * t_ms));
    bench::PrintRow("`trellax --version` peak memory (floor: `/bin/true`)", bench::KiB(v_kib),
                    bench::KiB(t_kib), bench::Ratio(v_kib, t_kib), bench::kNone, bench::kNone);
    bench::PrintRow(
        "daemon memory after 1,000 cycles, 400 processes listed (floor: after 10)",
        bench::KiB(static_cast<double>(memory.late_kib)),
        bench::KiB(static_cast<double>(memory.early_kib)),
        bench::Ratio(static_cast<double>(memory.late_kib), static_cast<double>(memory.early_kib)),
        "< 4 MiB, growth ≤ 64 KiB",
        bench::Met(static_cast<double>(memory.late_kib) < kFourMiB && growth <= kFlatKib));
    const bool peak_known = memory.peak_kib >= 0;
    const double peak = static_cast<double>(memory.peak_kib);
    bench::PrintRow("daemon peak memory over 1,000 cycles, 400 processes listed",
                    peak_known ? bench::KiB(peak) : bench::kNone, bench::kNone, bench::kNone,
                    "< 4 MiB", peak_known ? bench::Met(peak < kFourMiB) : bench::kNone);
    bench::PrintRow("`sondrel -dump-json` (floor: `/bin/true` + its 8 commands)",
                    bench::Milliseconds(d_ms), bench::Milliseconds(df_ms),
                    bench::Ratio(d_ms, df_ms), bench::kNone, bench::kNone);
    bench::PrintRow("one `sondrel` report to 127.0.0.1 (floor: the same + one bare POST)",
                    bench::Milliseconds(r_ms), bench::Milliseconds(rf_ms),
                    bench::Ratio(r_ms, rf_ms), bench::kNone, bench::kNone);
    bench::PrintRow("one `sondrel` report, peak memory (floor: `/bin/true`)",
                    bench::KiB(report_kib), bench::KiB(t_kib), bench::Ratio(report_kib, t_kib),
                    bench::kNone, bench::kNone);
  }
  return 0;
}
