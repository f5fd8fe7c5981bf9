// The shop's authorised remote support: get AnyViewer onto the Mac and running (downloaded,
// verified and installed when missing), then lead the user to the two privacy settings a remote
// technician needs.
#pragma once

#include <cstdint>
#include <string>

#include "build_settings.h"
#include "common/error.h"
#include "trellax/brand.h"
#include "trellax/context.h"

namespace trellax {

// The installed application, a fixed machine path.
inline constexpr const char* kAnyViewerAppPath = "/Applications/AnyViewer.app";

inline constexpr const char* kAccessibilityPaneURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr const char* kScreenRecordingPaneURL =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// The largest disk image the download accepts. A remote-support client's image weighs a small
// fraction of this, so later, larger releases still fit with room to spare, while a hostile or
// broken server cannot fill the disk.
inline constexpr std::uint64_t kAnyViewerImageMaxBytes = std::uint64_t{512} * 1024 * 1024;

// Where AnyViewer comes from, whom it must be signed by, and how long and large its download may
// be: the connection has 15 seconds, the whole transfer `download_limit_seconds`, so a server that
// stalls mid-way cannot hold the console.
struct AnyViewerSource {
  std::string image_url = build_settings::kAnyViewerImageURL;  // https only
  std::string portal_url = build_settings::kAnyViewerPortalURL;
  // The Team ID AnyViewer's vendor signs with (ten characters A-Z and 0-9). Without a valid one
  // nothing is downloaded: a bundle that cannot be tied to its vendor is never installed.
  std::string team_id = build_settings::kAnyViewerTeamID;
  int download_limit_seconds = 300;
  std::uint64_t max_image_bytes = kAnyViewerImageMaxBytes;
};

// Asks on ctx.in whether to install AnyViewer (only when it is missing) and whether to open the
// privacy settings; Enter, the end of input and any answer beginning with "y" mean yes. Nothing
// is downloaded unless the image's address is https and the source names a valid Team ID: the
// portal opens instead, with one line saying why. The download goes to a private folder made for
// this run and removed at its end; the application is installed only when its code signature
// satisfies the Team ID's requirement and Gatekeeper's assessment passes. AnyViewer is started
// by its installed path, never by name. Reads no BrandConfig field. Every step that fails says so
// and why, and so does every step it leaves undone; a success line follows only a step that was
// seen to succeed. The first form takes the source from the build, with ctx.anyviewer_team_id.
void LaunchAnyViewerRemoteSupport(const Context& ctx);
void LaunchAnyViewerRemoteSupport(const Context& ctx, const AnyViewerSource& source);

// Copies an application bundle so that it still starts: folders and files keep their
// permission bits (set-id bits dropped), symbolic links are recreated as the same links, other
// entries are skipped. `target` must not exist or be a folder; the first failure stops the copy
// and is returned.
Error CopyBundle(const std::string& source, const std::string& target);

}  // namespace trellax
