/*
 * Wraps POSIX file calls so that failures come back as readable text and partial reads, partial
 * writes and interrupted calls are handled in one place. Path helpers work on the text alone; the
 * path-based writers and RemoveAll split a path into folder and name, open the folder once and
 * pass its descriptor to the variants that work relative to it. Removal and copying walk trees
 * through such descriptors, so a folder renamed or swapped during the walk does not redirect them.
 * Tree copies gather failures in a list and carry on, while the other functions return a single
 * error.
 */
#include "common/fsutil.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <vector>

namespace fsutil {

UniqueFd::~UniqueFd() {
  // A negative number means nothing is owned.
  if (fd_ >= 0) close(fd_);
}

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check a self-move would close the descriptor and then keep its number as if it
  // were still open.
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.release();
  }
  return *this;
}

// Gives texts such as "open /x: no such file or directory". The error number is a parameter so
// that callers can save errno before a clean-up call changes it.
std::string ErrnoText(std::string_view op, std::string_view path, int error_number) {
  std::string reason = std::strerror(error_number);
  if (!reason.empty())
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reason;
  return text;
}

// Works on the text only and never asks the file system, so ".." removes the name before it even
// where that name is a link. Example: "/a/./b/../c//" becomes "/a/c".
std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  // The bound includes path.size() so that the last part is handled like the others; `start` then
  // becomes size + 1 and ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      // A ".." cancels a real name only. In a relative path leading ones pile up, so "../../a"
      // stays as it is; at the root they vanish, so "/.." becomes "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    start = end + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  if (out.empty()) return ".";
  return out;
}

// Empty parts are skipped and doubled slashes are cleaned away: "a", "" and "/b" give "a/b". With
// nothing to join the result is empty, not the "." that Clean would return.
std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += part;
  }
  if (joined.empty()) return "";
  return Clean(joined);
}

std::string Dir(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // The slash is kept so that "/x" yields "/" and not an empty text, which Clean would turn into
  // ".". A trailing slash counts as a separator: "a/b/" yields "a/b".
  return Clean(path.substr(0, slash + 1));
}

// Trailing slashes are dropped first, so "a/b/" yields "b". "/" stays "/" and an empty path stays
// empty.
std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// Follows links, so a link to nothing does not exist here. Any other failure of stat, such as a
// folder that may not be searched, also reads as false.
bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool IsDir(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// A link to a folder answers false here, where IsDir answers true.
bool IsDirNoFollow(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail<std::string>(ErrnoText("open", path, errno));
  struct stat info;
  // A folder passes this check and gets its error from read below. The type is taken from the open
  // descriptor, so it describes the very thing that will be read.
  if (fstat(fd, &info) == 0 && !S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode)) {
    // Pipes, sockets and devices could block or never end.
    close(fd);
    return Fail<std::string>("read " + path + ": not a regular file");
  }
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // close may change errno, so it is saved first.
      int saved = errno;
      close(fd);
      return Fail<std::string>(ErrnoText("read", path, saved));
    }
  }
  close(fd);
  return Ok(std::move(data));
}

// A write may take only part of the data, so the loop goes on from where the last one stopped.
// After an error the part already written stays in the file. Empty data succeeds without a write.
Error WriteAll(int fd, std::string_view data, const std::string& path) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return ErrnoText("write", path, errno);
    }
    done += static_cast<size_t>(n);
  }
  return std::nullopt;
}

// Empties the file before writing, so a failure midway leaves it cut short; WriteFileAtomic avoids
// that. `mode` matters only for a new file and is narrowed by the umask.
Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoText("open", path, errno);
  Error error = WriteAll(fd, data, path);
  // Some file systems report a failed write only at close, so its result counts, but it does not
  // replace an earlier error.
  if (close(fd) != 0 && !error) error = ErrnoText("close", path, errno);
  return error;
}

