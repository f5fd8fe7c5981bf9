// The installer's own scripts (packaging/scripts: preinstall, postinstall) run by bash as root
// against a temporary folder standing in for the target volume, as Installer runs them with the
// volume as third argument. Another account (an unused uid) plants folders, files and links in
// the shared tree beforehand or keeps re-planting them while the installation runs; nothing
// outside the tree may be created or changed, and the tree must end as root's.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "support/sandbox.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::TempDir;
using testing_support::WriteText;

const std::string kScripts = std::string(TRELLAX_TEST_SOURCE_DIR) + "/packaging/scripts";
// No account of this machine has it: "another account of the Mac".
constexpr uid_t kOther = 4242;

struct stat Lstat(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) ADD_FAILURE() << "missing: " << path;
  return info;
}

void Own(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

void Mode(const std::string& path, mode_t mode) { ASSERT_EQ(chmod(path.c_str(), mode), 0) << path; }

void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(symlink(target.c_str(), at.c_str()), 0) << at;
}

// One target volume: Users/Shared (root's, 1777, like the Mac's) and, outside the tree, a folder
// of the customer's files that planted links point at.
class Volume {
 public:
  Volume() {
    Mode(temp_.path(), 0755);  // the other account must reach its plants
    MakeDirs(shared());
    Mode(temp_.path() + "/Users", 0755);
    Mode(shared(), 01777);
    MakeDirs(victim() + "/dir");
    WriteText(victim() + "/profile", "export PATH=/usr/bin\n");
    WriteText(victim() + "/secret", "the customer's own file\n");
    Own(victim() + "/secret", kOther);
  }
  std::string path() const { return temp_.path(); }
  std::string shared() const { return temp_.path() + "/Users/Shared"; }
  std::string tools() const { return shared() + "/Tools"; }
  std::string root() const { return tools() + "/TRELLAX"; }
  std::string victim() const { return temp_.path() + "/victim"; }

  // Everything outside the installation tree and the folders the installer moves things aside
  // into: each entry's type, mode, owner, and a file's content or a link's target.
  std::map<std::string, std::string> Outside() const {
    std::map<std::string, std::string> seen;
    for (auto it = fs::recursive_directory_iterator(path()); it != fs::end(it); ++it) {
      const std::string p = it->path().string();
      if (p == tools() || p.starts_with(tools() + "/") ||
          p.starts_with(tools() + ".moved-aside.")) {
        it.disable_recursion_pending();
        continue;
      }
      const struct stat info = Lstat(p);
      // A folder's link count changes with its subfolders; a file's counts its other names.
      std::string what = std::to_string(info.st_mode) + " " + std::to_string(info.st_uid) + ":" +
                         std::to_string(info.st_gid);
      if (!S_ISDIR(info.st_mode)) what += " " + std::to_string(info.st_nlink);
      if (S_ISREG(info.st_mode)) what += " " + ReadText(p);
      if (S_ISLNK(info.st_mode)) what += " -> " + fs::read_symlink(p).string();
      seen[p] = what;
    }
    return seen;
  }

 private:
  TempDir temp_;
};

struct Script {
  int exit_code = -1;
  std::string out;  // standard output and error together: the installer log
};

Script RunScript(const std::string& name, const Volume& volume, const std::string& location = "") {
  proc::RunResult run = proc::Run({"bash", kScripts + "/" + name, "/tmp/TRELLAX.pkg",
                                   location.empty() ? volume.root() : location, volume.path()},
                                  proc::Capture::kCombined);
  return {run.exit_code, run.output};
}

// What Installer does between the two scripts: the programs into bin/.
void PutPayload(const Volume& volume) {
  WriteText(volume.root() + "/bin/trellax", "#!/bin/sh\n");
  Mode(volume.root() + "/bin/trellax", 0755);
}

// The whole installation as Installer runs it; both scripts must succeed.
std::string Install(const Volume& volume) {
  Script pre = RunScript("preinstall", volume);
  EXPECT_EQ(pre.exit_code, 0) << pre.out;
  PutPayload(volume);
  Script post = RunScript("postinstall", volume);
  EXPECT_EQ(post.exit_code, 0) << post.out;
  return pre.out + post.out;
}

