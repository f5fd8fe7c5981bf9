// "rat_whitelist.json" through trellax::RatWhitelistFromJson:
//   - an accepted list has at least one tool and only valid UTF-8 texts, and only a document that
//     parses as a JSON object is accepted;
//   - RatWhitelistToJson of an accepted list reads back as the same list (and writing that again
//     gives the same text), also with the keys in another letter case;
//   - every tool of an accepted list is allowed by each of its process names and by its non-empty
//     bundle identifier, in any letter case of ASCII;
//   - the same file always reads the same.
#include "fuzz_support.h"
#include "trellax/whitelist.h"

namespace {

std::string AsciiUpper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The list written with its keys in other letter cases ("BUNDLEID", "processnames", ...).
std::string UpperKeys(const trellax::RatWhitelist& list) {
  json::Writer w(json::Layout::kCompact);
  w.BeginObject();
  w.Key("SCHEMAVERSION").String(list.SchemaVersion);
  w.Key("description").String(list.Description);
  w.Key("AUTHORIZEDTOOLS").BeginArray();
  for (const trellax::AuthorizedTool& tool : list.AuthorizedTools) {
    w.BeginObject();
    w.Key("NAME").String(tool.Name);
    w.Key("BUNDLEID").String(tool.BundleID);
    w.Key("processnames").BeginArray();
    for (const std::string& name : tool.ProcessNames) w.String(name);
    w.EndArray();
    w.Key("REASON").String(tool.Reason);
    if (!tool.TeamIds.empty()) {
      w.Key("teamids").BeginArray();
      for (const std::string& team : tool.TeamIds) w.String(team);
      w.EndArray();
    }
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return w.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);
  const std::optional<trellax::RatWhitelist> list = trellax::RatWhitelistFromJson(text);
  FUZZ_REQUIRE(list == trellax::RatWhitelistFromJson(text), "the same file read differently");
  if (!list) return 0;

  const Result<json::Value> doc = json::Parse(text);
  FUZZ_REQUIRE(doc.ok() && doc.value.kind == json::Value::Kind::kObject,
               "accepted a file that is not a JSON object");
  FUZZ_REQUIRE(!list->AuthorizedTools.empty(), "accepted a list without tools");
  std::vector<const std::string*> texts = {&list->SchemaVersion, &list->Description};
  for (const trellax::AuthorizedTool& tool : list->AuthorizedTools) {
    for (const std::string* s : {&tool.Name, &tool.BundleID, &tool.Reason}) texts.push_back(s);
    for (const std::string& name : tool.ProcessNames) texts.push_back(&name);
    for (const std::string& team : tool.TeamIds) texts.push_back(&team);
  }
  for (const std::string* s : texts) {
    FUZZ_REQUIRE(fuzz_support::IsValidUtf8(*s), "a text with invalid UTF-8");
  }

  const std::string written = trellax::RatWhitelistToJson(*list);
  FUZZ_REQUIRE(written.ends_with("}\n"), "the written list does not end in a line break");
  const std::optional<trellax::RatWhitelist> back = trellax::RatWhitelistFromJson(written);
  FUZZ_REQUIRE(back == list, "the written list reads back as another list");
  FUZZ_REQUIRE(trellax::RatWhitelistToJson(*back) == written, "writing again changes the text");
  FUZZ_REQUIRE(trellax::RatWhitelistFromJson(UpperKeys(*list)) == list,
               "keys in another letter case read differently");

  for (const trellax::AuthorizedTool& tool : list->AuthorizedTools) {
    for (const std::string& name : tool.ProcessNames) {
      FUZZ_REQUIRE(trellax::IsWhitelisted(name, "", *list), "a listed process name not allowed");
      FUZZ_REQUIRE(trellax::IsWhitelisted(AsciiUpper(name), "", *list),
                   "a listed process name in capitals not allowed");
    }
    if (!tool.BundleID.empty()) {
      FUZZ_REQUIRE(trellax::IsWhitelisted("\x01 no such process", tool.BundleID, *list),
                   "a listed bundle identifier not allowed");
      FUZZ_REQUIRE(trellax::IsWhitelisted("\x01 no such process", AsciiUpper(tool.BundleID), *list),
                   "a listed bundle identifier in capitals not allowed");
    }
  }
  return 0;
}
