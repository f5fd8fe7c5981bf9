/*
 * Exercises switching the login agent on and off and reading its status, with launchd replaced by
 * an in-memory port and with HOME and the installation tree placed in a sandbox. A test seeds the
 * port's jobs or its failure switches, runs the operation through the fixture's context, and then
 * compares the returned error, the ordered launchd calls, the files on disk or the sentinel log.
 * The rule that recurs is that launchd's own listing decides success, so a log entry is expected
 * only once the listing has confirmed the change.
 */
#include "trellax/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <sstream>

#include "common/fsutil.h"
#include "common/platform.h"
#include "support/fake_port.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakePort;
using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::WriteText;

// The property list text and the fixture's path spell this label out again, so a new label has to
// be changed there too.
constexpr const char* kLabel = "com.ondracor.trellax.sentry";

// Inserts both folders as they are, without XML escaping, so a caller whose path holds such
// characters must pass the escaped form.
std::string ExpectedPropertyList(const std::string& bin_dir, const std::string& logs_dir) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.ondracor.trellax.sentry</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>" +
         bin_dir +
         "/trellax</string>\n"
         "        <string>--daemon</string>\n"
         "    </array>\n"
         "    <key>RunAtLoad</key>\n"
         "    <true/>\n"
         "    <key>KeepAlive</key>\n"
         "    <true/>\n"
         "    <key>ThrottleInterval</key>\n"
         "    <integer>5</integer>\n"
         "    <key>StandardOutPath</key>\n"
         "    <string>" +
         logs_dir +
         "/sentry_daemon.log</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         logs_dir +
         "/sentry_daemon_err.log</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// lstat looks at the path itself, so a symbolic link is not mistaken for its target. A missing
// path gives 0, which fails a comparison with 0644 or 0755, and the mask keeps the set-ID and
// sticky bits in view.
mode_t ModeOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A private machine with launchd in memory, a temp HOME and a temp installation tree.
struct AutostartFixture {
  Sandbox box;
  FakePort port;
  std::istringstream in;
  std::ostringstream out, err;
  // Holds the addresses of the port and the streams above, so the fixture has to stay where it was
  // built.
  Context ctx;
  std::string plist;

  AutostartFixture() {
    ctx.port = &port;
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    // Needs the layout from the line above and settles UserLogsDir, where the log is read back;
    // calling it again later may move that folder.
    ResolveUserFolders(ctx.layout, geteuid(), box.home());
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &err;
    ctx.home = box.home();
    plist = box.home() + "/Library/LaunchAgents/com.ondracor.trellax.sentry.plist";
  }

  std::string Installed() const { return ctx.layout.BinDir + "/trellax"; }
  // Compares the whole label, whereas the status function accepts a job whose label only contains
  // ours.
  bool Loaded() const {
    return std::any_of(port.jobs.begin(), port.jobs.end(),
                       [](const mac::LaunchJob& job) { return job.label == kLabel; });
  }
  // The messages of the sentinel log, without their time stamps.
  std::vector<std::string> LoggedMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadText(ctx.layout.UserLogsDir + "/trellax_sentinel.log"))) {
      // A line of 22 characters or fewer is kept whole, so an odd entry shows up in the comparison
      // and substr cannot throw.
      messages.push_back(line.size() > 22 ? line.substr(22) : line);
    }
    return messages;
  }
};

TEST(Autostart, PlistPathIsBelowTheHomeFolder) {
  EXPECT_EQ(getAgentPlistPath("/Users/ann"),
            "/Users/ann/Library/LaunchAgents/com.ondracor.trellax.sentry.plist");
  EXPECT_EQ(getAgentPlistPath("/Users/ann/"),
            "/Users/ann/Library/LaunchAgents/com.ondracor.trellax.sentry.plist");
  // No home means no path at all, not a path below the root folder.
  EXPECT_EQ(getAgentPlistPath(""), "");
}

struct StatusCase {
  const char* name;
  std::vector<mac::LaunchJob> jobs;
  // Sets the port's listing error while the jobs stay seeded, which shows that they are not used.
  bool listing_fails;
  bool plist_present;
  bool home_known;
  std::string expected;
};

