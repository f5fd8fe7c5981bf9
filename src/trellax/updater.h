// The update check: the version manifest fetched from the shop's update server over an
// authenticated channel, compared with this build's version and reported. Nothing is
// downloaded or installed, and nothing is stored between checks.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/error.h"
#include "trellax/context.h"

namespace trellax {

// One version manifest: the server's document, and the local "version.json" that overrides
// where and whether the check goes. JSON keys are the snake-case names of the fields.
struct VersionManifest {
  std::string Product;                     // "product"
  std::string Version;                     // "version"
  std::string ReleaseName;                 // "release_name"
  std::string BuildDate;                   // "build_date"
  std::string Channel;                     // "channel"
  bool PublicAutoUpdateAvailable = false;  // "public_autoupdate_available"
  std::string ManifestURL;                 // "manifest_url"
  std::string DownloadURL;                 // "download_url"
  std::string Sha256;                      // "sha256"
  std::string UpdateNotes;                 // "update_notes"
};

// Where the manifest lives and how to sign in. The credentials never leave the request.
struct UpdateChannel {
  std::string manifest_url;  // the default manifest address, also shown when the check is closed
  std::string user;
  std::string password;
};

// The whole exchange with the update server must finish within this.
inline constexpr std::chrono::seconds kUpdateTimeout{8};
// A manifest is a few hundred bytes; an answer larger than this is treated as unreadable
// rather than held in memory.
inline constexpr std::size_t kMaxManifestBytes = std::size_t{1} << 20;

// The channel from the build settings.
UpdateChannel BuildUpdateChannel();

// Decodes a JSON manifest over `manifest`: absent keys keep their fields; a value of the wrong
// type or a syntax error is an error (fields decoded before it may already be set).
Error DecodeVersionManifest(std::string_view text, VersionManifest& manifest);

// The local record: this build's version and `default_url`, overridden by "version.json" from
// the configuration folder when it reads and decodes; its problems are ignored.
VersionManifest LoadLocalManifest(const Layout& layout, const std::string& default_url);

// The whole check, reported on ctx.out; only with `tech` (the technician asked) does it go on
// when the local record offers no public update. CheckForUpdates uses the channel of the build
// settings; tests pass their own.
void CheckForUpdatesOn(const Context& ctx, bool tech, const UpdateChannel& channel);
void CheckForUpdates(const Context& ctx, bool tech);

}  // namespace trellax