// Flushes a file or folder to the disk itself: on macOS fsync only reaches the drive's cache.
static int FlushToDisk(int fd) {
#if defined(__APPLE__)
  // Not every file system supports this request; a refusal falls through to plain fsync.
  if (fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return fsync(fd);
}

// Writes a temporary file beside the target and renames it over the name, so readers see the old
// content or the new, never a mixture. Everything is done relative to `dir_fd`; `dir_path` serves
// only the messages, which name the final file and not the temporary one.
Error WriteFileAtomicAt(int dir_fd, const std::string& dir_path, const std::string& name,
                        std::string_view data, mode_t mode, ModeRule rule) {
  static std::atomic<unsigned> counter{0};
  const std::string path = Join({dir_path, name});
  // The process id separates processes and the counter separates calls within one. The file lies
  // in the target's own folder because a rename cannot cross file systems.
  const std::string temp =
      name + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  // A fresh name, never an existing entry or a link someone left there.
  const int fd = openat(dir_fd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        rule == ModeRule::kExact ? 0600 : mode);
  if (fd < 0) return ErrnoText("open", path, errno);
  Error error = WriteAll(fd, data, path);
  // The umask does not touch fchmod, so the mode comes out exactly as asked. Until then the file
  // is 0600, so other accounts cannot open it while the content arrives.
  if (!error && rule == ModeRule::kExact && fchmod(fd, mode) != 0) {
    error = ErrnoText("chmod", path, errno);
  }
  // The content reaches the disk before the name points at it.
  if (!error && FlushToDisk(fd) != 0) error = ErrnoText("sync", path, errno);
  if (close(fd) != 0 && !error) error = ErrnoText("close", path, errno);
  // Replaces whatever file or link holds the name; a link is replaced itself and its target stays
  // untouched.
  if (!error && renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
    error = ErrnoText("rename", path, errno);
  }
  // Up to here the old file is unchanged, so removing the temporary one undoes the attempt.
  if (error) {
    unlinkat(dir_fd, temp.c_str(), 0);
    return error;
  }
  // The rename itself is made durable with the folder. Some file systems cannot flush a
  // folder; the file is in place by then, so that is not a failure of the write.
  (void)FlushToDisk(dir_fd);
  return std::nullopt;
}

Result<UniqueFd> OpenFolder(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail<UniqueFd>(ErrnoText("open", path, errno));
  return Ok(UniqueFd(fd));
}

// Opens an absolute path one element at a time, because O_NOFOLLOW guards only the last element of
// a path and a single open would still follow links in the middle. `error_number` is written on
// failure only and may be null.
Result<UniqueFd> OpenFolderNoFollow(const std::string& path, int* error_number) {
  auto fail = [&](const std::string& where, int number) {
    if (error_number != nullptr) *error_number = number;
    return Fail<UniqueFd>(ErrnoText("open", where, number));
  };
  if (path.empty() || path.front() != '/') return fail(path, EINVAL);
  int fd = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail("/", errno);
  UniqueFd current(fd);
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string element = path.substr(start, end - start);
    start = end + 1;
    if (element.empty() || element == ".") continue;
    // Going up would leave the chain of folders opened so far, so such paths are refused, not
    // resolved.
    if (element == "..") return fail(path, EINVAL);
    fd = openat(current.get(), element.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Names the path as far as the element that failed: if b cannot be opened in "/a/b/c", the
    // message shows "/a/b".
    if (fd < 0) return fail(path.substr(0, end), errno);
    // The assignment closes the parent, which is no longer needed once its child is open.
    current = UniqueFd(fd);
  }
  return Ok(std::move(current));
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode, ModeRule rule) {
  const std::string folder = Dir(path);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoText("open", path, errno);
  UniqueFd dir(fd);
  return WriteFileAtomicAt(dir.get(), folder, Base(path), data, mode, rule);
}

// Reads from the current position to the end and leaves `fd` open; closing it is up to the caller.
Result<std::string> ReadAll(int fd, const std::string& path) {
  std::string data;
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0) {
      return Ok(std::move(data));
    } else if (errno != EINTR) {
      return Fail<std::string>(ErrnoText("read", path, errno));
    }
  }
}

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string folder = Dir(path);
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return ErrnoText("open", path, errno);
  UniqueFd dir(fd);
  return AppendFileAt(dir.get(), folder, Base(path), data, mode);
}

