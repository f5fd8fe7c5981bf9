// `trellax --autostart status|enable|disable` through the real program, with a fake launchctl
// and the sandbox's home folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/sandbox.h"

namespace {

using testing_support::FakeRule;
using testing_support::Lines;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::Sandbox;
using testing_support::TestProgram;
using testing_support::WriteText;

const std::string kEnabledLog =
    "AUTOSTART_ENABLED: Registered LaunchAgent com.ondracor.trellax.sentry";
const std::string kDisabledLog =
    "AUTOSTART_DISABLED: Unregistered LaunchAgent com.ondracor.trellax.sentry";

std::string PlistPath(const Sandbox& box) {
  return box.home() + "/Library/LaunchAgents/com.ondracor.trellax.sentry.plist";
}

std::string ExpectedPropertyList(const Sandbox& box) {
  const std::string bin = box.InstallRoot() + "/bin";
  const std::string logs = box.InstallRoot() + "/logs";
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
  for (const auto& line : Lines(ReadText(box.InstallRoot() + "/logs/trellax_sentinel.log"))) {
    messages.push_back(line.size() > 22 ? line.substr(22) : line);
  }
  return messages;
}

struct FileInfo {
  bool exists = false;
  bool regular = false;
  bool symlink = false;
  mode_t mode = 0;
};

FileInfo Inspect(const std::string& path) {
  FileInfo info;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return info;
  info.exists = true;
  info.regular = S_ISREG(st.st_mode);
  info.symlink = S_ISLNK(st.st_mode);
  info.mode = st.st_mode & 07777;
  return info;
}

std::vector<std::string> LoadCalls(const Sandbox& box) {
  return {"launchctl unload " + PlistPath(box), "launchctl load -w " + PlistPath(box)};
}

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
    if (c.plist_present) WriteText(PlistPath(box), "installed by hand\n");
    auto run = box.Run("trellax", {"--autostart", "status"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(box.CallLines(), std::vector<std::string>{"launchctl list"});
    EXPECT_TRUE(LoggedMessages(box).empty());
  }
}

TEST(AutostartCommand, EnableInstallsTheCopyWritesThePlistLoadsAndLogs) {
  for (const char* word : {"enable", "ENABLE"}) {
    SCOPED_TRACE(word);
    Sandbox box;
    box.AddFakes({"launchctl"});
    auto run = box.Run("trellax", {"--autostart", word});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_EQ(run.out, "Autostart enabled.\n");
    EXPECT_EQ(run.err, "");

    EXPECT_EQ(ReadText(PlistPath(box)), ExpectedPropertyList(box));
    EXPECT_EQ(Inspect(PlistPath(box)).mode, 0644u);

    // The test program runs from dir()/app, so it is copied into BinDir as a runnable file.
    const std::string installed = box.InstallRoot() + "/bin/trellax";
    const FileInfo copy = Inspect(installed);
    EXPECT_TRUE(copy.regular);
    EXPECT_EQ(copy.mode, 0755u);
    EXPECT_EQ(ReadText(installed), ReadText(TestProgram("trellax")));

    EXPECT_EQ(box.CallLines(), LoadCalls(box));
    EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kEnabledLog});

    // Then the agent is listed as running.
    box.AddRule("launchctl",
                ListOutput("PID\tStatus\tLabel\n4711\t0\tcom.ondracor.trellax.sentry\n"));
    EXPECT_EQ(box.Run("trellax", {"--autostart=status"}).out,
              "Autostart Status: RUNNING (PID: 4711)\n");
  }
}

TEST(AutostartCommand, EnablingTwiceRewritesReloadsAndLogsAgain) {
  Sandbox box;
  box.AddFakes({"launchctl"});
  ASSERT_EQ(box.Run("trellax", {"--autostart", "enable"}).out, "Autostart enabled.\n");
  auto second = box.Run("trellax", {"--autostart", "enable"});
  EXPECT_EQ(second.exit_code, 0);
  EXPECT_EQ(second.out, "Autostart enabled.\n");
  EXPECT_EQ(ReadText(PlistPath(box)), ExpectedPropertyList(box));

  const std::vector<std::string> once = LoadCalls(box);
  EXPECT_EQ(box.CallLines(), (std::vector<std::string>{once[0], once[1], once[0], once[1]}));
  EXPECT_EQ(LoggedMessages(box), (std::vector<std::string>{kEnabledLog, kEnabledLog}));
  EXPECT_EQ(Inspect(box.InstallRoot() + "/bin/trellax").mode, 0755u);
}

