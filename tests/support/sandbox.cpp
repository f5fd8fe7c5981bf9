/*
 * Builds a throwaway machine in a temporary folder and runs programs inside it with an environment
 * made from scratch. System tools are replaced by symlinks to one program, fakecmd; AddRule writes
 * the rule files that say how a tool answers, and Calls reads back the log of how the tools were
 * called. The folder fake_dir() is the state shared between the test and the processes it runs, so
 * rules have to be in place before a program starts. Further helpers put the same fakes under the
 * test program itself, keep real child processes alive under chosen names, and read or check
 * files.
 */
#include "support/sandbox.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "common/fsutil.h"
#include "common/platform.h"
#include "mac/commands.h"

namespace testing_support {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/trellax-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so it needs a writable copy that ends in a null
  // byte.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // The variable's mere presence keeps the folder, even with an empty value.
  if (std::getenv("TRELLAX_KEEP_TEST_DIRS") == nullptr) {
    // Make everything removable again (tests may leave read-only folders behind).
    std::string fix = "chmod -R u+rwx '" + path_ + "' 2>/dev/null";
    int rc = std::system(fix.c_str());
    (void)rc;
    IgnoreError(fsutil::RemoveAll(path_), "a leftover temp folder must not fail a finished test");
  }
}

// Unlike ReadText this throws when the file is missing, so a mistyped name cannot pass as an empty
// expectation.
std::string Golden(const std::string& name) {
  const std::string path = std::string(TRELLAX_TEST_SOURCE_DIR) + "/tests/golden/" + name;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing golden file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string TestProgram(const std::string& name) {
  if (name == "fakecmd") return std::string(TRELLAX_TEST_BINARY_DIR) + "/tests/fakecmd";
  return std::string(TRELLAX_TEST_BINARY_DIR) + "/testcopy/" + name;
}

// A missing file and an empty one both give "". Use PathExists where the difference matters.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  return data.str();
}

// Creates the parent folders and replaces earlier content.
void WriteText(const std::string& path, const std::string& text) {
  MakeDirs(fsutil::Dir(path));
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

void MakeDirs(const std::string& path) {
  // A fixture that cannot be laid out would make the test's later failures misleading.
  if (Error error = fsutil::MkdirAll(path, 0755)) ADD_FAILURE() << *error;
}

// lstat looks at the link itself, so a symlink whose target is gone still counts as existing.
bool PathExists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// Links are changed themselves and not followed, so the walk cannot leave the tree. Throws at the
// first entry whose owner cannot be changed.
void ChownTree(const std::string& path, uid_t uid, gid_t gid) {
  if (lchown(path.c_str(), uid, gid) != 0) {
    throw std::runtime_error("chown " + path + ": " + std::strerror(errno));
  }
  if (!fsutil::IsDirNoFollow(path)) return;
  auto entries = fsutil::ListDir(path);
  if (!entries.ok()) return;
  for (const auto& entry : entries.value) ChownTree(path + "/" + entry.name, uid, gid);
}

// For a folder of user 501 with mode 0755 the text is "501 0755". The uid is written before
// std::oct takes effect and so stays decimal, and the mask keeps the sticky and set-id bits. A
// symlink to a folder is "not a folder".
std::string OwnerAndMode(const std::string& path) {
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return "not a folder";
  std::ostringstream text;
  text << info.st_uid << " " << std::oct << std::setw(4) << std::setfill('0')
       << (info.st_mode & 07777);
  return text.str();
}

// Lists a folder before its contents and does not follow links. A missing path or an unreadable
// folder adds nothing, so an empty result does not prove that the path exists.
std::vector<std::string> NotOwnedBy(const std::string& path, uid_t uid) {
  std::vector<std::string> others;
  struct stat info {};
  if (lstat(path.c_str(), &info) != 0) return others;
  if (info.st_uid != uid) others.push_back(path);
  if (!S_ISDIR(info.st_mode)) return others;
  auto entries = fsutil::ListDir(path);
  if (!entries.ok()) return others;
  for (const auto& entry : entries.value) {
    for (std::string& other : NotOwnedBy(path + "/" + entry.name, uid)) {
      others.push_back(std::move(other));
    }
  }
  return others;
}

// A final line break adds no empty line, but empty lines in between are kept: "a\n\nb\n" gives
// "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// Arguments are joined by single spaces without quoting, so "a b" as one argument looks the same
// as two; compare `args` where that matters.
std::string FakeCall::Joined() const {
  std::string text = name;
  for (const auto& arg : args) text += " " + arg;
  return text;
}

Sandbox::Sandbox() {
  MakeDirs(root());
  MakeDirs(home());
  MakeDirs(fake_dir() + "/bin");
  MakeDirs(fake_dir() + "/rules");
  MakeDirs(fake_dir() + "/state");
  MakeDirs(fake_dir() + "/stdin");
  // The fakes come first and hide real tools of the same name; a tool without a fake is still
  // found in the system folders.
  env_["PATH"] = fake_dir() + "/bin:/usr/local/bin:/usr/bin:/bin";
  env_["HOME"] = home();
  env_["TRELLAX_TEST_ROOT"] = root();
  env_["FAKE_DIR"] = fake_dir();
  env_["LANG"] = "C.UTF-8";
  env_["TZ"] = "UTC";
  env_["TMPDIR"] = dir();
  // env_ does not inherit the test's environment, so the sanitizer settings have to be carried
  // over by hand.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* value = std::getenv(keep)) env_[keep] = value;
  }
}

