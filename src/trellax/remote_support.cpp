#include "trellax/remote_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "build_settings.h"
#include "common/escape.h"
#include "common/fsutil.h"
#include "common/sysroot.h"
#include "common/unicode.h"
#include "common/url.h"
#include "mac/port.h"
#include "trellax/console.h"

namespace trellax {
namespace {

// What stays behind in the private download folder is unreachable for others and harmless.
constexpr const char* kPrivateLeftovers = "clean-up of a folder only this user can enter";

// The settings panes take a moment to come up; the second request is held back a little.
constexpr std::chrono::milliseconds kPaneGap{300};

// Prints the question and reads the answer: Enter, the end of input and anything beginning
// with "y" (either case) are yes, so a closed input never leaves us asking again.
bool AskYes(const Context& ctx, const char* question) {
  *ctx.out << question;
  ctx.out->flush();
  const std::string answer = unicode::TrimSpace(unicode::ToLower(ReadAnswer(*ctx.in).value_or("")));
  return answer.empty() || answer.front() == 'y';
}

void OpenPortal(const Context& ctx, const AnyViewerSource& source) {
  // The last way left: nothing follows that depends on it, and the console has said what to do.
  IgnoreError(ctx.port->Open(source.portal_url),
              "the portal is a fallback; its step is already shown");
}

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

// Why nothing may be downloaded from `source`, if so: an image that could be swapped on its way,
// or one whose signer cannot be tied to AnyViewer's vendor, is not worth fetching. Decided before
// anything runs.
std::optional<std::string> WhyNotDownloadable(const AnyViewerSource& source) {
  if (url::Scheme(source.image_url) != "https" || url::Host(source.image_url).empty()) {
    return "Not downloaded: the AnyViewer download address (build setting "
           "TRELLAX_ANYVIEWER_IMAGE_URL) is not an https address.";
  }
  if (source.team_id.empty()) {
    return "Not downloaded: this build names no Team ID for AnyViewer's vendor (build setting "
           "TRELLAX_ANYVIEWER_TEAM_ID), so its signature could not be checked.";
  }
  if (!mac::IsTeamId(source.team_id)) {
    return "Not downloaded: the Team ID for AnyViewer's vendor (build setting "
           "TRELLAX_ANYVIEWER_TEAM_ID) is not ten letters A-Z and digits.";
  }
  return std::nullopt;
}

// Only an application the operating system itself would accept, signed by AnyViewer's vendor,
// is installed: a valid signature over the whole bundle that names the vendor's Team ID, and an
// accepting Gatekeeper assessment for execution.
bool PassesVerification(const Context& ctx, const std::string& app, const std::string& team_id) {
  if (ctx.port->VerifySignature(app, team_id)) {
    *ctx.out << "    ✗ AnyViewer.app failed code signature verification. Nothing was copied.\n";
    return false;
  }
  if (ctx.port->AssessExecution(app)) {
    *ctx.out << "    ✗ AnyViewer.app was rejected by the Gatekeeper assessment. Nothing was "
                "copied.\n";
    return false;
  }
  return true;
}

// Copies the verified bundle into place. Nothing at all is installed unless every check and
// the whole copy succeed; each failure is shown with its reason.
bool InstallVerified(const Context& ctx, const std::string& app, const std::string& team_id) {
  std::ostream& out = *ctx.out;
  if (!fsutil::Exists(app)) {
    out << "    ✗ AnyViewer.app was not found in the disk image. Nothing was copied.\n";
    return false;
  }
  if (!PassesVerification(ctx, app, team_id)) return false;
  const std::string installed = sysroot::Path(kAnyViewerAppPath);
  if (Error not_copied = CopyBundle(app, installed)) {
    out << "    ✗ AnyViewer.app could not be copied to /Applications: "
        << escape::ForLine(*not_copied) << "\n";
    // A half-copied bundle would pass for an installed AnyViewer at the next run and never be
    // replaced; without it the next run offers the download again.
    if (Error left = fsutil::RemoveAll(installed)) {
      out << "    ✗ The partial copy could not be removed: " << escape::ForLine(*left) << "\n";
    }
    return false;
  }
  // Best effort: the copy keeps the bundle's own modes, and a quarantine flag left behind only
  // means macOS asks once more at the first start.
  chmod(installed.c_str(), 0755);
  ctx.port->RemoveQuarantine(installed);
  return true;
}

void DownloadAndInstall(const Context& ctx, const AnyViewerSource& source) {
  std::ostream& out = *ctx.out;
  if (const std::optional<std::string> refused = WhyNotDownloadable(source)) {
    out << "\n    ✗ " << *refused << " Opening official web portal...\n";
    out.flush();
    OpenPortal(ctx, source);
    return;
  }
  out << "\n    ▶ [1/4] Downloading official AnyViewer for Mac...\n";
  out.flush();
  const std::optional<std::string> folder = MakePrivateFolder();
  const std::string image = folder ? *folder + "/AnyViewer.dmg" : "";
  const std::string mount = folder ? *folder + "/AnyViewer_Mount" : "";
  // Without a private folder there is nowhere safe to download to: the portal is the way left.
  if (!folder || ctx.port->Download(source.image_url, image,
                                    std::chrono::seconds(source.download_limit_seconds),
                                    source.max_image_bytes)) {
    out << "    ✗ Direct download timed out. Opening official web portal...\n";
    out.flush();
    OpenPortal(ctx, source);
    if (folder) IgnoreError(fsutil::RemoveAll(*folder), kPrivateLeftovers);  // a partial download
    return;
  }

  out << "    ▶ [2/4] Mounting installer disk image...\n";
  out.flush();
  IgnoreError(fsutil::MkdirAll(mount, 0755), "hdiutil fails without its mount point, and says so");
  const Error not_attached = ctx.port->AttachImage(image, mount);
  if (not_attached) {
    out << "    ✗ The disk image could not be mounted: " << escape::ForLine(*not_attached) << "\n";
  }

  out << "    ▶ [3/4] Copying AnyViewer.app to /Applications...\n";
  out.flush();
  bool installed = false;
  if (!not_attached) {
    installed = InstallVerified(ctx, mount + "/AnyViewer.app", source.team_id);
  } else {
    out << "    ✗ Nothing was copied: the disk image is not mounted.\n";
  }

  out << "    ▶ [4/4] Detaching disk image & launching...\n";
  out.flush();
  if (!not_attached) ctx.port->DetachImage(mount);
  // The image, the mount point and the folder itself.
  IgnoreError(fsutil::RemoveAll(*folder), kPrivateLeftovers);
  if (!installed) {
    out << "    ✗ AnyViewer was not installed, so it was not launched.\n";
    return;
  }
  if (Error not_opened = ctx.port->OpenApplication(sysroot::Path(kAnyViewerAppPath))) {
    out << "    ✓ AnyViewer installed to /Applications.\n"
        << "    ✗ AnyViewer could not be launched: " << escape::ForLine(*not_opened) << "\n";
    return;
  }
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
  const Error accessibility = ctx.port->Open(std::string(kAccessibilityPaneURL));
  ctx.port->Sleep(kPaneGap);
  const Error screen_recording = ctx.port->Open(std::string(kScreenRecordingPaneURL));
  if (!accessibility && !screen_recording) {
    out << "  ✓ Opened Accessibility & Screen Recording settings.\n";
    return;
  }
  if (accessibility)
    out << "  ✗ Could not open the Accessibility settings: " << escape::ForLine(*accessibility)
        << "\n";
  if (screen_recording) {
    out << "  ✗ Could not open the Screen Recording settings: "
        << escape::ForLine(*screen_recording) << "\n";
  }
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
  Result<fsutil::UniqueFd> parent = fsutil::OpenFolder(fsutil::Dir(target));
  if (!parent.ok()) return parent.error;
  // The bundle as signed: links stay links, modes come along (set-id bits dropped), whatever
  // stands in the way of an entry is replaced.
  fsutil::CopyOptions options;
  options.links = fsutil::SourceLinks::kKeep;
  options.write = fsutil::TargetWrite::kReplace;
  options.keep_source_modes = true;
  options.mode_rule = fsutil::ModeRule::kExact;
  std::vector<std::string> failures;
  if (Error error = fsutil::CopyInto(source, parent.value.get(), fsutil::Base(target), target,
                                     options, failures)) {
    return error;
  }
  if (!failures.empty()) return failures.front();
  return std::nullopt;
}

void LaunchAnyViewerRemoteSupport(const Context& ctx) {
  AnyViewerSource source;
  source.team_id = ctx.anyviewer_team_id;
  LaunchAnyViewerRemoteSupport(ctx, source);
}

void LaunchAnyViewerRemoteSupport(const Context& ctx, const AnyViewerSource& source) {
  std::ostream& out = *ctx.out;
  out << "\n  ─── Ondracor Authorized Remote Support (AnyViewer) ───\n\n";

  if (fsutil::Exists(sysroot::Path(kAnyViewerAppPath))) {
    out << "  ✓ AnyViewer detected. Launching remote assistance client...\n";
    out.flush();
    if (Error not_opened = ctx.port->OpenApplication(sysroot::Path(kAnyViewerAppPath))) {
      out << "  ✗ AnyViewer could not be launched: " << escape::ForLine(*not_opened) << "\n";
    }
  } else {
    out << "  ℹ AnyViewer is not currently installed.\n"
        << "    Ondracor uses AnyViewer to securely connect and assist you.\n";
    if (AskYes(ctx, "    Download and install AnyViewer directly to /Applications now? [Y/n]: ")) {
      DownloadAndInstall(ctx, source);
    } else {
      OpenPortal(ctx, source);
    }
  }

  OfferPrivacySettings(ctx);
  out.flush();
}

}  // namespace trellax