// The first job whose label contains ours decides: with a process id it is running, without one it
// is idle. In the row with process 601, the longer label stands before our exact one and wins.
// Only when no job matches, or the listing fails, does the property list choose between disabled
// and not installed.
TEST(Autostart, StatusFollowsTheListingThenThePropertyList) {
  const mac::LaunchJob finder{std::nullopt, "com.apple.Finder"};
  const StatusCase cases[] = {
      {"running", {{512, kLabel}}, false, true, true, "RUNNING (PID: 512)"},
      {"loaded, no process", {{std::nullopt, kLabel}}, false, true, true, "LOADED (Idle)"},
      {"longer label contains ours",
       {finder, {777, "com.ondracor.trellax.sentry.helper"}},
       false,
       false,
       true,
       "RUNNING (PID: 777)"},
      {"first containing job wins",
       {{601, "x.com.ondracor.trellax.sentry"}, {std::nullopt, kLabel}},
       false,
       true,
       true,
       "RUNNING (PID: 601)"},
      {"not listed, property list present", {finder}, false, true, true, "INSTALLED (Disabled)"},
      {"not listed, nothing installed", {finder}, false, false, true, "NOT INSTALLED"},
      {"empty listing", {}, false, false, true, "NOT INSTALLED"},
      {"listing fails, property list present",
       {{512, kLabel}},
       true,
       true,
       true,
       "INSTALLED (Disabled)"},
      {"listing fails, nothing installed", {{512, kLabel}}, true, false, true, "NOT INSTALLED"},
      {"home unknown, agent loaded",
       {{std::nullopt, kLabel}},
       false,
       false,
       false,
       "LOADED (Idle)"},
      {"home unknown, not listed", {}, false, false, false, "NOT INSTALLED"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartFixture f;
    f.port.jobs = c.jobs;
    if (c.listing_fails) f.port.jobs_error = "launchctl list: exit status 1";
    if (c.plist_present) WriteText(f.plist, "old");
    if (!c.home_known) f.ctx.home = "";
    EXPECT_EQ(GetAutostartStatus(f.ctx), c.expected);
    EXPECT_EQ(f.port.SessionCalls(), std::vector<std::string>{"LaunchJobs"});
    EXPECT_EQ(f.out.str() + f.err.str(), "");
  }
}

// Callers compare the complete list, so a temporary file left beside the expected one makes them
// fail.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fsutil::ListDir(dir);
  for (const auto& entry : entries.value) names.push_back(entry.name);
  return names;
}

TEST(Autostart, EnableWritesThePropertyListCopiesTheProgramLoadsAndLogs) {
  AutostartFixture f;
  WriteText(f.plist, "an earlier, longer property list that must be replaced entirely\n");
  // The new file must end with mode 0644 even though the one it replaces had 0600.
  chmod(f.plist.c_str(), 0600);

  // A strict umask must not change the modes the agent and launchd rely on.
  const mode_t old_umask = umask(077);
  // Under this umask a plain create would turn 0644 into 0600 and 0755 into 0700, so the modes
  // checked below have to be set explicitly.
  const Error error = EnableAutostart(f.ctx);
  // Restored before the first assertion, because a failed ASSERT leaves the test at once and the
  // umask belongs to the whole process.
  umask(old_umask);

  ASSERT_FALSE(error) << *error;
  const std::string text = ReadText(f.plist);
  EXPECT_EQ(text, ExpectedPropertyList(f.ctx.layout.BinDir,
                                       f.ctx.layout.LogsDir + "/" + std::to_string(geteuid())));
  EXPECT_EQ(Lines(text).size(), 23u);
  EXPECT_EQ(ModeOf(f.plist), 0644u);
  EXPECT_EQ(Names(fsutil::Dir(f.plist)),
            std::vector<std::string>{"com.ondracor.trellax.sentry.plist"});

  // This test program is the running executable, so it is what gets installed.
  const std::string self = platform::ExecutablePath();
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(ModeOf(f.Installed()), 0755u);
  EXPECT_EQ(ReadText(f.Installed()), ReadText(self));
  EXPECT_EQ(Names(f.ctx.layout.BinDir), std::vector<std::string>{"trellax"});

  // launchd's listing confirms the load before it is logged.
  EXPECT_EQ(
      f.port.SessionCalls(),
      (std::vector<std::string>{"UnloadAgent " + f.plist, "LoadAgent " + f.plist, "LaunchJobs"}));
  EXPECT_TRUE(f.Loaded());
  EXPECT_EQ(
      f.LoggedMessages(),
      std::vector<std::string>{"AUTOSTART_ENABLED: Registered LaunchAgent " + std::string(kLabel)});
  EXPECT_EQ(f.out.str() + f.err.str(), "");
}

