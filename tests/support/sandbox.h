// Test helpers: a private temp folder that stands in for the machine (its fixed paths, a home
// folder, the fake commands), and running the test copies of the programs inside it.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A folder removed with everything below it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// One rule block of a fake command (see tests/fakes/fakecmd.cpp).
struct FakeRule {
  std::string args;  // glob over the arguments joined by blanks; empty matches any call
  std::string out;
  std::string err;
  int exit_code = 0;
  int sleep_ms = 0;
  int times = -1;                 // answers at most this many calls; -1 for no limit
  std::vector<std::string> runs;  // shell side effects, arguments as $1...
  bool exit_from_runs = false;    // exit with the last run's status instead of exit_code
};

// What a launchd stand-in behind the fake launchctl does (Sandbox::AddLaunchd). Like launchd it
// remembers which agents are loaded: `load -w <plist>` and `bootstrap gui/<uid> <plist>` load
// the agent named by the file (its name without ".plist"), `unload <plist>` and
// `bootout gui/<uid>/<label>` unload it, and `list` shows each loaded agent as
// "<pid>\t0\t<label>" below the header line.
struct LaunchdStandIn {
  bool load_works = true;       // otherwise `load` loads nothing, complains and still exits 0
  bool bootstrap_works = true;  // otherwise "Bootstrap failed: 5: Input/output error", exit 5
  bool unload_works = true;     // otherwise `unload` unloads nothing, complains and exits 0
  bool bootout_works = true;    // otherwise "Boot-out failed: 1: Operation not permitted", exit 1
  std::string pid = "-";        // the process id column of an agent it loads
};

struct FakeCall {
  std::string name;
  std::vector<std::string> args;
  std::string Joined() const;  // name and arguments joined by blanks
};

struct RunOutcome {
  int exit_code = -1;  // -1 when killed by a signal or by the time limit
  bool timed_out = false;
  std::string out;
  std::string err;
};

// The private machine: root/ stands in for "/" (TRELLAX_TEST_ROOT), home/ is HOME, fakes/ holds
// the stand-in commands first on PATH and their call log.
class Sandbox {
 public:
  Sandbox();

  std::string dir() const { return temp_.path(); }
  std::string root() const { return temp_.path() + "/root"; }
  std::string home() const { return temp_.path() + "/home"; }
  std::string fake_dir() const { return temp_.path() + "/fakes"; }
  // A fixed machine path inside the sandbox: Sys("/Users/Shared") -> root()/Users/Shared.
  std::string Sys(const std::string& absolute) const { return root() + absolute; }
  std::string InstallRoot() const { return Sys("/Users/Shared/Tools/TRELLAX"); }
  // The running account's own folders there: logs/<uid> and rescue_vault/<uid>.
  std::string UserLogsDir() const;
  std::string UserVaultDir() const;

  // Installs fake commands under these names, with no rules (print nothing, exit 0). A tool the
  // programs run by its absolute path (ps) is also placed there below root().
  void AddFakes(const std::vector<std::string>& names);
  // Makes the fake ps list exactly these real processes, with the system's own facts (it runs
  // the real ps for them), then the lines of `forged` (text of the listing's own form). The
  // per-process check before a stop is the real ps too, so only these processes can be stopped.
  // Replaces the rules of ps given before.
  void ListRealProcesses(const std::vector<pid_t>& pids, const std::string& forged = "");
  // From now on the fake killall ends the forged processes it names: their lines leave the
  // listing, as a quit browser leaves the Mac's.
  void BrowsersQuitOnKill();
  // One line of that listing for a process that is not really there (so can never be stopped),
  // owned by this test's account: enough to show, say, a browser as running.
  static std::string ListedLine(long pid, const std::string& path);
  // Lines for the four browsers the sentry asks, each shown running.
  static std::string ListedBrowsers();
  void AddRule(const std::string& name, const FakeRule& rule);
  // The osascript call that asks the browser `app` for its windows, as the call log shows it.
  static std::string WindowsQueryCall(const std::string& app);
  // A rule glob matching that call, and no other.
  static std::string WindowsQueryGlob(const std::string& app);
  // osascript's answer to that query: one window a title, numbered from 1, without addresses.
  static std::string WindowRecords(const std::vector<std::string>& titles);
  // Installs the launchd stand-in as the fake launchctl's rules, after any rules already there.
  void AddLaunchd(const LaunchdStandIn& launchd = {});
  // Marks an agent as loaded in the stand-in, as if a login had loaded it.
  void MarkLoaded(const std::string& label, const std::string& pid = "-");
  bool IsLoaded(const std::string& label) const;
  // Records what the named fake reads from its standard input.
  void CaptureStdin(const std::string& name);
  std::string CapturedStdin(const std::string& name) const;
  std::vector<FakeCall> Calls() const;
  std::vector<std::string> CallLines() const;  // FakeCall::Joined of each call
  void ClearCalls();

