#include "trellax/remote_support.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "build_settings.h"
#include "common/fsutil.h"
#include "common/process.h"
#include "common/sysroot.h"
#include "common/unicode.h"
#include "trellax/console.h"

namespace trellax {
namespace {

// The settings panes take a moment to come up; the second request is held back a little.
constexpr std::chrono::milliseconds kPaneGap{300};

// Permission bits only: a downloaded bundle has no business carrying set-id bits.
constexpr mode_t kPermissionBits = 0777;

// Prints the question and reads the answer: Enter, the end of input and anything beginning
// with "y" (either case) are yes, so a closed input never leaves us asking again.
bool AskYes(const Context& ctx, const char* question) {
  *ctx.out << question;
  ctx.out->flush();
  const std::string answer = unicode::TrimSpace(unicode::ToLower(ReadAnswer(*ctx.in).value_or("")));
  return answer.empty() || answer.front() == 'y';
}

void Open(const std::string& what) { proc::Run({"open", what}); }
void OpenAnyViewer() { proc::Run({"open", "-a", "AnyViewer"}); }

// A folder only this user can enter, made anew for each run below TMPDIR (or /tmp), so that
// nobody else can plant a link where the image is written or an application where it is
// mounted.
std::optional<std::string> MakePrivateFolder() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      fsutil::Join({base != nullptr && *base != '\0' ? base : "/tmp", "trellax-anyviewer.XXXXXX"});
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) return std::nullopt;
  return std::string(buffer.data());
}

// Only an application the operating system itself would accept is installed: a valid
// signature over the whole bundle and an accepting Gatekeeper assessment for execution.
bool PassesVerification(const Context& ctx, const std::string& app) {
  if (!proc::Run({"codesign", "--verify", "--deep", "--strict", app}).Succeeded()) {
    *ctx.out << "    ✗ AnyViewer.app failed code signature verification. Nothing was copied.\n";
    return false;
  }
  if (!proc::Run({"spctl", "--assess", "--type", "execute", app}).Succeeded()) {
    *ctx.out << "    ✗ AnyViewer.app was rejected by the Gatekeeper assessment. Nothing was "
                "copied.\n";
    return false;
  }
  return true;
}

void InstallVerified(const Context& ctx, const std::string& app) {
  if (!fsutil::Exists(app) || !PassesVerification(ctx, app)) return;
  const std::string installed = sysroot::Path(kAnyViewerAppPath);
  if (CopyBundle(app, installed)) {
    // A half-copied bundle would pass for an installed AnyViewer at the next run and never be
    // replaced; without it the next run offers the download again.
    fsutil::RemoveAll(installed);
    return;
  }
  chmod(installed.c_str(), 0755);
  proc::Run({"xattr", "-dr", "com.apple.quarantine", installed});
}

void DownloadAndInstall(const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "\n    ▶ [1/4] Downloading official AnyViewer for Mac...\n";
  out.flush();
  const std::optional<std::string> folder = MakePrivateFolder();
  const std::string image = folder ? *folder + "/AnyViewer.dmg" : "";
  const std::string mount = folder ? *folder + "/AnyViewer_Mount" : "";
  // Without a private folder there is nowhere safe to download to: the portal is the way left.
  if (!folder || !proc::Run({"curl", "-fsSL", "--connect-timeout", "15", "-o", image,
                             build_settings::kAnyViewerImageURL})
                      .Succeeded()) {
    out << "    ✗ Direct download timed out. Opening official web portal...\n";
    out.flush();
    Open(build_settings::kAnyViewerPortalURL);
    if (folder) fsutil::RemoveAll(*folder);  // a partial download
    return;
  }

  out << "    ▶ [2/4] Mounting installer disk image...\n";
  out.flush();
  fsutil::MkdirAll(mount, 0755);
  proc::Run({"hdiutil", "attach", image, "-nobrowse", "-quiet", "-mountpoint", mount});

  out << "    ▶ [3/4] Copying AnyViewer.app to /Applications...\n";
  out.flush();
  InstallVerified(ctx, mount + "/AnyViewer.app");

  out << "    ▶ [4/4] Detaching disk image & launching...\n";
  out.flush();
  proc::Run({"hdiutil", "detach", mount, "-quiet"});
  fsutil::RemoveAll(*folder);  // the image, the mount point and the folder itself
  OpenAnyViewer();
  out << "    ✓ AnyViewer installed to /Applications and launched successfully!\n";
}

void OfferPrivacySettings(const Context& ctx) {
  std::ostream& out = *ctx.out;
  out << "\n"
      << "  💡 macOS Privacy & Security Permissions Helper:\n"
      << "     For technicians to view your screen and assist you, macOS requires:\n"
      << "     1. Accessibility permission\n"
      << "     2. Screen Recording permission\n"
      << "\n";
  if (!AskYes(ctx, "  Open macOS Privacy & Security settings now? [Y/n]: ")) return;
  Open(kAccessibilityPaneURL);
  std::this_thread::sleep_for(kPaneGap);
  Open(kScreenRecordingPaneURL);
  out << "  ✓ Opened Accessibility & Screen Recording settings.\n";
}