// Without a caller the program sees root with no SUDO_UID, and the result is empty. With one, the
// result is that account's home below the sandbox root; the uid must belong to an account of the
// machine running the tests.
std::string Sandbox::SudoFrom(std::optional<uid_t> caller) {
  env_["TRELLAX_TEST_AS_ROOT"] = "1";
  if (!caller) {
    env_.erase("SUDO_UID");
    return "";
  }
  env_["SUDO_UID"] = std::to_string(*caller);
  const std::optional<platform::Account> account = platform::AccountOf(*caller);
  if (!account) throw std::runtime_error("no account with uid " + std::to_string(*caller));
  // The caller must be able to reach its home through the sandbox, as on a Mac.
  for (const std::string& folder : {dir(), root()}) {
    if (chmod(folder.c_str(), 0755) != 0) throw std::runtime_error("chmod " + folder);
  }
  std::string home = Sys(account->home);
  MakeDirs(home);
  // The home was just made by the test's own user, so it is handed over together with whatever the
  // test had already put there.
  ChownTree(home, account->uid, account->gid);
  return home;
}

// Keeps "not set" apart from "set to nothing", so that RestoreEnv can bring back either.
static std::optional<std::string> GetEnv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

static void RestoreEnv(const char* name, const std::optional<std::string>& value) {
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

// The old value is copied before setenv can overwrite it. `name` is kept as a pointer and used
// again in the destructor, so it must live as long as this object. Scopes for the same variable
// must end in the reverse order of their start.
ScopedEnv::ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value) {
    setenv(name, value->c_str(), 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_, old_->c_str(), 1);
  } else {
    unsetenv(name_);
  }
}

// The fakes of `box` (or none) at the places the port's adapter runs the tools from, below this
// test program's own machine root.
static void PlaceFakesInProcess(const Sandbox* box) {
  // Every tool's place is emptied first, so no fake of an earlier sandbox remains; with no box
  // that is all that happens.
  for (std::string_view location : mac::ToolLocations()) {
    const std::string place = MachinePath(std::string(location));
    unlink(place.c_str());
    if (box == nullptr) continue;
    const std::string name(location.substr(location.rfind('/') + 1));
    // Tools without a fake in the box get none here either, so fakes must be added before
    // UseFakesInProcess is built.
    if (!PathExists(box->fake_dir() + "/bin/" + name)) continue;
    MakeDirs(place.substr(0, place.rfind('/')));
    if (symlink(TestProgram("fakecmd").c_str(), place.c_str()) != 0) {
      throw std::runtime_error("cannot place fake " + name);
    }
  }
}