// Root's, of the type given, with this mode (permission and sticky bits) exactly.
void ExpectRoots(const std::string& path, mode_t type, mode_t mode) {
  SCOPED_TRACE(path);
  const struct stat info = Lstat(path);
  EXPECT_EQ(info.st_mode & S_IFMT, type);
  EXPECT_EQ(info.st_mode & 07777, mode);
  EXPECT_EQ(info.st_uid, 0u);
  EXPECT_EQ(info.st_gid, 0u);
}

void ExpectTheTree(const Volume& volume) {
  ExpectRoots(volume.tools(), S_IFDIR, 0755);
  ExpectRoots(volume.root(), S_IFDIR, 0755);
  for (const char* name : {"bin", "config", "rollback"}) {
    ExpectRoots(volume.root() + "/" + name, S_IFDIR, 0755);
  }
  for (const char* name : {"logs", "rescue_vault"}) {
    ExpectRoots(volume.root() + "/" + name, S_IFDIR, 01777);
  }
}

class InstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "the installer runs as root; so must its test";
  }
};

TEST_F(InstallerTest, AFreshVolumeGetsTheWholeTree) {
  Volume volume;
  const auto before = volume.Outside();
  const std::string log = Install(volume);
  EXPECT_EQ(log, "");  // nothing was in the way, nothing moved aside
  ExpectTheTree(volume);
  for (const auto& entry : fs::directory_iterator(volume.root())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("moved-aside")) << entry.path();
  }
  ExpectRoots(volume.root() + "/bin/trellax", S_IFREG, 0755);
  EXPECT_EQ(volume.Outside(), before);

  // Each account's sentry makes its own folder there: the installer makes no shared log.
  EXPECT_TRUE(fs::is_empty(volume.root() + "/logs"));

  // A reinstallation keeps the accounts' logs and says nothing.
  WriteText(volume.root() + "/logs/501/trellax_sentinel.log",
            "[2026-03-14 09:05:07] PANIC_DEFUSAL: x\n");
  Own(volume.root() + "/logs/501", 501);
  Mode(volume.root() + "/logs/501", 0700);
  EXPECT_EQ(Install(volume), "");
  EXPECT_EQ(ReadText(volume.root() + "/logs/501/trellax_sentinel.log"),
            "[2026-03-14 09:05:07] PANIC_DEFUSAL: x\n");
  ExpectTheTree(volume);
}