TEST(Autostart, EnableCreatesTheFoldersItNeeds) {
  AutostartFixture f;
  // With this tree gone and no Library folder in the home, the folders found afterwards were made
  // by the call itself.
  ASSERT_EQ(fsutil::RemoveAll(f.ctx.layout.InstallRoot), std::nullopt);
  ASSERT_FALSE(PathExists(f.box.home() + "/Library"));
  ASSERT_FALSE(EnableAutostart(f.ctx));
  // Only the permission bits count here, as a new folder can inherit a set-group-ID bit from its
  // parent.
  EXPECT_EQ(ModeOf(f.box.home() + "/Library/LaunchAgents") & 0777, 0755u);
  for (const std::string* dir :
       {&f.ctx.layout.BinDir, &f.ctx.layout.ConfigDir, &f.ctx.layout.LogsDir,
        &f.ctx.layout.RescueVaultDir, &f.ctx.layout.RollbackDir}) {
    EXPECT_TRUE(fsutil::IsDir(*dir)) << *dir;
  }
  EXPECT_TRUE(PathExists(f.plist));
}

// Another account took the account's log folder name: the daemon's output goes where the
// account's logs now go, in its home (whose name may hold what XML must escape).
TEST(Autostart, TheDaemonsOutputGoesToTheAccountsLogFolderWhereverItIs) {
  AutostartFixture f;
  f.ctx.home = f.box.home() + "/R&D <lab>";
  // The fixture worked out its path from the old home, so it has to follow the new one.
  f.plist = f.ctx.home + "/Library/LaunchAgents/com.ondracor.trellax.sentry.plist";
  ASSERT_EQ(fsutil::RemoveAll(f.ctx.layout.UserLogsDir), std::nullopt);
  MakeDirs(f.ctx.layout.UserLogsDir);
  // Handing the folder to another user id makes it foreign to the account under test; that takes
  // root, so the test is skipped elsewhere.
  if (lchown(f.ctx.layout.UserLogsDir.c_str(), 4242, 4242) != 0) {
    GTEST_SKIP() << "changing owners needs root";
  }
  // Has to run again after the change of owner, since the fixture settled the log folder while it
  // still belonged to the account.
  ASSERT_EQ(ResolveUserFolders(f.ctx.layout, geteuid(), f.ctx.home).size(), 1u);
  ASSERT_FALSE(EnableAutostart(f.ctx));
  EXPECT_EQ(ReadText(f.plist),
            ExpectedPropertyList(f.ctx.layout.BinDir,
                                 f.box.home() + "/R&amp;D &lt;lab&gt;/Library/Logs/TRELLAX"));
}

TEST(Autostart, EnableIgnoresAFailedProgramCopy) {
  AutostartFixture f;
  // A folder where the program copy belongs makes the copy fail.
  MakeDirs(f.Installed() + "/occupied");
  EXPECT_FALSE(EnableAutostart(f.ctx));
  EXPECT_TRUE(fsutil::IsDir(f.Installed() + "/occupied"));
  // The failed copy leaves no temporary file beside the folder.
  EXPECT_EQ(Names(f.ctx.layout.BinDir), std::vector<std::string>{"trellax"});
  EXPECT_EQ(ReadText(f.plist), ExpectedPropertyList(f.ctx.layout.BinDir, f.ctx.layout.UserLogsDir));
  EXPECT_EQ(f.port.SessionCalls().size(), 3u);
  EXPECT_EQ(f.LoggedMessages().size(), 1u);
}

