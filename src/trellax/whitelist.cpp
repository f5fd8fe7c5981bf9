/*
 * Converts the list of allowed remote-access tools between JSON and records, matches process names
 * and bundle identifiers against it, and appends approved tools. Loading and adding read the file
 * the same way and fall back to the same default, so an added tool extends the list that was in
 * force. Adding first uses the matching code to see whether the tool is already covered, then
 * writes the whole list out again. No list is held between calls.
 */
#include "trellax/whitelist.h"

#include "common/fsutil.h"
#include "common/json_read.h"
#include "common/json_write.h"
#include "common/sharedtree.h"
#include "common/unicode.h"
#include "trellax/config_file.h"

namespace trellax {
namespace {

// The keys here must stay the same as those RatWhitelistToJson writes, or a saved list would not
// read back; note "BundleId" against the member BundleID.
Error DecodeTool(const json::Value& value, AuthorizedTool& tool) {
  const json::Field fields[] = {
      json::StringField("Name", &tool.Name),
      json::StringField("BundleId", &tool.BundleID),
      json::StringListField("ProcessNames", &tool.ProcessNames),
      json::StringField("Reason", &tool.Reason),
      json::StringListField("TeamIds", &tool.TeamIds),
  };
  return json::DecodeObject(value, fields);
}

Error DecodeWhitelist(const json::Value& value, RatWhitelist& list) {
  const json::Field fields[] = {
      json::StringField("SchemaVersion", &list.SchemaVersion),
      json::StringField("Description", &list.Description),
      json::ObjectListField("AuthorizedTools", &list.AuthorizedTools, DecodeTool),
  };
  return json::DecodeObject(value, fields);
}

// Allowed as a whole: by its bundle identifier, or under every one of its process names.
bool AlreadyAllowed(const AuthorizedTool& tool, const RatWhitelist& list) {
  if (!tool.BundleID.empty() && IsWhitelisted("", tool.BundleID, list)) return true;
  // Without this, a tool with no process names would pass the loop below untested and count as
  // allowed.
  if (tool.ProcessNames.empty()) return false;
  for (const std::string& name : tool.ProcessNames) {
    // Names may be covered by different entries. Against the default list, {"AnyViewer", "Helper"}
    // passes the first name and fails the second, so the tool is still to be added.
    if (!IsWhitelisted(name, "", list)) return false;
  }
  return true;
}

}  // namespace

RatWhitelist DefaultRatWhitelist() {
  RatWhitelist list;
  list.SchemaVersion = "1.0";
  list.Description = "Technician-Authorized Remote Access Tools Whitelist for TRELLAX";
  // Filled by position: name, bundle identifier, process names, reason. TeamIds is left out and
  // stays empty.
  list.AuthorizedTools = {
      {"Apple Screen Sharing",
       "com.apple.ScreenSharing",
       {"Screen Sharing", "screensharingd"},
       "Native macOS Remote Management"},
      {"AnyViewer",
       "com.anyviewer.anyviewer",
       {"AnyViewer", "anyviewer", "AnyViewerService"},
       "Ondracor Authorized Remote Support Tool"},
  };
  return list;
}

std::optional<RatWhitelist> RatWhitelistFromJson(std::string_view document) {
  // Decoded into an empty record, never over the default: what the file leaves out stays empty.
  Result<RatWhitelist> decoded = json::DecodeDocument<RatWhitelist>(document, DecodeWhitelist);
  // A document such as {} decodes without error but allows nothing, so it counts as unusable and
  // the caller falls back to the default.
  if (!decoded.ok() || decoded.value.AuthorizedTools.empty()) return std::nullopt;
  return std::move(decoded.value);
}

RatWhitelist LoadRatWhitelist(const Layout& layout) {
  Result<std::string> text = ReadConfigFile(layout, kRatWhitelistName);
  if (!text.ok()) return DefaultRatWhitelist();
  std::optional<RatWhitelist> list = RatWhitelistFromJson(text.value);
  if (!list) return DefaultRatWhitelist();
  // A usable file replaces the default rather than adding to it: a built-in tool the file does not
  // name is not allowed.
  return std::move(*list);
}

bool IsWhitelisted(std::string_view processName, std::string_view bundleID,
                   const RatWhitelist& whitelist) {
  for (const AuthorizedTool& tool : whitelist.AuthorizedTools) {
    // An entry without a bundle identifier holds an empty string, which would equal an empty
    // argument; the check keeps the two from matching.
    if (!bundleID.empty() && unicode::EqualFold(tool.BundleID, bundleID)) return true;
    for (const std::string& name : tool.ProcessNames) {
      if (unicode::EqualFold(name, processName)) return true;
    }
  }
  return false;
}

std::string RatWhitelistToJson(const RatWhitelist& whitelist) {
  json::Writer w(json::Layout::kIndented);
  w.BeginObject();
  w.Key("SchemaVersion").String(whitelist.SchemaVersion);
  w.Key("Description").String(whitelist.Description);
  w.Key("AuthorizedTools").BeginArray();
  for (const AuthorizedTool& tool : whitelist.AuthorizedTools) {
    w.BeginObject();
    w.Key("Name").String(tool.Name);
    w.Key("BundleId").String(tool.BundleID);
    w.Key("ProcessNames").BeginArray();
    for (const std::string& name : tool.ProcessNames) w.String(name);
    w.EndArray();
    w.Key("Reason").String(tool.Reason);
    // Written only when used, so the files of shops that never allow by Team ID stay as they were.
    if (!tool.TeamIds.empty()) {
      w.Key("TeamIds").BeginArray();
      for (const std::string& team : tool.TeamIds) w.String(team);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.text() + "\n";
}

Error AddAuthorizedTool(const Layout& layout, const AuthorizedTool& tool) {
  const std::string path = getConfigPath(layout, kRatWhitelistName);
  Result<std::string> text = ReadConfigFile(layout, kRatWhitelistName);
  std::optional<RatWhitelist> list;
  if (text.ok()) list = RatWhitelistFromJson(text.value);
  // Must be settled before the next line fills `list` with the default, after which an unusable
  // file looks like a usable one.
  const bool replaces_unusable = text.ok() && !list;
  if (!list) list = DefaultRatWhitelist();
  // Leaves before anything is written: no file is created, and an unusable one stays in place
  // without a backup.
  if (AlreadyAllowed(tool, *list)) return std::nullopt;
  // A file the sentry cannot use is replaced, but a technician's work in it is not thrown
  // away: the old bytes stay beside it for repair.
  if (replaces_unusable) {
    // The backup comes before the replacement, and a failure here ends the call with the original
    // file still untouched.
    if (Error error = sharedtree::WriteFileAtomic(path + ".bak", text.value, 0644)) return error;
  }
  list->AuthorizedTools.push_back(tool);
  // The configuration folder may be missing when the list lives nowhere yet.
  Result<fsutil::UniqueFd> folder = sharedtree::OpenFolder(fsutil::Dir(path), true, 0755);
  if (!folder.ok()) return folder.error;
  return fsutil::WriteFileAtomicAt(folder.value.get(), fsutil::Dir(path), fsutil::Base(path),
                                   RatWhitelistToJson(*list), 0644);
}

}  // namespace trellax