// The old values are saved in the initializer list, before the first setenv. The environment and
// the tool places belong to the whole process, so two of these must not overlap.
UseFakesInProcess::UseFakesInProcess(const Sandbox& box)
    : old_path_(GetEnv("PATH")), old_fake_dir_(GetEnv("FAKE_DIR")) {
  setenv("PATH", (box.fake_dir() + "/bin:/usr/bin:/bin").c_str(), 1);
  setenv("FAKE_DIR", box.fake_dir().c_str(), 1);
  PlaceFakesInProcess(&box);
}

UseFakesInProcess::~UseFakesInProcess() {
  PlaceFakesInProcess(nullptr);
  RestoreEnv("PATH", old_path_);
  RestoreEnv("FAKE_DIR", old_fake_dir_);
}

// Links each name in the folder that PATH searches and, when the port's adapter uses a fixed
// location for it, there as well. Old links are removed first, so a name can be added again.
void Sandbox::AddFakes(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    std::vector<std::string> links{fake_dir() + "/bin/" + name};
    // Where the port's adapter runs it from, below this sandbox's root.
    const std::string fixed(mac::ToolLocation(name));
    if (!fixed.empty()) {
      MakeDirs(Sys(fixed.substr(0, fixed.rfind('/'))));
      links.push_back(Sys(fixed));
    }
    for (const std::string& link : links) {
      unlink(link.c_str());
      if (symlink(TestProgram("fakecmd").c_str(), link.c_str()) != 0) {
        throw std::runtime_error("cannot link fake " + name);
      }
    }
  }
}

// Sets two rules for ps: the full listing shows the forged lines followed by the real processes,
// and a query for given PIDs goes to the real ps alone.
void Sandbox::ListRealProcesses(const std::vector<pid_t>& pids, const std::string& forged) {
  // These rules replace any earlier ones of ps.
  unlink((fake_dir() + "/rules/ps").c_str());
  // The forged lines come first, from a file that a fake killall may edit (BrowsersQuitOnKill).
  WriteText(fake_dir() + "/listed", forged);
  // This test program is always listed, so the list is never empty (ps -p fails on no match).
  std::string list = std::to_string(getpid());
  for (pid_t pid : pids) list += "," + std::to_string(pid);
  FakeRule listing;
  listing.args = "-axww -o pid=,uid=,lstart=,comm=";
  listing.runs = {"cat \"$FAKE_DIR/listed\"; /bin/ps -ww -o pid=,uid=,lstart=,comm= -p " + list};
  // The exit code is that of the command run, so a ps that finds nothing reports it as the real
  // one would.
  listing.exit_from_runs = true;
  AddRule("ps", listing);
  FakeRule check;
  check.args = "-ww -o pid=,uid=,lstart=,comm= -p *";
  // "$@" passes the arguments on unchanged, with the PID that the star matched.
  check.runs = {"/bin/ps \"$@\""};
  check.exit_from_runs = true;
  AddRule("ps", check);
}

void Sandbox::BrowsersQuitOnKill() {
  // killall [-9] <name>: the forged listing loses the lines of the executable called <name>.
  FakeRule kill;
  // The loop leaves the last argument in n, so "killall -9 Safari" drops the lines ending in
  // "/MacOS/Safari". The result goes to a second file because grep cannot rewrite the one it is
  // reading. The semicolon before mv matters: grep exits with 1 when no line is left, and the
  // empty list must still take its place.
  kill.runs = {
      "for a; do n=$a; done; grep -v \"/MacOS/$n\\$\" \"$FAKE_DIR/listed\" > "
      "\"$FAKE_DIR/listed.new\"; mv \"$FAKE_DIR/listed.new\" \"$FAKE_DIR/listed\""};
  AddRule("killall", kill);
}

// Has the columns of the ps format in ListRealProcesses: pid, uid, start time and path. The
// process belongs to the test's own user and its start time is fixed.
std::string Sandbox::ListedLine(long pid, const std::string& path) {
  return std::to_string(pid) + " " + std::to_string(getuid()) + " Wed Dec 16 08:57:59 2026 " +
         path + "\n";
}