// The port calls of one operation, with PLIST and LABEL standing for the property list and the
// agent's label.
std::vector<std::string> Expand(const AutostartFixture& f, const std::vector<std::string>& calls) {
  // Each fixture has its own temporary home, so the tables cannot hold real paths. The first
  // occurrence of each word in a call is replaced, which turns "Bootout LABEL" into "Bootout
  // com.ondracor.trellax.sentry".
  std::vector<std::string> expanded;
  for (std::string call : calls) {
    const std::pair<std::string, std::string> words[] = {{"PLIST", f.plist}, {"LABEL", kLabel}};
    for (const auto& [word, value] : words) {
      if (auto at = call.find(word); at != std::string::npos) call.replace(at, word.size(), value);
    }
    expanded.push_back(call);
  }
  return expanded;
}

// One row for enabling or disabling. Some of the functions capture strings of the test by
// reference, so those strings have to be declared before the table and outlive it.
struct LaunchdCase {
  const char* name;
  std::function<void(FakePort&)> launchd;  // how launchd behaves
  std::string error;                       // empty for success
  std::vector<std::string> calls;
};

// Enabling unloads, loads and then lists. If the exact label is missing or the listing fails, it
// bootstraps and lists once more, and the last listing decides. When neither works, the bootstrap
// error goes in brackets after "is not loaded"; a failed listing leaves the state unknown, hence
// "may not be loaded".
TEST(Autostart, EnableSucceedsOnlyWhenLaunchdListsTheAgent) {
  const std::string not_loaded = "LaunchAgent com.ondracor.trellax.sentry is not loaded (";
  const std::string failed = "launchctl bootstrap: Bootstrap failed: 5: Input/output error";
  const std::vector<std::string> one_try = {"UnloadAgent PLIST", "LoadAgent PLIST", "LaunchJobs"};
  const std::vector<std::string> two_tries = {"UnloadAgent PLIST", "LoadAgent PLIST", "LaunchJobs",
                                              "Bootstrap PLIST", "LaunchJobs"};
  const LaunchdCase cases[] = {
      {"load works", [](FakePort&) {}, "", one_try},
      {"load does nothing, bootstrap works",
       [](FakePort& port) {
         port.load_registers = false;
         port.bootstrap_registers = true;
       },
       "", two_tries},
      {"neither works",
       [&](FakePort& port) {
         port.load_registers = false;
         port.bootstrap_error = failed;
       },
       not_loaded + failed + ")", two_tries},
      {"bootstrap claims success but loads nothing",
       [](FakePort& port) { port.load_registers = false; },
       not_loaded + "launchctl bootstrap reported success)", two_tries},
      {"only a longer label that contains ours is listed",
       [&](FakePort& port) {
         port.load_registers = false;
         port.bootstrap_error = failed;
         // The longer label that would satisfy the status check does not count as loaded here.
         port.jobs = {{std::nullopt, "com.ondracor.trellax.sentry.helper"}};
       },
       not_loaded + failed + ")", two_tries},
      {"launchd cannot be listed",
       [](FakePort& port) { port.jobs_error = "launchctl list: launchctl: no such thing"; },
       "LaunchAgent com.ondracor.trellax.sentry may not be loaded (launchctl list: launchctl: no "
       "such thing)",
       two_tries},
  };
  for (const LaunchdCase& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartFixture f;
    c.launchd(f.port);
    const Error error = EnableAutostart(f.ctx);
    EXPECT_EQ(error.value_or(""), c.error);
    EXPECT_EQ(f.port.SessionCalls(), Expand(f, c.calls));
    // The property list is in place either way; only a confirmed load is logged.
    EXPECT_EQ(ReadText(f.plist),
              ExpectedPropertyList(f.ctx.layout.BinDir, f.ctx.layout.UserLogsDir));
    EXPECT_EQ(f.LoggedMessages(), c.error.empty()
                                      ? std::vector<std::string>{"AUTOSTART_ENABLED: Registered "
                                                                 "LaunchAgent " +
                                                                 std::string(kLabel)}
                                      : std::vector<std::string>{});
    EXPECT_EQ(f.out.str() + f.err.str(), "");
  }
}

