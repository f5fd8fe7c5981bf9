#include "trellax/eventlog.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/sandbox.h"

namespace trellax {
namespace {

using namespace std::string_literals;

using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WaitFor;
using testing_support::WriteText;

// An agent stand-in that records its arguments, one file per start, NUL-separated.
void PlantAgent(const std::string& path, const std::string& record_dir) {
  // Written under a temporary name and renamed, so a reader never sees a half-written record.
  WriteText(path,
            "#!/bin/sh\n"
            "f=$(mktemp " +
                record_dir +
                "/tmp.XXXXXX)\n"
                "printf '%s\\0' \"$@\" > \"$f\"\n"
                "mv \"$f\" \"$(mktemp -u " +
                record_dir + "/call.XXXXXX)\"\n");
  chmod(path.c_str(), 0755);
}

std::vector<std::string> RecordedCalls(const std::string& dir) {
  std::vector<std::string> calls;
  auto listing = testing_support::Lines([&] {
    std::string names;
    if (auto* d = opendir(dir.c_str())) {
      while (auto* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.rfind("call.", 0) == 0) names += n + "\n";
      }
      closedir(d);
    }
    return names;
  }());
  for (const auto& name : listing) calls.push_back(ReadText(dir + "/" + name));
  return calls;
}

struct LogFixture {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/copy");
  std::string records = temp.path() + "/records";
  LogFixture() {
    EnsureDirectories(layout);
    MakeDirs(records);
  }
  std::string Log() const { return ReadText(layout.LogsDir + "/trellax_sentinel.log"); }
};

TEST(LogEvent, AppendsTimeStampedLinesWithoutAgent) {
  LogFixture f;
  LogEvent(f.layout, "TRELLAX_DAEMON_START: Background watchdog loop engaged.");
  LogEvent(f.layout, "PANIC_DEFUSAL: two\nlines");
  auto lines = Lines(f.Log());
  ASSERT_EQ(lines.size(), 3u);
  const std::regex stamp(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] )");
  EXPECT_TRUE(std::regex_search(lines[0], stamp));
  EXPECT_EQ(lines[0].substr(22), "TRELLAX_DAEMON_START: Background watchdog loop engaged.");
  EXPECT_EQ(lines[1].substr(22), "PANIC_DEFUSAL: two");
  EXPECT_EQ(lines[2], "lines");  // no time stamp on the continuation
}

TEST(LogEvent, UsesTheGivenLocalTime) {
  LogFixture f;
  setenv("TZ", "UTC", 1);
  tzset();
  LogEventAt(f.layout, "ROLLBACK_RESTORED: x", 1773475507);
  EXPECT_EQ(f.Log(), "[2026-03-14 08:05:07] ROLLBACK_RESTORED: x\n");
  unsetenv("TZ");
  tzset();
}

TEST(LogEvent, HandsOffToTheFirstAgentFoundOnly) {
  LogFixture f;
  PlantAgent(f.layout.BinDir + "/sondrel", f.records);
  PlantAgent(f.temp.path() + "/copy/bin/sondrel", f.records + "/second");
  LogEvent(f.layout, "RAT_UNINSTALLED: Any  Desk\nnext");
  ASSERT_TRUE(WaitFor([&] { return RecordedCalls(f.records).size() == 1; }));
  EXPECT_EQ(RecordedCalls(f.records)[0],
            "-event\0LocalSentryAlert\0-alert\0RAT_UNINSTALLED: Any  Desk\nnext\0"s);
}

TEST(LogEvent, SecondPlaceIsTheRootsBinFolder) {
  LogFixture f;
  PlantAgent(f.temp.path() + "/copy/bin/sondrel", f.records);
  LogEvent(f.layout, "AUTOSTART_ENABLED: Registered LaunchAgent com.ondracor.trellax.sentry");
  EXPECT_TRUE(WaitFor([&] { return RecordedCalls(f.records).size() == 1; }));
}

TEST(LogEvent, SomethingUnrunnableAtTheFirstPlaceStopsTheSearch) {
  LogFixture f;
  MakeDirs(f.layout.BinDir + "/sondrel");  // a folder
  PlantAgent(f.temp.path() + "/copy/bin/sondrel", f.records);
  LogEvent(f.layout, "PANIC_DEFUSAL: x");
  // The event hands off to the place the search chose, and only to it: the folder, which cannot
  // be started, so the agent at the second place never runs. Nothing to wait for.
  EXPECT_EQ(FindAgent(f.layout), f.layout.BinDir + "/sondrel");
  EXPECT_NE(f.Log().find("PANIC_DEFUSAL: x"), std::string::npos);
}