// Written the way FakeCall::Joined writes a call, so it can be compared with an entry of
// CallLines. An unknown application gives a text that names the problem.
std::string Sandbox::WindowsQueryCall(const std::string& app) {
  for (const mac::BrowserName& name : mac::kBrowsers) {
    if (name.application != app) continue;
    std::string call = "osascript";
    for (const std::string& line : mac::WindowsScript(name.browser)) call += " -e " + line;
    return call;
  }
  return "osascript: no such browser " + app;
}

std::string Sandbox::WindowsQueryGlob(const std::string& app) {
  // Past the escaping handler, whose backslashes and braces a glob would read as its own.
  return "*-e if application \"" + app + "\" is running then -e set sep to tab *";
}

// One record per window: a number from 1, the title and an empty address, separated by tabs. Two
// titles A and B give "1\tA\t\n2\tB\t\n".
std::string Sandbox::WindowRecords(const std::vector<std::string>& titles) {
  std::string records;
  for (size_t i = 0; i < titles.size(); ++i) {
    records += std::to_string(i + 1) + "\t" + titles[i] + "\t\n";
  }
  return records;
}

std::string Sandbox::ListedBrowsers() {
  // PIDs above Linux's limit: no process of this machine can have them.
  return ListedLine(4194400, "/Applications/Safari.app/Contents/MacOS/Safari") +
         ListedLine(4194401, "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome") +
         ListedLine(4194402, "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge") +
         ListedLine(4194403, "/Applications/Brave Browser.app/Contents/MacOS/Brave Browser");
}

ProgramCopies::ProgramCopies() {
  // Readable by the other account a copy may run as.
  chmod(folder_.path().c_str(), 0755);
}

ProgramCopies::~ProgramCopies() {
  {
    // The lock keeps a reaper from freeing a PID between the check of `ended` and the kill.
    std::lock_guard<std::mutex> lock(mutex_);
    // Not yet reaped, so the PID is still this child's (at worst a zombie).
    for (auto& child : children_) {
      if (!child->ended) kill(child->pid, SIGKILL);
    }
  }
  // Joined after the lock is released, because each reaper needs it to finish; holding it here
  // would block forever.
  for (auto& child : children_) child->reaper.join();
}

// Runs a copy of /bin/sleep under the wanted name, so that process listings show a program of that
// name. The copy is written once and shared by later starts, as a running executable cannot be
// written to.
pid_t ProgramCopies::Start(const std::string& name, std::optional<uid_t> uid) {
  const std::string path = folder_.path() + "/" + name;
  if (!PathExists(path)) {
    WriteText(path, ReadText("/bin/sleep"));
    chmod(path.c_str(), 0755);
  }
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (uid) {
      const gid_t gid = static_cast<gid_t>(*uid);
      // The order matters: once setuid has given up root, the groups can no longer be changed. The
      // group is given the same number as the user.
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(*uid) != 0) _exit(126);
    }
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    // Sleeps ten minutes, so a copy that outlives the test program ends by itself.
    execl(path.c_str(), path.c_str(), "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  auto child = std::make_unique<Child>();
  child->pid = pid;
  // The Child lives on the heap, so this pointer stays valid when children_ grows or the
  // unique_ptr moves.
  Child* raw = child.get();
  child->reaper = std::thread([this, raw] {
    siginfo_t info{};
    // Waits without reaping, so the PID stays this child's until ended is set under the lock.
    while (waitid(P_PID, static_cast<id_t>(raw->pid), &info, WEXITED | WNOWAIT) != 0 &&
           errno == EINTR) {
    }
    std::lock_guard<std::mutex> lock(mutex_);
    // Marked and reaped under one lock: whoever holds the lock and sees `ended` unset can still
    // signal this PID.
    raw->ended = true;
    waitpid(raw->pid, nullptr, 0);
  });
  std::lock_guard<std::mutex> lock(mutex_);
  children_.push_back(std::move(child));
  return pid;
}

