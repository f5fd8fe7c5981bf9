// File-system helpers with the error texts users see ("open PATH: no such file or directory").
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace fsutil {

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
// Writes beside the target and renames it into place, so readers never see a torn file.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644);
// Appends with one write on a descriptor opened for appending.
Error AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// Creates the folder and its missing parents with `mode` (less the umask).
Error MkdirAll(const std::string& path, mode_t mode = 0755);
// Removes a file or a whole tree; a missing path is not an error.
Error RemoveAll(const std::string& path);

struct DirEntry {
  std::string name;
  bool is_dir = false;  // the entry's own type, links not followed
  bool is_symlink = false;
  bool is_regular = false;
};
// The folder's entries sorted by name in byte order, "." and ".." left out.
Result<std::vector<DirEntry>> ListDir(const std::string& path);

// "op path: reason" with the reason in the system's words, lower-cased like Go's errors.
std::string ErrnoText(std::string_view op, std::string_view path, int error_number);

}  // namespace fsutil