// A neighbour's program at the first place would run as us: it counts as absent, the next place
// is used, and the log names the plant once however many events follow.
TEST(LogEvent, AnAgentOfAnotherAccountIsNeverStarted) {
  LogFixture f;
  const std::string planted = f.layout.BinDir + "/sondrel";
  MakeDirs(f.records + "/planted");
  PlantAgent(planted, f.records + "/planted");
  PlantAgent(f.temp.path() + "/copy/bin/sondrel", f.records);
  if (lchown(planted.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "changing owners needs root";
  LogEvent(f.layout, "PANIC_DEFUSAL: one");
  LogEvent(f.layout, "PANIC_DEFUSAL: two");
  // Each event starts exactly the one agent the search chose; both of them ran from the second
  // place, so the planted one was never started (no wait needed to know it).
  EXPECT_EQ(FindAgent(f.layout), f.temp.path() + "/copy/bin/sondrel");
  EXPECT_TRUE(WaitFor([&] { return RecordedCalls(f.records).size() == 2; }));
  EXPECT_TRUE(RecordedCalls(f.records + "/planted").empty());
  const auto lines = Lines(f.Log());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].substr(22), "PANIC_DEFUSAL: one");
  EXPECT_EQ(lines[1].substr(22), "UNTRUSTED_FILE: " + planted + " owned by uid 4242");
  EXPECT_EQ(lines[2].substr(22), "PANIC_DEFUSAL: two");
}

// A sentinel log pointed at another file (a shell start-up file, say) is not written through.
TEST(LogEvent, NeverAppendsThroughALinkPlantedAsTheLog) {
  LogFixture f;
  const std::string victim = f.temp.path() + "/zshrc";
  WriteText(victim, "export PATH\n");
  ASSERT_EQ(symlink(victim.c_str(), (f.layout.LogsDir + "/trellax_sentinel.log").c_str()), 0);
  LogEvent(f.layout, "PANIC_DEFUSAL: x");
  EXPECT_EQ(ReadText(victim), "export PATH\n");
}

TEST(LogEvent, UnwritableLogStillHandsOff) {
  LogFixture f;
  PlantAgent(f.layout.BinDir + "/sondrel", f.records);
  // A folder where the log file should be makes the append fail for root too.
  MakeDirs(f.layout.LogsDir + "/trellax_sentinel.log");
  LogEvent(f.layout, "RAT_WHITELIST: Allowed AnyDesk");
  EXPECT_TRUE(WaitFor([&] { return RecordedCalls(f.records).size() == 1; }));
}

TEST(LogEvent, TenEventsStartTenAgents) {
  LogFixture f;
  PlantAgent(f.layout.BinDir + "/sondrel", f.records);
  for (int i = 0; i < 10; ++i) LogEvent(f.layout, "SCAM_LOCKUP_DETECTED: " + std::to_string(i));
  EXPECT_TRUE(WaitFor([&] { return RecordedCalls(f.records).size() == 10; }));
  EXPECT_EQ(Lines(f.Log()).size(), 10u);
  // Every hand-off is reaped by its background waiter.
  EXPECT_TRUE(WaitFor([] { return waitpid(-1, nullptr, WNOHANG) == -1; }));
}

TEST(LogEvent, TwoProcessesAppendingLoseAndMixNothing) {
  LogFixture f;
  const int kPerProcess = 500;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      for (int i = 0; i < kPerProcess; ++i) {
        LogEvent(f.layout, "RAT_TERMINATED: Severed P" + std::to_string(c) + " (PID " +
                               std::to_string(i) + ") " + std::string(200, 'x'));
      }
      _exit(0);
    }
  }
  for (pid_t child : children) waitpid(child, nullptr, 0);
  auto lines = Lines(f.Log());
  ASSERT_EQ(lines.size(), 2u * kPerProcess);
  const std::regex whole(R"(^\[[0-9: -]{19}\] RAT_TERMINATED: Severed P[01] \(PID \d+\) x{200}$)");
  for (const auto& line : lines) ASSERT_TRUE(std::regex_match(line, whole)) << line;
}

}  // namespace
}  // namespace trellax
