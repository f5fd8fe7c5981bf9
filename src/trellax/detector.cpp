#include "trellax/detector.h"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cctype>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "common/unicode.h"
#include "trellax/lockup.h"

namespace trellax::detector {
namespace {

// ---- Normalisation ----

const icu::Normalizer2* NfkcCasefold() {
  static const icu::Normalizer2* const normalizer = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFKCCasefoldInstance(status);
    return U_SUCCESS(status) ? n : nullptr;
  }();
  return normalizer;
}

// ---- Eight bytes at a time ----

// The passes over a page's text skip ahead a word of eight bytes at a time while no byte of it
// can matter, and look at the bytes of any other word one by one.
constexpr size_t kWordBytes = sizeof(uint64_t);
constexpr uint64_t kOnes = 0x0101010101010101ULL;
constexpr uint64_t kTopBits = 0x8080808080808080ULL;

uint64_t LoadWord(const char* at) {
  uint64_t word = 0;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The top bit of each byte of `word` that lies in [low, high], both ASCII. Exact for every
// byte: no sum carries into the next byte, and bytes from 0x80 up never count.
constexpr uint64_t BytesBetween(uint64_t word, unsigned char low, unsigned char high) {
  const uint64_t low7 = word & ~kTopBits;
  return (low7 + kOnes * (0x80U - low)) & ~(low7 + kOnes * (0x7FU - high)) & ~word & kTopBits;
}

// Each byte's bit of `mask` moved to the byte before it in memory.
constexpr uint64_t FromNextByte(uint64_t mask) {
  return std::endian::native == std::endian::little ? mask >> 8 : mask << 8;
}

// How many bytes in memory come before the first byte marked in `mask`, which is not 0.
size_t BytesBeforeFirstMarked(uint64_t mask) {
  const int bits =
      std::endian::native == std::endian::little ? std::countr_zero(mask) : std::countl_zero(mask);
  return static_cast<size_t>(bits) / 8;
}

// The end of the run of ASCII bytes that starts at `from`.
size_t AsciiRunEnd(std::string_view text, size_t from) {
  size_t i = from;
  while (i + kWordBytes <= text.size() && (LoadWord(text.data() + i) & kTopBits) == 0) {
    i += kWordBytes;
  }
  while (i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) ++i;
  return i;
}

// The length of the well-formed UTF-8 sequence at `at` (the Unicode Standard's table of
// well-formed byte sequences: no overlong forms, surrogates or code points above U+10FFFF), or 0.
size_t WellFormedLength(std::string_view text, size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (at + length > text.size()) return 0;
  for (size_t k = 1; k < length; ++k) {
    const auto byte = static_cast<unsigned char>(text[at + k]);
    if (byte < low || byte > high) return 0;
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

bool IsValidUtf8(std::string_view text) {
  for (size_t at = 0; at < text.size();) {
    const size_t length = WellFormedLength(text, at);
    if (length == 0) return false;
    at += length;
  }
  return true;
}

// What each ASCII byte becomes in the matching form: NFKC case folding of ASCII is lower-casing,
// and controls, space and DEL are blanks (' ').
constexpr std::array<char, 128> kAsciiForm = [] {
  std::array<char, 128> form{};
  for (int c = 0; c < 0x80; ++c) {
    const bool blank = c <= 0x20 || c == 0x7F;
    form[c] = static_cast<char>(blank ? ' ' : c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  }
  return form;
}();

void AppendUtf8(std::string& out, UChar32 c) {
  char buffer[U8_MAX_LENGTH];
  int32_t length = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buffer), length, U8_MAX_LENGTH, c, error);
  if (!error) out.append(buffer, static_cast<size_t>(length));
}

// What one code point of the NFKC case-folded text becomes: a blank, nothing, an ASCII
// stand-in, or itself.
enum class Role { kBlank, kDrop, kAscii, kKeep };

Role RoleOf(UChar32 c, char& ascii) {
  if (c < 0x80) {
    if (c <= 0x20 || c == 0x7F) return Role::kBlank;
    ascii = static_cast<char>(c);
    return Role::kAscii;
  }
  if (u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT)) return Role::kDrop;
  switch (u_charType(c)) {
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_CONTROL_CHAR:
      return Role::kBlank;
    case U_FORMAT_CHAR:
      return Role::kDrop;
    case U_DASH_PUNCTUATION:
      ascii = '-';
      return Role::kAscii;
    case U_DECIMAL_DIGIT_NUMBER: {
      const int32_t value = u_charDigitValue(c);
      if (value < 0 || value > 9) return Role::kKeep;
      ascii = static_cast<char>('0' + value);
      return Role::kAscii;
    }
    case U_OTHER_NUMBER: {
      // Enclosed digits that compatibility mapping leaves alone (dingbat circles).
      const double value = u_getNumericValue(c);
      if (value < 0 || value > 9 || value != static_cast<int>(value)) return Role::kKeep;
      ascii = static_cast<char>('0' + static_cast<int>(value));
      return Role::kAscii;
    }
    default:
      break;
  }
  if (c == 0x2212 || c == 0x2043) {  // minus sign, hyphen bullet
    ascii = '-';
    return Role::kAscii;
  }
  return Role::kKeep;
}

// Blank runs to one blank, none at the ends. A blank is written at once, unless the output is
// empty or already ends with one; Finish() takes back a blank left at the end. Nothing else is
// ever written as ' ', so a ' ' at the end is always such a blank.
class Collapser {
 public:
  explicit Collapser(std::string& out) : out_(out) {}
  void Blank() {
    if (!out_.empty() && out_.back() != ' ') out_ += ' ';
  }
  void Char(char c) { out_ += c; }
  void CodePoint(UChar32 c) { AppendUtf8(out_, c); }
  // A run of ASCII bytes, each as kAsciiForm has it: the same as Blank() or Char() for each.
  void AsciiRun(std::string_view run) {
    const size_t start = out_.size();
    out_.resize(start + run.size());
    char* const begin = out_.data();
    char* p = begin + start;
    char last = p == begin ? ' ' : p[-1];
    for (size_t i = 0; i < run.size();) {
      // Eight bytes at once when each is written: no blank but spaces, no two side by side, and
      // none first after a blank. Then lower-casing is all there is to do.
      if (i + kWordBytes <= run.size()) {
        const uint64_t word = LoadWord(run.data() + i);
        const uint64_t blanks = BytesBetween(word, 0, ' ') | BytesBetween(word, 0x7F, 0x7F);
        if (blanks == BytesBetween(word, ' ', ' ') && (blanks & FromNextByte(blanks)) == 0 &&
            (run[i] != ' ' || last != ' ')) {
          const uint64_t lowered = word | (BytesBetween(word, 'A', 'Z') >> 2);  // 0x80 -> 0x20
          std::memcpy(p, &lowered, sizeof lowered);
          p += kWordBytes;
          i += kWordBytes;
          last = kAsciiForm[static_cast<unsigned char>(run[i - 1]) & 0x7F];
          continue;
        }
      }
      const char form = kAsciiForm[static_cast<unsigned char>(run[i++]) & 0x7F];
      *p = form;
      p += form != ' ' || last != ' ' ? 1 : 0;
      last = form;
    }
    out_.resize(static_cast<size_t>(p - begin));
  }
  void Finish() {
    if (!out_.empty() && out_.back() == ' ') out_.pop_back();
  }
  // Calls as a FormRecorder wrote them down.
  void Replay(std::string_view form) {
    for (const char c : form) {
      if (c == ' ') {
        Blank();
      } else {
        out_ += c;
      }
    }
  }

 private:
  std::string& out_;
};

// Valid UTF-8 through ICU's NFKC case folding, then each code point through RoleOf into
// `collapse` (a Collapser or a FormRecorder). `folded` is scratch space.
template <typename Sink>
void FoldThroughIcu(std::string_view text, Sink& collapse, std::string& folded) {
  folded.clear();
  const icu::Normalizer2* normalizer = NfkcCasefold();
  UErrorCode status = U_ZERO_ERROR;
  if (normalizer != nullptr) {
    icu::StringByteSink<std::string> sink(&folded, static_cast<int32_t>(text.size()));
    normalizer->normalizeUTF8(0, icu::StringPiece(text.data(), static_cast<int32_t>(text.size())),
                              sink, nullptr, status);
  }
  if (normalizer == nullptr || U_FAILURE(status)) folded = unicode::ToLower(text);
  const auto* bytes = reinterpret_cast<const uint8_t*>(folded.data());
  for (size_t k = 0; k < folded.size();) {
    UChar32 c = 0;
    U8_NEXT_OR_FFFD(bytes, k, folded.size(), c);
    char ascii = 0;
    switch (RoleOf(c, ascii)) {
      case Role::kBlank:
        collapse.Blank();
        break;
      case Role::kDrop:
        break;
      case Role::kAscii:
        collapse.Char(ascii >= 'A' && ascii <= 'Z' ? static_cast<char>(ascii - 'A' + 'a') : ascii);
        break;
      case Role::kKeep:
        collapse.CodePoint(c);
        break;
    }
  }
}

// The calls a Collapser would get, written down: ' ' for Blank(), the bytes of the others.
class FormRecorder {
 public:
  explicit FormRecorder(std::string& form) : form_(form) {}
  void Blank() { form_ += ' '; }
  void Char(char c) { form_ += c; }
  void CodePoint(UChar32 c) { AppendUtf8(form_, c); }

 private:
  std::string& form_;
};

// One code point as ICU's NFKC case folding sees it: whether it always has a normalisation
// boundary before or after it, and what it comes to standing alone between two boundaries.
struct FoldedCodePoint {
  static constexpr uint8_t kNotKept = 0xFF;  // `length` when the form is too long to keep

  UChar32 code_point = -1;
  bool boundary_before = false;
  bool boundary_after = false;
  uint8_t length = 0;  // of `form`
  std::array<char, 12> form{};
};

// The code point's entry, from a small table of the ones seen last on this thread: a page uses
// few distinct characters besides ASCII, and each costs several look-ups in ICU's data. Each
// code point has two places; a new one takes the first, moving what was there to the second.
const FoldedCodePoint& FoldedAlone(UChar32 c, std::string& scratch) {
  constexpr size_t kSets = 256;
  thread_local std::array<FoldedCodePoint, 2 * kSets> seen;
  const uint32_t hash = static_cast<uint32_t>(c) * 2654435761U;
  const size_t set = size_t{2} * (hash >> 24);
  if (seen[set].code_point == c) return seen[set];
  if (seen[set + 1].code_point == c) return seen[set + 1];
  seen[set + 1] = seen[set];
  FoldedCodePoint& entry = seen[set];
  const icu::Normalizer2* normalizer = NfkcCasefold();
  entry.code_point = c;
  entry.boundary_before = normalizer != nullptr && normalizer->hasBoundaryBefore(c);
  entry.boundary_after = normalizer != nullptr && normalizer->hasBoundaryAfter(c);
  std::string utf8;
  AppendUtf8(utf8, c);
  std::string form;
  FormRecorder recorder(form);
  FoldThroughIcu(utf8, recorder, scratch);
  entry.length = FoldedCodePoint::kNotKept;
  if (form.size() <= entry.form.size()) {
    std::copy(form.begin(), form.end(), entry.form.begin());
    entry.length = static_cast<uint8_t>(form.size());
  }
  return entry;
}

// A stretch of valid UTF-8 (other characters, perhaps after one ASCII character) as
// FoldThroughIcu would fold it whole. ICU promises that a text may be normalised in pieces cut
// where a character always has a boundary before or after it; a piece of one code point comes
// from FoldedAlone, any other goes through ICU.
void FoldStretch(std::string_view stretch, Collapser& collapse, std::string& folded) {
  size_t piece = 0;  // where the piece not yet written starts
  // The piece's code point while it has only one (a copy: a later look-up may reuse its place).
  FoldedCodePoint alone;
  bool single = false;
  bool boundary_after_last = false;
  auto write_piece = [&](size_t end) {
    if (single && alone.length != FoldedCodePoint::kNotKept) {
      collapse.Replay(std::string_view(alone.form.data(), alone.length));
    } else {
      FoldThroughIcu(stretch.substr(piece, end - piece), collapse, folded);
    }
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(stretch.data());
  for (size_t at = 0; at < stretch.size();) {
    UChar32 c = 0;
    size_t next = at;
    U8_NEXT_UNSAFE(bytes, next, c);
    const FoldedCodePoint& entry = FoldedAlone(c, folded);
    if (at > 0 && (boundary_after_last || entry.boundary_before)) {
      write_piece(at);
      piece = at;
    }
    single = at == piece;
    if (single) alone = entry;
    boundary_after_last = entry.boundary_after;
    at = next;
  }
  if (piece < stretch.size()) write_piece(stretch.size());
}

// ---- Look-alikes ----

// Letters of other scripts that read as Latin letters, after case folding. Each entry agrees with
// Unicode's confusables skeleton (the detector's tests check it against ICU's spoof checker).
constexpr std::array<LookAlike, 30> kLookAlikes = {{
    {U'\u0430', 'a'}, {U'\u0435', 'e'}, {U'\u043E', 'o'}, {U'\u0440', 'p'}, {U'\u0441', 'c'},
    {U'\u0443', 'y'}, {U'\u0445', 'x'}, {U'\u0455', 's'}, {U'\u0456', 'i'}, {U'\u0458', 'j'},
    {U'\u04BB', 'h'}, {U'\u04CF', 'i'}, {U'\u0501', 'd'}, {U'\u051B', 'q'}, {U'\u051D', 'w'},
    {U'\u0261', 'g'}, {U'\u0131', 'i'}, {U'\u0269', 'i'}, {U'\u0578', 'n'}, {U'\u057D', 'u'},
    {U'\u0585', 'o'}, {U'\u03B1', 'a'}, {U'\u03B9', 'i'}, {U'\u03BD', 'v'}, {U'\u03BF', 'o'},
    {U'\u03C1', 'p'}, {U'\u03C5', 'u'}, {U'\u03F2', 'c'}, {U'\u03F3', 'j'}, {U'\u1D0F', 'o'},
}};

// The same entries in code point order, for a binary search.
constexpr std::array<LookAlike, kLookAlikes.size()> kLookAlikesByCode = [] {
  std::array<LookAlike, kLookAlikes.size()> sorted = kLookAlikes;
  std::sort(sorted.begin(), sorted.end(),
            [](const LookAlike& a, const LookAlike& b) { return a.from < b.from; });
  return sorted;
}();

// The first bytes of the look-alikes' UTF-8 forms.
constexpr std::array<bool, 256> kLookAlikeLead = [] {
  std::array<bool, 256> lead{};
  for (const LookAlike& entry : kLookAlikes) {
    const auto c = static_cast<uint32_t>(entry.from);
    lead[c < 0x800 ? 0xC0 | (c >> 6) : 0xE0 | (c >> 12)] = true;
  }
  return lead;
}();
static_assert(std::all_of(kLookAlikes.begin(), kLookAlikes.end(),
                          [](const LookAlike& e) { return e.from >= 0x80 && e.from < 0x10000; }));

char LookAlikeOf(UChar32 c) {
  // Most text (accented Latin, CJK) lies outside the table's range.
  if (c < static_cast<UChar32>(kLookAlikesByCode.front().from) ||
      c > static_cast<UChar32>(kLookAlikesByCode.back().from)) {
    return 0;
  }
  const auto* entry = std::lower_bound(
      kLookAlikesByCode.begin(), kLookAlikesByCode.end(), c,
      [](const LookAlike& e, UChar32 code) { return static_cast<UChar32>(e.from) < code; });
  return entry != kLookAlikesByCode.end() && static_cast<UChar32>(entry->from) == c ? entry->to
                                                                                    : '\0';
}

bool IsAsciiLetter(char c) { return c >= 'a' && c <= 'z'; }
bool IsAsciiDigit(char c) { return c >= '0' && c <= '9'; }

constexpr std::array<bool, 256> kIsSpellingSeparator = [] {
  std::array<bool, 256> table{};
  for (char c : {'.', '-', '_', ' ', '*'}) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsSpellingSeparator(char c) { return kIsSpellingSeparator[static_cast<unsigned char>(c)]; }

// How many single letters with one separator between them are spelt out from `i` on; 0 unless
// a letter that begins no longer word stands at `i`.
size_t SpeltLettersAt(std::string_view text, size_t i) {
  const size_t n = text.size();
  if (i + 2 >= n || !IsSpellingSeparator(text[i + 1]) || !IsAsciiLetter(text[i]) ||
      (i > 0 && IsAsciiLetter(text[i - 1]))) {
    return 0;
  }
  const char separator = text[i + 1];
  size_t letters = 0;
  for (size_t j = i;;) {
    if (j + 1 < n && IsAsciiLetter(text[j + 1])) break;  // part of a longer word
    ++letters;
    if (j + 2 < n && text[j + 1] == separator && IsAsciiLetter(text[j + 2])) {
      j += 2;
      continue;
    }
    break;
  }
  return letters;
}

// Words spelt out letter by letter to slip past word lists ("s.u.p.p.o.r.t", "a-p-p-l-e"): four
// or more single letters with the same separator between them are joined, in place.
void JoinSpeltLetters(std::string& text) {
  const size_t n = text.size();
  // Up to the first such word nothing moves. Looking for it, only a letter between a byte that
  // is no letter and a separator needs a closer look.
  size_t i = 0;
  while (i + 2 < n && SpeltLettersAt(text, i) < 4) {
    ++i;
    // A word of eight places is passed at once when none holds a letter with no letter on
    // either side, which a spelt-out letter is.
    while (i > 0 && i + kWordBytes + 1 <= n) {
      const uint64_t letters = BytesBetween(LoadWord(text.data() + i), 'a', 'z');
      const uint64_t letters_before = BytesBetween(LoadWord(text.data() + i - 1), 'a', 'z');
      const uint64_t letters_after = BytesBetween(LoadWord(text.data() + i + 1), 'a', 'z');
      const uint64_t alone = letters & ~letters_before & ~letters_after;
      if (alone != 0) {
        i += BytesBeforeFirstMarked(alone);
        break;
      }
      i += kWordBytes;
    }
  }
  if (i + 2 >= n) return;
  size_t write = i;
  while (i < n) {
    // Writes stay below `write`, which never passes `i`; the byte before `i`, read to find a
    // word's start, is either not written yet or written as itself.
    const size_t letters = SpeltLettersAt(text, i);
    if (letters < 4) {
      text[write++] = text[i++];
      continue;
    }
    for (size_t k = 0; k < letters; ++k) text[write++] = text[i + 2 * k];
    i += 2 * (letters - 1) + 1;
  }
  text.resize(write);
}

// The place of the first `c` in text[from, text.size()), or text.size().
size_t FindByte(std::string_view text, size_t from, char c) {
  if (from >= text.size()) return text.size();
  const void* at = std::memchr(text.data() + from, c, text.size() - from);
  return at == nullptr ? text.size()
                       : static_cast<size_t>(static_cast<const char*>(at) - text.data());
}

// Digits standing for letters: one or two of 0 and 1 between letters become o and l, in place.
void ReadDigitsAsLetters(std::string& text) {
  const size_t n = text.size();
  // Only the places of a 0 or a 1 need a look; a digit changed to a letter is never looked at
  // again, nor does it decide about another.
  size_t zero = FindByte(text, 1, '0');
  size_t one = FindByte(text, 1, '1');
  while (true) {
    const size_t i = std::min(zero, one);
    if (i + 1 >= n) break;
    size_t next = i + 1;
    if (IsAsciiLetter(text[i - 1])) {
      const size_t run = text[i + 1] == '0' || text[i + 1] == '1' ? 2 : 1;
      if (i + run < n && IsAsciiLetter(text[i + run])) {
        for (size_t k = i; k < i + run; ++k) text[k] = text[k] == '0' ? 'o' : 'l';
        next = i + run + 1;
      }
    }
    if (zero < next) zero = FindByte(text, next, '0');
    if (one < next) one = FindByte(text, next, '1');
  }
}

// ---- Phrase families ----

// Kinds of wording. Titles and texts are searched once for every phrase of every family.
enum Family : uint8_t {
  kSecurityCentre,   // a fake security centre
  kSecurityAlert,    // a security warning or alert
  kSystemError,      // a computer or system error, an error code
  kSmartScreen,      // the fake Defender SmartScreen
  kInfected,         // the machine is infected
  kLocked,           // the machine or the access is locked or blocked
  kDoNotRestart,     // do not restart or shut down
  kSecurityReasons,  // "for security reasons"
  kTollFreeLabel,    // a label for a freephone number
  kTrojan,           // trojans and spyware by name
  kCallSupport,      // call or contact the vendor's support
  kScanTheatre,      // the fake scan's counters
  kLicense,          // activate the licence
  kHelpline,         // helpline, hotline, help desk, phone number
  kSupportWord,      // support, service: weak alone
  kVirusWord,        // virus, malware, threat: weak alone
  kVendorName,       // Microsoft, Apple, Windows, antivirus brands: weak alone
  kSecurityWord,     // security, error: weak alone
  kAdult,            // adult-site lure
  kArticle,          // writing about scams: counted against
  kCommerce,         // a bank's or shop's own page: counted against some title phrases
  kFamilyCount
};

enum Boundary : uint8_t { kAnywhere = 0, kWordStart = 1, kWordEnd = 2, kWholeWord = 3 };

struct Phrase {
  std::string_view text;  // lower case, as the skeleton reads
  Family family;
  uint8_t boundary = kAnywhere;
};

// Wording in the languages of the kits seen in the wild: English, German, French, Dutch,
// Swedish, Japanese, Spanish, Italian, Portuguese.
constexpr Phrase kPhrases[] = {
    // Security centre.
    {"security center", kSecurityCentre, kWordStart},
    {"security centre", kSecurityCentre, kWordStart},
    {"securitycenter", kSecurityCentre},
    {"sicherheitscenter", kSecurityCentre},
    {"sicherheitszentrum", kSecurityCentre},
    {"sicherheitscentrum", kSecurityCentre},
    {"centre de sécurité", kSecurityCentre},
    {"centre de securite", kSecurityCentre},
    {"beveiligingscentrum", kSecurityCentre},
    {"beveiligingscenter", kSecurityCentre},
    {"säkerhetscenter", kSecurityCentre},
    {"sakerhetscenter", kSecurityCentre},
    {"セキュリティセンター", kSecurityCentre},
    {"セキュリティ センター", kSecurityCentre},
    {"centro de seguridad", kSecurityCentre},
    {"centro di sicurezza", kSecurityCentre},
    {"centro sicurezza", kSecurityCentre},
    {"centro de segurança", kSecurityCentre},
    {"central de segurança", kSecurityCentre},
    // Security alerts and warnings.
    {"security warning", kSecurityAlert, kWordStart},
    {"security alert", kSecurityAlert, kWordStart},
    {"virus alert", kSecurityAlert},
    {"warning alert", kSecurityAlert},
    {"system alert", kSecurityAlert},
    {"system warning", kSecurityAlert},
    {"suspicious activity", kSecurityAlert},
    {"virus warning", kSecurityAlert},
    {"firewall warning", kSecurityAlert},
    {"critical alert", kSecurityAlert},
    {"system security", kSecurityAlert, kWordStart},
    {"systemsicherheit", kSecurityAlert},
    {"sicherheitswarnung", kSecurityAlert},
    {"sicherheitsalarm", kSecurityAlert},
    {"sicherheitscode", kSecurityAlert},
    {"alerte de sécurité", kSecurityAlert},
    {"avertissement de sécurité", kSecurityAlert},
    {"sécurité du système", kSecurityAlert},
    {"beveiligingswaarschuwing", kSecurityAlert},
    {"säkerhetsvarning", kSecurityAlert},
    {"systemsäkerhet", kSecurityAlert},
    {"セキュリティ警告", kSecurityAlert},
    {"システムセキュリティ", kSecurityAlert},
    {"警告", kSecurityAlert},
    {"alerta de seguridad", kSecurityAlert},
    {"advertencia de seguridad", kSecurityAlert},
    {"avviso di sicurezza", kSecurityAlert},
    {"allerta di sicurezza", kSecurityAlert},
    {"alerta de segurança", kSecurityAlert},
    {"aviso de segurança", kSecurityAlert},
    // Errors.
    {"computer err", kSystemError},
    {"system err", kSystemError},
    {"error code", kSystemError},
    {"license error", kSystemError},
    {"security error", kSystemError, kWordStart},
    {"error #", kSystemError},
    {"computerfehler", kSystemError},
    {"systemfehler", kSystemError},
    {"fehlercode", kSystemError},
    {"erreur informatique", kSystemError},
    {"erreur système", kSystemError},
    {"erreur du système", kSystemError},
    {"code d'erreur", kSystemError},
    {"computerfout", kSystemError},
    {"systeemfout", kSystemError},
    {"foutcode", kSystemError},
    {"datorfel", kSystemError},
    {"systemfel", kSystemError},
    {"felkod", kSystemError},
    {"コンピューターエラ", kSystemError},
    {"コンピュータエラ", kSystemError},
    {"システムエラ", kSystemError},
    {"エラーコード", kSystemError},
    {"画面エラ", kSystemError},
    {"error del sistema", kSystemError},
    {"error informático", kSystemError},
    {"código de error", kSystemError},
    {"errore di sistema", kSystemError},
    {"codice di errore", kSystemError},
    {"erro do sistema", kSystemError},
    {"código de erro", kSystemError},
    // The fake Defender screen.
    {"smartscreen", kSmartScreen},
    {"smart screen", kSmartScreen},
    {"window defender", kSmartScreen, kWordStart},
    {"defender security", kSmartScreen},
    {"スマート画面", kSmartScreen},
    {"defender スマート", kSmartScreen},
    // Infection.
    {"is infected", kInfected},
    {"are infected", kInfected},
    {"infected with", kInfected},
    {"been infected", kInfected},
    {"virus detected", kInfected},
    {"viruses detected", kInfected},
    {"threats detected", kInfected},
    {"infected files", kInfected},
    {"ist infiziert", kInfected},
    {"infiziert", kInfected},
    {"est infecté", kInfected},
    {"infecté", kInfected},
    {"geïnfecteerd", kInfected},
    {"infekterad", kInfected},
    {"感染", kInfected},
    {"infectado", kInfected},
    {"infetto", kInfected},
    {"pornographic spyware", kInfected},
    // Locked or blocked.
    {"device is locked", kLocked},
    {"computer is locked", kLocked},
    {"computer has been locked", kLocked},
    {"computer has been blocked", kLocked},
    {"computer is blocked", kLocked},
    {"pc has been blocked", kLocked},
    {"pc is blocked", kLocked},
    {"mac is locked", kLocked},
    {"mac has been locked", kLocked},
    {"mac has been blocked", kLocked},
    {"browser has been locked", kLocked},
    {"browser is locked", kLocked},
    {"safari is locked", kLocked},
    {"iphone has been locked", kLocked},
    {"access to this pc", kLocked},
    {"access to this computer", kLocked},
    {"has been blocked", kLocked},
    {"has been locked", kLocked},
    {"wurde gesperrt", kLocked},
    {"wurde blockiert", kLocked},
    {"ist gesperrt", kLocked},
    {"ist blockiert", kLocked},
    {"a été bloqué", kLocked},
    {"est bloqué", kLocked},
    {"is geblokkeerd", kLocked},
    {"geblokkeerd", kLocked},
    {"har blockerats", kLocked},
    {"är blockerad", kLocked},
    {"ブロックされ", kLocked},
    {"ロックされ", kLocked},
    {"無効になっています", kLocked},
    {"ha sido bloqueado", kLocked},
    {"está bloqueado", kLocked},
    {"è stato bloccato", kLocked},
    {"è bloccato", kLocked},
    {"foi bloqueado", kLocked},
    {"está bloqueado", kLocked},
    // Do not restart.
    {"do not shut down", kDoNotRestart},
    {"do not restart", kDoNotRestart},
    {"do not turn off", kDoNotRestart},
    {"don't restart", kDoNotRestart},
    {"don't shut down", kDoNotRestart},
    {"do not ignore this", kDoNotRestart},
    {"nicht neu starten", kDoNotRestart},
    {"nicht herunterfahren", kDoNotRestart},
    {"starten sie ihren computer nicht", kDoNotRestart},
    {"ne pas redémarrer", kDoNotRestart},
    {"ne redémarrez pas", kDoNotRestart},
    {"n'éteignez pas", kDoNotRestart},
    {"niet opnieuw opstarten", kDoNotRestart},
    {"start uw computer niet", kDoNotRestart},
    {"starta inte om", kDoNotRestart},
    {"stäng inte av", kDoNotRestart},
    {"再起動しないで", kDoNotRestart},
    {"再起動または使用しないで", kDoNotRestart},
    {"再起動したりしないで", kDoNotRestart},
    {"電源を切らないで", kDoNotRestart},
    {"no reinicie", kDoNotRestart},
    {"no apague", kDoNotRestart},
    {"non riavviare", kDoNotRestart},
    {"non spegnere", kDoNotRestart},
    {"não reinicie", kDoNotRestart},
    {"não desligue", kDoNotRestart},
    // For security reasons.
    {"for security reasons", kSecurityReasons},
    {"for your security", kSecurityReasons},
    {"aus sicherheitsgründen", kSecurityReasons},
    {"aus sicherheitsgrunden", kSecurityReasons},
    {"pour des raisons de sécurité", kSecurityReasons},
    {"om veiligheidsredenen", kSecurityReasons},
    {"av säkerhetsskäl", kSecurityReasons},
    {"セキュリティ上の理由", kSecurityReasons},
    {"ブロックセキュリティの理由", kSecurityReasons},
    {"por razones de seguridad", kSecurityReasons},
    {"por motivos de seguridad", kSecurityReasons},
    {"per motivi di sicurezza", kSecurityReasons},
    {"por motivos de segurança", kSecurityReasons},
    {"por razões de segurança", kSecurityReasons},
    // Freephone labels.
    {"toll free", kTollFreeLabel},
    {"toll-free", kTollFreeLabel},
    {"tollfree", kTollFreeLabel},
    {"freephone", kTollFreeLabel},
    {"gebührenfrei", kTollFreeLabel},
    {"kostenlose hotline", kTollFreeLabel},
    {"kostenlose rufnummer", kTollFreeLabel},
    {"numéro gratuit", kTollFreeLabel},
    {"numéro vert", kTollFreeLabel},
    {"appel gratuit", kTollFreeLabel},
    {"gratis nummer", kTollFreeLabel},
    {"gratis bellen", kTollFreeLabel},
    {"gratisnummer", kTollFreeLabel},
    {"avgiftsfritt", kTollFreeLabel},
    {"フリーダイヤル", kTollFreeLabel},
    {"フリーコール", kTollFreeLabel},
    {"無料電話", kTollFreeLabel},
    {"número gratuito", kTollFreeLabel},
    {"llamada gratuita", kTollFreeLabel},
    {"línea gratuita", kTollFreeLabel},
    {"numero verde", kTollFreeLabel},
    {"numero gratuito", kTollFreeLabel},
    {"chiamata gratuita", kTollFreeLabel},
    {"linha gratuita", kTollFreeLabel},
    {"ligação gratuita", kTollFreeLabel},
    // Trojans and spyware by name.
    {"trojan", kTrojan},
    {"troyano", kTrojan},
    {"cheval de troie", kTrojan},
    {"chevaux de troie", kTrojan},
    {"trojaans", kTrojan},
    {"トロイの木馬", kTrojan},
    {"spyware", kTrojan},
    {"スパイウェア", kTrojan},
    {"zeus virus", kTrojan},
    // Call support.
    {"call microsoft", kCallSupport},
    {"call apple", kCallSupport},
    {"call windows", kCallSupport},
    {"call support", kCallSupport},
    {"call the support", kCallSupport},
    {"call technical support", kCallSupport},
    {"contact microsoft", kCallSupport},
    {"contact apple", kCallSupport},
    {"contact support", kCallSupport},
    {"call us immediately", kCallSupport},
    {"call us now", kCallSupport},
    {"call now", kCallSupport},
    {"support an", kCallSupport},
    {"rufen sie", kCallSupport},
    {"appelez le support", kCallSupport},
    {"appelez microsoft", kCallSupport},
    {"appelez apple", kCallSupport},
    {"contactez le support", kCallSupport},
    {"bel microsoft", kCallSupport},
    {"bel de support", kCallSupport},
    {"bel ondersteuning", kCallSupport},
    {"ring microsoft", kCallSupport},
    {"ring support", kCallSupport},
    {"サポートに電話", kCallSupport},
    {"サポートに連絡", kCallSupport},
    {"私に電話", kCallSupport},
    {"お電話ください", kCallSupport},
    {"llame a microsoft", kCallSupport},
    {"llame al soporte", kCallSupport},
    {"chiama microsoft", kCallSupport},
    {"chiama il supporto", kCallSupport},
    {"ligue para a microsoft", kCallSupport},
    {"ligue para o suporte", kCallSupport},
    // The fake scan's counters.
    {"scanned objects", kScanTheatre},
    {"scanned items", kScanTheatre},
    {"identified threats", kScanTheatre},
    {"threats found", kScanTheatre},
    {"gescannte objekte", kScanTheatre},
    {"identifizierte bedrohungen", kScanTheatre},
    {"objets analysés", kScanTheatre},
    {"menaces identifiées", kScanTheatre},
    {"gescande objecten", kScanTheatre},
    {"geïdentificeerde bedreigingen", kScanTheatre},
    {"skannade objekt", kScanTheatre},
    {"identifierade hot", kScanTheatre},
    {"スキャンされたオブジェクト", kScanTheatre},
    {"特定された脅威", kScanTheatre},
    {"objetos escaneados", kScanTheatre},
    {"amenazas identificadas", kScanTheatre},
    {"oggetti scansionati", kScanTheatre},
    {"minacce identificate", kScanTheatre},
    {"objetos verificados", kScanTheatre},
    {"ameaças identificadas", kScanTheatre},
    // Licence.
    {"activate the license", kLicense},
    {"activate your license", kLicense},
    {"activate the licence", kLicense},
    {"lizenz aktivieren", kLicense},
    {"aktivieren sie ihre lizenz", kLicense},
    {"aktivieren sie die lizenz", kLicense},
    {"activer la licence", kLicense},
    {"activez la licence", kLicense},
    {"licentie activeren", kLicense},
    {"aktivera licensen", kLicense},
    {"ライセンスを有効化", kLicense},
    {"ライセンスをアクティブ化", kLicense},
    {"activar la licencia", kLicense},
    {"attiva la licenza", kLicense},
    {"ativar a licença", kLicense},
    // Helplines.
    {"helpline", kHelpline},
    {"applecare", kHelpline},
    {"apple care", kHelpline},
    {"help line", kHelpline},
    {"hotline", kHelpline},
    {"helpdesk", kHelpline},
    {"help desk", kHelpline},
    {"tech support", kHelpline},
    {"technical support", kHelpline},
    {"customer support", kHelpline},
    {"customer service", kHelpline},
    {"customer care", kHelpline},
    {"phone number", kHelpline},
    {"support number", kHelpline},
    {"contact number", kHelpline},
    {"support center", kHelpline},
    {"support-center", kHelpline},
    {"support centre", kHelpline},
    {"kundendienst", kHelpline},
    {"assistance technique", kHelpline},
    {"service client", kHelpline},
    {"klantenservice", kHelpline},
    {"kundtjänst", kHelpline},
    {"teknisk support", kHelpline},
    {"サポートセンター", kHelpline},
    {"soporte técnico", kHelpline},
    {"assistenza tecnica", kHelpline},
    {"suporte técnico", kHelpline},
    // Weak words.
    {"security", kSecurityWord},
    {"sicherheit", kSecurityWord},
    {"sécurité", kSecurityWord},
    {"beveiliging", kSecurityWord},
    {"säkerhet", kSecurityWord},
    {"セキュリティ", kSecurityWord},
    {"seguridad", kSecurityWord},
    {"sicurezza", kSecurityWord},
    {"segurança", kSecurityWord},
    {"error", kSecurityWord},
    {"fehler", kSecurityWord},
    {"erreur", kSecurityWord},
    {"エラー", kSecurityWord},
    {"support", kSupportWord},
    {"service", kSupportWord},
    {"サポート", kSupportWord},
    {"soporte", kSupportWord},
    {"assistenza", kSupportWord},
    {"suporte", kSupportWord},
    {"virus", kVirusWord},
    {"viren", kVirusWord},
    {"malware", kVirusWord},
    {"adware", kVirusWord},
    {"threat", kVirusWord},
    {"bedrohung", kVirusWord},
    {"menace", kVirusWord},
    {"ウイルス", kVirusWord},
    {"ウィルス", kVirusWord},
    {"脅威", kVirusWord},
    {"microsoft", kVendorName},
    {"windows", kVendorName},
    {"apple", kVendorName},
    {"macos", kVendorName},
    {"defender", kVendorName},
    {"norton", kVendorName},
    {"mcafee", kVendorName},
    {"avast", kVendorName},
    {"bitdefender", kVendorName},
    {"geek squad", kVendorName},
    {"outlook", kVendorName},
    {"hotmail", kVendorName},
    {"icloud", kVendorName},
    {"macbook", kVendorName},
    {"mac", kVendorName, kWholeWord},
    {"avg", kVendorName, kWholeWord},
    {"antivirus", kVendorName},
    // Adult lures.
    {"porn", kAdult},
    {"xxx", kAdult, kWholeWord},
    {"sex", kAdult, kWordStart},
    {"adult", kAdult, kWordStart},
    {"stripchat", kAdult},
    {"chaturbate", kAdult},
    {"ポルノ", kAdult},
    {"アダルト", kAdult},
    {"エロ", kAdult},
    // Writing about scams.
    {"scam", kArticle, kWordStart},
    {"fraud", kArticle, kWordStart},
    {"phishing", kArticle},
    {"hoax", kArticle},
    {"how to spot", kArticle},
    {"how to avoid", kArticle},
    {"how to remove", kArticle},
    {"how to identify", kArticle},
    {"how to recognize", kArticle},
    {"how to recognise", kArticle},
    {"how to protect", kArticle},
    {"how to fix", kArticle},
    {"finto", kArticle, kWholeWord},
    {"finti", kArticle, kWholeWord},
    {"gefälscht", kArticle},
    {"warning signs", kArticle},
    {"beware", kArticle},
    {"fake", kArticle, kWordStart},
    {"betrug", kArticle},
    {"betrüger", kArticle},
    {"abzocke", kArticle},
    {"arnaque", kArticle},
    {"escroquerie", kArticle},
    {"escroc", kArticle},
    {"oplichting", kArticle},
    {"oplichter", kArticle},
    {"bedrägeri", kArticle},
    {"bedragare", kArticle},
    {"詐欺", kArticle},
    {"estafa", kArticle},
    {"timo", kArticle, kWholeWord},
    {"truffa", kArticle},
    {"golpe", kArticle},
    {"fraude", kArticle},
    // A bank's or shop's own page.
    {"bank", kCommerce, kWordStart},
    {"credit union", kCommerce},
    {"shop", kCommerce, kWordStart},
    {"store", kCommerce, kWholeWord},
    {"add to cart", kCommerce},
    {"shopping cart", kCommerce},
    {"checkout", kCommerce},
    {"free shipping", kCommerce},
    {"order now", kCommerce},
    {"insurance", kCommerce},
    {"credit card", kCommerce},
    {"member fdic", kCommerce},
    {"theft protection", kCommerce},
};

// The most bytes that the phrases of one PhraseMatcher may hold together, so that every node of
// its trie numbers below 2^15.
constexpr size_t kMaxPhraseBytes = 0x7FFF;

template <typename Texts>
constexpr size_t TotalBytes(const Texts& texts) {
  size_t total = 0;
  for (std::string_view text : texts) total += text.size();
  return total;
}

// A byte-wise Aho-Corasick automaton over a list of phrases (at most kMaxPhraseBytes bytes in
// all): one pass over a text finds them all. An ASCII byte takes one step through a table that
// already follows the failure links; any other byte walks the trie's edges and failure links.
class PhraseMatcher {
 public:
  template <typename Texts>
  explicit PhraseMatcher(const Texts& texts) {
    std::vector<std::vector<std::pair<unsigned char, int>>> children(1);
    int index = 0;
    for (std::string_view text : texts) {
      Add(text, index++, children);
      longest_ = std::max(longest_, text.size());
    }
    // Each node's edges side by side in one array, so that a step reads one short run.
    for (size_t state = 0; state < nodes_.size(); ++state) {
      nodes_[state].first_edge = static_cast<int>(edges_.size());
      nodes_[state].edge_count = static_cast<int>(children[state].size());
      for (const auto& [byte, next] : children[state]) edges_.push_back({byte, next});
    }
    FillAsciiSteps(Link());
  }

  // Calls `on_match(phrase index, end offset)` for every occurrence, in no particular order.
  template <typename OnMatch>
  void Scan(std::string_view text, OnMatch&& on_match) const {
    // A long text is read as a few parts side by side, which keeps the processor busy while
    // each step waits for the one before. Each part starts early enough for the state at its
    // first own byte to be the one a single pass would have: a state is the longest end of the
    // text read that begins a phrase, never longer than the longest phrase.
    constexpr size_t kLanes = 4;
    const size_t n = text.size();
    const size_t lead_in = longest_ > 0 ? longest_ - 1 : 0;
    if (n < kLanes * (lead_in + kMinLane)) {
      ScanPart(text, 0, 0, n, on_match);
      return;
    }
    std::array<size_t, kLanes> from{};
    std::array<size_t, kLanes> own{};  // the first byte whose matches the part reports
    std::array<size_t, kLanes> end{};
    for (size_t k = 0; k < kLanes; ++k) {
      own[k] = n * k / kLanes;
      end[k] = n * (k + 1) / kLanes;
      from[k] = k == 0 ? 0 : own[k] - lead_in;
    }
    size_t together = n;
    for (size_t k = 0; k < kLanes; ++k) together = std::min(together, end[k] - from[k]);
    const auto* const lane0 = reinterpret_cast<const unsigned char*>(text.data() + from[0]);
    const auto* const lane1 = reinterpret_cast<const unsigned char*>(text.data() + from[1]);
    const auto* const lane2 = reinterpret_cast<const unsigned char*>(text.data() + from[2]);
    const auto* const lane3 = reinterpret_cast<const unsigned char*>(text.data() + from[3]);
    std::array<uint32_t, kLanes> state{};
    uint32_t state0 = 0;
    uint32_t state1 = 0;
    uint32_t state2 = 0;
    uint32_t state3 = 0;
    for (size_t t = 0; t < together; ++t) {
      const uint32_t step0 = Step(state0, lane0[t]);
      const uint32_t step1 = Step(state1, lane1[t]);
      const uint32_t step2 = Step(state2, lane2[t]);
      const uint32_t step3 = Step(state3, lane3[t]);
      state0 = step0 & kStateMask;
      state1 = step1 & kStateMask;
      state2 = step2 & kStateMask;
      state3 = step3 & kStateMask;
      if (((step0 | step1 | step2 | step3) & kReports) != 0) {
        state = {state0, state1, state2, state3};
        const std::array<uint32_t, kLanes> steps = {step0, step1, step2, step3};
        for (size_t k = 0; k < kLanes; ++k) {
          if ((steps[k] & kReports) != 0 && from[k] + t >= own[k]) {
            Report(state[k], from[k] + t + 1, on_match);
          }
        }
      }
    }
    state = {state0, state1, state2, state3};
    for (size_t k = 0; k < kLanes; ++k) {
      ScanPart(text, from[k] + together, own[k], end[k], on_match, state[k]);
    }
  }

 private:
  struct Node {
    int first_edge = 0;
    int edge_count = 0;
    int fail = 0;
    int phrase = -1;       // the phrase ending here
    int output_link = -1;  // the nearest node on the fail chain that ends a phrase
  };
  struct Edge {
    unsigned char byte;
    int next;
  };

  // A step is the next state, with kReports set when a phrase ends there.
  static constexpr uint32_t kStateMask = 0x7FFF;
  static constexpr uint32_t kReports = 0x8000;
  // Parts shorter than this are not worth reading side by side.
  static constexpr size_t kMinLane = 64;

  uint32_t Step(uint32_t state, unsigned char byte) const {
    if (byte < 0x80) [[likely]] {
      return ascii_steps_[(state << ascii_shift_) | ascii_class_[byte]];
    }
    return OtherStep(state, byte);
  }

  [[gnu::noinline]] uint32_t OtherStep(uint32_t from, unsigned char byte) const {
    int state = static_cast<int>(from);
    while (true) {
      const int next = Child(state, byte);
      if (next >= 0) {
        state = next;
        break;
      }
      if (state == 0) break;
      state = nodes_[state].fail;
    }
    return Encoded(state);
  }

  uint32_t Encoded(int state) const { return encoded_[static_cast<size_t>(state)]; }

  template <typename OnMatch>
  void Report(uint32_t state, size_t end, OnMatch& on_match) const {
    const Node& node = nodes_[state];
    if (node.phrase >= 0) on_match(node.phrase, end);
    for (int s = node.output_link; s > 0; s = nodes_[s].output_link)
      on_match(nodes_[s].phrase, end);
  }

  // Reads text[from, end) from `state`, reporting the matches that end after `own`.
  template <typename OnMatch>
  void ScanPart(std::string_view text, size_t from, size_t own, size_t end, OnMatch& on_match,
                uint32_t state = 0) const {
    for (size_t i = from; i < end; ++i) {
      const uint32_t step = Step(state, static_cast<unsigned char>(text[i]));
      state = step & kStateMask;
      if ((step & kReports) != 0 && i >= own) Report(state, i + 1, on_match);
    }
  }

  int Child(int state, unsigned char byte) const {
    if (state == 0) return root_[byte];
    const Node& node = nodes_[state];
    for (int e = node.first_edge; e < node.first_edge + node.edge_count; ++e) {
      if (edges_[e].byte == byte) return edges_[e].next;
    }
    return -1;
  }

  void Add(std::string_view text, int phrase,
           std::vector<std::vector<std::pair<unsigned char, int>>>& children) {
    if (nodes_.empty()) nodes_.emplace_back();
    int state = 0;
    for (char c : text) {
      const auto byte = static_cast<unsigned char>(c);
      int next = -1;
      for (const auto& [b, child] : children[state]) {
        if (b == byte) next = child;
      }
      if (next < 0) {
        next = static_cast<int>(nodes_.size());
        children[state].emplace_back(byte, next);
        nodes_.emplace_back();
        children.emplace_back();
      }
      state = next;
    }
    if (nodes_[state].phrase < 0) nodes_[state].phrase = phrase;
  }

  // Sets the failure and output links; returns the nodes below the root, nearest first.
  std::vector<int> Link() {
    root_.fill(-1);
    std::vector<int> queue;
    for (int e = 0; e < nodes_[0].edge_count; ++e) {
      root_[edges_[e].byte] = edges_[e].next;
      queue.push_back(edges_[e].next);
    }
    for (size_t head = 0; head < queue.size(); ++head) {
      const int state = queue[head];
      Node& node = nodes_[state];
      const Node& fail_node = nodes_[node.fail];
      node.output_link = fail_node.phrase >= 0 ? node.fail : fail_node.output_link;
      for (int e = node.first_edge; e < node.first_edge + node.edge_count; ++e) {
        const int child = edges_[e].next;
        int fail = node.fail;
        int target = -1;
        while (true) {
          target = Child(fail, edges_[e].byte);
          if (target >= 0 || fail == 0) break;
          fail = nodes_[fail].fail;
        }
        nodes_[child].fail = target >= 0 && target != child ? target : 0;
        queue.push_back(child);
      }
    }
    return queue;
  }

  // The table of ASCII steps: one column for each ASCII byte that some phrase holds and one,
  // always back to the root, for all the others; rows padded to a power of two. A node's step
  // on a byte is its child on that byte or else its failure node's step, which the order
  // nearest first has already filled.
  void FillAsciiSteps(const std::vector<int>& below_root) {
    std::vector<unsigned char> column_bytes(1, 0);
    for (const Edge& edge : edges_) {
      if (edge.byte < 0x80 && ascii_class_[edge.byte] == 0) {
        ascii_class_[edge.byte] = static_cast<uint8_t>(column_bytes.size());
        column_bytes.push_back(edge.byte);
      }
    }
    encoded_.resize(nodes_.size());
    for (size_t state = 0; state < nodes_.size(); ++state) {
      const Node& node = nodes_[state];
      encoded_[state] =
          static_cast<uint16_t>(state | (node.phrase >= 0 || node.output_link > 0 ? kReports : 0));
    }
    const size_t columns = column_bytes.size();
    while ((size_t{1} << ascii_shift_) < columns) ++ascii_shift_;
    ascii_steps_.assign(nodes_.size() << ascii_shift_, 0);
    for (size_t column = 1; column < columns; ++column) {
      ascii_steps_[column] =
          static_cast<uint16_t>(Encoded(std::max(root_[column_bytes[column]], 0)));
    }
    for (const int state : below_root) {
      const size_t row = static_cast<size_t>(state) << ascii_shift_;
      const size_t fail_row = static_cast<size_t>(nodes_[state].fail) << ascii_shift_;
      for (size_t column = 1; column < columns; ++column) {
        const int child = Child(state, column_bytes[column]);
        ascii_steps_[row + column] =
            child >= 0 ? static_cast<uint16_t>(Encoded(child)) : ascii_steps_[fail_row + column];
      }
    }
  }

  std::vector<Node> nodes_;
  std::vector<Edge> edges_;
  std::array<int, 256> root_{};
  size_t longest_ = 0;                      // bytes of the longest phrase
  std::array<uint8_t, 128> ascii_class_{};  // each ASCII byte's column; 0 for the others
  uint32_t ascii_shift_ = 0;                // a row holds 2^ascii_shift_ steps
  std::vector<uint16_t> ascii_steps_;       // a row of steps for each node
  std::vector<uint16_t> encoded_;           // each node as a step to it
};

constexpr size_t kPhraseCount = std::size(kPhrases);
using PhraseTexts = std::array<std::string_view, kPhraseCount>;
constexpr PhraseTexts kPhraseTexts = [] {
  PhraseTexts texts{};
  for (size_t i = 0; i < kPhraseCount; ++i) texts[i] = kPhrases[i].text;
  return texts;
}();

static_assert(TotalBytes(kPhraseTexts) <= kMaxPhraseBytes);

const PhraseMatcher& Matcher() {
  static const PhraseMatcher matcher(kPhraseTexts);
  return matcher;
}

bool IsWordByte(unsigned char c) {
  // ASCII letters and digits, and every byte of a non-ASCII letter: a boundary is only ever
  // asked for around ASCII words.
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// How often each family's phrases occur in a text.
struct FamilyCounts {
  std::array<uint16_t, kFamilyCount> count{};

  bool Has(Family f) const { return count[f] > 0; }
  int Distinct(std::initializer_list<Family> families) const {
    int n = 0;
    for (Family f : families) n += Has(f) ? 1 : 0;
    return n;
  }
};

FamilyCounts CountFamilies(std::string_view skeleton) {
  FamilyCounts counts;
  Matcher().Scan(skeleton, [&](int index, size_t end) {
    const Phrase& phrase = kPhrases[index];
    const size_t start = end - phrase.text.size();
    if ((phrase.boundary & kWordStart) && start > 0 &&
        IsWordByte(static_cast<unsigned char>(skeleton[start - 1]))) {
      return;
    }
    if ((phrase.boundary & kWordEnd) && end < skeleton.size() &&
        IsWordByte(static_cast<unsigned char>(skeleton[end]))) {
      return;
    }
    uint16_t& n = counts.count[phrase.family];
    if (n < UINT16_MAX) ++n;
  });
  return counts;
}

// ---- Numbers ----

constexpr std::string_view kSeparators = " -.()_*+=/\\\"'~#@:,|[]{}!$";

constexpr std::array<bool, 256> kIsSeparator = [] {
  std::array<bool, 256> table{};
  for (char c : kSeparators) table[static_cast<unsigned char>(c)] = true;
  return table;
}();

bool IsNumberSeparator(char c) { return kIsSeparator[static_cast<unsigned char>(c)]; }

// The groups of digits of each number-like stretch of `text`: digit runs joined by short
// runs of separators (a letter or a long run ends the stretch). Calls `on_stretch` with the
// digits of the groups and where each group starts in that digit string.
template <typename OnStretch>
void ForEachDigitStretch(std::string_view text, OnStretch&& on_stretch) {
  std::string digits;
  std::vector<size_t> starts;
  size_t i = 0;
  auto finish = [&] {
    if (!digits.empty()) on_stretch(std::string_view(digits), std::span<const size_t>(starts));
    digits.clear();
    starts.clear();
  };
  while (i < text.size()) {
    if (IsAsciiDigit(text[i])) {
      starts.push_back(digits.size());
      while (i < text.size() && IsAsciiDigit(text[i])) digits += text[i++];
      size_t gap = 0;
      size_t j = i;
      while (j < text.size() && IsNumberSeparator(text[j]) && gap <= 6) {
        ++j;
        ++gap;
      }
      if (j < text.size() && IsAsciiDigit(text[j]) && gap <= 6) {
        i = j;
        continue;
      }
      finish();
      i = j > i ? j : i + 1;
      continue;
    }
    ++i;
    while (i + kWordBytes <= text.size()) {
      const uint64_t digits_ahead = BytesBetween(LoadWord(text.data() + i), '0', '9');
      if (digits_ahead != 0) {
        i += BytesBeforeFirstMarked(digits_ahead);
        break;
      }
      i += kWordBytes;
    }
  }
  finish();
}

// 800, 833, 844, 855, 866, 877 or 888.
bool IsNanpTollFreePrefix(std::string_view three) {
  return three.size() == 3 && three[0] == '8' &&
         ((three[1] == '0' && three[2] == '0') ||
          (three[1] == three[2] && three[1] >= '3' && three[1] <= '8'));
}

// Freephone numbers outside North America, as digits from the first digit of a group: the
// prefix (international with the country code, or national) and how many digits follow it.
struct Freephone {
  std::string_view prefix;
  int min_rest;
  int max_rest;
};
constexpr Freephone kFreephones[] = {
    {"44800", 6, 7}, {"44808", 7, 7}, {"0800", 6, 7},   {"0808", 7, 7},   // UK and others
    {"49800", 7, 7}, {"33800", 6, 6}, {"33805", 6, 6},  {"31800", 4, 7},  // DE FR NL
    {"4620", 6, 7},  {"81120", 6, 6}, {"0120", 6, 6},   {"81800", 7, 7},  // SE JP
    {"34900", 6, 6}, {"39800", 6, 6}, {"351800", 6, 6}, {"61180", 7, 7},  // ES IT PT AU
    {"1800", 6, 6},  {"00180", 7, 8}, {"0080", 7, 8},                     // AU, UIFN
};

// The shortest and longest freephone numbers above, in digits.
constexpr size_t kMinFreephoneDigits = 9;
constexpr size_t kMaxFreephoneDigits = 14;

bool MatchesTollFree(std::string_view digits) {
  if (digits.size() < kMinFreephoneDigits || digits.size() > kMaxFreephoneDigits) return false;
  // North America: an optional 1 (or 01, 001 from abroad), the toll-free area code, 7 digits.
  if (digits.size() >= 10 && digits.size() <= 13) {
    const std::string_view lead = std::string_view("001").substr(3 - (digits.size() - 10));
    if (digits.starts_with(lead) && IsNanpTollFreePrefix(digits.substr(lead.size(), 3))) {
      return true;
    }
  }
  for (const Freephone& f : kFreephones) {
    for (std::string_view lead : {"", "00"}) {
      // The length first: it rules out most forms without comparing a digit.
      const size_t fixed = lead.size() + f.prefix.size();
      if (digits.size() < fixed + static_cast<size_t>(f.min_rest) ||
          digits.size() > fixed + static_cast<size_t>(f.max_rest)) {
        continue;
      }
      if (digits.starts_with(lead) && digits.substr(lead.size()).starts_with(f.prefix)) {
        return true;
      }
    }
  }
  return false;
}

// Whether some run of whole groups of one stretch reads as a freephone number.
bool StretchHasTollFree(std::string_view digits, std::span<const size_t> starts) {
  for (size_t a = 0; a < starts.size(); ++a) {
    for (size_t b = a; b < starts.size(); ++b) {
      const size_t end = b + 1 < starts.size() ? starts[b + 1] : digits.size();
      if (end - starts[a] > kMaxFreephoneDigits) break;
      if (MatchesTollFree(digits.substr(starts[a], end - starts[a]))) return true;
    }
  }
  return false;
}

struct NumberFacts {
  bool toll_free = false;
  bool phone_like = false;  // any number of 9 to 14 digits written in groups or whole
  bool hex_code = false;    // an error code such as 0x800700b7
};

NumberFacts ExamineNumbers(std::string_view normalized) {
  NumberFacts facts;
  ForEachDigitStretch(normalized, [&](std::string_view digits, std::span<const size_t> starts) {
    if (StretchHasTollFree(digits, starts)) facts.toll_free = true;
    if (digits.size() >= 9 && digits.size() <= 14 && starts.size() <= 5) facts.phone_like = true;
  });
  for (size_t at = normalized.find("0x"); at != std::string_view::npos;
       at = normalized.find("0x", at + 2)) {
    if (at > 0 && IsAsciiLetter(normalized[at - 1])) continue;
    size_t hex = 0;
    for (size_t j = at + 2;
         j < normalized.size() && std::isxdigit(static_cast<unsigned char>(normalized[j])); ++j) {
      ++hex;
    }
    if (hex >= 4) facts.hex_code = true;
  }
  return facts;
}

// ---- Addresses ----

// Free static and application hosting, storage buckets and dynamic DNS: anyone can put a page
// there in minutes, which is where the kits run.
constexpr std::string_view kFreeHostingSuffixes[] = {
    "web.core.windows.net",
    "blob.core.windows.net",
    "azurestaticapps.net",
    "azurewebsites.net",
    "pages.dev",
    "workers.dev",
    "r2.dev",
    "amplifyapp.com",
    "s3.amazonaws.com",
    "amazonaws.com",
    "cloudfront.net",
    "web.app",
    "firebaseapp.com",
    "vercel.app",
    "netlify.app",
    "herokuapp.com",
    "onrender.com",
    "glitch.me",
    "surge.sh",
    "github.io",
    "gitlab.io",
    "storage.googleapis.com",
    "appspot.com",
    "ondigitalocean.app",
    "digitaloceanspaces.com",
    "hostingersite.com",
    "000webhostapp.com",
    "weebly.com",
    "wixsite.com",
    "dynv6.net",
    "duckdns.org",
    "ngrok.io",
    "ngrok-free.app",
    "trycloudflare.com",
    "repl.co",
    "replit.app",
    "fly.dev",
    "railway.app",
    "b-cdn.net",
    "sbs",
    "shop",
    "xyz",
    "top",
    "click",
    "online",
    "site",
    "live",
};

// Words in a host name: alarms that only a scam page puts there, support words that a vendor's
// impersonator adds to its name, and the vendors' names.
constexpr std::string_view kHostAlarmWords[] = {
    "error",    "erros",    "alert",   "virus",    "warning",  "locked",  "blocked",
    "infected", "firewall", "hotline", "helpline", "helpdesk", "defender"};
constexpr std::string_view kHostSupportWords[] = {"support", "security", "secure", "service"};
constexpr std::string_view kHostVendorWords[] = {"microsoft", "windows",  "apple", "icloud",
                                                 "macos",     "windefen", "msft",  "amazon"};

bool EndsWithLabel(std::string_view host, std::string_view suffix) {
  if (host == suffix) return false;  // the service's own site
  return host.size() > suffix.size() && host.ends_with(suffix) &&
         host[host.size() - suffix.size() - 1] == '.';
}

bool IsIpv4(std::string_view host) {
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t end = host.find('.', i);
    if (end == std::string_view::npos) end = host.size();
    const std::string_view part = host.substr(i, end - i);
    if (part.empty() || part.size() > 3 ||
        part.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

// The host of an address as written (lower case), IP literals included; empty when none.
std::string HostOf(std::string_view address) {
  const size_t scheme = address.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = address.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const size_t at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
  if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(0, rest.find(']') + 1));
  rest = rest.substr(0, rest.find(':'));
  std::string host;
  for (char c : rest) host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  while (!host.empty() && host.back() == '.') host.pop_back();
  return host;
}

// The host with punycode labels decoded, normalised and reduced to its skeleton.
std::string HostSkeleton(const std::string& host) {
  if (host.find("xn--") == std::string::npos) return host;
  UErrorCode status = U_ZERO_ERROR;
  static UIDNA* const idna = uidna_openUTS46(UIDNA_DEFAULT, &status);
  if (idna == nullptr) return host;
  status = U_ZERO_ERROR;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  char buffer[512];
  const int32_t length = uidna_nameToUnicodeUTF8(
      idna, host.data(), static_cast<int32_t>(host.size()), buffer, sizeof buffer, &info, &status);
  if (U_FAILURE(status) || length <= 0 || length > static_cast<int32_t>(sizeof buffer)) {
    return host;
  }
  return LookAlikeSkeleton(NormalizeForMatching(std::string_view(buffer, length)));
}

bool ContainsAny(std::string_view text, std::span<const std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string_view::npos; });
}

// ---- The decision ----

static_assert(ScamKeywords.size() <= 32);
static_assert(TotalBytes(ScamKeywords) <= kMaxPhraseBytes);

// The title phrases that hold a digit, one bit for each by its place in ScamKeywords: numbers
// are looked for as written, never in a skeleton.
constexpr uint32_t kKeywordsWithDigits = [] {
  uint32_t bits = 0;
  uint32_t bit = 1;
  for (std::string_view keyword : ScamKeywords) {
    if (keyword.find_first_of("0123456789") != std::string_view::npos) bits |= bit;
    bit <<= 1;
  }
  return bits;
}();

const PhraseMatcher& KeywordMatcher() {
  static const PhraseMatcher matcher(ScamKeywords);
  return matcher;
}

// The title phrases that a title holds, one bit for each by its place in ScamKeywords: any in
// its matching form, those without digits in its skeleton too.
uint32_t HeldKeywords(std::string_view normalized, std::string_view skeleton) {
  uint32_t held = 0;
  KeywordMatcher().Scan(normalized, [&](int index, size_t) { held |= 1U << index; });
  KeywordMatcher().Scan(skeleton,
                        [&](int index, size_t) { held |= (1U << index) & ~kKeywordsWithDigits; });
  return held;
}

// Title phrases of ScamKeywords that a bank's or shop's page may also show; every phrase may be
// vetoed by an article about scams.
bool CommerceMayVeto(std::string_view phrase) {
  return phrase == "financial data" || phrase == "identity theft" || phrase.starts_with("1-8");
}

// A toll-free prefix spelled on with letters ("1-800-flowers"): a company's brand, not a number
// to call about a locked computer.
bool HasVanityNumber(std::string_view normalized) {
  for (size_t at = normalized.find("1-8"); at != std::string_view::npos;
       at = normalized.find("1-8", at + 1)) {
    const std::string_view rest = normalized.substr(at + 2);
    if (rest.size() >= 5 && IsNanpTollFreePrefix(rest.substr(0, 3)) && rest[3] == '-' &&
        IsAsciiLetter(rest[4])) {
      return true;
    }
  }
  return false;
}

struct TitleFacts {
  std::string normalized;
  std::string skeleton;
  FamilyCounts families;
  NumberFacts numbers;
  int words = 0;
  bool has_letter = false;
  bool code_token = false;  // a run mixing letters and digits, like an error reference
};

TitleFacts ExamineTitle(std::string_view title) {
  TitleFacts facts;
  facts.normalized = NormalizeForMatching(title);
  facts.skeleton = LookAlikeSkeleton(facts.normalized);
  facts.families = CountFamilies(facts.skeleton);
  facts.numbers = ExamineNumbers(facts.normalized);
  bool in_word = false;
  size_t token_letters = 0;
  size_t token_digits = 0;
  auto end_token = [&] {
    if (token_letters >= 2 && token_digits >= 3 && token_letters + token_digits >= 6) {
      facts.code_token = true;
    }
    token_letters = token_digits = 0;
  };
  for (size_t i = 0; i < facts.normalized.size();) {
    const unicode::Decoded d = unicode::DecodeAt(facts.normalized, i);
    const UChar32 c = static_cast<UChar32>(d.code_point);
    const bool letter = u_isalpha(c);
    const bool digit = c >= '0' && c <= '9';
    if (letter) facts.has_letter = true;
    if (letter || digit) {
      if (!in_word) ++facts.words;
      in_word = true;
      if (c < 0x80) (letter ? token_letters : token_digits) += 1;
    } else {
      in_word = false;
      end_token();
    }
    i += d.length;
  }
  end_token();
  return facts;
}

std::optional<std::string_view> TitlePhrase(const TitleFacts& title) {
  return MatchScamPhrase(title.normalized, title.skeleton);
}

std::string Describe(std::string_view browser, std::string_view what) {
  std::string description(browser);
  description += ": ";
  description += what;
  return description;
}

// Scam wording strong enough to name a short title a scam page on its own.
bool HasAlertWording(const FamilyCounts& f) {
  return f.Has(kSecurityCentre) || f.Has(kSecurityAlert) || f.Has(kSystemError) ||
         f.Has(kSmartScreen) || f.Has(kInfected) || f.Has(kLocked) || f.Has(kDoNotRestart) ||
         f.Has(kTrojan);
}

// Any wording that makes a title worth a look at its page's text.
bool HasWeakWording(const FamilyCounts& f) {
  return HasAlertWording(f) || f.Has(kHelpline) || f.Has(kSupportWord) || f.Has(kVirusWord) ||
         f.Has(kVendorName) || f.Has(kCallSupport) || f.Has(kAdult) || f.Has(kTollFreeLabel) ||
         f.Has(kSecurityReasons) || f.Has(kSecurityWord);
}

// A headline is long; a scam page's title is a few words.
constexpr int kShortTitleWords = 7;
// A title this long without scam wording of its own reads as a headline: news about a vendor, a
// breach or a scam, where a title phrase ("apple security", "financial data") is the subject.
constexpr int kHeadlineWords = 9;

// Points a page's text earns per family present; see docs/detection.md for how they were
// measured. Strong families are wording that scam pages share and other pages almost never
// show; weak ones turn up on any page about computers, so together they count for little.
struct TextWeight {
  Family family;
  int points;
  bool strong;
};
constexpr TextWeight kTextWeights[] = {
    {kSecurityReasons, 3, true}, {kTollFreeLabel, 3, true}, {kSecurityCentre, 3, true},
    {kLocked, 3, true},          {kDoNotRestart, 3, true},  {kScanTheatre, 3, true},
    {kLicense, 2, true},         {kTrojan, 2, true},        {kCallSupport, 2, true},
    {kSmartScreen, 2, true},     {kInfected, 2, true},      {kSecurityAlert, 1, false},
    {kSystemError, 1, false},    {kHelpline, 1, false},     {kSupportWord, 1, false},
    {kVirusWord, 1, false},      {kVendorName, 1, false},
};
constexpr int kMaxWeakPoints = 3;
constexpr int kTextThreshold = 8;
constexpr int kMinStrongFamilies = 2;

// The page's text (with its title): points for each kind of scam wording, less for writing
// about scams. Below kMinStrongFamilies strong families, no page counts as a scam.
int TextPoints(const FamilyCounts& text, const FamilyCounts& title, const NumberFacts& numbers,
               bool suspicious_address) {
  int strong = 0;
  int strong_families = 0;
  int weak = 0;
  for (const TextWeight& w : kTextWeights) {
    if (!text.Has(w.family) && !title.Has(w.family)) continue;
    if (w.strong) {
      strong += w.points;
      ++strong_families;
    } else {
      weak += w.points;
    }
  }
  if (strong_families < kMinStrongFamilies) return 0;
  int points = strong + std::min(weak, kMaxWeakPoints);
  if (numbers.toll_free) points += 2;
  if (numbers.phone_like) points += 1;
  if (numbers.hex_code) points += 1;
  if (suspicious_address) points += 2;
  points -= 3 * std::min<int>(text.count[kArticle], 4);
  return points;
}

}  // namespace

std::string NormalizeForMatching(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Collapser collapse(out);
  std::string sanitized;
  std::string folded;
  for (size_t i = 0; i < text.size();) {
    // NFKC case folding of ASCII is lower-casing. Only the stretches with other characters go
    // through ICU, each with the ASCII character before it, which a combining mark may join.
    const size_t ascii_end = AsciiRunEnd(text, i);
    const size_t fast_end = ascii_end < text.size() && ascii_end > i ? ascii_end - 1 : ascii_end;
    collapse.AsciiRun(text.substr(i, fast_end - i));
    i = fast_end;
    if (i >= text.size()) break;
    size_t end = ascii_end;
    while (end < text.size() && static_cast<unsigned char>(text[end]) >= 0x80) ++end;
    std::string_view stretch = text.substr(i, end - i);
    i = end;
    // An invalid sequence never takes in an ASCII byte, so repairing each stretch on its own
    // repairs the text as a whole would.
    if (!IsValidUtf8(stretch)) {
      sanitized = unicode::SanitizeUtf8(stretch);
      stretch = sanitized;
    }
    FoldStretch(stretch, collapse, folded);
  }
  collapse.Finish();
  return out;
}

std::string NormalizeForMatchingThroughIcu(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  Collapser collapse(out);
  std::string folded;
  FoldThroughIcu(unicode::SanitizeUtf8(text), collapse, folded);
  collapse.Finish();
  return out;
}

std::string LookAlikeSkeleton(std::string_view normalized) {
  std::string out;
  out.reserve(normalized.size());
  const size_t n = normalized.size();
  for (size_t i = 0; i < n;) {
    // Up to the next byte that may begin a look-alike, the bytes stay as they are. That byte
    // is a lead byte, never a continuation byte, so a reading from the start would begin a
    // step there too.
    size_t j = i;
    while (j < n && !kLookAlikeLead[static_cast<unsigned char>(normalized[j])]) {
      j = static_cast<unsigned char>(normalized[j]) < 0x80 ? AsciiRunEnd(normalized, j) : j + 1;
    }
    out.append(normalized.substr(i, j - i));
    i = j;
    if (i == n) break;
    const unicode::Decoded d = unicode::DecodeAt(normalized, i);
    if (const char latin = LookAlikeOf(static_cast<UChar32>(d.code_point))) {
      out += latin;
    } else {
      out.append(normalized.substr(i, d.length));
    }
    i += d.length;
  }
  ReadDigitsAsLetters(out);
  JoinSpeltLetters(out);
  return out;
}

std::span<const LookAlike> LookAlikeTable() { return kLookAlikes; }

std::optional<std::string_view> MatchScamPhrase(std::string_view normalized,
                                                std::string_view skeleton) {
  // The first of the list that the text holds.
  if (const uint32_t held = HeldKeywords(normalized, skeleton); held != 0) {
    return ScamKeywords[static_cast<size_t>(std::countr_zero(held))];
  }
  return std::nullopt;
}

bool HasTollFreeNumber(std::string_view normalized) { return ExamineNumbers(normalized).toll_free; }

AddressKind ClassifyAddress(std::string_view address) {
  const std::string lowered_scheme = unicode::ToLower(address.substr(0, 8));
  if (!lowered_scheme.starts_with("http://") && !lowered_scheme.starts_with("https://")) {
    return AddressKind::kUnknown;
  }
  // Only an address plain enough to be sure of its host is trusted as a vendor's.
  if (const std::optional<std::string> strict = StrictAddressHost(address);
      strict && IsVendorHost(*strict)) {
    return AddressKind::kVendor;
  }
  const std::string host = HostOf(address);
  if (host.empty()) return AddressKind::kUnknown;
  if (host.front() == '[' || IsIpv4(host)) return AddressKind::kFreeHosting;
  const std::string skeleton = HostSkeleton(host);
  const bool punycode = host.find("xn--") != std::string::npos;
  const bool vendor = ContainsAny(skeleton, kHostVendorWords);
  const bool alarm = ContainsAny(skeleton, kHostAlarmWords);
  const bool free = std::any_of(std::begin(kFreeHostingSuffixes), std::end(kFreeHostingSuffixes),
                                [&](std::string_view s) { return EndsWithLabel(host, s); });
  if ((punycode && vendor) || (vendor && alarm) || (free && alarm)) return AddressKind::kScamHost;
  if (free && vendor && ContainsAny(skeleton, kHostSupportWords)) return AddressKind::kScamHost;
  if (free || punycode) return AddressKind::kFreeHosting;
  return AddressKind::kOrdinary;
}

Finding ExamineWindow(const Window& window) {
  Finding finding;
  const TitleFacts title = ExamineTitle(window.title);
  const AddressKind address = ClassifyAddress(window.address);
  // The title phrases come first.
  const std::optional<std::string_view> phrase = TitlePhrase(title);
  // A vendor's own site shows its own name and help lines: nothing there is a lockup.
  if (address == AddressKind::kVendor) {
    if (phrase) finding.vendor_phrase = *phrase;
    return finding;
  }

  const FamilyCounts& tf = title.families;
  const bool title_article = tf.Has(kArticle);
  const bool title_commerce = tf.Has(kCommerce) || HasVanityNumber(title.normalized);
  const bool alert_title =
      (HasAlertWording(tf) || title.numbers.hex_code) && title.words <= kShortTitleWords;
  const bool toll_free_title = title.numbers.toll_free &&
                               (tf.Has(kHelpline) || tf.Has(kSupportWord) || tf.Has(kCallSupport) ||
                                tf.Has(kVendorName) || tf.Has(kTollFreeLabel));
  const bool own_signal = (alert_title || toll_free_title) && !title_article;
  const bool headline = title.words >= kHeadlineWords &&
                        !(HasAlertWording(tf) || title.numbers.toll_free || tf.Has(kHelpline) ||
                          tf.Has(kCallSupport) || tf.Has(kTollFreeLabel));
  const bool suspicious_address =
      address == AddressKind::kFreeHosting || address == AddressKind::kScamHost;

  // Text evidence, when the page's text was read.
  std::optional<FamilyCounts> text;
  NumberFacts text_numbers;
  if (!window.text.empty()) {
    const std::string normalized = NormalizeForMatching(window.text);
    text = CountFamilies(LookAlikeSkeleton(normalized));
    text_numbers = ExamineNumbers(normalized);
  }
  const bool text_article = text && text->count[kArticle] >= 2;
  const bool text_commerce = text && text->count[kCommerce] >= 2;

  bool phrase_vetoed = false;
  if (phrase) {
    const bool commerce_veto = CommerceMayVeto(*phrase) && (title_commerce || text_commerce);
    const bool article_veto = title_article || headline || text_article;
    if (own_signal || !(commerce_veto || article_veto)) {
      finding.found = true;
      finding.description = Describe(window.browser, *phrase);
      // A text may still show the page is an article or a shop's.
      finding.wants_text = !text && !own_signal;
      return finding;
    }
    phrase_vetoed = true;
  }

  if (toll_free_title && !title_article) {
    finding.found = true;
    finding.description = Describe(window.browser, kTollFreeSignal);
    return finding;
  }
  if (alert_title && !title_article) {
    finding.found = true;
    finding.description = Describe(window.browser, kAlertWordingSignal);
    return finding;
  }
  const bool hosted_alarm =
      address == AddressKind::kFreeHosting &&
      (HasAlertWording(tf) || tf.Has(kHelpline) || tf.Has(kCallSupport) || tf.Has(kTollFreeLabel) ||
       tf.Has(kSecurityWord) || tf.Has(kVirusWord) || tf.Has(kAdult) || title.code_token ||
       title.numbers.hex_code || title.numbers.toll_free);
  if ((address == AddressKind::kScamHost || hosted_alarm) && !title_article) {
    finding.found = true;
    finding.description = Describe(window.browser, kScamAddressSignal);
    return finding;
  }

  const bool suspicious = phrase_vetoed || suspicious_address || HasWeakWording(tf) ||
                          title.numbers.toll_free || title.numbers.hex_code || title.code_token ||
                          !title.has_letter;
  if (!text) {
    finding.wants_text = suspicious;
    return finding;
  }

  if (TextPoints(*text, tf, text_numbers, suspicious_address) >= kTextThreshold) {
    finding.found = true;
    finding.description = Describe(window.browser, kPageTextSignal);
  }
  return finding;
}

}  // namespace trellax::detector