// Turns false once the reaper has noticed the end, a moment after the process dies, so a test
// should poll. A PID not started here is not running.
bool ProgramCopies::Running(pid_t pid) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& child : children_) {
    if (child->pid == pid) return !child->ended;
  }
  return false;
}

// Appends one block of "key: value" lines to the tool's rule file. Output "a", tab, "b", line
// break is stored as the single line "stdout: a\tb\n" with the escapes spelled out. `args` and
// `runs` are written as they are and so must not contain line breaks.
void Sandbox::AddRule(const std::string& name, const FakeRule& rule) {
  if (!PathExists(fake_dir() + "/bin/" + name)) AddFakes({name});
  auto escape = [](const std::string& text) {
    std::string out;
    for (char c : text) {
      if (c == '\n') {
        out += "\\n";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c == '\\') {
        out += "\\\\";
      } else {
        out += c;
      }
    }
    return out;
  };
  std::string path = fake_dir() + "/rules/" + name;
  // "--" separates blocks, so the first one has none before it.
  std::string block = PathExists(path) ? "--\n" : "";
  if (!rule.args.empty()) block += "args: " + rule.args + "\n";
  if (!rule.out.empty()) block += "stdout: " + escape(rule.out) + "\n";
  if (!rule.err.empty()) block += "stderr: " + escape(rule.err) + "\n";
  block += "exit: " + (rule.exit_from_runs ? "run" : std::to_string(rule.exit_code)) + "\n";
  if (rule.sleep_ms > 0) block += "sleep-ms: " + std::to_string(rule.sleep_ms) + "\n";
  // A negative count writes no limit, while 0 is written.
  if (rule.times >= 0) block += "times: " + std::to_string(rule.times) + "\n";
  for (const auto& run : rule.runs) block += "run: " + run + "\n";
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << block;
}

// Imitates launchctl with one file per loaded agent: loading writes the file, unloading deletes
// it, and "list" prints a row for each. A verb set not to work leaves the files alone and just
// complains.
void Sandbox::AddLaunchd(const LaunchdStandIn& launchd) {
  MakeDirs(fake_dir() + "/launchd");
  // One file per loaded agent, named by its label and holding its process id column.
  const std::string state = "\"$FAKE_DIR/launchd/";
  auto verb = [&](const std::string& args, bool works, const std::string& effect,
                  const std::string& complaint, int failed_exit) {
    FakeRule rule;
    rule.args = args;
    if (works) {
      rule.runs = {effect};
    } else {
      rule.err = complaint;
      rule.exit_code = failed_exit;
    }
    AddRule("launchctl", rule);
  };
  const std::string pid = launchd.pid;
  // The label is the file name without its ending: "load -w /x/a.b.plist" has the path as $3 and
  // creates the file "a.b". A failed load or unload still exits with 0, whereas bootstrap and
  // bootout give an error code, so a caller cannot judge the first two by their exit code.
  verb("load -w *", launchd.load_works,
       "printf %s '" + pid + "' > " + state + "$(basename \"$3\" .plist)\"",
       "Load failed: 5: Input/output error\n", 0);
  verb("bootstrap gui/* *", launchd.bootstrap_works,
       "printf %s '" + pid + "' > " + state + "$(basename \"$3\" .plist)\"",
       "Bootstrap failed: 5: Input/output error\n", 5);
  verb("unload *", launchd.unload_works, "rm -f " + state + "$(basename \"$2\" .plist)\"",
       "Unload failed: 5: Input/output error\n", 0);
  // basename cuts the domain away: "gui/501/a.b" leaves "a.b", the same file that bootstrap wrote.
  verb("bootout gui/*/*", launchd.bootout_works, "rm -f " + state + "$(basename \"$2\")\"",
       "Boot-out failed: 1: Operation not permitted\n", 1);
  FakeRule list;
  list.args = "list";
  // With no agent loaded the shell leaves the star pattern as it stands; the -f test skips it, and
  // just the heading is printed.
  list.runs = {
      "printf 'PID\\tStatus\\tLabel\\n'; for f in \"$FAKE_DIR\"/launchd/*; do "
      "[ -f \"$f\" ] && printf '%s\\t0\\t%s\\n' \"$(cat \"$f\")\" \"$(basename \"$f\")\"; "
      "done; true"};
  AddRule("launchctl", list);
}

