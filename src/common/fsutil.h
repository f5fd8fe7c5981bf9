// File-system helpers with the error texts users see ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fsutil {

// Owns one open descriptor and closes it when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// Joins path elements with "/" and cleans the result lexically (no doubled separators, no
// trailing separator, "." and ".." resolved as text).
std::string Join(std::initializer_list<std::string_view> parts);
std::string Clean(std::string_view path);
// The path without its last element ("." when there is none), and the last element.
std::string Dir(std::string_view path);
std::string Base(std::string_view path);

// A status query that follows links.
bool Exists(const std::string& path);
bool IsDir(const std::string& path);
// A status query of the entry itself (links are not followed).
bool IsDirNoFollow(const std::string& path);

// The whole content of a regular file (links followed). Folders, pipes, sockets and devices
// are refused with an error instead of being waited on.
Result<std::string> ReadFile(const std::string& path);
// Opens for writing (created with `mode` less the umask when missing, else truncated in place,
// keeping its mode and identity) and writes all bytes.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// How a replaced file gets its mode: `mode` less the umask, like any new file, or exactly.
enum class ModeRule { kLessUmask, kExact };
// The one atomic writer: writes a fresh file beside the target (never through a link), flushes
// it to disk, renames it into place and flushes the folder, so readers never see a torn file
// and a power cut leaves the old content or the new, never an empty file. A link standing at
// the target is replaced, not followed. On failure the old content stays.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                      ModeRule rule = ModeRule::kLessUmask);
// The same inside an opened folder; `dir_path` names the folder in error texts.
Error WriteFileAtomicAt(int dir_fd, const std::string& dir_path, const std::string& name,
                        std::string_view data, mode_t mode, ModeRule rule = ModeRule::kLessUmask);
// Opens a folder for the *at calls (links on the way followed, as a path lookup does).
Result<UniqueFd> OpenFolder(const std::string& path);
// Opens a folder walking from "/" one element at a time without following any link, so a link
// anywhere on the way (also one swapped in by another account) fails the open with ELOOP or
// ENOTDIR. `path` must be absolute and clean.
// `error_number`, when given, receives the errno of a failure.
Result<UniqueFd> OpenFolderNoFollow(const std::string& path, int* error_number = nullptr);
// Writes all bytes to an opened file, going on after short writes and interruptions.
Error WriteAll(int fd, std::string_view data, const std::string& path);
// Reads an opened file to its end.
Result<std::string> ReadAll(int fd, const std::string& path);
// Appends with one write on a descriptor opened for appending, never through a link and only
// to a regular file with one name, owned by root or the running user; a missing file is made
// new (O_EXCL) with `mode` less the umask.
Error AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);
Error AppendFileAt(int dir_fd, const std::string& dir_path, const std::string& name,
                   std::string_view data, mode_t mode = 0644);

// Creates the folder and its missing parents with `mode` (less the umask).
Error MkdirAll(const std::string& path, mode_t mode = 0755);
// Removes a file or a whole tree; a missing path is not an error. The walk goes through opened
// folders and never follows a link: a link met anywhere, also one swapped in for a folder while
// the removal runs, is removed as a link, so the removal never leaves the tree it started in.
Error RemoveAll(const std::string& path);
// The same for the entry `name` of an opened folder; `path` names it in error texts.
Error RemoveAllAt(int dir_fd, const std::string& name, const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry's own type, links not followed
  bool is_symlink = false;
  bool is_regular = false;
};
// The folder's entries sorted by name in byte order, "." and ".." left out.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// The one tree copier. Each caller states how links in the source are taken, how files arrive
// in the target and which modes they get.
enum class SourceLinks {
  kFollowToFiles,  // a link to a regular file arrives as a file; other links cannot be carried
  kKeep,           // recreated as links
};
// What becomes of a source entry the copy cannot carry: a link that leads to nothing or to a
// folder (when links are followed), a pipe, a socket, a device.
enum class Uncopyable {
  kSkip,  // left out in silence, as the lock links and sockets of a browser's profile are
  kFail,  // a failure naming the entry and why, for a copy that must be whole
};
enum class TargetWrite {
  kInPlace,    // an existing file is truncated and written (keeping its mode and identity)
  kExclusive,  // every file and folder must be new; nothing existing is used or followed
  kReplace,    // written beside and renamed in; a running program keeps its old image
};
struct CopyOptions {
  SourceLinks links = SourceLinks::kFollowToFiles;
  TargetWrite write = TargetWrite::kInPlace;
  bool keep_source_modes = false;  // else: new files `file_mode`, new folders `folder_mode`
  mode_t file_mode = 0644;
  mode_t folder_mode = 0755;
  ModeRule mode_rule = ModeRule::kLessUmask;
  Uncopyable uncopyable = Uncopyable::kSkip;
  // When set, each source entry (folder or file) must pass it; one that fails is skipped as a
  // failure with the returned text.
  std::function<Error(const std::string& path, int fd)> check_source;
};
// Copies the source file or folder tree to the entry `name` of the opened folder `target_dir`
// (`target_path` names that entry in texts). A source that cannot be opened is the returned
// error; every failure below it is appended to `failures` and the walk goes on.
Error CopyInto(const std::string& source, int target_dir, const std::string& name,
               const std::string& target_path, const CopyOptions& options,
               std::vector<std::string>& failures);
// Copies the entries of the source folder into the opened target folder (a merge).
Error CopyEntriesInto(const std::string& source, int target_dir, const std::string& target_path,
                      const CopyOptions& options, std::vector<std::string>& failures);

// "op path: reason" with the reason in the system's words, lower-cased like Go's errors.
std::string ErrnoText(std::string_view op, std::string_view path, int error_number);

}  // namespace fsutil