  // A link to a test copy of a program placed at `where` (parents created); the program then
  // reports that path as its own, as after an installation.
  std::string PlaceProgram(const std::string& program, const std::string& where) const;
  // The default place: dir()/app/<program>.
  std::string ProgramPath(const std::string& program) const;

  std::map<std::string, std::string>& env() { return env_; }

  // From now on the test copy of trellax runs as root (the tests run as root, but the copy
  // applies root's rules only when told), called by sudo from the account `caller`, or by no
  // account when `caller` is nothing. HOME stays the sandbox's, as after `sudo -H`. Returns the
  // caller's home folder as the program finds it (from the account database, below root()),
  // made and owned by the caller; empty without a caller.
  std::string SudoFrom(std::optional<uid_t> caller);

  RunOutcome Run(const std::string& program, const std::vector<std::string>& args,
                 const std::string& input = "", int timeout_seconds = 30) const;
  // Runs the program at an explicit path (argv[0] is `argv0` when given).
  RunOutcome RunAt(const std::string& path, const std::vector<std::string>& args,
                   const std::string& input = "", int timeout_seconds = 30,
                   const std::optional<std::string>& argv0 = std::nullopt,
                   const std::optional<std::string>& cwd = std::nullopt) const;
  // Starts a program in the background with its output sent to files in dir(); returns its pid.
  pid_t Start(const std::string& program, const std::vector<std::string>& args,
              const std::string& out_file, const std::string& err_file) const;

 private:
  TempDir temp_;
  std::map<std::string, std::string> env_;
};

// Real processes that stand in for remote-access tools: copies of a harmless program (sleep)
// named like the tool, so the system's own listing shows them under that name. Each is reaped
// the moment it ends, and one still running when the object goes is ended by its PID.
class ProgramCopies {
 public:
  ProgramCopies();
  ~ProgramCopies();
  ProgramCopies(const ProgramCopies&) = delete;
  ProgramCopies& operator=(const ProgramCopies&) = delete;

  // Starts a copy named `name`; as the account `uid` when given (root only). Its PID.
  pid_t Start(const std::string& name, std::optional<uid_t> uid = std::nullopt);
  bool Running(pid_t pid) const;

 private:
  struct Child {
    pid_t pid = 0;
    bool ended = false;
    std::thread reaper;
  };
  TempDir folder_;
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Child>> children_;
};

// Sets (or, with nothing, removes) one environment variable of this process while alive, and
// puts the old value back after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// For in-process tests: while alive, this process finds the sandbox's fake commands first on
// PATH (then the system's) and the fakes find their rules; the old values come back after.
class UseFakesInProcess {
 public:
  explicit UseFakesInProcess(const Sandbox& box);
  ~UseFakesInProcess();
  UseFakesInProcess(const UseFakesInProcess&) = delete;
  UseFakesInProcess& operator=(const UseFakesInProcess&) = delete;

 private:
  std::optional<std::string> old_path_;
  std::optional<std::string> old_fake_dir_;
};

// The folder that stands in for "/" for the code under test in this test program (the fixed
// machine paths of sysroot), made by the test programs' shared main before the first test and
// removed after the last. A Sandbox's root() is the one its test copies see instead.
const std::string& MachineRoot();
// The text of tests/golden/<name>: an expected output that several tests share.
std::string Golden(const std::string& name);
// A fixed machine path there: MachinePath("/Library") -> MachineRoot()/Library.
std::string MachinePath(const std::string& absolute);

// Path of a test copy of one of the programs ("trellax", "sondrel") or of the fake command.
std::string TestProgram(const std::string& name);

// Small file helpers for tests.
std::string ReadText(const std::string& path);
void WriteText(const std::string& path, const std::string& text);
void MakeDirs(const std::string& path);
bool PathExists(const std::string& path);
// Gives the file or tree at `path` to the account (links themselves, never what they lead to).
void ChownTree(const std::string& path, uid_t uid, gid_t gid);
// Owner and mode of a folder, as "uid mode" (e.g. "501 0700"); "not a folder" otherwise.
std::string OwnerAndMode(const std::string& path);
// Every entry below `path` (the folder itself included) that `uid` does not own.
std::vector<std::string> NotOwnedBy(const std::string& path, uid_t uid);

// Waits up to `timeout_ms` for `condition`; returns its last value.
template <typename F>
bool WaitFor(F condition, int timeout_ms = 5000);

// Splits text into lines (a final line break does not start an empty line).
std::vector<std::string> Lines(const std::string& text);

}  // namespace testing_support

#include <chrono>
#include <thread>

template <typename F>
bool testing_support::WaitFor(F condition, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}