// Writes the same file as a working load, for an agent that is to be there from the start.
void Sandbox::MarkLoaded(const std::string& label, const std::string& pid) {
  WriteText(fake_dir() + "/launchd/" + label, pid);
}

bool Sandbox::IsLoaded(const std::string& label) const {
  return PathExists(fake_dir() + "/launchd/" + label);
}

// Starts the file that CapturedStdin reads as empty; calling it again drops earlier input.
void Sandbox::CaptureStdin(const std::string& name) {
  WriteText(fake_dir() + "/stdin/" + name, "");
}

std::string Sandbox::CapturedStdin(const std::string& name) const {
  return ReadText(fake_dir() + "/stdin/" + name);
}

// Each log line is one call, its name and arguments separated by tabs. A missing log means no
// calls.
std::vector<FakeCall> Sandbox::Calls() const {
  std::vector<FakeCall> calls;
  auto unescape = [](const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\\' && i + 1 < text.size()) {
        char next = text[++i];
        // The escapes n and t become a line break and a tab; any other character, such as a second
        // backslash, stands for itself.
        out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
      } else {
        out += text[i];
      }
    }
    return out;
  };
  for (const auto& line : Lines(ReadText(fake_dir() + "/calls.log"))) {
    FakeCall call;
    size_t start = 0;
    bool first = true;
    // "<=" keeps an empty last argument: a line ending in a tab has one more field, of length
    // zero.
    while (start <= line.size()) {
      size_t end = line.find('\t', start);
      if (end == std::string::npos) end = line.size();
      // Split first and unescaped afterwards, so a tab inside an argument does not divide it.
      std::string field = unescape(line.substr(start, end - start));
      if (first) {
        call.name = field;
        first = false;
      } else {
        call.args.push_back(field);
      }
      start = end + 1;
    }
    calls.push_back(call);
  }
  return calls;
}

std::vector<std::string> Sandbox::CallLines() const {
  std::vector<std::string> lines;
  for (const auto& call : Calls()) lines.push_back(call.Joined());
  return lines;
}

void Sandbox::ClearCalls() { unlink((fake_dir() + "/calls.log").c_str()); }

std::string Sandbox::PlaceProgram(const std::string& program, const std::string& where) const {
  MakeDirs(fsutil::Dir(where));
  unlink(where.c_str());
  if (symlink(TestProgram(program).c_str(), where.c_str()) != 0) {
    throw std::runtime_error("cannot place " + program + " at " + where);
  }
  return where;
}

std::string Sandbox::UserLogsDir() const {
  return InstallRoot() + "/logs/" + std::to_string(geteuid());
}

std::string Sandbox::UserVaultDir() const {
  return InstallRoot() + "/rescue_vault/" + std::to_string(geteuid());
}

// Placed at first use. Something that a test has already put at this path is kept and run instead.
std::string Sandbox::ProgramPath(const std::string& program) const {
  std::string where = dir() + "/app/" + program;
  if (!PathExists(where)) PlaceProgram(program, where);
  return where;
}

