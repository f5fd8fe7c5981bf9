/*
 * Opens, reads and creates files and folders by descending from the root through open folder
 * descriptors, so that a check and the use that follows concern the same object. Walk does the
 * descent and applies Check to the entries it passes; OpenTrusted and OpenFolder are thin fronts
 * for it. The writing and creating functions first obtain a parent folder's descriptor this way,
 * then act on a single name relative to it. Failures come back as error texts, and a refusal on
 * trust also fills the caller's `why`, when given, with the entry at fault.
 */
#include "common/sharedtree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace sharedtree {
namespace {

// Enough for any honest chain of links; a loop ends here.
constexpr int kMaxLinks = 16;
// How many suffixes a new folder may try before giving up.
constexpr int kMaxSuffix = 1000;

// Empty pieces between slashes are dropped, so "/Users//Shared/" gives "Users" and "Shared", and
// "/" gives no parts at all, which makes Walk return the root folder itself.
std::vector<std::string> Components(std::string_view cleaned) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < cleaned.size()) {
    size_t end = cleaned.find('/', start);
    if (end == std::string_view::npos) end = cleaned.size();
    if (end > start) parts.emplace_back(cleaned.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

std::string Absolute(const std::string& path) {
  if (!path.empty() && path.front() == '/') return fsutil::Clean(path);
  std::vector<char> buffer(PATH_MAX + 1);
  // ERANGE means only that the buffer is too small for the working folder, so it is doubled and
  // the call repeated.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) return fsutil::Clean("/" + path);
    buffer.resize(buffer.size() * 2);
  }
  return fsutil::Clean(std::string(buffer.data()) + "/" + path);
}

// name, or name-2, name-3, ... for the later tries.
std::string Suffixed(const std::string& name, int suffix) {
  return suffix == 1 ? name : name + "-" + std::to_string(suffix);
}

std::string Refusal(const Untrusted& untrusted) {
  return "refusing untrusted " + Describe(untrusted);
}

// Trust refusals are built here and I/O errors go straight to Fail, so a caller can tell the two
// apart by whether `why` was set. The text reads, for example, "refusing untrusted /Users/Shared/x
// owned by uid 0, writable by others".
template <typename T>
Result<T> Refuse(const Untrusted& untrusted, std::optional<Untrusted>* why) {
  if (why != nullptr) *why = untrusted;
  return Fail<T>(Refusal(untrusted));
}

// Walks from "/" to `path` one opened folder at a time, checking every entry on the way; a
// trusted link restarts the walk at the place it names.
Result<fsutil::UniqueFd> Walk(const std::string& requested, bool create, mode_t mode,
                              bool want_folder, std::optional<Untrusted>* why) {
  std::string path = Absolute(requested);
  // Each pass ends at the target, at an error or at a link. The bound is inclusive: 17 passes
  // allow 16 links to be followed, and a link met on the last pass ends in ELOOP below.
  for (int link = 0; link <= kMaxLinks; ++link) {
    const int root = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (root < 0) return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("open", "/", errno));
    fsutil::UniqueFd current(root);
    struct stat info;
    if (fstat(current.get(), &info) != 0) {
      return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("stat", "/", errno));
    }
    // The loop below starts with the first name under the root, so the root needs its own check
    // here.
    if (auto bad = Check(info, "/")) return Refuse<fsutil::UniqueFd>(*bad, why);

    const std::vector<std::string> parts = Components(path);
    std::string here;
    std::optional<std::string> restart;
    for (size_t i = 0; i < parts.size() && !restart; ++i) {
      const std::string& name = parts[i];
      const bool last = i + 1 == parts.size();
      const std::string parent = here.empty() ? "/" : here;
      here += "/" + name;
      if (fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
        // Only a missing entry may be created, and only on request; another failure, such as a
        // denied lookup, must not lead to a mkdir.
        if (errno != ENOENT || !create) {
          return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("open", here, errno));
        }
        // EEXIST is accepted because another process may have made the entry since the query.
        // Whatever now stands there is queried again and must pass the same check as an entry that
        // was there from the start.
        if (mkdirat(current.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
          return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("mkdir", here, errno));
        }
        if (fstatat(current.get(), name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("lstat", here, errno));
        }
      }
      if (auto bad = Check(info, here)) return Refuse<fsutil::UniqueFd>(*bad, why);
      if (S_ISLNK(info.st_mode)) {
        std::vector<char> buffer(PATH_MAX + 1);
        const ssize_t n = readlinkat(current.get(), name.c_str(), buffer.data(), buffer.size());
        if (n < 0) return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("readlink", here, errno));
        std::string target(buffer.data(), static_cast<size_t>(n));
        // A relative target counts from the folder holding the link. With /var linked to
        // private/var, a walk to /var/log builds "//private/var", then adds the parts not yet
        // walked to get "//private/var/log". The next pass starts again at the root, so the
        // folders leading to the target are checked too.
        if (target.empty() || target.front() != '/') target.insert(0, parent + "/");
        for (size_t j = i + 1; j < parts.size(); ++j) {
          target += '/';
          target += parts[j];
        }
        restart = fsutil::Clean(target);
        break;
      }
      // O_NOFOLLOW makes the open fail if a link took the entry's place after the query, and
      // O_NONBLOCK keeps a pipe without a writer from hanging the open. O_DIRECTORY is left out
      // only for a last part that may be a file.
      int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
      if (!last || want_folder) flags |= O_DIRECTORY;
      const int fd = openat(current.get(), name.c_str(), flags);
      if (fd < 0) return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("open", here, errno));
      fsutil::UniqueFd next(fd);
      // Checked again on what was opened: the entry may have been swapped since the query.
      if (fstat(next.get(), &info) != 0) {
        return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("stat", here, errno));
      }
      if (auto bad = Check(info, here)) return Refuse<fsutil::UniqueFd>(*bad, why);
      // The next name is looked up inside this very descriptor, so renaming a folder higher up
      // cannot redirect the rest of the walk.
      current = std::move(next);
    }
    if (!restart) return Ok(std::move(current));
    path = *restart;
  }
  return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("open", requested, ELOOP));
}

}  // namespace

