#include "trellax/updater.h"

#include <ostream>

#include "build_settings.h"
#include "common/escape.h"
#include "common/fsutil.h"
#include "common/http.h"
#include "common/json_read.h"
#include "common/url.h"
#include "trellax/config_file.h"

namespace trellax {
namespace {

Error DecodeManifestObject(const json::Value& value, VersionManifest& m) {
  const json::Field fields[] = {
      json::StringField("product", &m.Product),
      json::StringField("version", &m.Version),
      json::StringField("release_name", &m.ReleaseName),
      json::StringField("build_date", &m.BuildDate),
      json::StringField("channel", &m.Channel),
      json::BoolField("public_autoupdate_available", &m.PublicAutoUpdateAvailable),
      json::StringField("manifest_url", &m.ManifestURL),
      json::StringField("download_url", &m.DownloadURL),
      json::StringField("sha256", &m.Sha256),
      json::StringField("update_notes", &m.UpdateNotes),
  };
  return json::DecodeObject(value, fields);
}

void PrintClosedChannel(std::ostream& out, const UpdateChannel& channel) {
  out << "  ℹ Public AutoUpdate Channel : [DISABLED]\n"
      << "    AutoUpdate is currently unavailable in the public repository while in private "
         "development.\n"
      << "    To check for bench upgrades, enter Tech Mode (Option key or --tech) with "
         "authenticated channel:\n"
      << "    Endpoint: " << channel.manifest_url << "\n"
      << "    Installed version (" << kProductVersion << ") is maintained.\n";
}

// Why the body of a 200 answer cannot be used as a whole document, if it cannot.
Error BodyReadError(const http::Response& response) {
  if (response.body_error) return response.body_error;
  if (response.body_truncated) {
    return "the manifest is larger than " + std::to_string(kMaxManifestBytes) + " bytes";
  }
  return std::nullopt;
}

// The manifest address may come from "version.json", which an administrator of the Mac can
// point anywhere: the build's credentials go out only where TLS protects them.
Error RefuseCredentialsInTheClear(const UpdateChannel& channel, const std::string& address) {
  const bool has_credentials = !channel.user.empty() || !channel.password.empty();
  if (!has_credentials || url::Scheme(address) == "https") return std::nullopt;
  return "the update credentials are sent only over https, and \"" + url::WithoutPassword(address) +
         "\" is not an https address; nothing was sent";
}

// Every text of the manifest is the server's: it reaches the console escaped, each on its own line.
void ReportManifest(std::ostream& out, const std::string& body) {
  using escape::Untrusted;
  VersionManifest remote;
  if (Error e = DecodeVersionManifest(body, remote)) {
    out << "  ✗ Invalid update manifest response: " << Untrusted(*e) << "\n";
    return;
  }
  if (remote.Version.empty()) {
    out << "  ✗ Manifest missing version field.\n";
    return;
  }
  // Equality only: any other version, older or differing in letter case, is offered.
  if (remote.Version == kProductVersion) {
    out << "  ✓ You are running the latest version of TRELLAX (" << kProductVersion << ").\n";
    return;
  }
  out << "  ⚡ New version available: " << Untrusted(remote.Version)
      << " (Current: " << kProductVersion << ")\n";
  if (!remote.UpdateNotes.empty()) out << "     Notes: " << Untrusted(remote.UpdateNotes) << "\n";
  out << "     Download URL: " << Untrusted(remote.DownloadURL) << "\n";
}

}  // namespace

UpdateChannel BuildUpdateChannel() {
  return UpdateChannel{build_settings::kDefaultManifestURL, build_settings::kUpdateAuthUser,
                       build_settings::kUpdateAuthPassword};
}

Error DecodeVersionManifest(std::string_view text, VersionManifest& manifest) {
  return json::DecodeDocumentInto(text, manifest, DecodeManifestObject);
}

VersionManifest LoadLocalManifest(const Layout& layout, const std::string& default_url) {
  VersionManifest local;
  local.Version = kProductVersion;
  local.ManifestURL = default_url;
  Result<std::string> text = ReadConfigFile(layout, "version.json");
  // The override is optional: an unreadable or malformed file leaves whatever decoded so far.
  if (text.ok()) {
    IgnoreError(DecodeVersionManifest(text.value, local), "the fields decoded so far are kept");
  }
  return local;
}

void CheckForUpdatesOn(const Context& ctx, bool tech, const UpdateChannel& channel) {
  using escape::Untrusted;
  std::ostream& out = *ctx.out;
  out << "\n"
      << "  💾 TRELLAX Manifest AutoUpdate Engine\n"
      << "  Current Version : " << kProductVersion << "\n"
      << "\n";

  const VersionManifest local = LoadLocalManifest(ctx.layout, channel.manifest_url);
  if (!tech && !local.PublicAutoUpdateAvailable) {
    PrintClosedChannel(out, channel);
    return;
  }

  // The address may come from "version.json" and the errors quote it: shown escaped, and
  // without a password someone wrote into it.
  out << "  Connecting to update endpoint: " << Untrusted(url::WithoutPassword(local.ManifestURL))
      << "\n";
  if (Error bad = http::CheckUrl(local.ManifestURL)) {
    out << "  ✗ Failed to initialize update request: " << Untrusted(*bad) << "\n";
    return;
  }
  if (Error exposed = RefuseCredentialsInTheClear(channel, local.ManifestURL)) {
    out << "  ✗ Failed to initialize update request: " << Untrusted(*exposed) << "\n";
    return;
  }

  http::Request request;
  request.method = http::Method::kGet;
  request.url = local.ManifestURL;
  request.headers = {{"User-Agent", std::string("TRELLAX-AutoUpdate/") + kProductVersion}};
  request.auth = http::BasicAuth{channel.user, channel.password};
  request.timeout = kUpdateTimeout;
  request.max_body_bytes = kMaxManifestBytes;
  out.flush();  // the exchange may take seconds; show where it is going first
  Result<http::Response> sent = http::Send(request);
  if (!sent.ok()) {
    out << "  ℹ Update endpoint unreachable (offline or isolated bench mode).\n"
        << "    Current version " << kProductVersion << " is maintained.\n";
    return;
  }

  const http::Response& response = sent.value;
  if (response.status == 401 || response.status == 403) {
    out << "  ✗ Authentication required: Private bench update channel rejected credentials.\n";
    return;
  }
  if (response.status != 200) {
    out << "  ✗ Update endpoint returned status HTTP " << response.status << "\n";
    return;
  }
  if (Error unread = BodyReadError(response)) {
    out << "  ✗ Failed to read update manifest: " << Untrusted(*unread) << "\n";
    return;
  }
  ReportManifest(out, response.body);
}

void CheckForUpdates(const Context& ctx, bool tech) {
  CheckForUpdatesOn(ctx, tech, BuildUpdateChannel());
}

}  // namespace trellax
