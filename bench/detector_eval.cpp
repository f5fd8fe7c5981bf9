// Runs the scam detector over windows given as JSON lines on standard input, one answer line per
// input line on standard output, so that a script can score it on pages gathered elsewhere:
//
//   in:  {"id": ..., "browser": "Safari", "title": "...", "address": "...", "text": "..."}
//   out: {"id": ...,"found":true,"description":"Safari: toll-free number"}
//
// Members other than these are ignored; the last three inputs may be empty or missing. Each
// window is judged by the daemon's own code (JudgeWindow): the page text is used only when the
// title and address alone ask for it and the browser gives page text (Safari), cut as the
// daemon's read cuts it.
// A line that does not parse is answered with found false (its id echoed when it has one).
#include <iostream>
#include <string>

#include "common/json_read.h"
#include "common/json_write.h"
#include "mac/commands.h"
#include "trellax/detector.h"
#include "trellax/lockup.h"

namespace {

const json::Value* MemberOf(const json::Value& object, std::string_view key) {
  const json::Value* found = nullptr;
  for (const json::Member& member : object.members) {
    if (member.key == key) found = &member.value;  // the last of duplicates wins
  }
  return found;
}

std::string_view TextOf(const json::Value& object, std::string_view key) {
  const json::Value* value = MemberOf(object, key);
  return value != nullptr && value->kind == json::Value::Kind::kString ? value->text
                                                                       : std::string_view();
}

// The id as it was written: a string, a number, a boolean; null when there is none or it is
// anything else.
void WriteId(json::Writer& out, const json::Value* id) {
  const json::Value::Kind kind = id != nullptr ? id->kind : json::Value::Kind::kNull;
  switch (kind) {
    case json::Value::Kind::kString:
      out.String(id->text);
      return;
    case json::Value::Kind::kNumber:
      if (id->integer) {
        out.Int(static_cast<std::int64_t>(id->number));
      } else {
        out.Double(id->number);
      }
      return;
    case json::Value::Kind::kBool:
      out.Bool(id->boolean);
      return;
    default:
      out.Null();
      return;
  }
}

std::string Answer(std::string_view line) {
  json::Writer out;
  out.BeginObject();
  Result<json::Value> parsed = json::Parse(line);
  if (!parsed.ok() || parsed.value.kind != json::Value::Kind::kObject) {
    out.Key("id").Null();
    out.Key("found").Bool(false);
    out.Key("description").String("");
    out.EndObject();
    return out.text();
  }
  const json::Value& row = parsed.value;
  // The browser as the daemon knows it; a name it does not ask gives no page text.
  const std::string_view label = TextOf(row, "browser");
  trellax::BrowserQuery query{mac::Browser::kSafari, label, label, false};
  for (const trellax::BrowserQuery& known : trellax::kBrowserQueries) {
    if (known.label == label) query = known;
  }
  const mac::BrowserWindow window{1, std::string(TextOf(row, "title")),
                                  std::string(TextOf(row, "address"))};
  const std::string_view text = TextOf(row, "text");
  const trellax::detector::Finding finding =
      trellax::JudgeWindow(query, window, [&]() -> std::optional<std::string> {
        // As the port cuts it.
        return mac::CutText(text, trellax::kPageTextLimit);
      });
  out.Key("id");
  WriteId(out, MemberOf(row, "id"));
  out.Key("found").Bool(finding.found);
  out.Key("description").String(finding.description);
  out.EndObject();
  return out.text();
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::cout << Answer(line) << '\n' << std::flush;
  }
  return 0;
}
