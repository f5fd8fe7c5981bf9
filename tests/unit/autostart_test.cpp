#include "trellax/autostart.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cstdlib>
#include <sstream>

#include "common/fsutil.h"
#include "common/platform.h"
#include "support/sandbox.h"

namespace trellax {
namespace {

using testing_support::FakeRule;
using testing_support::LaunchdStandIn;
using testing_support::Lines;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::UseFakesInProcess;
using testing_support::WriteText;

constexpr const char* kLabel = "com.ondracor.trellax.sentry";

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

FakeRule Launchctl(const std::string& args, const std::string& out, int exit_code,
                   const std::string& err = "") {
  FakeRule rule;
  rule.args = args;
  rule.out = out;
  rule.err = err;
  rule.exit_code = exit_code;
  return rule;
}

mode_t ModeOf(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// A private machine with a fake launchctl on PATH, a temp HOME and a temp installation tree.
struct AutostartFixture {
  Sandbox box;
  std::istringstream in;
  std::ostringstream out, err;
  Context ctx;
  std::string plist;

  AutostartFixture() {
    box.AddFakes({"launchctl"});
    ctx.layout = MakeLayout(box.InstallRoot(), box.dir() + "/app");
    ctx.in = &in;
    ctx.out = &out;
    ctx.err = &err;
    ctx.home = box.home();
    plist = box.home() + "/Library/LaunchAgents/com.ondracor.trellax.sentry.plist";
  }

  std::string Installed() const { return ctx.layout.BinDir + "/trellax"; }
  // The messages of the sentinel log, without their time stamps.
  std::vector<std::string> LoggedMessages() const {
    std::vector<std::string> messages;
    for (const auto& line : Lines(ReadText(ctx.layout.LogsDir + "/trellax_sentinel.log"))) {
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
  EXPECT_EQ(getAgentPlistPath(""), "");
}

struct StatusCase {
  const char* name;
  std::string listing;
  int exit_code;
  bool plist_present;
  bool home_known;
  std::string expected;
  std::string listing_err = "";
};

TEST(Autostart, StatusFollowsTheListingThenThePropertyList) {
  const std::string header = "PID\tStatus\tLabel\n";
  const StatusCase cases[] = {
      {"running", header + "512\t0\tcom.ondracor.trellax.sentry\n", 0, true, true,
       "RUNNING (PID: 512)"},
      {"loaded, no process", header + "-\t0\tcom.ondracor.trellax.sentry\n", 0, true, true,
       "LOADED (Idle)"},
      {"longer label contains ours",
       header + "-\t0\tcom.apple.Finder\n777\t0\tcom.ondracor.trellax.sentry.helper\n", 0, false,
       true, "RUNNING (PID: 777)"},
      {"first containing line wins",
       header + "601\t0\tx.com.ondracor.trellax.sentry\n-\t0\tcom.ondracor.trellax.sentry\n", 0,
       true, true, "RUNNING (PID: 601)"},
      {"blank-separated, leading blanks, no final line break",
       "  4242   -9   com.ondracor.trellax.sentry", 0, false, true, "RUNNING (PID: 4242)"},
      {"unicode white space ends the field", "88\u00a0x\tcom.ondracor.trellax.sentry\n", 0, false,
       true, "RUNNING (PID: 88)"},
      {"no line, property list present", header + "-\t0\tcom.apple.Finder\n", 0, true, true,
       "INSTALLED (Disabled)"},
      {"no line, nothing installed", header + "-\t0\tcom.apple.Finder\n", 0, false, true,
       "NOT INSTALLED"},
      {"empty listing", "", 0, false, true, "NOT INSTALLED"},
      {"launchctl fails, property list present", "512\t0\tcom.ondracor.trellax.sentry\n", 1, true,
       true, "INSTALLED (Disabled)"},
      {"launchctl fails, nothing installed", "512\t0\tcom.ondracor.trellax.sentry\n", 3, false,
       true, "NOT INSTALLED"},
      {"label only on standard error", "", 0, true, true, "INSTALLED (Disabled)",
       "512\t0\tcom.ondracor.trellax.sentry\n"},
      {"home unknown, agent loaded", "-\t0\tcom.ondracor.trellax.sentry\n", 0, false, false,
       "LOADED (Idle)"},
      {"home unknown, not listed", "", 0, false, false, "NOT INSTALLED"},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartFixture f;
    f.box.AddRule("launchctl", Launchctl("list", c.listing, c.exit_code, c.listing_err));
    if (c.plist_present) WriteText(f.plist, "old");
    if (!c.home_known) f.ctx.home = "";
    UseFakesInProcess fakes(f.box);
    EXPECT_EQ(GetAutostartStatus(f.ctx), c.expected);
    EXPECT_EQ(f.box.CallLines(), std::vector<std::string>{"launchctl list"});
    EXPECT_EQ(f.out.str() + f.err.str(), "");
  }
}

std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  auto entries = fsutil::ListDir(dir);
  for (const auto& entry : entries.value) names.push_back(entry.name);
  return names;
}

TEST(Autostart, EnableWritesThePropertyListCopiesTheProgramLoadsAndLogs) {
  AutostartFixture f;
  WriteText(f.plist, "an earlier, longer property list that must be replaced entirely\n");
  chmod(f.plist.c_str(), 0600);
  f.box.AddLaunchd();
  UseFakesInProcess fakes(f.box);

  // A strict umask must not change the modes the agent and launchd rely on.
  const mode_t old_umask = umask(077);
  const Error error = EnableAutostart(f.ctx);
  umask(old_umask);

  ASSERT_FALSE(error) << *error;
  const std::string text = ReadText(f.plist);
  EXPECT_EQ(text, ExpectedPropertyList(f.ctx.layout.BinDir, f.ctx.layout.LogsDir));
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
  EXPECT_EQ(f.box.CallLines(),
            (std::vector<std::string>{"launchctl unload " + f.plist, "launchctl load -w " + f.plist,
                                      "launchctl list"}));
  EXPECT_TRUE(f.box.IsLoaded(kLabel));
  EXPECT_EQ(
      f.LoggedMessages(),
      std::vector<std::string>{"AUTOSTART_ENABLED: Registered LaunchAgent " + std::string(kLabel)});
  EXPECT_EQ(f.out.str() + f.err.str(), "");
}

TEST(Autostart, EnableCreatesTheFoldersItNeeds) {
  AutostartFixture f;
  ASSERT_FALSE(PathExists(f.box.home() + "/Library"));
  ASSERT_FALSE(PathExists(f.ctx.layout.InstallRoot));
  f.box.AddLaunchd();
  UseFakesInProcess fakes(f.box);
  ASSERT_FALSE(EnableAutostart(f.ctx));
  EXPECT_EQ(ModeOf(f.box.home() + "/Library/LaunchAgents") & 0777, 0755u);
  for (const std::string* dir :
       {&f.ctx.layout.BinDir, &f.ctx.layout.ConfigDir, &f.ctx.layout.LogsDir,
        &f.ctx.layout.RescueVaultDir, &f.ctx.layout.RollbackDir}) {
    EXPECT_TRUE(fsutil::IsDir(*dir)) << *dir;
  }
  EXPECT_TRUE(PathExists(f.plist));
}

TEST(Autostart, EnableIgnoresAFailedProgramCopy) {
  AutostartFixture f;
  // A folder where the program copy belongs makes the copy fail.
  MakeDirs(f.Installed() + "/occupied");
  f.box.AddLaunchd();
  UseFakesInProcess fakes(f.box);
  EXPECT_FALSE(EnableAutostart(f.ctx));
  EXPECT_TRUE(fsutil::IsDir(f.Installed() + "/occupied"));
  EXPECT_EQ(Names(f.ctx.layout.BinDir), std::vector<std::string>{"trellax"});
  EXPECT_EQ(ReadText(f.plist), ExpectedPropertyList(f.ctx.layout.BinDir, f.ctx.layout.LogsDir));
  EXPECT_EQ(f.box.CallLines().size(), 3u);
  EXPECT_EQ(f.LoggedMessages().size(), 1u);
}

// The launchctl calls of one operation, with PLIST, DOMAIN and LABEL standing for the property
// list, the login session's domain and the agent's label.
std::vector<std::string> Expand(const AutostartFixture& f, const std::vector<std::string>& calls) {
  std::vector<std::string> expanded;
  for (std::string call : calls) {
    const std::pair<std::string, std::string> words[] = {
        {"PLIST", f.plist}, {"DOMAIN", "gui/" + std::to_string(getuid())}, {"LABEL", kLabel}};
    for (const auto& [word, value] : words) {
      if (auto at = call.find(word); at != std::string::npos) call.replace(at, word.size(), value);
    }
    expanded.push_back("launchctl " + call);
  }
  return expanded;
}

struct LaunchdCase {
  const char* name;
  LaunchdStandIn launchd;
  std::vector<FakeRule> before;  // rules that answer ahead of the stand-in
  std::string error;             // empty for success
  std::vector<std::string> calls;
};

TEST(Autostart, EnableSucceedsOnlyWhenLaunchdListsTheAgent) {
  const std::string not_loaded = "LaunchAgent com.ondracor.trellax.sentry is not loaded (";
  const std::vector<std::string> one_try = {"unload PLIST", "load -w PLIST", "list"};
  const std::vector<std::string> two_tries = {"unload PLIST", "load -w PLIST", "list",
                                              "bootstrap DOMAIN PLIST", "list"};
  const LaunchdCase cases[] = {
      {"load works", {}, {}, "", one_try},
      {"load does nothing, bootstrap works", {.load_works = false}, {}, "", two_tries},
      {"neither works",
       {.load_works = false, .bootstrap_works = false},
       {},
       not_loaded + "launchctl bootstrap: Bootstrap failed: 5: Input/output error)",
       two_tries},
      {"bootstrap claims success but loads nothing",
       {.load_works = false},
       {Launchctl("bootstrap *", "", 0)},
       not_loaded + "launchctl bootstrap reported success)",
       two_tries},
      {"only a longer label that contains ours is listed",
       {.load_works = false, .bootstrap_works = false},
       {Launchctl("list", "PID\tStatus\tLabel\n-\t0\tcom.ondracor.trellax.sentry.helper\n", 0)},
       not_loaded + "launchctl bootstrap: Bootstrap failed: 5: Input/output error)",
       two_tries},
      {"every launchctl command fails",
       {},
       {Launchctl("", "", 5, "launchctl: no such thing\n")},
       "LaunchAgent com.ondracor.trellax.sentry may not be loaded (launchctl list: launchctl: no "
       "such thing)",
       two_tries},
  };
  for (const LaunchdCase& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartFixture f;
    for (const FakeRule& rule : c.before) f.box.AddRule("launchctl", rule);
    f.box.AddLaunchd(c.launchd);
    UseFakesInProcess fakes(f.box);
    const Error error = EnableAutostart(f.ctx);
    EXPECT_EQ(error.value_or(""), c.error);
    EXPECT_EQ(f.box.CallLines(), Expand(f, c.calls));
    // The property list is in place either way; only a confirmed load is logged.
    EXPECT_EQ(ReadText(f.plist), ExpectedPropertyList(f.ctx.layout.BinDir, f.ctx.layout.LogsDir));
    EXPECT_EQ(f.LoggedMessages(), c.error.empty()
                                      ? std::vector<std::string>{"AUTOSTART_ENABLED: Registered "
                                                                 "LaunchAgent " +
                                                                 std::string(kLabel)}
                                      : std::vector<std::string>{});
    EXPECT_EQ(f.out.str() + f.err.str(), "");
  }
}

TEST(Autostart, DisableSucceedsOnlyWhenLaunchdNoLongerListsTheAgent) {
  const std::string still = "LaunchAgent com.ondracor.trellax.sentry is still loaded (";
  const std::vector<std::string> one_try = {"unload PLIST", "list"};
  const std::vector<std::string> two_tries = {"unload PLIST", "list", "bootout DOMAIN/LABEL",
                                              "list"};
  const LaunchdCase cases[] = {
      {"unload works", {}, {}, "", one_try},
      {"unload does nothing, bootout works", {.unload_works = false}, {}, "", two_tries},
      {"neither works",
       {.unload_works = false, .bootout_works = false},
       {},
       still + "launchctl bootout: Boot-out failed: 1: Operation not permitted)",
       two_tries},
      {"bootout claims success but the agent stays",
       {.unload_works = false},
       {Launchctl("bootout *", "", 0)},
       still + "launchctl bootout reported success)",
       two_tries},
      {"listing fails",
       {},
       {Launchctl("list", "", 1, "Could not connect\n")},
       "LaunchAgent com.ondracor.trellax.sentry may still be loaded (launchctl list: Could not "
       "connect)",
       two_tries},
  };
  for (const LaunchdCase& c : cases) {
    SCOPED_TRACE(c.name);
    AutostartFixture f;
    EnsureDirectories(f.ctx.layout);
    WriteText(f.plist, "loaded at the last login\n");
    for (const FakeRule& rule : c.before) f.box.AddRule("launchctl", rule);
    f.box.AddLaunchd(c.launchd);
    f.box.MarkLoaded(kLabel, "512");
    UseFakesInProcess fakes(f.box);
    const Error error = DisableAutostart(f.ctx);
    EXPECT_EQ(error.value_or(""), c.error);
    EXPECT_EQ(f.box.CallLines(), Expand(f, c.calls));
    // Gone in every case, so that no later login loads the agent again.
    EXPECT_FALSE(PathExists(f.plist));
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
  f.box.AddLaunchd();
  UseFakesInProcess fakes(f.box);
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
    UseFakesInProcess fakes(f.box);
    const Error error = EnableAutostart(f.ctx);
    std::string expected = c.expected;
    expected.replace(expected.find("PLIST"), 5, f.plist);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, expected);
    EXPECT_TRUE(f.box.CallLines().empty());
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
  f.box.AddLaunchd();
  UseFakesInProcess fakes(f.box);
  ASSERT_FALSE(EnableAutostart(f.ctx));
  WriteText(f.ctx.layout.LogsDir + "/sentry_daemon.log", "out\n");
  WriteText(f.ctx.layout.LogsDir + "/sentry_daemon_err.log", "err\n");
  f.box.ClearCalls();

  EXPECT_FALSE(DisableAutostart(f.ctx));
  EXPECT_FALSE(PathExists(f.plist));
  EXPECT_TRUE(PathExists(f.Installed()));
  EXPECT_EQ(ReadText(f.ctx.layout.LogsDir + "/sentry_daemon.log"), "out\n");
  EXPECT_EQ(ReadText(f.ctx.layout.LogsDir + "/sentry_daemon_err.log"), "err\n");
  EXPECT_EQ(f.box.CallLines(),
            (std::vector<std::string>{"launchctl unload " + f.plist, "launchctl list"}));
  EXPECT_FALSE(f.box.IsLoaded(kLabel));
  EXPECT_EQ(f.LoggedMessages(),
            (std::vector<std::string>{
                "AUTOSTART_ENABLED: Registered LaunchAgent " + std::string(kLabel),
                "AUTOSTART_DISABLED: Unregistered LaunchAgent " + std::string(kLabel)}));
}

TEST(Autostart, DisableWhenNothingIsInstalledStillSucceedsAndLogs) {
  AutostartFixture f;
  EnsureDirectories(f.ctx.layout);  // as every start of the program does
  f.box.AddRule("launchctl", Launchctl("unload *", "", 1));
  UseFakesInProcess fakes(f.box);
  EXPECT_FALSE(DisableAutostart(f.ctx));
  EXPECT_EQ(f.box.CallLines(),
            (std::vector<std::string>{"launchctl unload " + f.plist, "launchctl list"}));
  EXPECT_EQ(f.LoggedMessages(),
            std::vector<std::string>{"AUTOSTART_DISABLED: Unregistered LaunchAgent " +
                                     std::string(kLabel)});
}

TEST(Autostart, UnknownHomeFailsBothOperationsWithoutSideEffects) {
  AutostartFixture f;
  f.ctx.home = "";
  UseFakesInProcess fakes(f.box);
  for (auto operation : {&EnableAutostart, &DisableAutostart}) {
    const Error error = operation(f.ctx);
    ASSERT_TRUE(error);
    EXPECT_EQ(*error, "unable to determine user home directory");
  }
  EXPECT_TRUE(f.box.CallLines().empty());
  EXPECT_FALSE(PathExists(f.ctx.layout.InstallRoot));
  EXPECT_FALSE(PathExists(f.box.home() + "/Library"));
}

}  // namespace
}  // namespace trellax