Error AppendFileAt(int dir_fd, const std::string& dir_path, const std::string& name,
                   std::string_view data, mode_t mode) {
  const std::string path = Join({dir_path, name});
  // Never through a link: a log that points elsewhere would write where it points. Never
  // waiting on a pipe planted in its place. A missing file is made new, never one that appeared
  // meanwhile under the name.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  // Opens an existing file first and creates only when there is none. If another writer creates it
  // between the two calls, the exclusive create fails with EEXIST and the last open takes that
  // writer's file.
  int fd = openat(dir_fd, name.c_str(), kFlags);
  if (fd < 0 && errno == ENOENT) {
    fd = openat(dir_fd, name.c_str(), kFlags | O_CREAT | O_EXCL, mode);
    if (fd < 0 && errno == EEXIST) fd = openat(dir_fd, name.c_str(), kFlags);  // a racing writer
  }
  if (fd < 0) return ErrnoText("open", path, errno);
  UniqueFd file(fd);
  struct stat info;
  // The checks below look at the opened file and not at its name, so they hold for the file that
  // is written even if the name changes meanwhile.
  if (fstat(file.get(), &info) != 0) return ErrnoText("stat", path, errno);
  if (!S_ISREG(info.st_mode)) return "write " + path + ": not a regular file";
  // A second name may be another file of the user's (a shell start-up file) that someone
  // linked here; a file of another account is theirs to change under us.
  if (info.st_nlink != 1) return "write " + path + ": the file has other names";
  if (info.st_uid != 0 && info.st_uid != geteuid()) {
    return "write " + path + ": owned by uid " + std::to_string(info.st_uid);
  }
  ssize_t n;
  do {
    // One write for the whole text instead of WriteAll's loop: O_APPEND places each write at the
    // current end, so between two writes another process could add its own. An interrupted call
    // has written nothing and can be repeated.
    n = write(file.get(), data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return ErrnoText("write", path, errno);
  return std::nullopt;
}

// Makes each missing folder from the top down: "a/b/c" tries "a", "a/b" and "a/b/c". Folders made
// before a failure stay.
Error MkdirAll(const std::string& path, mode_t mode) {
  if (IsDir(path)) return std::nullopt;
  std::string cleaned = Clean(path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 also skips the leading slash of a rooted path, so the root itself is
    // not tried for "/a".
    pos = cleaned.find('/', pos + 1);
    std::string prefix = cleaned.substr(0, pos);
    if (prefix.empty()) continue;
    // EEXIST covers folders already there and ones another process has just made. It covers files
    // too, which is why the result is checked after the loop.
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return ErrnoText("mkdir", prefix, errno);
    }
  }
  if (!IsDir(cleaned)) return ErrnoText("mkdir", cleaned, ENOTDIR);
  return std::nullopt;
}

// The names in an opened folder, "." and ".." left out.
static Result<std::vector<std::string>> NamesIn(int dir_fd, const std::string& path) {
  // closedir closes the descriptor it was given, so the stream gets a copy and the caller's stays
  // open.
  const int copy = dup(dir_fd);
  if (copy < 0) return Fail<std::vector<std::string>>(ErrnoText("open", path, errno));
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    const int saved = errno;
    close(copy);
    return Fail<std::vector<std::string>>(ErrnoText("open", path, saved));
  }
  // The copy shares its read position with `dir_fd`; without the rewind, a folder that had been
  // read before would look empty.
  rewinddir(dir);
  std::vector<std::string> names;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  closedir(dir);
  // The full list is taken before anyone acts on it, so callers can remove entries without
  // disturbing the reading, and the order is the same on each run.
  std::sort(names.begin(), names.end());
  return Ok(std::move(names));
}

