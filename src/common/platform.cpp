/*
 * Asks the system about the process, its files and user accounts, and keeps what may change later.
 * The reported program path, the working folder and the program file's stamp are taken once, by
 * the first call of CaptureStartState, and held in one static record. The getters call it too, so
 * a late first call records the state of that moment. Where there is no kernel link to the running
 * image, OpenRunningProgram checks the file it opens against the recorded stamp.
 */
#include "common/platform.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#elif defined(__linux__)
#include <sys/auxv.h>
#endif

namespace platform {
namespace {

struct StartState {
  bool captured = false;
  std::string executable;
  std::optional<std::string> working_dir;
  std::optional<FileStamp> program;  // the program file as it stood at start
};

StartState& State() {
  static StartState state;
  return state;
}

std::string ReportedExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // Without a buffer this call only stores the needed length in size; the second call fetches the
  // path.
  _NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) != 0) return "";
  return std::string(buffer.data());
#elif defined(__linux__)
  // The auxiliary vector hands the address over as an integer; there is no other way in.
  const char* name =
      reinterpret_cast<const char*>(getauxval(AT_EXECFN));  // NOLINT(performance-no-int-to-ptr)
  return name ? std::string(name) : std::string();
#else
  return "";
#endif
}

std::optional<std::string> CurrentDir() {
  std::vector<char> buffer(PATH_MAX + 1);
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the path did not fit, so a larger buffer is tried; another error, such as a
    // removed folder, gives nothing.
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
  return std::string(buffer.data());
}

}  // namespace

void CaptureStartState() {
  StartState& state = State();
  if (state.captured) return;
  state.captured = true;
  state.executable = ReportedExecutablePath();
  state.working_dir = CurrentDir();
  // The stamp has to be taken now, because OpenRunningProgram may compare against it later. It
  // stays empty when the path cannot be made absolute.
  const std::string program = AbsoluteProgramPath(state.executable, state.working_dir);
  if (!program.empty()) state.program = StampOf(program);
}

const std::string& ExecutablePathAsStarted() {
  CaptureStartState();
  return State().executable;
}

const std::optional<std::string>& StartWorkingDir() {
  CaptureStartState();
  return State().working_dir;
}

// An absolute path is returned as it is, even without a start folder. "./app" started in "/opt"
// gives "/opt/app"; only one leading "./" is dropped, and "../app" becomes "/opt/../app",
// unresolved.
std::string AbsoluteProgramPath(const std::string& as_started,
                                const std::optional<std::string>& start_working_dir) {
  std::string path = as_started;
  if (path.empty() || path.front() == '/') return path;
  if (!start_working_dir) return "";
  if (path.size() > 2 && path.compare(0, 2, "./") == 0) path.erase(0, 2);
  return *start_working_dir + "/" + path;
}

std::string ExecutablePath() {
  return AbsoluteProgramPath(ExecutablePathAsStarted(), StartWorkingDir());
}

std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? std::string(home) : std::string();
}

std::optional<FileStamp> StampOf(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
#if defined(__APPLE__)
  const timespec& mtime = info.st_mtimespec;
#else
  const timespec& mtime = info.st_mtim;
#endif
  FileStamp stamp;
  stamp.device = static_cast<std::uint64_t>(info.st_dev);
  stamp.inode = static_cast<std::uint64_t>(info.st_ino);
  stamp.size = static_cast<std::int64_t>(info.st_size);
  // Widened to 64 bits before multiplying, so a narrower time_t cannot overflow: 5 s and 7 ns give
  // 5000000007.
  stamp.mtime_ns = static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  stamp.regular = S_ISREG(info.st_mode);
  return stamp;
}

std::optional<Account> AccountOf(uid_t uid) {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  // The strings in entry point into buffer, so buffer must stay alive and unchanged until the last
  // use of found, in the getgrouplist call below.
  while (getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // found stays null for an unknown uid and for a lookup error alike.
  if (found == nullptr) return std::nullopt;
  Account account;
  account.uid = found->pw_uid;
  account.gid = found->pw_gid;
  account.home = found->pw_dir ? found->pw_dir : "";
  // The two systems differ only in the element type of the list.
#if defined(__APPLE__)
  using ListElement = int;
#else
  using ListElement = gid_t;
#endif
  std::vector<ListElement> groups(32);
  for (;;) {
    // Goes in as the capacity and comes back as a number of groups, so it is set anew for each
    // try.
    int count = static_cast<int>(groups.size());
    if (getgrouplist(found->pw_name, static_cast<ListElement>(found->pw_gid), groups.data(),
                     &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      break;
    }
    // Too small: Linux says how many it needs, macOS does not.
    groups.resize(std::max(static_cast<std::size_t>(count), groups.size() * 2));
    // Bounds the growth, which at least doubles the size from 32 on each round. Past 65536 entries
    // the list is given up and holds the primary group alone.
    if (groups.size() > 65536) {
      groups.assign(1, static_cast<ListElement>(found->pw_gid));
      break;
    }
  }
  for (ListElement group : groups) account.groups.push_back(static_cast<gid_t>(group));
  return account;
}

Result<fsutil::UniqueFd> OpenRunningProgram() {
#if defined(__linux__)
  // The kernel's link leads to the running image itself, even once its name was replaced.
  fsutil::UniqueFd program(open("/proc/self/exe", O_RDONLY | O_CLOEXEC));
  if (!program.valid())
    return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("open", "/proc/self/exe", errno));
  return Ok(std::move(program));
#else
  CaptureStartState();
  const std::string path = ExecutablePath();
  if (path.empty()) return Fail<fsutil::UniqueFd>("the program's own path is not known");
  // O_NONBLOCK keeps open from waiting for a writer if a FIFO now stands at the path.
  fsutil::UniqueFd program(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!program.valid()) return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("open", path, errno));
  struct stat info {};
  const std::optional<FileStamp>& at_start = State().program;
  // fstat looks at the open descriptor, not the path, so the file compared is the very one
  // returned, even if the path changes meanwhile. Without a stamp from the start there is nothing
  // to compare with, and the call fails.
  if (fstat(program.get(), &info) != 0 || !at_start ||
      static_cast<std::uint64_t>(info.st_dev) != at_start->device ||
      static_cast<std::uint64_t>(info.st_ino) != at_start->inode) {
    return Fail<fsutil::UniqueFd>(path + " is no longer the program that is running");
  }
  return Ok(std::move(program));
#endif
}

}  // namespace platform
