// json::Parse on arbitrary bytes. Beyond surviving any input at any depth:
//   - the same input always gives the same outcome;
//   - every text of an accepted document (keys and strings) is valid UTF-8;
//   - an accepted document written back with json::Writer, compact or indented, reads back equal,
//     and writing that again gives the same text;
//   - where the input needs none of our repairs (valid UTF-8, no NUL, no surrogate escape, no
//     byte order mark), the verdict agrees with nlohmann's own strict acceptor, except for our
//     limits on nesting and on the number of values, and numbers beyond double's range, which
//     only we accept.
#include <nlohmann/json.hpp>

#include "fuzz_support.h"

namespace {

bool NeedsRepair(std::string_view text) {
  if (!fuzz_support::IsValidUtf8(text)) return true;
  if (text.find('\0') != std::string_view::npos) return true;
  if (text.starts_with("\xEF\xBB\xBF")) return true;
  for (std::size_t at = text.find("\\u"); at != std::string_view::npos;
       at = text.find("\\u", at + 1)) {
    if (at + 2 < text.size() && (text[at + 2] == 'd' || text[at + 2] == 'D')) return true;
  }
  return false;
}

bool HasInfiniteNumber(const json::Value& root) {
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->kind == json::Value::Kind::kNumber && !std::isfinite(v->number)) return true;
    for (const json::Value& item : v->items) pending.push_back(&item);
    for (const json::Member& member : v->members) pending.push_back(&member.value);
  }
  return false;
}

std::string Written(const json::Value& doc, json::Layout layout) {
  json::Writer w(layout);
  fuzz_support::Rewrite(doc, w);
  return w.text();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);
  const Result<json::Value> doc = json::Parse(text);
  const Result<json::Value> again = json::Parse(text);
  FUZZ_REQUIRE(doc.ok() == again.ok() && doc.error == again.error, "Parse is deterministic");

  const bool judged_alone = !NeedsRepair(text);
  if (!doc.ok()) {
    FUZZ_REQUIRE(!doc.error->empty(), "a rejection says why");
    const bool over_a_limit = doc.error->find("nested deeper than") != std::string::npos ||
                              doc.error->find("more than") != std::string::npos;
    if (judged_alone && !over_a_limit) {
      FUZZ_REQUIRE(!nlohmann::json::accept(text.begin(), text.end()),
                   "rejected a document the strict parser accepts");
    }
    return 0;
  }

  if (judged_alone && !HasInfiniteNumber(doc.value)) {
    FUZZ_REQUIRE(nlohmann::json::accept(text.begin(), text.end()),
                 "accepted a document the strict parser rejects");
  }
  for (const std::string* s : fuzz_support::AllTexts(doc.value)) {
    FUZZ_REQUIRE(fuzz_support::IsValidUtf8(*s), "an accepted document holds invalid UTF-8");
  }

  for (json::Layout layout : {json::Layout::kCompact, json::Layout::kIndented}) {
    const std::string written = Written(doc.value, layout);
    const Result<json::Value> back = json::Parse(written);
    FUZZ_REQUIRE(back.ok(), "the written form of an accepted document does not parse");
    FUZZ_REQUIRE(fuzz_support::SameDocument(doc.value, back.value),
                 "the written form reads back different");
    FUZZ_REQUIRE(Written(back.value, layout) == written, "writing again changes the text");
  }
  return 0;
}
