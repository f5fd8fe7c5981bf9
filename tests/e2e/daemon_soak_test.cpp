// Soak runs of the daemon with the pause shortened: hundreds of cycles must leave descriptors,
// threads, children and memory where they were after the first few.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WaitFor;
using testing_support::WriteText;

struct ProcessSample {
  int descriptors = 0;
  long rss_kb = 0;
  int threads = 0;
  int children = 0;  // living or not yet reaped
  int zombies = 0;   // ended and not reaped
};

ProcessSample Sample(pid_t pid) {
  ProcessSample sample;
  const std::string base = "/proc/" + std::to_string(pid);
  if (DIR* dir = opendir((base + "/fd").c_str())) {
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] != '.') ++sample.descriptors;
    }
    closedir(dir);
  }
  std::istringstream status(ReadText(base + "/status"));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) sample.rss_kb = std::stol(line.substr(6));
    if (line.rfind("Threads:", 0) == 0) sample.threads = std::stoi(line.substr(8));
  }
  // Children by their parent field in /proc/<pid>/stat ("pid (name) state ppid ...").
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      if (!std::isdigit(static_cast<unsigned char>(entry->d_name[0]))) continue;
      std::string stat = ReadText(std::string("/proc/") + entry->d_name + "/stat");
      size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state;
      pid_t parent;
      if (rest >> state >> parent && parent == pid) {
        ++sample.children;
        if (state == 'Z') ++sample.zombies;
      }
    }
    closedir(proc);
  }
  return sample;
}

struct SoakRun {
  Sandbox box;
  pid_t pid = -1;

  SoakRun() {
    box.AddFakes({"osascript", "killall", "dscacheutil", "ps", "codesign"});
    box.ListRealProcesses({});
    // A short pause between cycles gives the samples a moment with no command in flight.
    box.env()["TRELLAX_TEST_DAEMON_PAUSE_MS"] = "20";
  }
  ~SoakRun() {
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void Start() {
    pid = box.Start("trellax", {"--daemon"}, box.dir() + "/daemon.out", box.dir() + "/daemon.err");
  }
  size_t Cycles() const {
    auto calls = box.CallLines();
    // The process listing begins each cycle.
    return std::count(calls.begin(), calls.end(), "ps -axww -o pid=,uid=,lstart=,comm=");
  }
  // Once the cycle count has passed `cycles`: the smallest of each figure over a series of
  // samples spanning several cycles. A single sample may catch a command's pipe or a hand-off's
  // waiter in flight; a leak raises the floor.
  ProcessSample SampleAfter(size_t cycles) {
    EXPECT_TRUE(WaitFor([&] { return Cycles() >= cycles; }, 180000)) << cycles;
    ProcessSample low = Sample(pid);
    for (int i = 0; i < 150; ++i) {
      usleep(2000);
      ProcessSample s = Sample(pid);
      low.descriptors = std::min(low.descriptors, s.descriptors);
      low.rss_kb = std::min(low.rss_kb, s.rss_kb);
      low.threads = std::min(low.threads, s.threads);
      low.children = std::min(low.children, s.children);
      low.zombies = std::min(low.zombies, s.zombies);
    }
    return low;
  }
};

void ExpectNoGrowth(const ProcessSample& early, const ProcessSample& late) {
  EXPECT_LE(late.descriptors, early.descriptors);
  EXPECT_LE(late.threads, early.threads);
  EXPECT_LE(late.children, 1);  // at most the command running right now
  EXPECT_EQ(late.zombies, 0);
  // Allocator noise stays well below a page per ten cycles.
  EXPECT_LE(late.rss_kb, early.rss_kb + 256) << early.rss_kb << " -> " << late.rss_kb;
}

TEST(DaemonSoak, QuietCyclesKeepEverythingFlat) {
  SoakRun soak;
  soak.Start();
  const ProcessSample early = soak.SampleAfter(20);
  const ProcessSample late = soak.SampleAfter(220);
  ExpectNoGrowth(early, late);
}

TEST(DaemonSoak, EventfulCyclesReapEveryHandOff) {
  SoakRun soak;
  // A scam page that stays open and an alert that is declined every time: mute, log with an
  // agent hand-off and the alerts, every cycle.
  FakeRule scam;
  scam.args = Sandbox::WindowsQueryGlob("Safari");
  scam.out = Sandbox::WindowRecords({"CRITICAL ALERT: call now"});
  soak.box.AddRule("osascript", scam);
  soak.box.ListRealProcesses({}, Sandbox::ListedBrowsers());
  FakeRule cancel;
  cancel.args = "*{\"Cancel / Keep Open\", \"RECLAIM MY MAC (Close Browsers)\"}*";
  cancel.out = "button returned:Cancel / Keep Open\n";
  soak.box.AddRule("osascript", cancel);
  const std::string agent = soak.box.InstallRoot() + "/bin/sondrel";
  WriteText(agent, "#!/bin/sh\nexit 0\n");
  chmod(agent.c_str(), 0755);
  soak.Start();
  const ProcessSample early = soak.SampleAfter(20);
  const ProcessSample late = soak.SampleAfter(170);
  ExpectNoGrowth(early, late);
}

}  // namespace
