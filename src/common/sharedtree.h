// The one safe way to trust and write files in a tree other accounts can reach. Every account of
// a Mac can write in /Users/Shared, so anything below it may have been made, replaced or linked
// by someone else. An entry is trusted only when it is owned by root or the running user and not
// writable by group or others; a sticky folder (like /Users/Shared, or the shared logs and
// rescue vault folders) may be writable by all, since nobody can replace another's entry in it.
// The rule holds for every entry from "/" down to the file, links included: a link is followed
// only when its owner is trusted, and the walk then checks the place it leads to.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/fsutil.h"

namespace sharedtree {

// Why an entry is not trusted.
struct Untrusted {
  std::string path;
  uid_t owner = 0;
  bool writable_by_others = false;  // rightly owned, but others may change it
};

// "<path> owned by uid N", with ", writable by others" when that is the reason.
std::string Describe(const Untrusted& untrusted);

// Whether the entry with this status is trusted (see above); nothing when it is.
std::optional<Untrusted> Check(const struct stat& info, const std::string& path);

// Opens `path` (a file or a folder, never waiting on a pipe) after checking it and every entry
// on the way. A refusal on trust sets `why`; a missing entry is only an error.
Result<fsutil::UniqueFd> OpenTrusted(const std::string& path,
                                     std::optional<Untrusted>* why = nullptr);

// The whole content of a trusted regular file.
Result<std::string> ReadTrusted(const std::string& path, std::optional<Untrusted>* why = nullptr);

// Opens the folder at `path`, creating each missing folder with `mode` (less the umask) when
// `create` is set. A folder owned by another account, or open to others' writes without the
// sticky bit, is refused with an error that names it and its owner, never used.
Result<fsutil::UniqueFd> OpenFolder(const std::string& path, bool create = false,
                                    mode_t mode = 0755, std::optional<Untrusted>* why = nullptr);

// fsutil::WriteFileAtomic inside a trusted folder.
Error WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                      fsutil::ModeRule rule = fsutil::ModeRule::kLessUmask);

// One append write to a regular file in a trusted folder, created with `mode` (less the umask)
// when missing, never through a link.
Error AppendFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// The private folder of the account `owner` at `path`, inside a trusted parent (made when
// missing, 0755 less the umask). A missing folder is made with mode 0700 exactly and given to
// `owner`. An existing one is used only when it is a real folder of `owner` that neither group
// nor others may write, and is then narrowed to 0700. Anything else at the name (another
// account's folder, a file, a link, a folder open to others' writes) is refused with `why` set,
// as is a parent the walk refuses: the name is taken, never used.
Result<fsutil::UniqueFd> OpenPrivateFolder(const std::string& path, uid_t owner,
                                           std::optional<Untrusted>* why = nullptr);

// A folder made new inside the trusted, existing folder `parent`: named `name`, or when that is
// taken the first free of name-2, name-3, ... Never an existing folder or link.
struct NewFolder {
  std::string path;
  fsutil::UniqueFd fd;
};
Result<NewFolder> MakeNewFolder(const std::string& parent, const std::string& name, mode_t mode);

// A file made new (O_CREAT|O_EXCL|O_NOFOLLOW) inside the trusted, existing folder `parent`,
// named `stem` + `extension`, or when that is taken the first free of stem-2 + extension,
// stem-3 + extension, ...; `data` written and flushed. Returns the path made.
Result<std::string> WriteNewFile(const std::string& parent, const std::string& stem,
                                 const std::string& extension, std::string_view data, mode_t mode);

}  // namespace sharedtree
