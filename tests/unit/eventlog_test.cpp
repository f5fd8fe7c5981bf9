#include "trellax/eventlog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include "support/fake_port.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using namespace std::string_literals;

using testing_support::FakePort;
using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

// Something trusted to start at an agent's place; the fake port records the hand-off instead.
void PlantAgent(const std::string& path) {
  WriteText(path, "#!/bin/sh\n");
  chmod(path.c_str(), 0755);
}

struct LogFixture {
  TempDir temp;
  Layout layout = MakeLayout(temp.path() + "/install", temp.path() + "/copy");
  FakePort port;
  LogFixture() {
    EnsureDirectories(layout);
    ResolveUserFolders(layout, geteuid(), "");
  }
  // The agents started, with the message each was given.
  std::vector<std::pair<std::string, std::string>> HandOffs() const { return port.hand_offs; }
  std::string Log() const { return ReadText(layout.UserLogsDir + "/trellax_sentinel.log"); }
};

TEST(LogEvent, AppendsTimeStampedLinesWithoutAgent) {
  LogFixture f;
  LogEvent(f.port, f.layout, "TRELLAX_DAEMON_START: Background watchdog loop engaged.");
  LogEvent(f.port, f.layout, "PANIC_DEFUSAL: two\nlines");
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
  LogEventAt(f.port, f.layout, "ROLLBACK_RESTORED: x", 1773475507);
  EXPECT_EQ(f.Log(), "[2026-03-14 08:05:07] ROLLBACK_RESTORED: x\n");
  unsetenv("TZ");
  tzset();
}

TEST(LogEvent, HandsOffToTheFirstAgentFoundOnly) {
  LogFixture f;
  PlantAgent(f.layout.BinDir + "/sondrel");
  PlantAgent(f.temp.path() + "/copy/bin/sondrel");
  LogEvent(f.port, f.layout, "RAT_UNINSTALLED: Any  Desk\nnext");
  EXPECT_EQ(f.port.calls, std::vector<std::string>{"HandOff LocalSentryAlert"});
  EXPECT_EQ(f.HandOffs(), (std::vector<std::pair<std::string, std::string>>{
                              {f.layout.BinDir + "/sondrel", "RAT_UNINSTALLED: Any  Desk\nnext"}}));
}

TEST(LogEvent, SecondPlaceIsTheRootsBinFolder) {
  LogFixture f;
  PlantAgent(f.temp.path() + "/copy/bin/sondrel");
  LogEvent(f.port, f.layout,
           "AUTOSTART_ENABLED: Registered LaunchAgent com.ondracor.trellax.sentry");
  ASSERT_EQ(f.HandOffs().size(), 1u);
  EXPECT_EQ(f.HandOffs()[0].first, f.temp.path() + "/copy/bin/sondrel");
}

TEST(LogEvent, SomethingUnrunnableAtTheFirstPlaceStopsTheSearch) {
  LogFixture f;
  MakeDirs(f.layout.BinDir + "/sondrel");  // a folder
  PlantAgent(f.temp.path() + "/copy/bin/sondrel");
  LogEvent(f.port, f.layout, "PANIC_DEFUSAL: x");
  // The event hands off to the place the search chose, and only to it: the folder, which cannot
  // be started, so the agent at the second place never runs.
  ASSERT_EQ(f.HandOffs().size(), 1u);
  EXPECT_EQ(f.HandOffs()[0].first, f.layout.BinDir + "/sondrel");
  EXPECT_NE(f.Log().find("PANIC_DEFUSAL: x"), std::string::npos);
}

