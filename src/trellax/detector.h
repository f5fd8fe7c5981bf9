// Deciding whether one browser window shows a tech-support scam page, from what the browser
// tells about it: the window's title, its active tab's address and, where the browser gives
// it, the page's visible text. A pure function of those texts: no process, no file, no clock.
//
// The decision takes two steps, the way the daemon asks the browsers. First the title and the
// address alone; that answer says whether the page's text could change it. Only then, and only
// for such a window, is the text read and the same function asked again with it:
//
//   Finding f = ExamineWindow({label, title, address, {}});
//   if (f.wants_text) {
//     if (std::optional<std::string> text = ReadPageText(...)) {
//       f = ExamineWindow({label, title, address, *text});
//     }
//   }
//
// The first stage is the title rule of lockup.h: a title holding one of ScamKeywords gives
// "<label>: <phrase>" (not on a vendor's own site, see IsVendorHost), unless the title, address
// or text show an article about scams, or a bank's or shop's own page (see the phrases that
// evidence may veto in detector.cpp). Every other signal gives "<label>: <signal>" with one of
// the fixed names below. A description never holds any of the page's own text.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace trellax::detector {

// Signal names, the part of a description after "<label>: ".
inline constexpr std::string_view kTollFreeSignal = "toll-free number";
inline constexpr std::string_view kAlertWordingSignal = "security alert wording";
inline constexpr std::string_view kScamAddressSignal = "scam hosting address";
inline constexpr std::string_view kPageTextSignal = "scam page text";

struct Window {
  std::string_view browser;  // the browser's label, e.g. "Safari"
  std::string_view title;
  std::string_view address;  // the active tab's address; empty when unknown
  std::string_view text;     // the page's visible text; empty when not read
};

struct Finding {
  bool found = false;
  std::string description;  // "<label>: <phrase or signal>" when found, else empty
  // Only from an examination without text: the page's text could change the answer (a
  // suspicious window, or a title phrase that an article's or shop's text would veto). When the
  // text cannot be had, `found` and `description` stand as they are.
  bool wants_text = false;
  // The title phrase (one of ScamKeywords) passed over because the page is on a vendor's own
  // site (see IsVendorHost); empty otherwise.
  std::string_view vendor_phrase;
};

// The decision for one window (see the top of this file). Cheap: no allocation beyond the
// normalised copies of the texts; linear in their length.
Finding ExamineWindow(const Window& window);

// ---- The text forms that matching sees ----

// The matching form: NFKC with case folding; default-ignorable and other format characters
// (zero-width blanks and joiners, soft hyphens, direction marks) dropped; every dash as '-';
// every blank, line break and control as ' ', runs of them as one ' ', none at either end;
// digits of every script and enclosed or circled digits as ASCII digits. Invalid UTF-8 reads as
// U+FFFD.
std::string NormalizeForMatching(std::string_view text);

// The same form the long way: the whole text through ICU's NFKC case folding at once.
// NormalizeForMatching sends only the stretches around non-ASCII characters through ICU and
// lower-cases the ASCII between them itself; its tests hold it to this one.
std::string NormalizeForMatchingThroughIcu(std::string_view text);

// A look-alike skeleton of a matching form, for words: Cyrillic and Greek letters that imitate
// Latin ones become those Latin letters, and a digit 0 or 1 (at most two in a row) between two
// letters becomes o or l ("c0mputer" -> "computer"); four or more single letters spelt out
// with one separator between them are joined ("s.u.p.p.o.r.t" -> "support"). Digits anywhere
// else stay digits, so numbers ("1-800-", "0x80070") keep their form.
std::string LookAlikeSkeleton(std::string_view normalized);

// One entry of the skeleton's letter table: `from` reads as `to`.
struct LookAlike {
  char32_t from;
  char to;
};
// Every entry, for checking against Unicode's confusables data.
std::span<const LookAlike> LookAlikeTable();

// The first of ScamKeywords, in their order, that a text holds: numbers on its matching form
// (digits stay digits), words also on its look-alike skeleton.
std::optional<std::string_view> MatchScamPhrase(std::string_view normalized,
                                                std::string_view skeleton);

// ---- Pieces of the decision, for its tests ----

// Whether the text holds a freephone number: North American 800, 833, 844, 855, 866, 877 or
// 888 (with or without the country code 1 or +1, any separators between digit groups), or
// another country's freephone form written with its international or national prefix. Works
// on a matching form.
bool HasTollFreeNumber(std::string_view normalized);

// What an address says about the page.
enum class AddressKind {
  kUnknown,      // empty or not http(s)
  kOrdinary,     // nothing suspicious
  kVendor,       // a vendor's own site (IsVendorHost)
  kFreeHosting,  // free static or application hosting, a storage bucket, a raw IP address, a
                 // punycode host
  kScamHost      // a host that names itself like a scam: a vendor's name with alarm words, a
                 // punycode look-alike of a vendor, alarm words on free hosting
};
AddressKind ClassifyAddress(std::string_view address);

}  // namespace trellax::detector