// Removes one entry and, for a folder, everything below it, depth first. An entry that is missing,
// or vanishes on the way, counts as removed. `path` is used only for messages.
Error RemoveAllAt(int dir_fd, const std::string& name, const std::string& path) {
  struct stat info;
  if (fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? std::nullopt : Error(ErrnoText("lstat", path, errno));
  }
  if (!S_ISDIR(info.st_mode)) {
    if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return ErrnoText("remove", path, errno);
    }
    return std::nullopt;
  }
  Error first;
  // Never followed: a link swapped in for the folder since the query fails to open here and
  // is then removed as the link it is.
  const int fd = openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ELOOP && errno != ENOTDIR) return ErrnoText("open", path, errno);
    if (unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      return ErrnoText("remove", path, errno);
    }
    return std::nullopt;
  }
  UniqueFd folder(fd);
  Result<std::vector<std::string>> names = NamesIn(folder.get(), path);
  // A failed listing does not end the removal: there are then no children to visit, and removing
  // the folder below decides the outcome.
  if (!names.ok()) first = names.error;
  for (const std::string& child : names.value) {
    std::string child_path = path;
    child_path += '/';
    child_path += child;
    Error error = RemoveAllAt(folder.get(), child, child_path);
    // Goes on after a failure so that as much as possible is removed, and keeps the first error as
    // the likely cause.
    if (error && !first) first = std::move(error);
  }
  if (unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) {
    if (errno == ENOENT) return std::nullopt;
    const int saved = errno;
    // A link swapped in after the walk: it goes as a link.
    if (saved == ENOTDIR && unlinkat(dir_fd, name.c_str(), 0) == 0) return std::nullopt;
    // A child's error is preferred because the folder's own would often say only that it is not
    // empty. If the folder could be removed after all, child errors are dropped, since nothing is
    // left.
    return first ? first : Error(ErrnoText("remove", path, saved));
  }
  return std::nullopt;
}