TEST(AutostartCommand, EnablingFromTheInstalledCopyCopiesNothing) {
  Sandbox box;
  box.AddFakes({"launchctl"});
  const std::string installed = box.PlaceProgram("trellax", box.InstallRoot() + "/bin/trellax");
  auto run = box.RunAt(installed, {"--autostart", "enable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Autostart enabled.\n");
  // Still the link the test placed: the program did not copy itself over itself.
  EXPECT_TRUE(Inspect(installed).symlink);
  EXPECT_EQ(ReadText(PlistPath(box)), ExpectedPropertyList(box));
  EXPECT_EQ(box.CallLines(), LoadCalls(box));
  EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kEnabledLog});
}

TEST(AutostartCommand, DisableUnloadsAndDeletesButKeepsTheCopyAndOutputFiles) {
  Sandbox box;
  box.AddFakes({"launchctl"});
  ASSERT_EQ(box.Run("trellax", {"--autostart", "enable"}).out, "Autostart enabled.\n");
  WriteText(box.InstallRoot() + "/logs/sentry_daemon.log", "daemon output\n");
  WriteText(box.InstallRoot() + "/logs/sentry_daemon_err.log", "daemon errors\n");
  box.ClearCalls();

  auto run = box.Run("trellax", {"--autostart", "disable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Autostart disabled.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_FALSE(PathExists(PlistPath(box)));
  EXPECT_TRUE(Inspect(box.InstallRoot() + "/bin/trellax").regular);
  EXPECT_EQ(ReadText(box.InstallRoot() + "/logs/sentry_daemon.log"), "daemon output\n");
  EXPECT_EQ(ReadText(box.InstallRoot() + "/logs/sentry_daemon_err.log"), "daemon errors\n");
  EXPECT_EQ(box.CallLines(), std::vector<std::string>{"launchctl unload " + PlistPath(box)});
  EXPECT_EQ(LoggedMessages(box), (std::vector<std::string>{kEnabledLog, kDisabledLog}));

  box.ClearCalls();
  EXPECT_EQ(box.Run("trellax", {"--autostart", "status"}).out, "Autostart Status: NOT INSTALLED\n");
}

TEST(AutostartCommand, DisablingWhenNothingIsInstalledStillSucceedsAndLogs) {
  Sandbox box;
  FakeRule refuse;
  refuse.args = "unload *";
  refuse.err = "Unload failed: 5: Input/output error\n";
  refuse.exit_code = 5;
  box.AddRule("launchctl", refuse);
  auto run = box.Run("trellax", {"--autostart", "disable"});
  EXPECT_EQ(run.exit_code, 0);
  EXPECT_EQ(run.out, "Autostart disabled.\n");
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(box.CallLines(), std::vector<std::string>{"launchctl unload " + PlistPath(box)});
  EXPECT_EQ(LoggedMessages(box), std::vector<std::string>{kDisabledLog});
  EXPECT_FALSE(PathExists(box.InstallRoot() + "/bin/trellax"));
}

TEST(AutostartCommand, UnknownHomeIsAnErrorWithExitStatusZero) {
  for (bool unset : {true, false}) {
    SCOPED_TRACE(unset ? "HOME unset" : "HOME empty");
    Sandbox box;
    box.AddFakes({"launchctl"});
    if (unset) {
      box.env().erase("HOME");
    } else {
      box.env()["HOME"] = "";
    }
    for (const char* word : {"enable", "disable"}) {
      auto run = box.Run("trellax", {"--autostart", word});
      EXPECT_EQ(run.exit_code, 0);
      EXPECT_EQ(run.out, "Error: unable to determine user home directory\n");
      EXPECT_EQ(run.err, "");
    }
    EXPECT_TRUE(box.CallLines().empty());
    EXPECT_TRUE(LoggedMessages(box).empty());
    EXPECT_FALSE(PathExists(box.InstallRoot() + "/bin/trellax"));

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
  EXPECT_TRUE(box.CallLines().empty());
  EXPECT_TRUE(LoggedMessages(box).empty());
}

}  // namespace
