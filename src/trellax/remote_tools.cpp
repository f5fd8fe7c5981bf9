/*
 * Matches a listing of running processes against a catalogue of remote-access tools and reports
 * which process belongs to which tool, and on what evidence. The catalogue is the built-in one
 * with the shop's entries appended, less the tools the whitelist allows. A process is tried by
 * name, then by path, then by the code signer of its executable, which is cached by file and
 * rationed per scan. A second memory, kept by PID, lets a process already decided skip all three
 * tests. Both memories belong to the caller and help only when the same ones are passed from scan
 * to scan.
 */
#include "trellax/remote_tools.h"

#include <algorithm>
#include <array>
#include <functional>

#include "common/json_read.h"
#include "common/sysroot.h"
#include "common/unicode.h"
#include "trellax/config_file.h"
#include "trellax/rat.h"

namespace trellax {
namespace {

// The fields point straight into `tool`, so decoding fills it in place. A new field that processes
// are matched by must also join the fingerprint in FindCatalogueTools, or old verdicts would
// outlive a change to it.
Error DecodeTool(const json::Value& value, RemoteTool& tool) {
  const json::Field fields[] = {
      json::StringField("Name", &tool.Name),
      json::StringListField("BundleIds", &tool.BundleIds),
      json::StringListField("ProcessNames", &tool.ProcessNames),
      json::StringListField("TeamIds", &tool.TeamIds),
      json::StringListField("SigningIds", &tool.SigningIds),
      json::StringListField("AppPaths", &tool.AppPaths),
      json::StringField("Source", &tool.Source),
  };
  return json::DecodeObject(value, fields);
}

Error DecodeCatalogue(const json::Value& value, RemoteToolCatalogue& catalogue) {
  const json::Field fields[] = {
      json::ObjectListField("Tools", &catalogue.Tools, DecodeTool),
  };
  return json::DecodeObject(value, fields);
}

bool AnyEqualFold(const std::vector<std::string>& list, std::string_view text) {
  // An empty text would equal an empty list item, so a whitelist entry without a bundle identifier
  // could allow a tool that lists an empty one.
  if (text.empty()) return false;
  return std::any_of(list.begin(), list.end(),
                     [&](const std::string& item) { return unicode::EqualFold(item, text); });
}

// Team IDs and signing identifiers are exact, as codesign prints them.
bool AnyEqual(const std::vector<std::string>& list, std::string_view text) {
  if (text.empty()) return false;
  return std::find(list.begin(), list.end(), text) != list.end();
}

// The stored name of a process is its executable's last element, cut as the kernel cuts it.
bool SameProcessName(std::string_view listed, std::string_view wanted) {
  if (wanted.empty()) return false;
  // Both sides are cut, so a full name and a truncated one still meet: "Support-LogMeInRescue" is
  // compared as "Support-LogMeInR". Names that differ only after the 16th byte count as the same.
  return unicode::EqualFold(ProcessSearchName(listed), ProcessSearchName(wanted));
}

// At or below `folder`, letter case ignored (the Mac's volumes ignore it by default). Runs for
// every listed process and catalogue path each cycle, so nothing is allocated.
bool IsAtOrBelow(std::string_view path, std::string_view folder) {
  // An empty folder has to be refused here: the slash test below would pass for an absolute path
  // and the zero-length comparison would succeed, so one blank AppPaths item would match every
  // process.
  if (folder.empty() || folder.back() == '/' || path.size() < folder.size()) return false;
  // The match must end at an element boundary: "/Applications/AnyDesk.app/Contents" is below
  // "/Applications/AnyDesk.app", but "/Applications/AnyDesk.app2" is not.
  if (path.size() > folder.size() && path[folder.size()] != '/') return false;
  return unicode::EqualFold(path.substr(0, folder.size()), folder);
}

std::string LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first match in catalogue order wins, so a built-in tool is named ahead of a shop entry that
// lists the same process name.
const RemoteTool* MatchByName(const std::vector<const RemoteTool*>& tools, std::string_view name) {
  for (const RemoteTool* tool : tools) {
    for (const std::string& wanted : tool->ProcessNames) {
      if (SameProcessName(name, wanted)) return tool;
    }
  }
  return nullptr;
}

const RemoteTool* MatchByPath(const std::vector<const RemoteTool*>& tools, std::string_view path) {
  if (!IsCleanAbsolute(path)) return nullptr;
  for (const RemoteTool* tool : tools) {
    for (const std::string& folder : tool->AppPaths) {
      if (IsAtOrBelow(path, folder)) return tool;
    }
  }
  return nullptr;
}

const RemoteTool* MatchBySigner(const std::vector<const RemoteTool*>& tools, const Signer& signer) {
  for (const RemoteTool* tool : tools) {
    if (!AnyEqual(tool->TeamIds, signer.team_id)) continue;
    // A tool without signing identifiers claims everything its team signs; with some listed, the
    // identifier must match as well, which keeps a vendor's other programs out.
    if (tool->SigningIds.empty() || AnyEqual(tool->SigningIds, signer.identifier)) return tool;
  }
  return nullptr;
}

void Remember(SignerCache& cache, const std::string& path, const SignerCache::Entry& entry) {
  const bool inserted = cache.entries.insert_or_assign(path, entry).second;
  if (!inserted) return;  // a changed file keeps its place in the order
  cache.order.push_back(path);
  // Evicts the oldest insertion first, however recently it was used. With a capacity of 0 the new
  // entry goes at once, and SignerOf still answers from its own copy.
  while (cache.entries.size() > cache.capacity && !cache.order.empty()) {
    cache.entries.erase(cache.order.front());
    cache.order.pop_front();
  }
}

// The signer of the file at `path` when the cache knows it unchanged, else by codesign while
// the budget lasts. Nothing when the file cannot be looked at or the budget is spent.
std::optional<Signer> SignerOf(mac::Port& port, const std::string& path, SignerCache& cache,
                               std::size_t& budget, CatalogueScan& scan) {
  const std::optional<platform::FileStamp> stamp = platform::StampOf(sysroot::Path(path));
  if (!stamp || !stamp->regular) return std::nullopt;
  SignerCache::Entry fresh;
  fresh.stamp = *stamp;
  auto found = cache.entries.find(path);
  // The stamp was taken before the signer is read, so a file replaced in between is stored under
  // its old stamp and read again at the next lookup.
  if (found != cache.entries.end() && found->second.stamp == fresh.stamp) {
    return found->second.signer;
  }
  // Cache hits have returned by now, so the budget is spent on new or changed files alone. The
  // count tells the caller that this process remains undecided.
  if (budget == 0) {
    ++scan.signer_unchecked;
    return std::nullopt;
  }
  --budget;
  ++scan.signer_checks;
  fresh.signer = port.CodeSigner(path);
  Remember(cache, path, fresh);
  return fresh.signer;
}

}  // namespace

const RemoteToolCatalogue& BuiltinRemoteTools() {
  // Parsed once, at the first call, and kept for the life of the process, so the returned
  // reference stays valid.
  static const RemoteToolCatalogue catalogue = [] {
    Result<RemoteToolCatalogue> parsed = RemoteToolsFromJson(BuiltinRemoteToolsJson());
    // The text is ours and a test parses it; should it ever break, the scan still has the
    // thirteen known tools and the shop's file.
    return parsed.ok() ? std::move(parsed.value) : RemoteToolCatalogue{};
  }();
  return catalogue;
}

Result<RemoteToolCatalogue> RemoteToolsFromJson(std::string_view document) {
  return json::DecodeDocument<RemoteToolCatalogue>(document, DecodeCatalogue);
}

LoadedRemoteTools LoadRemoteTools(const Layout& layout) {
  LoadedRemoteTools loaded;
  loaded.catalogue = BuiltinRemoteTools();
  loaded.path = getConfigPath(layout, kRemoteToolsName);
  // Missing, unreadable or another account's (named in the log by ReadConfigFile): the built-in
  // catalogue alone. A file in the shared tree must not speak for the shop unless it is trusted.
  Result<std::string> text = ReadConfigFile(layout, kRemoteToolsName);
  if (!text.ok()) return loaded;
  Result<RemoteToolCatalogue> shop = RemoteToolsFromJson(text.value);
  if (!shop.ok()) {
    // A shop file that does not parse adds nothing, not even its good entries; the built-in tools
    // stay in force and the caller gets the reason.
    loaded.problem = shop.error;
    return loaded;
  }
  for (RemoteTool& tool : shop.value.Tools) loaded.catalogue.Tools.push_back(std::move(tool));
  return loaded;
}

// One shared bundle identifier, process name or Team ID is enough to allow the whole tool. An
// allowed Team ID therefore allows each catalogue tool that lists that team. Names are compared in
// full here, not cut to 16 bytes.
bool IsToolWhitelisted(const RemoteTool& tool, const RatWhitelist& whitelist) {
  for (const AuthorizedTool& allowed : whitelist.AuthorizedTools) {
    if (AnyEqualFold(tool.BundleIds, allowed.BundleID)) return true;
    for (const std::string& name : allowed.ProcessNames) {
      if (AnyEqualFold(tool.ProcessNames, name)) return true;
    }
    for (const std::string& team : allowed.TeamIds) {
      if (AnyEqual(tool.TeamIds, team)) return true;
    }
  }
  return false;
}

bool IsSystemExecutable(std::string_view path) {
  static constexpr std::array<std::string_view, 5> kSystemFolders = {"/System", "/usr", "/bin",
                                                                     "/sbin", "/Library/Apple"};
  // Without this, "/usr/../Applications/X" would pass as lying below "/usr".
  if (!IsCleanAbsolute(path)) return false;
  for (std::string_view folder : kSystemFolders) {
    // Case-sensitive on purpose: a look-alike spelling is merely checked, never exempted.
    if (path.substr(0, folder.size()) == folder &&
        (path.size() == folder.size() || path[folder.size()] == '/')) {
      return true;
    }
  }
  return false;
}

CatalogueScan FindCatalogueTools(mac::Port& port, const RemoteToolCatalogue& catalogue,
                                 const RatWhitelist& whitelist,
                                 const std::vector<mac::Process>& processes,
                                 const std::set<int>& skip, SignerCache& cache,
                                 std::size_t max_new_checks, ProcessVerdicts* verdicts) {
  CatalogueScan scan;
  std::vector<const RemoteTool*> tools;
  // Everything a verdict depends on: the tools still looked for, with every fact they are
  // matched by, and where they live.
  std::string fingerprint;
  for (const RemoteTool& tool : catalogue.Tools) {
    // An allowed tool is left out before matching, so a process it shares with another entry can
    // still be reported under that other one.
    if (IsToolWhitelisted(tool, whitelist)) continue;
    tools.push_back(&tool);
    if (verdicts == nullptr) continue;
    fingerprint.append(tool.Name);
    for (const auto* list : {&tool.ProcessNames, &tool.AppPaths, &tool.TeamIds, &tool.SigningIds}) {
      for (const std::string& item : *list) fingerprint.append("\n").append(item);
      // The separator marks where each list ends, so moving an item from one list to the next
      // changes the fingerprint.
      fingerprint.push_back('\0');
    }
  }
  // Runs before the early return below, so allowing the last tool also drops the verdicts made
  // while it was still sought.
  if (verdicts != nullptr && verdicts->fingerprint != fingerprint) {
    verdicts->by_pid.clear();
    verdicts->fingerprint = fingerprint;
  }
  if (tools.empty()) return scan;
  std::size_t budget = max_new_checks;
  for (const mac::Process& process : processes) {
    if (skip.count(process.pid) != 0) continue;
    if (verdicts != nullptr) {
      auto known = verdicts->by_pid.find(process.pid);
      // A PID alone proves nothing: it may be reused, which the start time shows, or the process
      // may have replaced its program through exec, which the path shows.
      if (known != verdicts->by_pid.end() && known->second.started == process.started &&
          known->second.path_hash == std::hash<std::string>{}(process.path)) {
        if (!known->second.tool.empty()) {
          scan.hits.push_back({process, known->second.tool, process.path, known->second.how});
        }
        continue;
      }
    }
    const std::size_t unchecked_before = scan.signer_unchecked;
    const RemoteTool* tool = MatchByName(tools, LastElement(process.path));
    std::string how = "by name";
    if (tool == nullptr) {
      tool = MatchByPath(tools, process.path);
      how = "by path";
    }
    // System programs are spared only the signer check; a match by name or path above still counts
    // for them.
    if (tool == nullptr && IsCleanAbsolute(process.path) && !IsSystemExecutable(process.path)) {
      if (const std::optional<Signer> signer = SignerOf(port, process.path, cache, budget, scan)) {
        tool = MatchBySigner(tools, *signer);
        how = "by signer " + signer->team_id;
      }
    }
    if (tool != nullptr) scan.hits.push_back({process, tool->Name, process.path, how});
    // A process whose signer was left for a later scan is not decided yet.
    if (verdicts != nullptr && scan.signer_unchecked == unchecked_before) {
      verdicts->by_pid[process.pid] = {process.started, std::hash<std::string>{}(process.path),
                                       tool != nullptr ? tool->Name : std::string(),
                                       tool != nullptr ? how : std::string()};
    }
  }
  if (verdicts != nullptr) {
    std::vector<int> listed;
    listed.reserve(processes.size());
    for (const mac::Process& process : processes) listed.push_back(process.pid);
    std::sort(listed.begin(), listed.end());
    // Forgets processes that have ended, so the memory stays no larger than the listing. The PIDs
    // are sorted above because binary_search requires it, and skipped processes keep their
    // verdicts since they are still listed.
    std::erase_if(verdicts->by_pid, [&](const auto& entry) {
      return !std::binary_search(listed.begin(), listed.end(), entry.first);
    });
  }
  return scan;
}

bool IsCleanAbsolute(std::string_view path) {
  if (path.empty() || path.front() != '/') return false;
  if (path.size() > 1 && path.back() == '/') return false;
  size_t start = 1;
  // The bound includes the size itself so that "/" yields one empty element and is refused.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string InstalledItemOf(std::string_view executable) {
  if (!IsCleanAbsolute(executable)) return std::string(executable);
  size_t start = 1;
  while (start < executable.size()) {
    size_t end = executable.find('/', start);
    if (end == std::string_view::npos) end = executable.size();
    const std::string_view element = executable.substr(start, end - start);
    // The walk goes from the root, so the outermost bundle wins:
    // "/Applications/A.app/Contents/B.app/Contents/MacOS/B" gives "/Applications/A.app". A folder
    // named just ".app" is not taken for a bundle.
    if (element.size() > 4 && unicode::EqualFold(element.substr(element.size() - 4), ".app")) {
      return std::string(executable.substr(0, end));
    }
    start = end + 1;
  }
  // Outside a bundle, the executable itself is the installed item.
  return std::string(executable);
}

}  // namespace trellax
