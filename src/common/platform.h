// What the operating system tells the process about itself: its own path as reported at start,
// the working folder it started in, the user's home folder. Everything that differs between
// macOS and Linux lives in platform.cpp.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "common/fsutil.h"

namespace platform {

// Records the executable path and the working folder; call first thing in main.
void CaptureStartState();

// The running program's path exactly as the system reported it at start (links not resolved,
// possibly relative); empty when none was reported.
const std::string& ExecutablePathAsStarted();

// The working folder at start, or nothing when it was not available.
const std::optional<std::string>& StartWorkingDir();

// The running program's path made absolute against the start folder ("./" dropped); empty when
// it cannot be worked out.
std::string ExecutablePath();
// The same rule for a given reported path and start folder.
std::string AbsoluteProgramPath(const std::string& as_started,
                                const std::optional<std::string>& start_working_dir);

// HOME from the environment; empty when unset.
std::string HomeDir();

// An account as the password database knows it.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;              // its primary group
  std::string home;           // its home folder as recorded there
  std::vector<gid_t> groups;  // every group it is a member of, the primary one included
};
// Nothing when no account has this uid.
std::optional<Account> AccountOf(uid_t uid);

// The running program's own file, opened for reading: the file that is running now, not
// whatever stands at its path by the time this is called (another account may have replaced
// it in a folder it can write). On Linux that is the kernel's own link to the running image;
// elsewhere the path reported at start, opened and checked to still be the file that stood
// there when the program started.
Result<fsutil::UniqueFd> OpenRunningProgram();

// What tells a changed file from the one seen before: its identity, size and modification time
// to the nanosecond (the field names differ between the systems).
struct FileStamp {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t mtime_ns = 0;
  bool regular = false;

  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};
// The stamp of the file at `path` (links followed), or nothing when it cannot be looked at.
std::optional<FileStamp> StampOf(const std::string& path);

}  // namespace platform
