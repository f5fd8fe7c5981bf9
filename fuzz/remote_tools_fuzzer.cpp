// "remote_tools.json" through trellax::RemoteToolsFromJson, and the same bytes as a process
// listing through mac::ParseProcessListing and the catalogue match:
//   - the same file always reads the same; only a JSON object is accepted, and every text of an
//     accepted catalogue is valid UTF-8;
//   - every listed process has a positive identifier found on no other line, a path without a
//     line break and a short name of at most 16 bytes;
//   - every tool of an accepted catalogue with a process name is found under that name (or an
//     earlier tool is), in a listing that never needs codesign;
//   - text shown from a listing carries no control characters.
#include <set>

#include "common/escape.h"
#include "fuzz_support.h"
#include "trellax/remote_tools.h"

namespace {

bool SameCatalogue(const Result<trellax::RemoteToolCatalogue>& a,
                   const Result<trellax::RemoteToolCatalogue>& b) {
  if (a.ok() != b.ok()) return false;
  if (!a.ok()) return a.error == b.error;
  if (a.value.Tools.size() != b.value.Tools.size()) return false;
  for (std::size_t i = 0; i < a.value.Tools.size(); ++i) {
    const trellax::RemoteTool& x = a.value.Tools[i];
    const trellax::RemoteTool& y = b.value.Tools[i];
    if (x.Name != y.Name || x.BundleIds != y.BundleIds || x.ProcessNames != y.ProcessNames ||
        x.TeamIds != y.TeamIds || x.SigningIds != y.SigningIds || x.AppPaths != y.AppPaths ||
        x.Source != y.Source) {
      return false;
    }
  }
  return true;
}

void CheckListing(std::string_view text) {
  const std::vector<mac::Process> listed = mac::ParseProcessListing(text);
  std::set<int> pids;
  for (const mac::Process& process : listed) {
    FUZZ_REQUIRE(process.pid > 0, "an identifier that is not positive");
    FUZZ_REQUIRE(pids.insert(process.pid).second, "an identifier listed twice");
    FUZZ_REQUIRE(process.name.size() <= mac::kProcessNameBytes, "a short name too long");
    FUZZ_REQUIRE(!process.path.empty() && process.path.find('\n') == std::string::npos,
                 "an empty path or one with a line break");
    for (char c : escape::ForLine(process.path)) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_REQUIRE(byte >= 0x20 && byte != 0x7f, "a control character shown");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);
  CheckListing(text);

  const Result<trellax::RemoteToolCatalogue> catalogue = trellax::RemoteToolsFromJson(text);
  FUZZ_REQUIRE(SameCatalogue(catalogue, trellax::RemoteToolsFromJson(text)),
               "the same file read differently");
  if (!catalogue.ok()) return 0;
  const Result<json::Value> doc = json::Parse(text);
  FUZZ_REQUIRE(doc.ok() && doc.value.kind == json::Value::Kind::kObject,
               "accepted a file that is not a JSON object");

  std::string listing;
  std::vector<std::string> expected;
  int pid = 1;
  for (const trellax::RemoteTool& tool : catalogue.value.Tools) {
    std::vector<const std::string*> texts = {&tool.Name, &tool.Source};
    for (const auto* list :
         {&tool.BundleIds, &tool.ProcessNames, &tool.TeamIds, &tool.SigningIds, &tool.AppPaths}) {
      for (const std::string& item : *list) texts.push_back(&item);
    }
    for (const std::string* s : texts) {
      FUZZ_REQUIRE(fuzz_support::IsValidUtf8(*s), "a text with invalid UTF-8");
    }
    for (const std::string& name : tool.ProcessNames) {
      // Names a listing line can carry whole: no line break or slash, not blank at the start.
      if (name.empty() || name.find_first_of("\n/") != std::string::npos || name[0] == ' ' ||
          name[0] == '\t') {
        continue;
      }
      listing += std::to_string(pid) + " 501 Wed Dec 16 08:57:59 2026 /fuzz/" + name + "\n";
      expected.push_back(std::to_string(pid++));
    }
  }
  trellax::SignerCache cache;
  // With no signer checks allowed, the port is never asked.
  const trellax::CatalogueScan scan =
      trellax::FindCatalogueTools(mac::SystemPort(), catalogue.value, trellax::RatWhitelist{},
                                  mac::ParseProcessListing(listing), {}, cache, 0);
  FUZZ_REQUIRE(scan.signer_checks == 0 && cache.entries.empty(), "codesign ran past its limit");
  std::vector<std::string> found;
  for (const trellax::CatalogueHit& hit : scan.hits) {
    found.push_back(std::to_string(hit.process.pid));
  }
  FUZZ_REQUIRE(found == expected, "a tool not found under its own process name");
  return 0;
}
