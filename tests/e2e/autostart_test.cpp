// `trellax --autostart status|enable|disable` through the real program, with a fake launchctl
// and the sandbox's home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::LaunchdStandIn;
using testing_support::Lines;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::TestProgram;
using testing_support::WriteText;

// The message as LoggedMessages returns it, compared as a whole.
const std::string kEnabledLog =
    "AUTOSTART_ENABLED: Registered LaunchAgent com.ondracor.trellax.sentry";
const std::string kDisabledLog =
    "AUTOSTART_DISABLED: Unregistered LaunchAgent com.ondracor.trellax.sentry";

// The file is named after the agent's label. The expected launchctl calls contain this same path,
// so a change here changes them too.
std::string PlistPath(const Sandbox& box) {
  return box.home() + "/Library/LaunchAgents/com.ondracor.trellax.sentry.plist";
}

// Compared with the written file as one string, so key order, indentation and the final line break
// all count. The program path is the installed copy under the install root, not the program the
// test started. KeepAlive has launchd start the daemon again when it exits, and ThrottleInterval
// keeps those starts at least five seconds apart.
std::string ExpectedPropertyList(const Sandbox& box) {
  const std::string bin = box.InstallRoot() + "/bin";
  const std::string logs = box.UserLogsDir();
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
         bin +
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
         logs +
         "/sentry_daemon.log</string>\n"
         "    <key>StandardErrorPath</key>\n"
         "    <string>" +
         logs +
         "/sentry_daemon_err.log</string>\n"
         "</dict>\n"
         "</plist>\n";
}

// The messages of the sentinel log, without their time stamps.
std::vector<std::string> LoggedMessages(const Sandbox& box) {
  std::vector<std::string> messages;
  for (const auto& line : Lines(ReadText(box.UserLogsDir() + "/trellax_sentinel.log"))) {
    // A line of 22 characters or fewer is kept whole. That avoids calling substr beyond the end of
    // a shorter line, and a malformed entry shows up in the comparison instead of turning into an
    // empty string.
    messages.push_back(line.size() > 22 ? line.substr(22) : line);
  }
  return messages;
}

// The defaults describe a path that does not exist; Inspect returns them unchanged when it finds
// nothing.
struct FileInfo {
  bool exists = false;
  bool regular = false;
  bool symlink = false;
  mode_t mode = 0;
};

