// The shop's authorised remote support: get AnyViewer onto the Mac and running (downloaded,
// verified and installed when missing), then lead the user to the two privacy settings a remote
// technician needs.
#pragma once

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

// Where AnyViewer comes from, and how long its download may take in all: the connection has 15
// seconds, the whole transfer `download_limit_seconds`, so a server that stalls mid-way cannot
// hold the console.
struct AnyViewerSource {
  std::string image_url = build_settings::kAnyViewerImageURL;
  std::string portal_url = build_settings::kAnyViewerPortalURL;
  int download_limit_seconds = 300;
};

// Asks on ctx.in whether to install AnyViewer (only when it is missing) and whether to open the
// privacy settings; Enter, the end of input and any answer beginning with "y" mean yes. The
// download goes to a private folder made for this run and removed at its end; the application
// is installed only when its code signature and Gatekeeper assessment both pass. Reads no
// BrandConfig field. Every step that fails says so and why, and so does every step it leaves
// undone; a success line follows only a step that was seen to succeed.
void LaunchAnyViewerRemoteSupport(const Context& ctx);
void LaunchAnyViewerRemoteSupport(const Context& ctx, const AnyViewerSource& source);

// Copies an application bundle so that it still starts: folders and files keep their
// permission bits (set-id bits dropped), symbolic links are recreated as the same links, other
// entries are skipped. `target` must not exist or be a folder; the first failure stops the copy
// and is returned.
Error CopyBundle(const std::string& source, const std::string& target);

}  // namespace trellax