std::string Describe(const Untrusted& untrusted) {
  std::string text = untrusted.path + " owned by uid " + std::to_string(untrusted.owner);
  if (untrusted.writable_by_others) text += ", writable by others";
  return text;
}

// The owner is tested first, so `writable_by_others` is set only for an entry whose owner is
// acceptable. The sticky exception covers folders alone: a folder with mode 1777 passes, while one
// with 0775 or a file with 0664 is refused.
std::optional<Untrusted> Check(const struct stat& info, const std::string& path) {
  if (info.st_uid != 0 && info.st_uid != geteuid()) return Untrusted{path, info.st_uid, false};
  // A link's own mode means nothing; where it leads is checked on its own.
  if (S_ISLNK(info.st_mode)) return std::nullopt;
  const bool sticky_folder = S_ISDIR(info.st_mode) && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
    return Untrusted{path, info.st_uid, true};
  }
  return std::nullopt;
}

Result<fsutil::UniqueFd> OpenTrusted(const std::string& path, std::optional<Untrusted>* why) {
  return Walk(path, false, 0, false, why);
}

// The type is tested on the open descriptor that is then read, not on the path, so the file cannot
// be exchanged between the two. OpenTrusted also accepts folders and pipes, which are turned away
// here.
Result<std::string> ReadTrusted(const std::string& path, std::optional<Untrusted>* why) {
  Result<fsutil::UniqueFd> file = OpenTrusted(path, why);
  if (!file.ok()) return Fail<std::string>(std::move(*file.error));
  struct stat info;
  if (fstat(file.value.get(), &info) != 0) {
    return Fail<std::string>(fsutil::ErrnoText("stat", path, errno));
  }
  if (!S_ISREG(info.st_mode)) return Fail<std::string>("read " + path + ": not a regular file");
  return fsutil::ReadAll(file.value.get(), path);
}

Result<fsutil::UniqueFd> OpenFolder(const std::string& path, bool create, mode_t mode,
                                    std::optional<Untrusted>* why) {
  return Walk(path, create, mode, true, why);
}

// The folder must already exist, since OpenFolder is called without `create`. The walk covers the
// folder only; the last name is passed on relative to its descriptor.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      fsutil::ModeRule rule) {
  const std::string folder = fsutil::Dir(path);
  Result<fsutil::UniqueFd> dir = OpenFolder(folder);
  if (!dir.ok()) return dir.error;
  return fsutil::WriteFileAtomicAt(dir.value.get(), folder, fsutil::Base(path), data, mode, rule);
}

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  const std::string folder = fsutil::Dir(path);
  Result<fsutil::UniqueFd> dir = OpenFolder(folder);
  if (!dir.ok()) return dir.error;
  return fsutil::AppendFileAt(dir.value.get(), folder, fsutil::Base(path), data, mode);
}