Error RemoveAll(const std::string& path) {
  // Cleaned first because Dir and Base treat a trailing slash differently: "a/b/" would give the
  // folder "a/b" and the name "b".
  const std::string cleaned = Clean(path);
  if (cleaned == "/") return ErrnoText("remove", cleaned, EPERM);
  const int parent = open(Dir(cleaned).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (parent < 0) {
    // Without the parent folder the entry cannot exist either, so there is nothing to remove.
    return errno == ENOENT ? std::nullopt : Error(ErrnoText("open", Dir(cleaned), errno));
  }
  UniqueFd folder(parent);
  return RemoveAllAt(folder.get(), Base(cleaned), cleaned);
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail<std::vector<DirEntry>>(ErrnoText("open", path, errno));
  // From here the stream owns `fd`: closedir closes it, and only the failure branch closes it by
  // hand.
  DIR* dir = fdopendir(fd);
  if (dir == nullptr) {
    int saved = errno;
    close(fd);
    return Fail<std::vector<DirEntry>>(ErrnoText("open", path, saved));
  }
  std::vector<DirEntry> entries;
  while (dirent* item = readdir(dir)) {
    std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = name;
    struct stat info;
    // Links are described as links and not as what they point to. An entry that can no longer be
    // queried is still listed, with its type fields left as they were initialised.
    if (fstatat(fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
      entry.is_dir = S_ISDIR(info.st_mode);
      entry.is_symlink = S_ISLNK(info.st_mode);
      entry.is_regular = S_ISREG(info.st_mode);
    }
    entries.push_back(std::move(entry));
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return Ok(std::move(entries));
}

namespace {

Result<std::string> ReadLinkAt(int dir_fd, const std::string& name, const std::string& path) {
  std::vector<char> buffer(256);
  for (;;) {
    const ssize_t n = readlinkat(dir_fd, name.c_str(), buffer.data(), buffer.size());
    if (n < 0) return Fail<std::string>(ErrnoText("readlink", path, errno));
    // readlinkat cuts a long target short without saying so, so a full buffer may mean a lost
    // tail. A target of exactly 256 bytes fills the first buffer and is read again with 512.
    if (static_cast<size_t>(n) < buffer.size()) {
      return Ok(std::string(buffer.data(), static_cast<size_t>(n)));
    }
    buffer.resize(buffer.size() * 2);
  }
}

constexpr mode_t kPermissionBits = 0777;  // set-id and sticky bits are never carried over

// Why an entry of type `mode`, reached through a link when `linked`, is not copied.
std::string NotCopied(mode_t mode, bool linked) {
  std::string kind = S_ISDIR(mode)                    ? "a folder"
                     : S_ISFIFO(mode)                 ? "a named pipe"
                     : S_ISSOCK(mode)                 ? "a socket"
                     : S_ISCHR(mode) || S_ISBLK(mode) ? "a device"
                                                      : "an entry of unknown type";
  return linked ? "a link to " + kind + ", not to a file" : kind + ", neither a file nor a folder";
}

// Carries one copy through its recursion: Folder calls Entries, which calls Child for each name,
// which calls Link, File or Folder. The methods return nothing; a problem is added to `failures`
// and the copy goes on with the next entry. Both members are references, so the options and the
// list must outlive the Copier.
struct Copier {
  const CopyOptions& options;
  std::vector<std::string>& failures;

  void Failed(std::string text) { failures.push_back(std::move(text)); }

  // An entry the copy cannot carry: left out, or a failure when the copy must be whole.
  void Uncarried(std::string text) {
    if (options.uncopyable == Uncopyable::kFail) Failed(std::move(text));
  }

  // The check gets the open descriptor that the copy then reads from, so its answer applies to
  // that object even if the path is changed later. A refusal skips the entry and, for a folder,
  // everything in it.
  bool Accepted(const std::string& path, int fd) {
    if (!options.check_source) return true;
    if (Error error = options.check_source(path, fd)) {
      Failed(std::move(*error));
      return false;
    }
    return true;
  }

  void File(int src, const struct stat& info, const std::string& src_path, int dst_dir,
            const std::string& dst_dir_path, const std::string& name) {
    const std::string dst_path = dst_dir_path + "/" + name;
    // The whole source is read into memory before the target is touched, so an unreadable source
    // leaves the existing target as it was.
    Result<std::string> data = ReadAll(src, src_path);
    if (!data.ok()) return Failed(std::move(*data.error));
    // The mask drops the special bits: 04755 is copied as 0755.
    mode_t mode = options.keep_source_modes ? (info.st_mode & kPermissionBits) : options.file_mode;
    ModeRule rule = options.mode_rule;
    if (options.write == TargetWrite::kReplace) {
      struct stat existing;
      if (fstatat(dst_dir, name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(existing.st_mode)) {
          // A file cannot be renamed over a folder, so the folder goes first. A link needs no such
          // step, because the rename replaces it.
          if (Error error = RemoveAllAt(dst_dir, name, dst_path)) return Failed(std::move(*error));
        } else if (S_ISREG(existing.st_mode) && !options.keep_source_modes) {
          // The replacement keeps the mode of the file it replaces.
          mode = existing.st_mode & kPermissionBits;
          // Exact, or the umask would narrow the mode again: 0664 under umask 022 would come out
          // as 0644.
          rule = ModeRule::kExact;
        }
      }
      if (Error error = WriteFileAtomicAt(dst_dir, dst_dir_path, name, data.value, mode, rule)) {
        Failed(std::move(*error));
      }
      return;
    }
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    // In place, as a plain write does; exclusive: only a new entry, never through a link.
    flags |= options.write == TargetWrite::kExclusive ? (O_EXCL | O_NOFOLLOW) : O_TRUNC;
    // The mode given here applies only to a new file; one that is overwritten in place keeps its
    // own until the fchmod below.
    const int fd = openat(dst_dir, name.c_str(), flags, rule == ModeRule::kExact ? 0600 : mode);
    if (fd < 0) return Failed(ErrnoText("open", dst_path, errno));
    UniqueFd out(fd);
    Error error = WriteAll(out.get(), data.value, dst_path);
    if (!error && rule == ModeRule::kExact && fchmod(out.get(), mode) != 0) {
      error = ErrnoText("chmod", dst_path, errno);
    }
    // Ownership is given up before closing, so the result can be checked and the destructor does
    // not close the number a second time.
    if (close(out.release()) != 0 && !error) error = ErrnoText("close", dst_path, errno);
    if (error) Failed(std::move(*error));
  }

  // Copies the link's text unchanged, so a relative link is resolved from its new place.
  void Link(int src_dir, const std::string& src_name, const std::string& src_path, int dst_dir,
            const std::string& dst_path, const std::string& name) {
    Result<std::string> link = ReadLinkAt(src_dir, src_name, src_path);
    if (!link.ok()) return Failed(std::move(*link.error));
    // symlinkat does not overwrite, so whatever holds the name is removed first, a whole folder
    // included. An exclusive copy skips this and fails on a taken name.
    if (options.write != TargetWrite::kExclusive) {
      if (Error error = RemoveAllAt(dst_dir, name, dst_path)) return Failed(std::move(*error));
    }
    if (symlinkat(link.value.c_str(), dst_dir, name.c_str()) != 0) {
      Failed(ErrnoText("symlink", dst_path, errno));
    }
  }

  void Folder(int src, const struct stat& info, const std::string& src_path, int dst_dir,
              const std::string& dst_dir_path, const std::string& name) {
    const std::string dst_path = dst_dir_path + "/" + name;
    // Owner-only while the content arrives when the source's mode follows at the end, so a
    // read-only folder can still be filled.
    const mode_t create_mode = options.keep_source_modes ? 0700 : options.folder_mode;
    bool made = mkdirat(dst_dir, name.c_str(), create_mode) == 0;
    // A folder that is already there is filled further, so its other entries stay; only an
    // exclusive copy treats it as a failure.
    if (!made && (errno != EEXIST || options.write == TargetWrite::kExclusive)) {
      return Failed(ErrnoText("mkdir", dst_path, errno));
    }
    int fd = openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR) && options.write == TargetWrite::kReplace) {
      // Something else stands where the folder goes: replaced, never followed.
      if (Error error = RemoveAllAt(dst_dir, name, dst_path)) return Failed(std::move(*error));
      if (mkdirat(dst_dir, name.c_str(), create_mode) != 0) {
        return Failed(ErrnoText("mkdir", dst_path, errno));
      }
      made = true;
      fd = openat(dst_dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return Failed(ErrnoText("open", dst_path, errno));
    UniqueFd target(fd);
    // Only a folder made here gets the exact mode; one that was there before keeps its own unless
    // source modes are carried over.
    if (made && !options.keep_source_modes && options.mode_rule == ModeRule::kExact &&
        fchmod(target.get(), options.folder_mode) != 0) {
      return Failed(ErrnoText("chmod", dst_path, errno));
    }
    Entries(src, src_path, target.get(), dst_path);
    // Comes after the entries because a mode such as 0555 would keep new ones from being created.
    if (options.keep_source_modes && fchmod(target.get(), info.st_mode & kPermissionBits) != 0) {
      Failed(ErrnoText("chmod", dst_path, errno));
    }
  }

  // One entry of an opened source folder, its own type deciding (links not followed).
  void Child(int src_dir, const std::string& src_dir_path, const std::string& name, int dst_dir,
             const std::string& dst_dir_path) {
    const std::string src_path = src_dir_path + "/" + name;
    struct stat info;
    if (fstatat(src_dir, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return Failed(ErrnoText("lstat", src_path, errno));
    }
    if (S_ISLNK(info.st_mode) && options.links == SourceLinks::kKeep) {
      return Link(src_dir, name, src_path, dst_dir, dst_dir_path + "/" + name, name);
    }
    // O_NONBLOCK matters for links as well: one may lead to a named pipe, and opening that must
    // not wait for a writer.
    int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    if (S_ISDIR(info.st_mode)) {
      flags |= O_DIRECTORY | O_NOFOLLOW;
    } else if (S_ISREG(info.st_mode)) {
      // If a link has taken the entry's place since the query, the open fails and is reported
      // instead of following it.
      flags |= O_NOFOLLOW;
    } else if (!S_ISLNK(info.st_mode)) {
      // Pipes, sockets and devices have no place in a copy.
      return Uncarried("copy " + src_path + ": " + NotCopied(info.st_mode, false));
    }
    const int fd = openat(src_dir, name.c_str(), flags);
    if (fd < 0) {
      if (!S_ISLNK(info.st_mode)) return Failed(ErrnoText("open", src_path, errno));
      // A dangling link is nothing to copy.
      return Uncarried(errno == ENOENT ? "copy " + src_path + ": a link to nothing"
                                       : ErrnoText("open", src_path, errno));
    }
    UniqueFd source(fd);
    // Noted before fstat overwrites `info`, which from then on describes the opened object and no
    // longer the link.
    const bool followed = S_ISLNK(info.st_mode);
    if (fstat(source.get(), &info) != 0) return Failed(ErrnoText("stat", src_path, errno));
    if (S_ISDIR(info.st_mode) && !followed) {
      if (Accepted(src_path, source.get())) {
        Folder(source.get(), info, src_path, dst_dir, dst_dir_path, name);
      }
    } else if (S_ISREG(info.st_mode)) {
      if (Accepted(src_path, source.get())) {
        File(source.get(), info, src_path, dst_dir, dst_dir_path, name);
      }
    } else {
      // A link to a folder is never descended into (links are only followed to files).
      Uncarried("copy " + src_path + ": " + NotCopied(info.st_mode, true));
    }
  }

  void Entries(int src, const std::string& src_path, int dst, const std::string& dst_path) {
    Result<std::vector<std::string>> names = NamesIn(src, src_path);
    // A folder that cannot be listed is one failure; the copy goes on with its siblings.
    if (!names.ok()) return Failed(std::move(*names.error));
    for (const std::string& name : names.value) Child(src, src_path, name, dst, dst_path);
  }
};

Result<UniqueFd> OpenSource(const std::string& source, struct stat& info) {
  // Unlike the entries below it, the source the caller names may itself be a link and is followed.
  // `info` is filled from the opened descriptor, so type and content belong together.
  const int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Fail<UniqueFd>(ErrnoText("open", source, errno));
  UniqueFd opened(fd);
  if (fstat(opened.get(), &info) != 0) return Fail<UniqueFd>(ErrnoText("stat", source, errno));
  return Ok(std::move(opened));
}

}  // namespace

// The returned error covers only a source that cannot be opened or queried, or is neither file nor
// folder. Everything later, a refusal by the check included, goes to `failures`, so success needs
// both to be empty.
Error CopyInto(const std::string& source, int target_dir, const std::string& name,
               const std::string& target_path, const CopyOptions& options,
               std::vector<std::string>& failures) {
  struct stat info {};
  Result<UniqueFd> opened = OpenSource(source, info);
  if (!opened.ok()) return opened.error;
  Copier copier{options, failures};
  // Used for messages only; the writing goes through `target_dir`.
  const std::string target_dir_path = Dir(target_path);
  if (S_ISDIR(info.st_mode)) {
    if (copier.Accepted(source, opened.value.get())) {
      copier.Folder(opened.value.get(), info, source, target_dir, target_dir_path, name);
    }
  } else if (S_ISREG(info.st_mode)) {
    if (copier.Accepted(source, opened.value.get())) {
      copier.File(opened.value.get(), info, source, target_dir, target_dir_path, name);
    }
  } else {
    return "read " + source + ": not a regular file";
  }
  return std::nullopt;
}

// Copies what is inside the source folder straight into the open target, without making a folder
// for the source itself. The target's own mode is therefore left alone, even when source modes are
// kept. Errors are split between the result and `failures` as in CopyInto.
Error CopyEntriesInto(const std::string& source, int target_dir, const std::string& target_path,
                      const CopyOptions& options, std::vector<std::string>& failures) {
  struct stat info {};
  Result<UniqueFd> opened = OpenSource(source, info);
  if (!opened.ok()) return opened.error;
  if (!S_ISDIR(info.st_mode)) return ErrnoText("open", source, ENOTDIR);
  Copier copier{options, failures};
  if (copier.Accepted(source, opened.value.get())) {
    copier.Entries(opened.value.get(), source, target_dir, target_path);
  }
  return std::nullopt;
}

}  // namespace fsutil
