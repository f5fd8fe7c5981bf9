#include "common/platform.h"

#include <sys/stat.h>
#include <unistd.h>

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
};

StartState& State() {
  static StartState state;
  return state;
}

std::string ReportedExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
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
}

const std::string& ExecutablePathAsStarted() {
  CaptureStartState();
  return State().executable;
}

const std::optional<std::string>& StartWorkingDir() {
  CaptureStartState();
  return State().working_dir;
}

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
  stamp.mtime_ns = static_cast<std::int64_t>(mtime.tv_sec) * 1000000000 + mtime.tv_nsec;
  stamp.regular = S_ISREG(info.st_mode);
  return stamp;
}

}  // namespace platform