// The parent goes through the normal walk, but the last entry is judged here against `owner`,
// which may differ from the running user that Check would accept. That lets a root process prepare
// a folder for another account.
Result<fsutil::UniqueFd> OpenPrivateFolder(const std::string& path, uid_t owner,
                                           std::optional<Untrusted>* why) {
  const std::string full = Absolute(path);
  const std::string name = fsutil::Base(full);
  Result<fsutil::UniqueFd> parent = OpenFolder(fsutil::Dir(full), true, 0755, why);
  if (!parent.ok()) return parent;
  const int dir = parent.value.get();
  // The mkdir result alone decides whether the folder counts as new. Testing for existence
  // beforehand would leave a gap in which someone else could make it.
  const bool made = mkdirat(dir, name.c_str(), 0700) == 0;
  if (!made && errno != EEXIST) {
    return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("mkdir", full, errno));
  }
  const int fd =
      openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // A link or a file at the name: whoever owns it holds the name.
    const int open_error = errno;
    struct stat entry;
    if (fstatat(dir, name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("open", full, open_error));
    }
    return Refuse<fsutil::UniqueFd>(Untrusted{full, entry.st_uid, false}, why);
  }
  fsutil::UniqueFd folder(fd);
  struct stat info;
  if (fstat(folder.get(), &info) != 0) {
    return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("stat", full, errno));
  }
  // Only a folder made by this call changes hands; an existing one with another owner is refused
  // next. The group value -1 leaves the group as it is.
  if (made && info.st_uid != owner && fchown(folder.get(), owner, static_cast<gid_t>(-1)) != 0) {
    return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("chown", full, errno));
  }
  if (!made && info.st_uid != owner) {
    return Refuse<fsutil::UniqueFd>(Untrusted{full, info.st_uid, false}, why);
  }
  // Others could have put anything into a folder they may write: it counts as taken.
  if (!made && (info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return Refuse<fsutil::UniqueFd>(Untrusted{full, info.st_uid, true}, why);
  }
  // Set outright: a loose umask must not open the folder to others' eyes.
  if ((info.st_mode & 07777) != 0700 && fchmod(folder.get(), 0700) != 0) {
    return Fail<fsutil::UniqueFd>(fsutil::ErrnoText("chmod", full, errno));
  }
  return Ok(std::move(folder));
}

// The first try uses the plain name, so "backup" is followed by "backup-2" and so on up to
// "backup-1000". Success of mkdirat is what claims a name, so two processes running at once cannot
// both get the same folder.
Result<NewFolder> MakeNewFolder(const std::string& parent, const std::string& name, mode_t mode) {
  Result<fsutil::UniqueFd> dir = OpenFolder(parent);
  if (!dir.ok()) return Fail<NewFolder>(std::move(*dir.error));
  for (int suffix = 1; suffix <= kMaxSuffix; ++suffix) {
    const std::string candidate = Suffixed(name, suffix);
    const std::string path = fsutil::Join({parent, candidate});
    if (mkdirat(dir.value.get(), candidate.c_str(), mode) != 0) {
      if (errno == EEXIST) continue;  // taken, by us or anyone: never reused
      return Fail<NewFolder>(fsutil::ErrnoText("mkdir", path, errno));
    }
    const int fd =
        openat(dir.value.get(), candidate.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail<NewFolder>(fsutil::ErrnoText("open", path, errno));
    fsutil::UniqueFd made(fd);
    // The mode is set outright: a loose umask must not open the new folder to others.
    if (fchmod(made.get(), mode) != 0) {
      return Fail<NewFolder>(fsutil::ErrnoText("chmod", path, errno));
    }
    return Ok(NewFolder{path, std::move(made)});
  }
  // Reached only when all the candidates were taken; the error names the plain, unsuffixed path.
  return Fail<NewFolder>(fsutil::ErrnoText("mkdir", fsutil::Join({parent, name}), EEXIST));
}

// The suffix goes before the extension: "report" with ".txt" gives "report.txt", then
// "report-2.txt". Unlike MakeNewFolder, nothing resets the mode afterwards, so the umask still
// reduces it.
Result<std::string> WriteNewFile(const std::string& parent, const std::string& stem,
                                 const std::string& extension, std::string_view data, mode_t mode) {
  Result<fsutil::UniqueFd> dir = OpenFolder(parent);
  if (!dir.ok()) return Fail<std::string>(std::move(*dir.error));
  for (int suffix = 1; suffix <= kMaxSuffix; ++suffix) {
    const std::string candidate = Suffixed(stem, suffix) + extension;
    const std::string path = fsutil::Join({parent, candidate});
    // O_EXCL makes the existence test and the creation one step, and it fails on a link at the
    // name even when that link leads nowhere.
    const int fd = openat(dir.value.get(), candidate.c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      if (errno == EEXIST) continue;  // taken, by us or anyone: never written through
      return Fail<std::string>(fsutil::ErrnoText("create", path, errno));
    }
    fsutil::UniqueFd file(fd);
    if (Error error = fsutil::WriteAll(file.get(), data, path))
      return Fail<std::string>(std::move(*error));
    // The path is returned only after the data was flushed, so a write error that shows up late is
    // still reported as a failure.
    if (fsync(file.get()) != 0) return Fail<std::string>(fsutil::ErrnoText("sync", path, errno));
    return Ok(path);
  }
  return Fail<std::string>(
      fsutil::ErrnoText("create", fsutil::Join({parent, stem + extension}), EEXIST));
}

}  // namespace sharedtree