namespace {

std::vector<std::string> EnvList(const std::map<std::string, std::string>& env) {
  std::vector<std::string> list;
  for (const auto& [key, value] : env) list.push_back(key + "=" + value);
  return list;
}

// The pointers lead into `strings`, which must stay alive and unchanged until execve; the null at
// the end is what execve stops at.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

RunOutcome Sandbox::Run(const std::string& program, const std::vector<std::string>& args,
                        const std::string& input, int timeout_seconds) const {
  return RunAt(ProgramPath(program), args, input, timeout_seconds);
}

RunOutcome Sandbox::RunAt(const std::string& path, const std::vector<std::string>& args,
                          const std::string& input, int timeout_seconds,
                          const std::optional<std::string>& argv0,
                          const std::optional<std::string>& cwd) const {
  RunOutcome outcome;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps these ends out of other programs started meanwhile, where an open write
  // end would hold back the end of file. The copies made by dup2 do not have the flag and survive
  // the exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Everything that allocates is done before the fork, as the child of a process with several
  // threads may find the heap locked.
  std::vector<std::string> argv_strings;
  argv_strings.push_back(argv0.value_or(path));
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = EnvList(env_);
  auto argv = Pointers(argv_strings);
  auto envp = Pointers(env_strings);
  std::string work = cwd.value_or(dir());

  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    // 126 means that the working folder could not be entered and 127 that the program could not be
    // started.
    if (chdir(work.c_str()) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must give up the child's ends, or reading the outputs would not reach their end.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  (void)signal(SIGPIPE, SIG_IGN);

  size_t written = 0;
  int in_fd = in_pipe[1];
  // Without input the pipe is closed at once and the program reads an immediate end of file.
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  int out_fd = out_pipe[0];
  int err_fd = err_pipe[0];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_seconds);
  char buffer[65536];
  // Runs until both outputs are closed, not until the program exits: a process it leaves behind
  // with an output open keeps this waiting up to the deadline.
  while (out_fd >= 0 || err_fd >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    // Only the started process is killed; the output gathered so far stays in the outcome.
    if (left <= 0) {
      outcome.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    pollfd fds[3];
    nfds_t n = 0;
    // Where each stream sits in fds, or -1 once it is closed, since closed ones take no place
    // there.
    int slots[3] = {-1, -1, -1};
    if (in_fd >= 0) {
      fds[n] = {in_fd, POLLOUT, 0};
      slots[0] = static_cast<int>(n++);
    }
    if (out_fd >= 0) {
      fds[n] = {out_fd, POLLIN, 0};
      slots[1] = static_cast<int>(n++);
    }
    if (err_fd >= 0) {
      fds[n] = {err_fd, POLLIN, 0};
      slots[2] = static_cast<int>(n++);
    }
    int ready = poll(fds, n, static_cast<int>(std::min<long long>(left, 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (slots[0] >= 0 && fds[slots[0]].revents) {
      ssize_t w = write(in_fd, input.data() + written, input.size() - written);
      if (w > 0) written += static_cast<size_t>(w);
      // SIGPIPE is ignored, so a program that closed its input shows up as a failed write; the
      // rest of the input is then dropped.
      if (w < 0 || written >= input.size()) {
        close(in_fd);
        in_fd = -1;
      }
    }
    for (int which : {1, 2}) {
      // Any event leads to a read, a hang-up included, so remaining output is collected before a
      // read of 0 closes the stream.
      if (slots[which] < 0 || !fds[slots[which]].revents) continue;
      int& fd = which == 1 ? out_fd : err_fd;
      ssize_t r = read(fd, buffer, sizeof buffer);
      if (r > 0) {
        (which == 1 ? outcome.out : outcome.err).append(buffer, static_cast<size_t>(r));
      } else {
        close(fd);
        fd = -1;
      }
    }
  }
  for (int fd : {in_fd, out_fd, err_fd}) {
    if (fd >= 0) close(fd);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // -1 stands for an end by a signal and for a timeout.
  outcome.exit_code = WIFEXITED(status) && !outcome.timed_out ? WEXITSTATUS(status) : -1;
  return outcome;
}

// Returns without waiting: the caller owns the PID and has to end and reap it.
pid_t Sandbox::Start(const std::string& program, const std::vector<std::string>& args,
                     const std::string& out_file, const std::string& err_file) const {
  std::string path = ProgramPath(program);
  std::vector<std::string> argv_strings{path};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<std::string> env_strings = EnvList(env_);
  auto argv = Pointers(argv_strings);
  auto envp = Pointers(env_strings);
  std::string work = dir();
  pid_t pid = fork();
  if (pid == 0) {
    int in = open("/dev/null", O_RDONLY);
    // Appending keeps the output of earlier starts, and lets both streams name the same file
    // without overwriting each other.
    int out = open(out_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = open(err_file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(work.c_str()) != 0) _exit(126);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

}  // namespace testing_support
