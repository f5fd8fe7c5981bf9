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

namespace fsutil {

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

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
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
  return Clean(path.substr(0, slash + 1));
}

std::string Base(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool Exists(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0;
}

bool IsDir(const std::string& path) {
  struct stat info;
  return stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool IsDirNoFollow(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK: opening a named pipe must not wait for a writer; it is refused below.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail<std::string>(ErrnoText("open", path, errno));
  struct stat info;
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
      int saved = errno;
      close(fd);
      return Fail<std::string>(ErrnoText("read", path, saved));
    }
  }
  close(fd);
  return Ok(std::move(data));
}

static Error WriteAll(int fd, std::string_view data, const std::string& path) {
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

Error WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoText("open", path, errno);
  Error error = WriteAll(fd, data, path);
  if (close(fd) != 0 && !error) error = ErrnoText("close", path, errno);
  return error;
}

Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string temp = path + ".tmp." + std::to_string(getpid()) + "." + std::to_string(counter++);
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoText("open", temp, errno);
  Error error = WriteAll(fd, data, temp);
  if (close(fd) != 0 && !error) error = ErrnoText("close", temp, errno);
  if (!error && rename(temp.c_str(), path.c_str()) != 0) error = ErrnoText("rename", path, errno);
  if (error) unlink(temp.c_str());
  return error;
}

Error AppendFile(const std::string& path, std::string_view data, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return ErrnoText("open", path, errno);
  Error error;
  ssize_t n;
  do {
    n = write(fd, data.data(), data.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) error = ErrnoText("write", path, errno);
  close(fd);
  return error;
}

Error MkdirAll(const std::string& path, mode_t mode) {
  if (IsDir(path)) return std::nullopt;
  std::string cleaned = Clean(path);
  size_t pos = 0;
  while (pos != std::string::npos) {
    pos = cleaned.find('/', pos + 1);
    std::string prefix = cleaned.substr(0, pos);
    if (prefix.empty()) continue;
    if (mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) {
      return ErrnoText("mkdir", prefix, errno);
    }
  }
  if (!IsDir(cleaned)) return ErrnoText("mkdir", cleaned, ENOTDIR);
  return std::nullopt;
}

Error RemoveAll(const std::string& path) {
  struct stat info;
  if (lstat(path.c_str(), &info) != 0) {
    return errno == ENOENT ? std::nullopt : Error(ErrnoText("lstat", path, errno));
  }
  if (S_ISDIR(info.st_mode)) {
    auto entries = ListDir(path);
    if (entries.ok()) {
      for (const auto& entry : entries.value) RemoveAll(path + "/" + entry.name);
    }
    if (rmdir(path.c_str()) != 0) return ErrnoText("remove", path, errno);
    return std::nullopt;
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) return ErrnoText("remove", path, errno);
  return std::nullopt;
}

Result<std::vector<DirEntry>> ListDir(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail<std::vector<DirEntry>>(ErrnoText("open", path, errno));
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

}  // namespace fsutil