// The mirror of enabling: unload, list, and if the label is still there or the listing fails, boot
// it out by label and list again. A bootout that reports success while the job stays listed is
// still an error.
TEST(Autostart, DisableSucceedsOnlyWhenLaunchdNoLongerListsTheAgent) {
  const std::string still = "LaunchAgent com.ondracor.trellax.sentry is still loaded (";
  const std::string refused = "launchctl bootout: Boot-out failed: 1: Operation not permitted";
  const std::vector<std::string> one_try = {"UnloadAgent PLIST", "LaunchJobs"};
  const std::vector<std::string> two_tries = {"UnloadAgent PLIST", "LaunchJobs", "Bootout LABEL",
                                              "LaunchJobs"};
  const LaunchdCase cases[] = {
      {"unload works", [](FakePort&) {}, "", one_try},
      {"unload does nothing, bootout works",
       [](FakePort& port) {
         port.unload_removes = false;
         port.bootout_removes = true;
       },
       "", two_tries},
      {"neither works",
       [&](FakePort& port) {
         port.unload_removes = false;
         port.bootout_error = refused;
       },
       still + refused + ")", two_tries},
      {"bootout claims success but the agent stays",
       [](FakePort& port) { port.unload_removes = false; },
       still + "launchctl bootout reported success)", two_tries},
      {"listing fails",
       [](FakePort& port) { port.jobs_error = "launchctl list: Could not connect"; },
       "LaunchAgent com.ondracor.trellax.sentry may still be loaded (launchctl list: Could not "
       "connect)",
       two_tries},
  };
  for (const LaunchdCase& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartFixture f;
    EnsureDirectories(f.ctx.layout);
    WriteText(f.plist, "loaded at the last login\n");
    // Without a loaded job the rows in which it survives could not occur, as the listing would be
    // empty from the start.
    f.port.jobs = {{512, kLabel}};
    c.launchd(f.port);
    const Error error = DisableAutostart(f.ctx);
    EXPECT_EQ(error.value_or(""), c.error);
    EXPECT_EQ(f.port.SessionCalls(), Expand(f, c.calls));
    // Gone in every case, so that no later login loads the agent again.
    EXPECT_FALSE(PathExists(f.plist));
    // Deleting the file is not enough for a log entry; launchd must have dropped the agent as
    // well.
    EXPECT_EQ(f.LoggedMessages(), c.error.empty()
                                      ? std::vector<std::string>{"AUTOSTART_DISABLED: Unregistered "
                                                                 "LaunchAgent " +
                                                                 std::string(kLabel)}
                                      : std::vector<std::string>{});
  }
}

TEST(Autostart, DisableReportsAPropertyListThatCannotBeRemoved) {
  AutostartFixture f;
  EnsureDirectories(f.ctx.layout);
  // A folder with content at the property list path: unlink refuses it.
  MakeDirs(f.plist + "/inside");
  // No job is listed, so launchd is satisfied and the error can come only from the removal.
  const Error error = DisableAutostart(f.ctx);
  ASSERT_TRUE(error);
  EXPECT_EQ(*error, "remove " + f.plist + ": is a directory");
  EXPECT_TRUE(f.LoggedMessages().empty());
}