// Bundle copy helpers: each returns the first failure.

Error CopyEntry(const std::string& from, const std::string& to);

Error CopyRegularFile(const std::string& from, const std::string& to, mode_t mode) {
  const int in = open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fsutil::ErrnoText("open", from, errno);
  const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    const int saved = errno;
    close(in);
    return fsutil::ErrnoText("open", to, saved);
  }
  Error error;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    const ssize_t n = read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = fsutil::ErrnoText("read", from, errno);
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !error;) {
      const ssize_t w = write(out, buffer.data() + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) error = fsutil::ErrnoText("write", to, errno);
      if (w > 0) done += w;
    }
    if (error) break;
  }
  // Set explicitly rather than through the umask: the execute bits are what lets it start.
  if (!error && fchmod(out, mode) != 0) error = fsutil::ErrnoText("chmod", to, errno);
  if (close(out) != 0 && !error) error = fsutil::ErrnoText("close", to, errno);
  close(in);
  return error;
}

Error CopySymlink(const std::string& from, const std::string& to, off_t size_hint) {
  std::vector<char> buffer(static_cast<size_t>(size_hint > 0 ? size_hint : 255) + 1);
  for (;;) {
    const ssize_t n = readlink(from.c_str(), buffer.data(), buffer.size());
    if (n < 0) return fsutil::ErrnoText("readlink", from, errno);
    if (static_cast<size_t>(n) < buffer.size()) {
      const std::string link(buffer.data(), static_cast<size_t>(n));
      if (symlink(link.c_str(), to.c_str()) != 0) return fsutil::ErrnoText("symlink", to, errno);
      return std::nullopt;
    }
    buffer.resize(buffer.size() * 2);  // the link grew between lstat and readlink
  }
}

Error CopyFolder(const std::string& from, const std::string& to, mode_t mode) {
  // Owner-only while the content arrives, so a read-only folder can still be filled.
  if (mkdir(to.c_str(), 0700) != 0 && !(errno == EEXIST && fsutil::IsDirNoFollow(to))) {
    return fsutil::ErrnoText("mkdir", to, errno);
  }
  const auto entries = fsutil::ListDir(from);
  if (!entries.ok()) return entries.error;
  for (const fsutil::DirEntry& entry : entries.value) {
    if (Error error = CopyEntry(from + "/" + entry.name, to + "/" + entry.name)) return error;
  }
  if (chmod(to.c_str(), mode) != 0) return fsutil::ErrnoText("chmod", to, errno);
  return std::nullopt;
}

Error CopyEntry(const std::string& from, const std::string& to) {
  struct stat info;
  if (lstat(from.c_str(), &info) != 0) return fsutil::ErrnoText("lstat", from, errno);
  const mode_t mode = info.st_mode & kPermissionBits;
  // Whatever stands at the target is replaced, except a folder that a folder merges into.
  struct stat existing;
  if (lstat(to.c_str(), &existing) == 0 && !(S_ISDIR(existing.st_mode) && S_ISDIR(info.st_mode))) {
    if (Error error = fsutil::RemoveAll(to)) return error;
  }
  if (S_ISDIR(info.st_mode)) return CopyFolder(from, to, mode);
  if (S_ISLNK(info.st_mode)) return CopySymlink(from, to, info.st_size);
  if (S_ISREG(info.st_mode)) return CopyRegularFile(from, to, mode);
  return std::nullopt;  // pipes, sockets and devices have no place in a bundle
}

}  // namespace

Error CopyBundle(const std::string& source, const std::string& target) {
  struct stat info;
  if (lstat(source.c_str(), &info) != 0) return fsutil::ErrnoText("lstat", source, errno);
  if (!S_ISDIR(info.st_mode)) return "copy " + source + ": not a folder";
  struct stat existing;
  if (lstat(target.c_str(), &existing) == 0 && !S_ISDIR(existing.st_mode)) {
    return "copy " + target + ": exists and is not a folder";
  }
  return CopyFolder(source, target, info.st_mode & kPermissionBits);
}

void LaunchAnyViewerRemoteSupport(const Context& ctx, const BrandConfig&) {
  std::ostream& out = *ctx.out;
  out << "\n  ─── Ondracor Authorized Remote Support (AnyViewer) ───\n\n";

  if (fsutil::Exists(sysroot::Path(kAnyViewerAppPath))) {
    out << "  ✓ AnyViewer detected. Launching remote assistance client...\n";
    out.flush();
    OpenAnyViewer();
  } else {
    out << "  ℹ AnyViewer is not currently installed.\n"
        << "    Ondracor uses AnyViewer to securely connect and assist you.\n";
    if (AskYes(ctx, "    Download and install AnyViewer directly to /Applications now? [Y/n]: ")) {
      DownloadAndInstall(ctx);
    } else {
      Open(build_settings::kAnyViewerPortalURL);
    }
  }

  OfferPrivacySettings(ctx);
  out.flush();
}

}  // namespace trellax
