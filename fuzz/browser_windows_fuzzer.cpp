// The browsers' answers, which a scam page writes: the windows query's records
// (mac::ParseWindowRecords) and the detector on every window they hold, the input also read as
// a page's text:
//   - every non-empty line is one window, none lost or split;
//   - a window written back in the query's escaped form reads back the same;
//   - a page text cut to a limit is a prefix of at most that many bytes that never ends inside
//     a character of a valid text;
//   - the detector's description is empty exactly when nothing is found, and otherwise the
//     browser's label, ": " and one of its fixed phrases or signal names, never the page's text;
//     a vendor's page is never found, and a verdict with the text never asks for the text again.
#include <algorithm>

#include "fuzz_support.h"
#include "mac/commands.h"
#include "trellax/detector.h"
#include "trellax/lockup.h"

namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

size_t NonEmptyLines(std::string_view text) {
  size_t lines = 0;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (!line.empty()) ++lines;
    start = end + 1;
  }
  return lines;
}

bool Allowed(std::string_view what) {
  namespace d = trellax::detector;
  if (std::find(trellax::ScamKeywords.begin(), trellax::ScamKeywords.end(), what) !=
      trellax::ScamKeywords.end()) {
    return true;
  }
  return what == d::kTollFreeSignal || what == d::kAlertWordingSignal ||
         what == d::kScamAddressSignal || what == d::kPageTextSignal;
}

void CheckFinding(const trellax::detector::Finding& f, std::string_view label, bool with_text) {
  FUZZ_REQUIRE(f.found == !f.description.empty(), "a description exactly when found");
  if (f.found) {
    const std::string prefix = std::string(label) + ": ";
    FUZZ_REQUIRE(f.description.starts_with(prefix), f.description);
    FUZZ_REQUIRE(Allowed(std::string_view(f.description).substr(prefix.size())), f.description);
  }
  FUZZ_REQUIRE(f.vendor_phrase.empty() || !f.found, "a vendor's page is never found");
  FUZZ_REQUIRE(!(with_text && f.wants_text), "the text was given");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz_support::Text(data, size);
  const std::vector<mac::BrowserWindow> windows = mac::ParseWindowRecords(input);
  FUZZ_REQUIRE(windows.size() == NonEmptyLines(input), "one window a non-empty line");

  for (const mac::BrowserWindow& window : windows) {
    const std::string record = std::to_string(window.id) + "\t" + Escaped(window.title) + "\t" +
                               Escaped(window.address) + "\n";
    const std::vector<mac::BrowserWindow> again = mac::ParseWindowRecords(record);
    FUZZ_REQUIRE(again.size() == 1 && again[0].id == window.id && again[0].title == window.title &&
                     again[0].address == window.address,
                 record);
  }

  const size_t limit = size % 97;
  const std::string cut = mac::CutText(input, limit);
  FUZZ_REQUIRE(cut.size() <= limit && input.starts_with(cut), "a prefix within the limit");
  if (fuzz_support::IsValidUtf8(input)) {
    FUZZ_REQUIRE(fuzz_support::IsValidUtf8(cut), "whole characters only");
  }

  // Only the first few windows: the detector is linear, the fuzzer's time is not.
  for (size_t i = 0; i < windows.size() && i < 4; ++i) {
    const mac::BrowserWindow& window = windows[i];
    for (const trellax::BrowserQuery& query : trellax::kBrowserQueries) {
      const trellax::detector::Finding first =
          trellax::detector::ExamineWindow({query.label, window.title, window.address, {}});
      CheckFinding(first, query.label, false);
      const trellax::detector::Finding judged = trellax::JudgeWindow(
          query, window, [&]() -> std::optional<std::string> { return std::string(input); });
      CheckFinding(judged, query.label, !input.empty() && first.wants_text && query.page_text);
    }
  }
  return 0;
}
