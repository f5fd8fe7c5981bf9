// The shop's list of remote-access tools allowed on this Mac: read from "rat_whitelist.json"
// anew by every caller, with a built-in default whenever the file is missing or unusable, and
// extended by the console when a technician approves a tool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "trellax/layout.h"

namespace trellax {

inline constexpr const char* kRatWhitelistName = "rat_whitelist.json";

struct AuthorizedTool {
  std::string Name;      // shown on the status screen only
  std::string BundleID;  // JSON key "BundleId"
  std::vector<std::string> ProcessNames;
  std::string Reason;  // shown on the status screen only
  // Optional: code-signing Team IDs whose remote-access tools are allowed (see remote_tools.h).
  std::vector<std::string> TeamIds{};

  friend bool operator==(const AuthorizedTool&, const AuthorizedTool&) = default;
};

struct RatWhitelist {
  std::string SchemaVersion;  // carried, never interpreted
  std::string Description;
  std::vector<AuthorizedTool> AuthorizedTools;  // in file order

  friend bool operator==(const RatWhitelist&, const RatWhitelist&) = default;
};

// Apple Screen Sharing and AnyViewer, the tools the shop itself relies on.
RatWhitelist DefaultRatWhitelist();

// The document's list, or nothing when it is unusable: malformed JSON, a value of the wrong
// type, or no tools at all. Fields the document leaves out stay empty.
std::optional<RatWhitelist> RatWhitelistFromJson(std::string_view document);

// The list in force: the file found through getConfigPath, else the default. Never fails and
// reports nothing.
RatWhitelist LoadRatWhitelist(const Layout& layout);

// True when an entry's bundle identifier (only when `bundleID` is not empty) or one of its
// process names equals the given one as a whole under simple case folding.
bool IsWhitelisted(std::string_view processName, std::string_view bundleID,
                   const RatWhitelist& whitelist);

// The list as an indented JSON document for a person to read and edit, ending in a line break.
std::string RatWhitelistToJson(const RatWhitelist& whitelist);

// Adds `tool` to the file in force and replaces that file atomically. The list it extends is
// the file's own when usable (entries, SchemaVersion and Description kept), else the default,
// so the default tools stay allowed; an unusable file's bytes are kept beside it with the
// suffix ".bak". A tool the list already allows is not added twice.
Error AddAuthorizedTool(const Layout& layout, const AuthorizedTool& tool);

}  // namespace trellax