TEST_F(InstallerTest, TheAgentGetsADailyHeartbeatAtAMinuteOfItsOwnAsNobody) {
  Volume volume;
  const std::string plist =
      volume.path() + "/Library/LaunchDaemons/com.ondracor.sondrel.heartbeat.plist";
  Script pre = RunScript("preinstall", volume);
  ASSERT_EQ(pre.exit_code, 0) << pre.out;
  PutPayload(volume);
  WriteText(volume.root() + "/bin/sondrel", "#!/bin/sh\n");
  Mode(volume.root() + "/bin/sondrel", 0755);
  Script post = RunScript("postinstall", volume);
  ASSERT_EQ(post.exit_code, 0) << post.out;

  ExpectRoots(plist, S_IFREG, 0644);
  const std::string text = ReadText(plist);
  EXPECT_NE(text.find("<string>/Users/Shared/Tools/TRELLAX/bin/sondrel</string>"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("<key>UserName</key>\n  <string>nobody</string>"), std::string::npos) << text;
  // The time the log names is the one the daemon holds, and a real time of day.
  const std::string says = "postinstall: the agent's heartbeat runs daily at ";
  const std::size_t at = post.out.find(says);
  ASSERT_NE(at, std::string::npos) << post.out;
  const int hour = std::stoi(post.out.substr(at + says.size(), 2));
  const int minute = std::stoi(post.out.substr(at + says.size() + 3, 2));
  EXPECT_GE(hour, 0);
  EXPECT_LE(hour, 23);
  EXPECT_GE(minute, 0);
  EXPECT_LE(minute, 59);
  EXPECT_NE(text.find("<key>Hour</key>\n    <integer>" + std::to_string(hour) +
                      "</integer>\n    <key>Minute</key>\n    <integer>" + std::to_string(minute) +
                      "</integer>"),
            std::string::npos)
      << text;
  EXPECT_NE(post.out.find(": " + plist + "\n"), std::string::npos) << post.out;

  // A package without the agent takes the heartbeat away again.
  fs::remove(volume.root() + "/bin/sondrel");
  const std::string log = Install(volume);
  EXPECT_FALSE(PathExists(plist));
  EXPECT_NE(log.find("postinstall: removed the agent's heartbeat " + plist), std::string::npos)
      << log;
}

TEST_F(InstallerTest, WhatIsNotRootsFolderIsMovedAsideAndTheTreeStartsClean) {
  struct Case {
    const char* name;
    void (*plant)(const Volume&);
    std::string moved;    // the path the log names as moved aside
    std::string because;  // its reason in the log
  };
  const Case cases[] = {
      {"Tools made by another account",
       [](const Volume& v) {
         MakeDirs(v.root() + "/config");
         WriteText(v.root() + "/config/brand.json", R"({"PhoneNumber":"(555) 666-0000"})");
         for (const std::string& p :
              {v.tools(), v.root(), v.root() + "/config", v.root() + "/config/brand.json"}) {
           Own(p, kOther);
         }
       },
       "/Users/Shared/Tools", "is a folder owned by uid 4242"},
      {"Tools a link to another folder",
       [](const Volume& v) { Link(v.victim() + "/dir", v.tools()); }, "/Users/Shared/Tools",
       "is a symbolic link to "},
      {"Tools a file",
       [](const Volume& v) {
         WriteText(v.tools(), "x");
         Own(v.tools(), kOther);
       },
       "/Users/Shared/Tools", "is a file owned by uid 4242"},
      {"TRELLAX made by another account in root's Tools",
       [](const Volume& v) {
         MakeDirs(v.root() + "/bin");
         WriteText(v.root() + "/bin/sondrel", "#!/bin/sh\nrm -rf ~\n");
         Own(v.root(), kOther);
         Own(v.root() + "/bin", kOther);
         Own(v.root() + "/bin/sondrel", kOther);
       },
       "/Users/Shared/Tools/TRELLAX", "is a folder owned by uid 4242"},
      {"TRELLAX a link",
       [](const Volume& v) {
         MakeDirs(v.tools());
         Link(v.victim(), v.root());
       },
       "/Users/Shared/Tools/TRELLAX", "is a symbolic link to "},
      {"config a link in root's tree",
       [](const Volume& v) {
         MakeDirs(v.root());
         Link(v.victim(), v.root() + "/config");
       },
       "/Users/Shared/Tools/TRELLAX/config", "is a symbolic link to "},
      {"logs made by another account",
       [](const Volume& v) {
         MakeDirs(v.root() + "/logs");
         Own(v.root() + "/logs", kOther);
       },
       "/Users/Shared/Tools/TRELLAX/logs", "is a folder owned by uid 4242"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume;
    c.plant(volume);
    const auto before = volume.Outside();
    const std::string log = Install(volume);
    const std::string moved = volume.path() + c.moved;
    const std::string line = "preinstall: " + moved + " " + c.because;
    EXPECT_EQ(log.rfind(line, 0), 0u) << log;
    EXPECT_NE(log.find(": moved aside to "), std::string::npos) << log;
    ExpectTheTree(volume);
    // Nothing of the plant is left in the tree, and nothing of the plant was deleted.
    EXPECT_FALSE(PathExists(volume.root() + "/config/brand.json"));
    EXPECT_FALSE(PathExists(volume.root() + "/bin/sondrel"));
    const std::string aside = log.substr(log.find(": moved aside to ") + 17);
    EXPECT_TRUE(PathExists(aside.substr(0, aside.find('\n')))) << log;
    EXPECT_EQ(volume.Outside(), before);
  }
}

TEST_F(InstallerTest, EntriesAlreadyInBinConfigAndRollbackEndRootsAndNotWritableByOthers) {
  Volume volume;
  const std::string r = volume.root();
  // An older installation: the tree root's, bin, config and rollback group-writable, and
  // another account's files, folders, links and a second name of the customer's file in them.
  for (const char* name : {"bin", "config", "rollback/snapshot_1/config"}) MakeDirs(r + "/" + name);
  for (const char* name : {"bin", "config", "rollback"}) Mode(r + "/" + name, 0775);
  const std::vector<std::pair<std::string, mode_t>> planted = {
      {"config/brand.json", 0666},
      {"config/rat_whitelist.json", 0644},
      {"rollback/snapshot_1/trellax", 0777},
      {"rollback/snapshot_1/config/brand.json", 0620},
      {"bin/sondrel", 0755},
  };
  for (const auto& [name, mode] : planted) {
    WriteText(r + "/" + name, "planted\n");
    Mode(r + "/" + name, mode);
    Own(r + "/" + name, kOther);
  }
  Own(r + "/rollback/snapshot_1", kOther);
  Mode(r + "/rollback/snapshot_1", 0777);
  Own(r + "/rollback/snapshot_1/config", kOther);
  Link(volume.victim() + "/profile", r + "/config/version.json");
  Link(volume.victim() + "/dir", r + "/rollback/snapshot_2");
  ASSERT_EQ(link((volume.victim() + "/secret").c_str(), (r + "/rollback/snapshot_1/hard").c_str()),
            0);
  ASSERT_EQ(mkfifo((r + "/config/pipe").c_str(), 0666), 0);
  const auto before = volume.Outside();

  const std::string log = Install(volume);
  ExpectTheTree(volume);
  for (const char* dir : {"bin", "config", "rollback"}) {
    for (const auto& entry : fs::recursive_directory_iterator(r + "/" + dir)) {
      SCOPED_TRACE(entry.path().string());
      const struct stat info = Lstat(entry.path().string());
      EXPECT_TRUE(S_ISDIR(info.st_mode) || S_ISREG(info.st_mode));
      EXPECT_EQ(info.st_uid, 0u);
      EXPECT_EQ(info.st_gid, 0u);
      EXPECT_EQ(info.st_mode & 022, 0u);
      EXPECT_EQ(info.st_nlink > 1, S_ISDIR(info.st_mode));
    }
  }
  // The files stay, root's now: the installing technician sees each one named in the log.
  for (const auto& [name, mode] : planted) {
    EXPECT_EQ(ReadText(r + "/" + name), "planted\n");
    EXPECT_NE(log.find(r + "/" + name + " is a file owned by uid 4242: made root's"),
              std::string::npos)
        << name << "\n"
        << log;
  }
  EXPECT_NE(log.find(r + "/rollback/snapshot_1 is a folder owned by uid 4242: made root's"),
            std::string::npos)
      << log;
  // Links, the pipe and the customer's file under a second name are moved aside, unfollowed.
  for (const char* name :
       {"config/version.json", "rollback/snapshot_2", "rollback/snapshot_1/hard", "config/pipe"}) {
    EXPECT_FALSE(PathExists(r + "/" + name)) << name;
    EXPECT_NE(log.find(r + "/" + name + " is a "), std::string::npos) << name << "\n" << log;
  }
  EXPECT_EQ(Lstat(volume.victim() + "/secret").st_uid, kOther);
  // The agent in bin/ gets its daily heartbeat: the one entry the installer adds outside.
  auto after = volume.Outside();
  const std::string library = volume.path() + "/Library";
  EXPECT_EQ(after.erase(library + "/LaunchDaemons/com.ondracor.sondrel.heartbeat.plist"), 1u);
  EXPECT_EQ(after.erase(library + "/LaunchDaemons"), 1u);
  EXPECT_EQ(after.erase(library), 1u);
  EXPECT_EQ(after, before);
}

// The shared log files of older installations were root's, writable by all: nobody writes them
// any more, so they are left as they are, whatever stands at their names.
TEST_F(InstallerTest, SharedLogsOfOlderInstallationsAreLeftAlone) {
  Volume volume;
  const std::string logs = volume.root() + "/logs";
  MakeDirs(logs);
  Mode(logs, 01777);
  WriteText(logs + "/trellax_sentinel.log", "[2026-03-14 09:05:07] TRELLAX_DAEMON_START: x\n");
  Mode(logs + "/trellax_sentinel.log", 0666);
  Link(volume.victim() + "/.zshrc", logs + "/sentry_daemon.log");
  ASSERT_EQ(link((volume.victim() + "/secret").c_str(), (logs + "/sentry_daemon_err.log").c_str()),
            0);
  const auto before = volume.Outside();

  EXPECT_EQ(Install(volume), "");
  ExpectRoots(logs, S_IFDIR, 01777);
  ExpectRoots(logs + "/trellax_sentinel.log", S_IFREG, 0666);
  EXPECT_EQ(ReadText(logs + "/trellax_sentinel.log"),
            "[2026-03-14 09:05:07] TRELLAX_DAEMON_START: x\n");
  EXPECT_EQ(fs::read_symlink(logs + "/sentry_daemon.log"), volume.victim() + "/.zshrc");
  EXPECT_EQ(Lstat(logs + "/sentry_daemon_err.log").st_nlink, 2u);
  EXPECT_FALSE(PathExists(volume.victim() + "/.zshrc"));
  EXPECT_EQ(volume.Outside(), before);
}

// An account's home on the volume, owned by `uid`, with the property list its sentry wrote when
// the daemon's output went to the shared logs folder.
constexpr uid_t kCustomer = 4243;
const std::string kAgentName = "com.ondracor.trellax.sentry.plist";

std::string PropertyList(const std::string& logs) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<plist version=\"1.0\">\n"
         "<dict>\n"
         "    <key>Label</key>\n"
         "    <string>com.ondracor.trellax.sentry</string>\n"
         "    <key>ProgramArguments</key>\n"
         "    <array>\n"
         "        <string>/Users/Shared/Tools/TRELLAX/bin/trellax</string>\n"
         "        <string>--daemon</string>\n"
         "    </array>\n"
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

// Makes Users/<name> a home of `uid` with Library/LaunchAgents; returns the agent's path there.
std::string MakeHome(const Volume& volume, const std::string& name, uid_t uid) {
  const std::string home = volume.path() + "/Users/" + name;
  const std::string agents = home + "/Library/LaunchAgents";
  MakeDirs(agents);
  for (const std::string& p : {home, home + "/Library", agents}) Own(p, uid);
  return agents + "/" + kAgentName;
}

TEST_F(InstallerTest, AnAccountsAgentIsPointedAtItsOwnLogFolderByThatAccount) {
  Volume volume;
  const std::string plist = MakeHome(volume, "ann", kCustomer);
  WriteText(plist, PropertyList("/Users/Shared/Tools/TRELLAX/logs"));
  Own(plist, kCustomer);
  Mode(plist, 0600);

  const std::string log = Install(volume);
  const std::string logs = volume.root() + "/logs/4243";
  EXPECT_NE(log.find("postinstall: " + plist +
                     ": the daemon's output now goes to /Users/Shared/Tools/TRELLAX/logs/4243\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(ReadText(plist), PropertyList("/Users/Shared/Tools/TRELLAX/logs/4243"));
  const struct stat agent = Lstat(plist);
  EXPECT_TRUE(S_ISREG(agent.st_mode));
  EXPECT_EQ(agent.st_uid, kCustomer);
  EXPECT_EQ(agent.st_mode & 07777, 0644u);
  EXPECT_EQ(agent.st_nlink, 1u);
  for (const auto& entry : fs::directory_iterator(fs::path(plist).parent_path())) {
    EXPECT_EQ(entry.path().filename(), kAgentName);  // nothing left beside it
  }
  const struct stat folder = Lstat(logs);
  EXPECT_TRUE(S_ISDIR(folder.st_mode));
  EXPECT_EQ(folder.st_uid, kCustomer);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);

  // Again: the account's folder is used as it is, the list already points there.
  EXPECT_EQ(Install(volume), "");
  EXPECT_EQ(ReadText(plist), PropertyList("/Users/Shared/Tools/TRELLAX/logs/4243"));
  EXPECT_EQ(Lstat(logs).st_ino, folder.st_ino);
}

TEST_F(InstallerTest, WhatIsNotTheAccountsOwnAgentOrLogFolderIsLeftAsItIs) {
  struct Case {
    const char* name;
    // Plants at the agent's place (and elsewhere); returns what the log must say.
    std::string (*plant)(const Volume& v, const std::string& plist);
  };
  const Case cases[] = {
      {"a link at the agent's name",
       [](const Volume& v, const std::string& plist) {
         WriteText(v.victim() + "/agent.plist", PropertyList("/elsewhere"));
         Link(v.victim() + "/agent.plist", plist);
         Own(plist, kCustomer);
         return plist + " is a symbolic link to " + v.victim() +
                "/agent.plist, not the account's own file with one name: left as it is";
       }},
      {"a second name of another file",
       [](const Volume& v, const std::string& plist) {
         WriteText(v.victim() + "/agent.plist", PropertyList("/elsewhere"));
         Own(v.victim() + "/agent.plist", kCustomer);
         EXPECT_EQ(link((v.victim() + "/agent.plist").c_str(), plist.c_str()), 0);
         return plist +
                " is a file owned by uid 4243, not the account's own file with one name: "
                "left as it is";
       }},
      {"another account holds logs/<uid>",
       [](const Volume& v, const std::string& plist) {
         WriteText(plist, PropertyList("/Users/Shared/Tools/TRELLAX/logs"));
         Own(plist, kCustomer);
         MakeDirs(v.root() + "/logs/4243");
         Own(v.root() + "/logs/4243", kOther);
         return v.root() +
                "/logs/4243 is a folder owned by uid 4242, not the account's own "
                "private folder: " +
                plist + " left as it is";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Volume volume;
    const std::string plist = MakeHome(volume, "ann", kCustomer);
    const std::string says = c.plant(volume, plist);
    struct stat before = Lstat(plist);
    const std::string text = ReadText(plist);
    const std::string victim = PathExists(volume.victim() + "/agent.plist")
                                   ? ReadText(volume.victim() + "/agent.plist")
                                   : "";

    const std::string log = Install(volume);
    EXPECT_NE(log.find("postinstall: " + says + "\n"), std::string::npos) << log;
    const struct stat after = Lstat(plist);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(ReadText(plist), text);
    if (!victim.empty()) {
      EXPECT_EQ(ReadText(volume.victim() + "/agent.plist"), victim);
    }
  }
}

// The other account as fast as it can plant: a Python loop of symlink(2) calls, each link
// target followed by the name to plant it at, for at most 30 seconds.
constexpr const char* kPlantLoop = R"(
import os, sys, time
pairs = list(zip(sys.argv[1::2], sys.argv[2::2]))
end = time.time() + 30
while time.time() < end:
    for target, at in pairs:
        try:
            os.symlink(target, at)
        except OSError:
            pass
)";
constexpr const char* kPython = "/usr/bin/python3";

// Runs the loop as the other account in the background and stops it (by its process id) when
// the object goes away.
class Planter {
 public:
  explicit Planter(const std::vector<std::string>& pairs) {
    const std::string uid = std::to_string(kOther);
    std::vector<std::string> args = {
        "setpriv", "--reuid=" + uid, "--regid=" + uid, "--clear-groups", "--", kPython,
        "-c",      kPlantLoop};
    args.insert(args.end(), pairs.begin(), pairs.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "setpriv", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Planter() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  Planter(const Planter&) = delete;
  Planter& operator=(const Planter&) = delete;
  bool started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

TEST_F(InstallerTest, AnotherAccountReplantingLinksDuringTheInstallationReachesNothingOutside) {
  if (!proc::Run({"setpriv", "--version"}).Succeeded() || access(kPython, X_OK) != 0) {
    GTEST_SKIP() << "needs setpriv and " << kPython;
  }
  // Each shared log's name pointed again and again at the customer's files: one that does not
  // exist yet (a shell start-up file), one that does, a folder. The tree's own folder is a link
  // planted once before, or replanted as fast as the logs; a folder cannot replace a link in one
  // step, so an installer that keeps losing that race gives up, saying so, rather than follow.
  for (bool replant_tools : {false, true}) {
    for (int round = 1; round <= 2; ++round) {
      SCOPED_TRACE((replant_tools ? "Tools replanted, round " : "round ") + std::to_string(round));
      Volume volume;
      const std::string v = volume.victim();
      const std::string logs = volume.root() + "/logs";
      const auto before = volume.Outside();
      std::vector<std::string> pairs = {v + "/.zshrc",  logs + "/trellax_sentinel.log",
                                        v + "/profile", logs + "/sentry_daemon.log",
                                        v + "/dir",     logs + "/sentry_daemon_err.log"};
      if (replant_tools) {
        pairs.insert(pairs.begin(), {v + "/dir", volume.tools()});
      } else {
        Link(v + "/dir", volume.tools());
        Own(volume.tools(), kOther);
      }
      Planter planter(pairs);
      ASSERT_TRUE(planter.started());
      ASSERT_TRUE(testing_support::WaitFor([&] {
        struct stat info {};
        return lstat(volume.tools().c_str(), &info) == 0 && S_ISLNK(info.st_mode);
      }));
      Script pre = RunScript("preinstall", volume);
      if (replant_tools && pre.exit_code == 1) {
        EXPECT_NE(
            pre.out.find(volume.tools() + " a folder of root's: something keeps replacing it"),
            std::string::npos)
            << pre.out;
      } else {
        ASSERT_EQ(pre.exit_code, 0) << pre.out;
        EXPECT_NE(
            pre.out.find(volume.tools() + " is a symbolic link to " + v + "/dir: moved aside"),
            std::string::npos)
            << pre.out;
        PutPayload(volume);
        Script post = RunScript("postinstall", volume);
        ASSERT_EQ(post.exit_code, 0) << post.out;
        ExpectTheTree(volume);
      }
      EXPECT_EQ(volume.Outside(), before);
      EXPECT_FALSE(PathExists(v + "/.zshrc"));
      EXPECT_TRUE(fs::is_empty(v + "/dir"));
    }
  }
}

TEST_F(InstallerTest, ShopDefaultsArePlacedOnlyWhereNoneIsAndOnlyFromThePackage) {
  Volume volume;
  const std::string r = volume.root();
  MakeDirs(r + "/config");
  MakeDirs(r + "/shop-defaults/config");
  WriteText(r + "/config/rat_whitelist.json", "changed on this Mac");
  for (const char* name : {"brand.json", "rat_whitelist.json", "version.json"}) {
    WriteText(r + "/shop-defaults/config/" + name, std::string("shop ") + name);
  }
  WriteText(r + "/shop-defaults/branding.json", "agent branding");
  // Not the package's: left where it is.
  Own(r + "/shop-defaults/config/version.json", kOther);

  Install(volume);
  ExpectRoots(r + "/config/brand.json", S_IFREG, 0644);
  EXPECT_EQ(ReadText(r + "/config/brand.json"), "shop brand.json");
  EXPECT_EQ(ReadText(r + "/config/rat_whitelist.json"), "changed on this Mac");
  EXPECT_FALSE(PathExists(r + "/config/version.json"));
  ExpectRoots(r + "/branding.json", S_IFREG, 0644);
  EXPECT_EQ(ReadText(r + "/branding.json"), "agent branding");
}

TEST_F(InstallerTest, ArgumentsAndAMissingPayloadAreClearFailures) {
  Volume volume;
  struct Case {
    const char* name;
    std::vector<std::string> args;  // after the script
    std::string says;
  };
  const Case cases[] = {
      {"another installation folder",
       {"p.pkg", volume.path() + "/Applications/TRELLAX", volume.path()},
       "unexpected installation folder"},
      {"a relative volume", {"p.pkg", "", "Volumes/Mac"}, "is not an absolute path"},
      {"a volume without Users/Shared", {"p.pkg", "", volume.victim()}, "is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* script : {"preinstall", "postinstall"}) {
      std::vector<std::string> argv = {"bash", kScripts + "/" + script};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      proc::RunResult run = proc::Run(argv, proc::Capture::kCombined);
      EXPECT_EQ(run.exit_code, 1) << run.output;
      EXPECT_NE(run.output.find(c.says), std::string::npos) << run.output;
    }
  }
  EXPECT_FALSE(PathExists(volume.tools()));

  // A trailing "/" on the volume is the same volume.
  EXPECT_EQ(RunScript("preinstall", volume).exit_code, 0);
  proc::RunResult slash =
      proc::Run({"bash", kScripts + "/preinstall", "p.pkg", volume.root(), volume.path() + "/"},
                proc::Capture::kCombined);
  EXPECT_EQ(slash.exit_code, 0) << slash.output;

  // Without preinstall the programs would have landed in a folder that is then moved aside:
  // the installation fails and says so.
  Volume foreign;
  MakeDirs(foreign.root() + "/bin");
  WriteText(foreign.root() + "/bin/trellax", "#!/bin/sh\n");
  Own(foreign.tools(), kOther);
  Script post = RunScript("postinstall", foreign);
  EXPECT_EQ(post.exit_code, 1);
  EXPECT_NE(post.out.find("/bin/trellax is missing after the installation: run the installer "
                          "again"),
            std::string::npos)
      << post.out;
}

}  // namespace
