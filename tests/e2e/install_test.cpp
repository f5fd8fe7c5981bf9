// `cmake --install` of this very build into a staging folder, as a package build does it. The
// staged tree must be the installation tree the programs expect. Then the staged programs run
// with that tree at its real place, /Users/Shared/Tools/TRELLAX, inside a private mount namespace
// and a throwaway root, so that the machine's own /Users is never touched: they find their
// version, their agent and their demo page there, and no live configuration among the examples.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mac/commands.h"
#include "support/sandbox.h"
#include "trellax/layout.h"

namespace {

using testing_support::FakeCall;
using testing_support::MakeDirs;
using testing_support::PathExists;
using testing_support::ReadText;
using testing_support::RunOutcome;
using testing_support::Sandbox;
using testing_support::TestProgram;

namespace fs = std::filesystem;

const std::string kBuildDir = TRELLAX_TEST_BINARY_DIR;
const std::string kSourceDir = TRELLAX_TEST_SOURCE_DIR;
const std::string kInstallRoot = "/Users/Shared/Tools/TRELLAX";

// One value of this build's CMake cache; empty when it is not there.
std::string CacheValue(const std::string& name) {
  std::istringstream cache(ReadText(kBuildDir + "/CMakeCache.txt"));
  std::string line;
  while (std::getline(cache, line)) {
    const std::size_t colon = line.find(':');
    const std::size_t equals = line.find('=');
    if (colon == std::string::npos || equals == std::string::npos || colon > equals) continue;
    if (line.compare(0, colon, name) == 0 && colon == name.size()) return line.substr(equals + 1);
  }
  return "";
}

// What a staged file must be: its mode and the file whose bytes it must carry.
struct Expected {
  mode_t mode;
  std::string source;
};

std::map<std::string, Expected> ExpectedFiles(const std::string& component) {
  std::map<std::string, Expected> files;
  if (component.empty() || component == "sentry") {
    files["bin/trellax"] = {0755, kBuildDir + "/trellax"};
    files["demo/vororeraro-demo.html"] = {0644, kSourceDir + "/demo/vororeraro-demo.html"};
    std::string examples = CacheValue("TRELLAX_INSTALL_EXAMPLESDIR");
    if (examples.empty()) examples = "examples";
    for (const auto& entry : fs::directory_iterator(kSourceDir + "/examples")) {
      files[examples + "/" + entry.path().filename().string()] = {0644, entry.path().string()};
    }
  }
  if (component.empty() || component == "agent") {
    files["bin/sondrel"] = {0755, kBuildDir + "/sondrel"};
  }
  return files;
}

// Every entry below `root` that is not a folder, by its path relative to `root`.
std::map<std::string, struct stat> StagedFiles(const std::string& root) {
  std::map<std::string, struct stat> files;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    struct stat info;
    if (lstat(entry.path().c_str(), &info) != 0 || S_ISDIR(info.st_mode)) continue;
    files[fs::relative(entry.path(), root).string()] = info;
  }
  return files;
}

RunOutcome Install(const Sandbox& box, const std::string& prefix, const std::string& component) {
  std::vector<std::string> args = {"--install", kBuildDir, "--prefix", prefix};
  if (!component.empty()) {
    args.push_back("--component");
    args.push_back(component);
  }
  // The sandbox's own environment: a DESTDIR of the person running the tests does not apply.
  return box.RunAt(CacheValue("CMAKE_COMMAND"), args, "", 120);
}

TEST(Install, StagesEachComponentAsTheLayoutExpects) {
  ASSERT_FALSE(CacheValue("CMAKE_COMMAND").empty());
  for (const std::string component : {"", "sentry", "agent"}) {
    SCOPED_TRACE("component '" + component + "'");
    Sandbox box;
    const std::string stage = box.dir() + "/stage";
    const RunOutcome run = Install(box, stage, component);
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;

    const std::map<std::string, Expected> expected = ExpectedFiles(component);
    const std::map<std::string, struct stat> staged = StagedFiles(stage);
    std::vector<std::string> expected_names, staged_names;
    for (const auto& [name, want] : expected) expected_names.push_back(name);
    for (const auto& [name, info] : staged) staged_names.push_back(name);
    EXPECT_EQ(staged_names, expected_names);

    for (const auto& [name, want] : expected) {
      SCOPED_TRACE(name);
      const auto found = staged.find(name);
      if (found == staged.end()) continue;
      EXPECT_TRUE(S_ISREG(found->second.st_mode));
      EXPECT_EQ(found->second.st_mode & 07777, want.mode);
      // The programs are the production builds, not the test copies that move the fixed paths.
      const std::string bytes = ReadText((fs::path(stage) / name).string());
      EXPECT_FALSE(bytes.empty());
      EXPECT_TRUE(bytes == ReadText(want.source)) << "differs from " << want.source;
    }
  }
}