FileInfo Inspect(const std::string& path) {
  FileInfo info;
  struct stat st;
  // lstat looks at the path itself and not at what a link points to, so a linked program and a
  // real copy of it can be told apart.
  if (lstat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  // Drops the file type bits and keeps the permissions with the set-ID and sticky bits, so the
  // result compares directly with values such as 0644.
  info.mode = st.st_mode & 07777;
  return info;
}

const std::string kLabel = "com.ondracor.trellax.sentry";

// The browsers asked for Automation consent after an enable, in the order of the lockup check.
const char* const kBrowsers[] = {"Safari", "Google Chrome", "Microsoft Edge", "Brave Browser"};

// The call as the sandbox records it: program and arguments joined by spaces, with no shell
// quoting around the script. Asking whether the application is running does not start it, so a
// closed browser stays closed.
std::string ConsentQuery(const std::string& browser) {
  return "osascript -e if application \"" + browser + "\" is running then tell application \"" +
         browser + "\" to count windows";
}

// Recorded calls are compared as ordered lists, so the order of kBrowsers is part of what the
// tests check.
std::vector<std::string> ConsentCalls() {
  std::vector<std::string> calls;
  for (const char* browser : kBrowsers) calls.push_back(ConsentQuery(browser));
  return calls;
}

// What an enable prints after its own line when no browser runs.
std::string NothingRunning() {
  std::string lines;
  for (const char* browser : kBrowsers) {
    // The browser name is turned into a string first, because two C string literals or pointers
    // cannot be joined with +.
    lines += "  • " + std::string(browser) + " not running: open it and enable again to ask now\n";
  }
  return lines;
}

// The calls of an enable that launchd answers at once, the consent queries included.
std::vector<std::string> LoadCalls(const Sandbox& box) {
  // The unload comes first even on a first install, so an older loaded agent gives way to the new
  // property list. The listing after the load is what shows whether launchd took the agent; the
  // consent queries follow it.
  std::vector<std::string> calls = {"launchctl unload " + PlistPath(box),
                                    "launchctl load -w " + PlistPath(box), "launchctl list"};
  for (const auto& call : ConsentCalls()) calls.push_back(call);
  return calls;
}

// The login session's domain as launchctl writes it: user ID 501 gives "gui/501".
std::string GuiDomain() { return "gui/" + std::to_string(getuid()); }

// A machine where launchd loads what it is asked to and no browser runs.
struct AgentBox : Sandbox {
  explicit AgentBox(const LaunchdStandIn& launchd = {}) {
    // No rule is added for osascript, so it answers nothing, which the program reports as a
    // browser that is not running. A test can add a rule for a single browser and leave the others
    // like this.
    AddFakes({"osascript"});
    AddLaunchd(launchd);
  }
};

FakeRule ListOutput(const std::string& out, int exit_code = 0) {
  FakeRule rule;
  rule.args = "list";
  rule.out = out;
  rule.exit_code = exit_code;
  return rule;
}

TEST(AutostartCommand, StatusPrintsTheAgentsState) {
  struct Case {
    const char* name;
    std::string listing;
    int exit_code;
    bool plist_present;
    std::string expected;
  };
  // The columns are process ID, last status and label, and a dash stands for no process. In the
  // last case the text does name a running agent, but launchctl exits with 1, so the listing must
  // not be believed; with no property list either, the answer is NOT INSTALLED.
  const Case cases[] = {
      {"running", "PID\tStatus\tLabel\n512\t0\tcom.ondracor.trellax.sentry\n", 0, true,
       "Autostart Status: RUNNING (PID: 512)\n"},
      {"loaded, idle", "PID\tStatus\tLabel\n-\t0\tcom.ondracor.trellax.sentry\n", 0, true,
       "Autostart Status: LOADED (Idle)\n"},
      {"installed, not loaded", "PID\tStatus\tLabel\n", 0, true,
       "Autostart Status: INSTALLED (Disabled)\n"},
      {"launchctl fails", "512\t0\tcom.ondracor.trellax.sentry\n", 1, false,
       "Autostart Status: NOT INSTALLED\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Sandbox box;
    box.AddRule("launchctl", ListOutput(c.listing, c.exit_code));
    // The content is not a valid property list: the status goes by the file being there, not by
    // what it says.
    if (c.plist_present) WriteText(PlistPath(box), "installed by hand\n");
    auto run = box.Run("trellax", {"--autostart", "status"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
    // Asking for the status takes one listing and leaves no trace in the log.
    EXPECT_EQ(box.CallLines(), std::vector<std::string>{"launchctl list"});
    EXPECT_TRUE(LoggedMessages(box).empty());
  }
}

TEST(AutostartCommand, EnableInstallsTheCopyWritesThePlistLoadsAndLogs) {
  // The action word is accepted in either case.
  for (const char* word : {"enable", "ENABLE"}) {
    SCOPED_TRACE(word);
    AgentBox box({.pid = "4711"});
    auto run = box.Run("trellax", {"--autostart", word});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Autostart enabled.\n" + NothingRunning());
    EXPECT_EQ(run.err, "");

    EXPECT_EQ(ReadText(PlistPath(box)), ExpectedPropertyList(box));
    EXPECT_EQ(Inspect(PlistPath(box)).mode, 0644u);

    // The test program runs from dir()/app, so it is copied into BinDir as a runnable file.
    const std::string installed = box.InstallRoot() + "/bin/trellax";
    const FileInfo copy = Inspect(installed);
    // Inspect does not follow links, so this proves a real file was made and not a link back to
    // the program that ran.
    EXPECT_TRUE(copy.regular);
    EXPECT_EQ(copy.mode, 0755u);
    EXPECT_EQ(ReadText(installed), ReadText(TestProgram("trellax")));

    // Compared before the status run below, which would add another `launchctl list` to the
    // record.
    EXPECT_EQ(box.CallLines(), LoadCalls(box));
    EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kEnabledLog});

    // Then launchd lists the agent as running.
    EXPECT_EQ(box.Run("trellax", {"--autostart=status"}).out,
              "Autostart Status: RUNNING (PID: 4711)\n");
  }
}

TEST(AutostartCommand, EnablingTwiceRewritesReloadsAndLogsAgain) {
  AgentBox box;
  ASSERT_EQ(box.Run("trellax", {"--autostart", "enable"}).out,
            "Autostart enabled.\n" + NothingRunning());
  auto second = box.Run("trellax", {"--autostart", "enable"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "Autostart enabled.\n" + NothingRunning());
  EXPECT_EQ(ReadText(PlistPath(box)), ExpectedPropertyList(box));

  // The calls were not cleared in between, so the record holds both runs in full: a second enable
  // takes no short cut because the agent is already loaded.
  std::vector<std::string> twice = LoadCalls(box);
  for (const auto& call : LoadCalls(box)) twice.push_back(call);
  EXPECT_EQ(box.CallLines(), twice);
  EXPECT_EQ(LoggedMessages(box), (std::vector<std::string>{kEnabledLog, kEnabledLog}));
  // Replacing an existing copy must leave it runnable too.
  EXPECT_EQ(Inspect(box.InstallRoot() + "/bin/trellax").mode, 0755u);
}

TEST(AutostartCommand, EnablingFromTheInstalledCopyCopiesNothing) {
  AgentBox box;
  const std::string installed = box.PlaceProgram("trellax", box.InstallRoot() + "/bin/trellax");
  // RunAt starts the program from the installed path itself, where source and target of the copy
  // would be the same file.
  auto run = box.RunAt(installed, {"--autostart", "enable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Autostart enabled.\n" + NothingRunning());
  // Still the link the test placed: the program did not copy itself over itself.
  EXPECT_TRUE(Inspect(installed).symlink);
  EXPECT_EQ(ReadText(PlistPath(box)), ExpectedPropertyList(box));
  EXPECT_EQ(box.CallLines(), LoadCalls(box));
  EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kEnabledLog});
}

TEST(AutostartCommand, DisableUnloadsAndDeletesButKeepsTheCopyAndOutputFiles) {
  AgentBox box;
  ASSERT_EQ(box.Run("trellax", {"--autostart", "enable"}).out,
            "Autostart enabled.\n" + NothingRunning());
  // Without a loaded agent at this point, the check after disabling that it is gone would prove
  // nothing.
  ASSERT_TRUE(box.IsLoaded(kLabel));
  // Stand in for what a daemon would have written to its output files, which must outlive the
  // agent.
  WriteText(box.UserLogsDir() + "/sentry_daemon.log", "daemon output\n");
  WriteText(box.UserLogsDir() + "/sentry_daemon_err.log", "daemon errors\n");
  // Clears the recorded calls but not the log, which is why the log checked below still begins
  // with the message from enabling.
  box.ClearCalls();

  auto run = box.Run("trellax", {"--autostart", "disable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Autostart disabled.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(PathExists(PlistPath(box)));
  EXPECT_TRUE(Inspect(box.InstallRoot() + "/bin/trellax").regular);
  EXPECT_EQ(ReadText(box.UserLogsDir() + "/sentry_daemon.log"), "daemon output\n");
  EXPECT_EQ(ReadText(box.UserLogsDir() + "/sentry_daemon_err.log"), "daemon errors\n");
  // The listing no longer shows the agent after the unload, so no bootout follows.
  EXPECT_EQ(box.CallLines(),
            (std::vector<std::string>{"launchctl unload " + PlistPath(box), "launchctl list"}));
  EXPECT_FALSE(box.IsLoaded(kLabel));
  EXPECT_EQ(LoggedMessages(box), (std::vector<std::string>{kEnabledLog, kDisabledLog}));

  box.ClearCalls();
  EXPECT_EQ(box.Run("trellax", {"--autostart", "status"}).out, "Autostart Status: NOT INSTALLED\n");
}

TEST(AutostartCommand, DisablingWhenNothingIsInstalledStillSucceedsAndLogs) {
  Sandbox box;
  FakeRule refuse;
  // Only the unload is refused. `launchctl list` has no rule here and gives an empty answer, and
  // that, not the failed unload, decides the outcome.
  refuse.args = "unload *";
  refuse.err = "Unload failed: 5: Input/output error\n";
  refuse.exit_code = 5;
  box.AddRule("launchctl", refuse);
  auto run = box.Run("trellax", {"--autostart", "disable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Autostart disabled.\n");
  EXPECT_EQ(run.err, "");
  // The listing, empty, confirms that nothing is loaded.
  EXPECT_EQ(box.CallLines(),
            (std::vector<std::string>{"launchctl unload " + PlistPath(box), "launchctl list"}));
  EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kDisabledLog});
  // Disabling does not install the copy as a side effect.
  EXPECT_FALSE(PathExists(box.InstallRoot() + "/bin/trellax"));
}

TEST(AutostartCommand, UnknownHomeIsAnErrorWithExitStatusZero) {
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    Sandbox box;
    // A launchctl that would be recorded if it were called, so the empty call list below means the
    // commands stopped before reaching it.
    box.AddFakes({"launchctl"});
    if (unset) {
      box.env().erase("HOME");
    } else {
      box.env()["HOME"] = "";
    }
    for (const char* word : {"enable", "disable"}) {
      auto run = box.Run("trellax", {"--autostart", word});
      // The error goes to standard output with exit status 0; scripts cannot tell failure from the
      // status alone.
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, "Error: unable to determine user home directory\n");
      EXPECT_EQ(run.err, "");
    }
    // Has to come before the status run, which is not covered by this expectation.
    EXPECT_TRUE(box.CallLines().empty());
    EXPECT_TRUE(LoggedMessages(box).empty());
    EXPECT_FALSE(PathExists(box.InstallRoot() + "/bin/trellax"));

    // Status does not need a home folder to answer: it reports that nothing is installed instead
    // of the error above.
    auto status = box.Run("trellax", {"--autostart", "status"});
    EXPECT_EQ(status.out, "Autostart Status: NOT INSTALLED\n");
  }
}

TEST(AutostartCommand, APropertyListThatCannotBeWrittenIsReported) {
  Sandbox box;
  box.AddFakes({"launchctl"});
  // Something in the way: a folder stands where the property list belongs.
  testing_support::MakeDirs(PlistPath(box) + "/in-the-way");
  auto run = box.Run("trellax", {"--autostart", "enable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Error: rename " + PlistPath(box) + ": is a directory\n");
  // The property list is written before launchctl is first called, so a failed write leaves
  // launchd's state as it was.
  EXPECT_TRUE(box.CallLines().empty());
  EXPECT_TRUE(LoggedMessages(box).empty());
}

// Root has no login session for the agent and would leave root's files in the customer's home:
// with sudo, enabling and disabling are refused, whoever called sudo and whatever HOME says.
TEST(AutostartCommand, RootIsToldToRunItAsTheCustomer) {
  for (const char* word : {"enable", "disable"}) {
    // The IDs of an ordinary account and of root, and an empty value for which SUDO_UID is not set
    // at all. The refusal must read the same for all three.
    for (const char* sudo_uid : {"65534", "0", ""}) {
      SCOPED_TRACE(std::string(word) + " SUDO_UID=" + sudo_uid);
      AgentBox box;
      box.env()["TRELLAX_TEST_AS_ROOT"] = "1";
      if (*sudo_uid != '\0') box.env()["SUDO_UID"] = sudo_uid;
      auto run = box.Run("trellax", {"--autostart", word});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out,
                "Error: the LaunchAgent belongs to the customer's own login: run this as the "
                "customer, without sudo\n");
      EXPECT_FALSE(PathExists(PlistPath(box)));
      // Not even the parent folder may appear: the refusal comes before anything is created in the
      // home folder.
      EXPECT_FALSE(PathExists(box.home() + "/Library"));
      EXPECT_FALSE(PathExists(box.InstallRoot() + "/bin/trellax"));
      EXPECT_TRUE(box.CallLines().empty());
      EXPECT_TRUE(LoggedMessages(box).empty());
    }
  }
}

// The agent of every account runs the installed copy, so it is made only from a program that
// nobody else could have put there: one in a folder of another account is not copied.
TEST(AutostartCommand, AProgramInAnotherAccountsFolderIsNotInstalled) {
  AgentBox box;
  const std::string folder = box.dir() + "/neighbour";
  testing_support::MakeDirs(folder);
  const std::string program = box.PlaceProgram("trellax", folder + "/trellax");
  // Gives the folder, not the program in it, to another account. Changing an owner like this
  // normally needs root, and the assertion ends the test where it is not permitted, since the
  // checks below would then mean nothing.
  ASSERT_EQ(lchown(folder.c_str(), 4242, 4242), 0);
  auto run = box.RunAt(program, {"--autostart", "enable"});
  EXPECT_EQ(run.exit_code, 0);
  // The exit status is 0 here as well, so the missing copy is what shows the refusal.
  EXPECT_FALSE(PathExists(box.InstallRoot() + "/bin/trellax"));
  // Then the same program from a folder of its own is installed.
  const std::string trusted = box.PlaceProgram("trellax", box.dir() + "/mine/trellax");
  EXPECT_EQ(box.RunAt(trusted, {"--autostart", "enable"}).exit_code, 0);
  EXPECT_EQ(ReadText(box.InstallRoot() + "/bin/trellax"), ReadText(TestProgram("trellax")));
}

// osascript's answer to one browser's consent query.
FakeRule ConsentAnswer(const std::string& browser, const std::string& out, int exit_code = 0,
                       const std::string& err = "") {
  FakeRule rule;
  // The browser's name in the first half picks out its query; the asterisk covers the second
  // mention. Queries for the other browsers do not match and get their own answers.
  rule.args = "-e if application \"" + browser + "\" is running then * to count windows";
  rule.out = out;
  rule.err = err;
  rule.exit_code = exit_code;
  return rule;
}

TEST(AutostartCommand, EnableAsksEachBrowserForAutomationAfterItsOwnLine) {
  AgentBox box;
  // Safari allows (its window count), Chrome was refused, Edge is not installed, Brave is not
  // running (the guard answers nothing).
  box.AddRule("osascript", ConsentAnswer("Safari", "2\n"));
  box.AddRule("osascript",
              ConsentAnswer("Google Chrome", "", 1,
                            "0:46: execution error: Not authorized to send Apple events to "
                            "Google Chrome. (-1743)\n"));
  box.AddRule("osascript",
              ConsentAnswer("Microsoft Edge", "", 1,
                            "0:65: execution error: Can’t get application \"Microsoft Edge\". "
                            "(-1728)\n"));
  auto run = box.Run("trellax", {"--autostart", "enable"});
  EXPECT_EQ(run.exit_code, 0);
  // The lines follow the order in which the browsers are asked. The window count itself is not
  // shown. Error -1743 gets its own advice about the Automation setting, while another failure
  // such as -1728 is passed on in osascript's words, position prefix included.
  EXPECT_EQ(run.out,
            "Autostart enabled.\n"
            "  ✓ Safari: window titles readable\n"
            "  ✗ Google Chrome: Automation refused – allow TRELLAX under Privacy & Security › "
            "Automation\n"
            "  ✗ Microsoft Edge: could not be asked – 0:65: execution error: Can’t get "
            "application \"Microsoft Edge\". (-1728)\n"
            "  • Brave Browser not running: open it and enable again to ask now\n");
  EXPECT_EQ(run.err, "");
  // One question per browser, after launchd confirmed the agent; the refusal at the bench is
  // reported on screen, not logged.
  EXPECT_EQ(box.CallLines(), LoadCalls(box));
  EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kEnabledLog});
}