// A neighbour's program at the first place would run as us: it counts as absent, the next place
// is used, and the log names the plant once however many events follow.
TEST(LogEvent, AnAgentOfAnotherAccountIsNeverStarted) {
  LogFixture f;
  const std::string planted = f.layout.BinDir + "/sondrel";
  PlantAgent(planted);
  PlantAgent(f.temp.path() + "/copy/bin/sondrel");
  if (lchown(planted.c_str(), 4242, 4242) != 0) GTEST_SKIP() << "changing owners needs root";
  LogEvent(f.port, f.layout, "PANIC_DEFUSAL: one");
  LogEvent(f.port, f.layout, "PANIC_DEFUSAL: two");
  // Each event starts exactly the one agent the search chose, from the second place.
  const std::string second = f.temp.path() + "/copy/bin/sondrel";
  EXPECT_EQ(f.HandOffs(), (std::vector<std::pair<std::string, std::string>>{
                              {second, "PANIC_DEFUSAL: one"}, {second, "PANIC_DEFUSAL: two"}}));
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
  ASSERT_EQ(symlink(victim.c_str(), (f.layout.UserLogsDir + "/trellax_sentinel.log").c_str()), 0);
  LogEvent(f.port, f.layout, "PANIC_DEFUSAL: x");
  EXPECT_EQ(ReadText(victim), "export PATH\n");
}

// The log lives in the account's own folder; one planted there anyway (a second name of the
// user's file, another account's file) is not appended to, and the event still reaches the agent.
TEST(LogEvent, AppendsOnlyToTheUsersOwnLogWithOneName) {
  const std::string user_file = "export PATH\n";
  struct Case {
    const char* name;
    void (*plant)(const std::string& log, const std::string& victim);
    std::string log_after;  // the planted log's content afterwards: unchanged
  };
  const Case cases[] = {
      {"a hard link to the user's file",
       [](const std::string& log, const std::string& victim) {
         ASSERT_EQ(link(victim.c_str(), log.c_str()), 0);
       },
       user_file},
      {"another account's file",
       [](const std::string& log, const std::string& victim) {
         WriteText(log, "");
         ASSERT_EQ(lchown(log.c_str(), 4242, 4242), 0);
         ASSERT_EQ(lchown(victim.c_str(), 4242, 4242), 0);
       },
       ""},
  };
  if (geteuid() != 0) GTEST_SKIP() << "changing owners needs root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFixture f;
    PlantAgent(f.layout.BinDir + "/sondrel");
    const std::string victim = f.temp.path() + "/zshrc";
    const std::string log = f.layout.UserLogsDir + "/trellax_sentinel.log";
    WriteText(victim, user_file);
    c.plant(log, victim);
    LogEvent(f.port, f.layout, "PANIC_DEFUSAL: x");
    EXPECT_EQ(ReadText(victim), user_file);
    EXPECT_EQ(f.Log(), c.log_after);
    EXPECT_EQ(f.HandOffs().size(), 1u);
  }
}

TEST(LogEvent, UnwritableLogStillHandsOff) {
  LogFixture f;
  PlantAgent(f.layout.BinDir + "/sondrel");
  // A folder where the log file should be makes the append fail for root too.
  MakeDirs(f.layout.UserLogsDir + "/trellax_sentinel.log");
  LogEvent(f.port, f.layout, "RAT_WHITELIST: Allowed AnyDesk");
  EXPECT_EQ(f.HandOffs().size(), 1u);
}

TEST(LogEvent, TenEventsStartTenAgents) {
  LogFixture f;
  PlantAgent(f.layout.BinDir + "/sondrel");
  for (int i = 0; i < 10; ++i) {
    LogEvent(f.port, f.layout, "SCAM_LOCKUP_DETECTED: " + std::to_string(i));
  }
  EXPECT_EQ(f.HandOffs().size(), 10u);
  EXPECT_EQ(Lines(f.Log()).size(), 10u);
}

TEST(LogEvent, TwoProcessesAppendingLoseAndMixNothing) {
  LogFixture f;
  const int kPerProcess = 500;
  pid_t children[2];
  for (int c = 0; c < 2; ++c) {
    children[c] = fork();
    if (children[c] == 0) {
      for (int i = 0; i < kPerProcess; ++i) {
        LogEvent(f.port, f.layout,
                 "RAT_TERMINATED: Severed P" + std::to_string(c) + " (PID " + std::to_string(i) +
                     ") " + std::string(200, 'x'));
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
