// Remote-access tools beyond the thirteen the scan searches by name: a catalogue (compiled in,
// extended by the shop's "remote_tools.json"), checked against one process listing per scan by
// process name, install path and code signature, so a renamed or portable copy is found too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/platform.h"
#include "mac/port.h"
#include "trellax/layout.h"
#include "trellax/whitelist.h"

namespace trellax {

inline constexpr const char* kRemoteToolsName = "remote_tools.json";

struct RemoteTool {
  std::string Name;  // shown to the user and logged
  std::vector<std::string> BundleIds;
  std::vector<std::string> ProcessNames;  // whole names, letter case ignored, first 16 bytes
  std::vector<std::string> TeamIds;       // code-signing Team IDs
  // When not empty, a Team ID matches only together with one of these signing identifiers:
  // for vendors whose Team ID signs other products too.
  std::vector<std::string> SigningIds;
  std::vector<std::string> AppPaths;  // an executable at or below one of these is the tool
  std::string Source;                 // where the facts come from; never interpreted
};

struct RemoteToolCatalogue {
  std::vector<RemoteTool> Tools;
};

// The JSON text compiled into the program (generated from src/trellax/remote_tools.json).
std::string_view BuiltinRemoteToolsJson();

// The compiled-in catalogue, parsed once at first use.
const RemoteToolCatalogue& BuiltinRemoteTools();

// The document's tools (read by the same rules as the other configuration files), or why not.
Result<RemoteToolCatalogue> RemoteToolsFromJson(std::string_view document);

struct LoadedRemoteTools {
  RemoteToolCatalogue catalogue;  // the built-in tools, then the shop's
  std::string path;               // the shop's file as found through getConfigPath
  Error problem;                  // set when that file was read but is malformed
};

// The built-in catalogue with the tools of the shop's file added. A missing, unreadable or
// untrusted file (see config_file.h) is no problem; a malformed one leaves the built-in
// catalogue alone and says why in `problem`.
LoadedRemoteTools LoadRemoteTools(const Layout& layout);

// True when the whitelist allows the tool by one of its bundle identifiers, process names or
// Team IDs (an entry's optional "TeamIds").
bool IsToolWhitelisted(const RemoteTool& tool, const RatWhitelist& whitelist);

// True for a clean absolute path in the system's own folders (/System, /usr, /bin, /sbin,
// /Library/Apple), which are never sent to codesign. A path with "." or ".." elements or
// doubled separators is not trusted to be there.
bool IsSystemExecutable(std::string_view path);

using Signer = mac::Signer;

inline constexpr std::size_t kSignerCacheCapacity = 4096;
// New codesign runs per daemon cycle, so that the first cycles after login stay short.
inline constexpr std::size_t kSignerChecksPerCycle = 8;

// Signers remembered by path, size and modification time, so an unchanged file is read once.
// Bounded: past `capacity` entries the oldest one is dropped.
struct SignerCache {
  struct Entry {
    platform::FileStamp stamp;
    Signer signer;
  };
  std::size_t capacity = kSignerCacheCapacity;
  std::unordered_map<std::string, Entry> entries;
  std::deque<std::string> order;  // oldest first
};

// What the catalogue match decided for each process, so that a process seen in the last scan is
// not matched again: the program a process runs does not change while it runs (the PID and its
// start time name it). Valid only for the catalogue and whitelist of `fingerprint`; entries for
// processes that are gone are dropped at each scan, so it never holds more than the processes.
struct ProcessVerdicts {
  struct Verdict {
    std::int64_t started = 0;
    std::size_t path_hash = 0;  // of the path the process was listed with
    std::string tool;           // the tool's Name; empty for no tool
    std::string how;
  };
  std::string fingerprint;
  std::unordered_map<int, Verdict> by_pid;
};

// One process that is a catalogue tool.
struct CatalogueHit {
  mac::Process process;
  std::string name;        // the tool's Name
  std::string executable;  // the process's path
  std::string how;         // "by name", "by path", "by signer <Team ID>"
};

struct CatalogueScan {
  std::vector<CatalogueHit> hits;    // in listing order
  std::size_t signer_checks = 0;     // codesign runs made
  std::size_t signer_unchecked = 0;  // paths left for a later scan by the limit
};

// Matches every listed process whose identifier is not in `skip` against the tools the
// whitelist does not allow: by name, then by path, then by signer (the port asked at most
// `max_new_checks` times for paths the cache does not know; files are looked at through
// sysroot). Catalogue order decides which tool a process is. With `verdicts`, a process already
// decided under the same catalogue and whitelist is taken from there.
CatalogueScan FindCatalogueTools(mac::Port& port, const RemoteToolCatalogue& catalogue,
                                 const RatWhitelist& whitelist,
                                 const std::vector<mac::Process>& processes,
                                 const std::set<int>& skip, SignerCache& cache,
                                 std::size_t max_new_checks, ProcessVerdicts* verdicts = nullptr);

// True for an absolute path without "." or ".." elements, doubled or trailing separators.
bool IsCleanAbsolute(std::string_view path);

// What an uninstall removes for a process at `executable`: its outermost application bundle
// when the path lies inside one, else the file itself.
std::string InstalledItemOf(std::string_view executable);

}  // namespace trellax
