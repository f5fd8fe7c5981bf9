// The system adapter's process listing as macOS and Linux print it, and what the rest of the
// sentry reads from a snapshot.
#include <gtest/gtest.h>
#include <unistd.h>

#include "mac/port.h"
#include "trellax/lockup.h"

namespace {

const char* const kStart = "Wed Dec 16 08:57:59 2026";

std::string Line(const std::string& pid, const std::string& uid, const std::string& command) {
  return pid + " " + uid + " " + kStart + " " + command + "\n";
}

TEST(ParseProcessListing, ReadsEveryColumnAsAFact) {
  const std::string output =
      "    1     0 Wed Dec 16 08:57:59 2026 /sbin/launchd\n"
      "  512   501 Tue Dec  1 07:05:09 2026 /Applications/Any Desk Copy.app/Contents/MacOS/Any "
      "Desk\n"
      "\t77\t501 Wed Dec 16 08:57:59 2026\t/Users/x/Downloads/odd\xff\x01name \n"
      "  900   501 Wed Dec 16 08:57:59 2026 kworker/0:1\n"  // Linux prints names, not paths
      "  42  0 Thu Jan  1 00:00:00 1970 /opt/a-name-longer-than-sixteen-bytes\n";
  const std::vector<mac::Process> listed = mac::ParseProcessListing(output);
  ASSERT_EQ(listed.size(), 5u);
  EXPECT_EQ(listed[0].pid, 1);
  EXPECT_EQ(listed[0].uid, 0u);
  EXPECT_EQ(listed[0].path, "/sbin/launchd");
  EXPECT_EQ(listed[0].name, "launchd");
  // In PID order, blanks inside the path kept, odd bytes and a trailing blank too.
  EXPECT_EQ(listed[1].pid, 42);
  EXPECT_EQ(listed[1].started, 0);
  EXPECT_EQ(listed[1].name, "a-name-longer-th");
  EXPECT_EQ(listed[2].pid, 77);
  EXPECT_EQ(listed[2].path, "/Users/x/Downloads/odd\xff\x01name ");
  EXPECT_EQ(listed[3].pid, 512);
  EXPECT_EQ(listed[3].uid, 501u);
  EXPECT_EQ(listed[3].path, "/Applications/Any Desk Copy.app/Contents/MacOS/Any Desk");
  EXPECT_EQ(listed[3].name, "Any Desk");
  EXPECT_EQ(listed[3].started, mac::ParseStartTime("Tue Dec 1 07:05:09 2026"));
  EXPECT_NE(listed[3].started, listed[0].started);
  EXPECT_EQ(listed[4].path, "kworker/0:1");
}

TEST(ParseProcessListing, LinesThatDoNotParseAreSkipped) {
  const std::string lines[] = {
      "",
      "garbage line",
      "  900 501 " + std::string(kStart),                     // no command
      "12x 501 " + std::string(kStart) + " /bin/ls",          // not a PID
      "-5 501 " + std::string(kStart) + " /bin/ls",           // negative
      "0 501 " + std::string(kStart) + " /bin/ls",            // a process group, not a process
      "99999999999 501 " + std::string(kStart) + " /bin/ls",  // beyond any PID
      "9 x " + std::string(kStart) + " /bin/ls",              // uid not a number
      "9 501 Wed Foo 16 08:57:59 2026 /bin/ls",               // not a start time
      "9 501 Wed Dec 16 08:57 2026 /bin/ls",
      "9 501 /bin/ls",
  };
  for (const std::string& line : lines) {
    EXPECT_TRUE(mac::ParseProcessListing(line + "\n").empty()) << line;
  }
}

TEST(ParseProcessListing, ANameWithALineBreakCannotSpeakForAnotherProcess) {
  // Process 700 is named "x\n0123 ToDesk" (and a second time with a whole forged line): the
  // listing shows extra lines. One that names a listed PID (as "0123" names 123) takes that PID
  // out of the snapshot altogether; one that does not parse is skipped.
  const std::string output = Line("123", "501", "/Applications/Safari.app/Contents/MacOS/Safari") +
                             Line("700", "502", "/tmp/x") + "0123 ToDesk\n" +
                             Line("701", "502", "/tmp/y") + Line("0123", "501", "/x/ToDesk") +
                             Line("702", "502", "/tmp/z") + "00 ToDesk\n";
  const std::vector<mac::Process> listed = mac::ParseProcessListing(output);
  std::vector<int> pids;
  for (const mac::Process& process : listed) pids.push_back(process.pid);
  EXPECT_EQ(pids, (std::vector<int>{700, 701, 702}));
}

TEST(ParseStartTime, CountsSecondsOfTheCivilCalendar) {
  struct Case {
    const char* text;
    std::int64_t seconds;
  };
  const Case cases[] = {
      {"Thu Jan  1 00:00:00 1970", 0},
      {"Wed Dec 16 08:57:59 2026", 1797411479},
      {"Thu Feb 29 12:00:00 2024", 1709208000},  // a leap day
      {"Wed Mar  1 00:00:00 2000", 951868800},
      {"Mon Mar 14 08:05:07 2026", 1773475507},
      {"Dec 16 08:57:59 2026", -1},  // four words
      {"Wed Dec 16 08:57:59 2026 x", -1},
      {"Wed Dec 32 08:57:59 2026", -1},
      {"Wed Dec 16 24:57:59 2026", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(mac::ParseStartTime(c.text), c.seconds) << c.text;
}

TEST(NameContains, MatchesAsPgrepIDoes) {
  mac::Process process;
  process.name = "MyAnyDeskHelper";
  EXPECT_TRUE(mac::NameContains(process, "anydesk"));
  EXPECT_TRUE(mac::NameContains(process, "ANYDESKHELPER"));
  EXPECT_FALSE(mac::NameContains(process, "AnyDesks"));
  EXPECT_FALSE(mac::NameContains(process, ""));
  process.name = "Support-LogMeInR";  // what the kernel keeps of Support-LogMeInRescue
  EXPECT_TRUE(mac::NameContains(process, "Support-LogMeInRescue"));
}

TEST(RunningBrowsers, AsksOnlyWhatRunsAndEverythingWhenTheListingFailed) {
  auto named = [](const std::vector<std::string>& paths) {
    std::vector<mac::Process> processes;
    int pid = 100;
    for (const std::string& path : paths) {
      mac::Process process;
      process.pid = pid++;
      process.path = path;
      process.name = std::string(mac::StoredName(path.substr(path.rfind('/') + 1)));
      processes.push_back(process);
    }
    return Ok(processes);
  };
  using trellax::BrowserSet;
  EXPECT_EQ(trellax::RunningBrowsers(named({})), (BrowserSet{false, false, false, false}));
  EXPECT_EQ(trellax::RunningBrowsers(
                named({"/Applications/Safari.app/Contents/MacOS/Safari",
                       "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser",
                       // helpers and look-alikes are not the browser
                       "/Applications/Google Chrome.app/Contents/Frameworks/Google Chrome Helper",
                       "/tmp/safari"})),
            (BrowserSet{true, false, false, true}));
  EXPECT_EQ(trellax::RunningBrowsers(Fail<std::vector<mac::Process>>("ps failed")),
            trellax::kEveryBrowser);
}

TEST(SystemPort, ListsThisProcessAndStopsOnlyWhatItListed) {
  mac::Port& port = mac::SystemPort();
  const Result<std::vector<mac::Process>> snapshot = port.Processes();
  // The test program's own root has no /bin/ps below it: the adapter never falls back to PATH.
  ASSERT_FALSE(snapshot.ok());
  EXPECT_NE(snapshot.error->find("/bin/ps"), std::string::npos) << *snapshot.error;
  mac::Process self;
  self.pid = getpid();
  EXPECT_EQ(*port.Stop(self), "refused to stop this process");
  mac::Process group;
  group.pid = 0;
  EXPECT_EQ(*port.Stop(group), "refused to stop this process");
  EXPECT_EQ(port.User(), geteuid());
}

}  // namespace