// launchctl calls written with PLIST, DOMAIN and LABEL for the property list, the login
// session's domain and the agent's label.
std::vector<std::string> LaunchctlCalls(const Sandbox& box, const std::vector<std::string>& calls) {
  std::vector<std::string> expanded;
  // Taken by value because the placeholders are replaced in place.
  for (std::string call : calls) {
    for (auto [word, value] : {std::pair<std::string, std::string>{"PLIST", PlistPath(box)},
                               {"DOMAIN", GuiDomain()},
                               {"LABEL", kLabel}}) {
      // Replaces the first occurrence of each word, which is enough as no call here uses one
      // twice. For user ID 501, "bootout DOMAIN/LABEL" becomes "bootout
      // gui/501/com.ondracor.trellax.sentry".
      if (auto at = call.find(word); at != std::string::npos) call.replace(at, word.size(), value);
    }
    expanded.push_back("launchctl " + call);
  }
  return expanded;
}

TEST(AutostartCommand, EnableReportsAnAgentThatLaunchdDidNotLoad) {
  struct Case {
    const char* name;
    LaunchdStandIn launchd;
    bool loaded;
    std::vector<std::string> launchctl_calls;  // PLIST and DOMAIN stand for the paths
  };
  // The listing after `load` decides what comes next: with the agent in it, enabling is done;
  // without it, bootstrap is tried once and a second listing gives the verdict.
  const Case cases[] = {
      {"load works", {}, true, {"unload PLIST", "load -w PLIST", "list"}},
      {"load does nothing, bootstrap works",
       {.load_works = false},
       true,
       {"unload PLIST", "load -w PLIST", "list", "bootstrap DOMAIN PLIST", "list"}},
      {"neither works",
       {.load_works = false, .bootstrap_works = false},
       false,
       {"unload PLIST", "load -w PLIST", "list", "bootstrap DOMAIN PLIST", "list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBox box(c.launchd);
    auto run = box.Run("trellax", {"--autostart", "enable"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(box.IsLoaded(kLabel), c.loaded);
    std::vector<std::string> expected = LaunchctlCalls(box, c.launchctl_calls);
    // Only an agent that launchd has is asked about; the consent questions come after.
    if (c.loaded) {
      for (const auto& call : ConsentCalls()) expected.push_back(call);
    }
    EXPECT_EQ(box.CallLines(), expected);
    // The property list stays either way: the next login may still load it.
    EXPECT_EQ(ReadText(PlistPath(box)), ExpectedPropertyList(box));
    if (c.loaded) {
      EXPECT_EQ(run.out, "Autostart enabled.\n" + NothingRunning());
      EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kEnabledLog});
    } else {
      // Quotes bootstrap, the last attempt, as the reason; the consent lines are missing because
      // there is no agent to ask for.
      EXPECT_EQ(run.out,
                "Error: LaunchAgent com.ondracor.trellax.sentry is not loaded (launchctl "
                "bootstrap: Bootstrap failed: 5: Input/output error)\n");
      EXPECT_TRUE(LoggedMessages(box).empty());
      // The property list is there but launchd does not list the agent, which is exactly what
      // INSTALLED (Disabled) means.
      EXPECT_EQ(box.Run("trellax", {"--autostart", "status"}).out,
                "Autostart Status: INSTALLED (Disabled)\n");
    }
  }
}

TEST(AutostartCommand, DisableReportsAnAgentThatStaysLoaded) {
  struct Case {
    const char* name;
    LaunchdStandIn launchd;
    bool unloaded;
    std::vector<std::string> launchctl_calls;
  };
  // Mirrors enabling: the listing after `unload` decides whether bootout is needed, and after
  // bootout a second listing is the final word.
  const Case cases[] = {
      {"unload works", {}, true, {"unload PLIST", "list"}},
      {"unload does nothing, bootout works",
       {.unload_works = false},
       true,
       {"unload PLIST", "list", "bootout DOMAIN/LABEL", "list"}},
      {"neither works",
       {.unload_works = false, .bootout_works = false},
       false,
       {"unload PLIST", "list", "bootout DOMAIN/LABEL", "list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AgentBox box(c.launchd);
    // Sets up an installed and running agent directly, without an enable, so the recorded calls
    // and the log hold only what disabling does.
    WriteText(PlistPath(box), "loaded at the last login\n");
    box.MarkLoaded(kLabel, "512");
    auto run = box.Run("trellax", {"--autostart", "disable"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(box.IsLoaded(kLabel), !c.unloaded);
    const std::vector<std::string> expected = LaunchctlCalls(box, c.launchctl_calls);
    EXPECT_EQ(box.CallLines(), expected);
    // Gone in every case, so that no later login loads the agent again.
    EXPECT_FALSE(PathExists(PlistPath(box)));
    if (c.unloaded) {
      EXPECT_EQ(run.out, "Autostart disabled.\n");
      EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kDisabledLog});
    } else {
      // As with enabling, the error carries the text of the last attempt, and no message about
      // disabling is logged.
      EXPECT_EQ(run.out,
                "Error: LaunchAgent com.ondracor.trellax.sentry is still loaded (launchctl "
                "bootout: Boot-out failed: 1: Operation not permitted)\n");
      EXPECT_TRUE(LoggedMessages(box).empty());
      // The listing outranks the file: the property list is already deleted, yet the agent still
      // runs under the process ID marked above and is reported so.
      EXPECT_EQ(box.Run("trellax", {"--autostart", "status"}).out,
                "Autostart Status: RUNNING (PID: 512)\n");
    }
  }
}

}  // namespace