TEST(Autostart, AFailedPropertyListWriteIsReportedAndNothingIsLoadedOrLogged) {
  struct Case {
    const char* name;
    void (*block)(const std::string& plist);
    std::string expected;  // with PLIST standing for the property list path
  };
  // In the first row the text is written and only the final rename onto the folder fails; in the
  // second the parent is a file, so even the open fails. Both messages name the property list, not
  // a temporary file.
  const Case cases[] = {
      {"a folder at the property list path",
       [](const std::string& plist) { MakeDirs(plist + "/inside"); },
       "rename PLIST: is a directory"},
      {"a file where the LaunchAgents folder belongs",
       [](const std::string& plist) { WriteText(fsutil::Dir(plist), "not a folder"); },
       "open PLIST: not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartFixture f;
    c.block(f.plist);
    const Error error = EnableAutostart(f.ctx);
    std::string expected = c.expected;
    // Each expected text must contain PLIST, because replace throws when find returns npos.
    expected.replace(expected.find("PLIST"), 5, f.plist);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, expected);
    // The write comes before the first launchd call, so an agent that is already loaded would be
    // left running.
    EXPECT_TRUE(f.port.SessionCalls().empty());
    EXPECT_TRUE(f.LoggedMessages().empty());
    // No half-written file is left beside it.
    if (fsutil::IsDir(fsutil::Dir(f.plist))) {
      for (const auto& name : Names(fsutil::Dir(f.plist))) {
        EXPECT_EQ(name, "com.ondracor.trellax.sentry.plist");
      }
    }
  }
}

TEST(Autostart, DisableUnloadsDeletesAndLogsButKeepsTheCopyAndOutputFiles) {
  AutostartFixture f;
  ASSERT_FALSE(EnableAutostart(f.ctx));
  // No daemon runs in this test, so its output files are made by hand.
  WriteText(f.ctx.layout.UserLogsDir + "/sentry_daemon.log", "out\n");
  WriteText(f.ctx.layout.UserLogsDir + "/sentry_daemon_err.log", "err\n");
  // Drops the calls made by enabling, so that only those of disabling are compared.
  f.port.calls.clear();

  EXPECT_FALSE(DisableAutostart(f.ctx));
  EXPECT_FALSE(PathExists(f.plist));
  EXPECT_TRUE(PathExists(f.Installed()));
  EXPECT_EQ(ReadText(f.ctx.layout.UserLogsDir + "/sentry_daemon.log"), "out\n");
  EXPECT_EQ(ReadText(f.ctx.layout.UserLogsDir + "/sentry_daemon_err.log"), "err\n");
  EXPECT_EQ(f.port.SessionCalls(),
            (std::vector<std::string>{"UnloadAgent " + f.plist, "LaunchJobs"}));
  EXPECT_FALSE(f.Loaded());
  EXPECT_EQ(f.LoggedMessages(),
            (std::vector<std::string>{
                "AUTOSTART_ENABLED: Registered LaunchAgent " + std::string(kLabel),
                "AUTOSTART_DISABLED: Unregistered LaunchAgent " + std::string(kLabel)}));
}

TEST(Autostart, DisableWhenNothingIsInstalledStillSucceedsAndLogs) {
  AutostartFixture f;
  EnsureDirectories(f.ctx.layout);  // as every start of the program does
  // Unload is asked for even without a property list, and a listing without the agent is all that
  // success needs.
  EXPECT_FALSE(DisableAutostart(f.ctx));
  EXPECT_EQ(f.port.SessionCalls(),
            (std::vector<std::string>{"UnloadAgent " + f.plist, "LaunchJobs"}));
  EXPECT_EQ(f.LoggedMessages(),
            std::vector<std::string>{"AUTOSTART_DISABLED: Unregistered LaunchAgent " +
                                     std::string(kLabel)});
}

TEST(Autostart, UnknownHomeFailsBothOperationsWithoutSideEffects) {
  AutostartFixture f;
  // Removed first, so that a folder created before the home check would be noticed at the end.
  ASSERT_EQ(fsutil::RemoveAll(f.ctx.layout.InstallRoot), std::nullopt);
  f.ctx.home = "";
  for (auto operation : {&EnableAutostart, &DisableAutostart}) {
    const Error error = operation(f.ctx);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "unable to determine user home directory");
  }
  EXPECT_TRUE(f.port.SessionCalls().empty());
  EXPECT_FALSE(PathExists(f.ctx.layout.InstallRoot));
  EXPECT_FALSE(PathExists(f.box.home() + "/Library"));
}

}  // namespace
}  // namespace trellax