// The macOS tools the staged programs meet in these tests, each a fake.
constexpr const char* kFakes[] = {"open", "launchctl"};

// A throwaway root with the system's libraries bound in read-only, only env and sh of its
// programs, the fake commands at /fakes and at the places of the macOS tools they stand for (so
// no program of this machine ever answers in a tool's stead), and the staged tree bound at the
// installation root; the program runs there with a minimal environment. Everything is undone
// when the namespace ends with the program.
const char* const kPrivateRootScript = R"sh(
set -eu
PATH=/usr/sbin:/usr/bin:/sbin:/bin
new=$1 stage=$2 fakes=$3 root=$4 tools=$5
shift 5
mount --make-rprivate /
mount -t tmpfs -o mode=0755 trellax-install-test "$new"
bind_ro() {
  mount --rbind "$1" "$2"
  mount -o remount,bind,ro "$2" 2>/dev/null || true
}
mkdir "$new/usr"
for d in /usr/*; do
  case "$d" in /usr/bin|/usr/sbin) continue ;; esac
  if [ -d "$d" ] && [ ! -L "$d" ]; then
    mkdir "$new$d"
    bind_ro "$d" "$new$d"
  fi
done
mkdir "$new/usr/bin" "$new/usr/sbin"
for d in lib lib32 lib64 libx32 bin sbin etc; do
  if [ -L "/$d" ]; then
    ln -s "$(readlink "/$d")" "$new/$d"
  elif [ "$d" = bin ] || [ "$d" = sbin ]; then
    mkdir "$new/$d"
  elif [ -d "/$d" ]; then
    mkdir "$new/$d"
    bind_ro "/$d" "$new/$d"
  fi
done
for program in /usr/bin/env /bin/sh; do
  touch "$new$program"
  mount --bind "$(readlink -f "$program")" "$new$program"
done
for d in dev proc; do
  mkdir "$new/$d"
  mount --rbind "/$d" "$new/$d"
done
mkdir -p "$new$root" "$new/fakes" "$new/home/user" "$new/tmp"
mount --bind "$stage" "$new$root"
mount --bind "$fakes" "$new/fakes"
for place in $tools; do
  mkdir -p "$new${place%/*}"
  ln -s "/fakes/bin/${place##*/}" "$new$place"
done
exec chroot "$new" /usr/bin/env -i HOME=/home/user PATH=/fakes/bin:/usr/bin:/bin FAKE_DIR=/fakes \
  LANG=C.UTF-8 TZ=UTC "$@"
)sh";

std::string Unshare() {
  for (const char* path : {"/usr/bin/unshare", "/bin/unshare"}) {
    if (access(path, X_OK) == 0) return path;
  }
  return "";
}

// The flags for a private mount namespace: root may make one directly, anyone else through a
// user namespace of their own.
std::vector<std::string> UnshareFlags() {
  if (geteuid() == 0) return {"--mount"};
  return {"--map-root-user", "--mount"};
}

// True when something is mounted at or below `dir` in this process's view.
bool MountedBelow(const std::string& dir) {
  std::istringstream table(ReadText("/proc/self/mountinfo"));
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string id, parent, device, root, mount_point;
    fields >> id >> parent >> device >> root >> mount_point;
    if (mount_point == dir || mount_point.rfind(dir + "/", 0) == 0) return true;
  }
  return false;
}

class StagedPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    unshare_ = Unshare();
    if (unshare_.empty()) GTEST_SKIP() << "unshare is not installed";
    std::vector<std::string> probe = UnshareFlags();
    probe.push_back("/bin/true");
    if (box_.RunAt(unshare_, probe).exit_code != 0) {
      GTEST_SKIP() << "no private mount namespace here (needs root or user namespaces)";
    }
    ASSERT_FALSE(CacheValue("CMAKE_COMMAND").empty());
    const RunOutcome run = Install(box_, stage(), "");
    ASSERT_EQ(run.exit_code, 0) << run.out << run.err;
    // Real copies: the links the sandbox usually makes point into the build folder, which the
    // private root does not show.
    for (const char* name : kFakes) {
      fs::copy_file(TestProgram("fakecmd"), box_.fake_dir() + "/bin/" + name);
    }
    MakeDirs(box_.dir() + "/jail");
  }

  void TearDown() override {
    // The binds must have ended with the namespace; removing the sandbox over a live bind of
    // /usr would remove the machine's files.
    if (MountedBelow(box_.dir())) {
      ADD_FAILURE() << "a mount below " << box_.dir() << " outlived its namespace";
      std::abort();
    }
  }

  std::string stage() const { return box_.dir() + "/stage"; }

  // Runs the staged program `name` from its installed place with `args`.
  RunOutcome RunInstalled(const std::string& name, const std::vector<std::string>& args,
                          const std::string& input = "") {
    std::vector<std::string> argv = UnshareFlags();
    std::string tools;
    for (const char* fake : kFakes) tools += std::string(mac::ToolLocation(fake)) + " ";
    argv.insert(argv.end(), {"/bin/sh", "-c", kPrivateRootScript, "sh", box_.dir() + "/jail",
                             stage(), box_.fake_dir(), kInstallRoot, tools});
    for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(keep)) argv.push_back(std::string(keep) + "=" + value);
    }
    argv.push_back(kInstallRoot + "/bin/" + name);
    argv.insert(argv.end(), args.begin(), args.end());
    return box_.RunAt(unshare_, argv, input, 60);
  }

  Sandbox box_;
  std::string unshare_;
};

TEST_F(StagedPrograms, SentryPrintsItsVersionAndTakesTheStagedTreeAsItsOwn) {
  const RunOutcome run = RunInstalled("trellax", {"--version"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, std::string("TRELLAX ") + trellax::kProductVersion +
                         " (Universal2 Mach-O Closed Binary)\n");
  EXPECT_EQ(run.err, "");
  // Every start makes the installation folders: they appear in the staged tree.
  for (const char* folder : {"bin", "config", "logs", "rescue_vault", "rollback"}) {
    struct stat info;
    EXPECT_TRUE(stat((stage() + "/" + folder).c_str(), &info) == 0 && S_ISDIR(info.st_mode))
        << folder;
  }
}

TEST_F(StagedPrograms, StatusFindsTheInstalledAgentAndNoExampleBranding) {
  const RunOutcome run = RunInstalled("trellax", {"--status"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("  Telemetry Engine  : [DETECTED : Optional Corvane drop-in at " +
                         kInstallRoot + "/bin/sondrel]\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("  Shop Brand        : Ondracor\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("Fixit Corner"), std::string::npos) << run.out;
}

TEST_F(StagedPrograms, MenuOpensTheInstalledDemoPage) {
  const RunOutcome run = RunInstalled("trellax", {}, "2\n");
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("  ✓ Educational demo launched in default browser."), std::string::npos);
  const std::string page = kInstallRoot + "/demo/vororeraro-demo.html";
  std::vector<std::vector<std::string>> opened;
  for (const FakeCall& call : box_.Calls()) {
    if (call.name == "open") opened.push_back(call.args);
  }
  EXPECT_EQ(opened, (std::vector<std::vector<std::string>>{{page}}));
  EXPECT_TRUE(PathExists(stage() + "/demo/vororeraro-demo.html"));
}

TEST_F(StagedPrograms, AgentStaysUnbrandedBesideTheInstalledExamples) {
  const RunOutcome run = RunInstalled("sondrel", {"-dump-json"});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_NE(run.out.find("\"TokenId\": \"LOCAL\""), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\"Brand\": \"Unbranded-Local\""), std::string::npos) << run.out;
}

}  // namespace
