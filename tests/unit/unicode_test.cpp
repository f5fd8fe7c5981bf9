#include "common/unicode.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const std::string kFffd = "\xEF\xBF\xBD";

std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct SanitizeCase {
  const char* name;
  std::string input;
  std::string expected;
  std::size_t code_points;
};

TEST(SanitizeUtf8, ReplacesEachMaximalSubpartOnce) {
  const SanitizeCase cases[] = {
      {"empty", "", "", 0},
      {"ascii", "Ondracor 42", "Ondracor 42", 11},
      {"two, three and four bytes", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", 3},
      {"highest code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF", 1},
      {"last before surrogates", "\xED\x9F\xBF", "\xED\x9F\xBF", 1},
      {"lone continuation", "a\x80z", "a" + kFffd + "z", 3},
      {"truncated three-byte sequence", "\xE2\x82", kFffd, 1},
      {"truncated sequence before ascii",
       "\xE2\x82"
       "A",
       kFffd + "A", 2},
      {"truncated four-byte sequence", "\xF0\x9F\x98", kFffd, 1},
      {"overlong two-byte", "\xC0\xAF", Repeat(kFffd, 2), 2},
      {"overlong three-byte", "\xE0\x80\xAF", Repeat(kFffd, 3), 3},
      {"encoded surrogate", "\xED\xA0\x80", Repeat(kFffd, 3), 3},
      {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", Repeat(kFffd, 6), 6},
      {"above U+10FFFF", "\xF4\x90\x80\x80", Repeat(kFffd, 4), 4},
      {"never a lead byte", "\xFF\xFE", Repeat(kFffd, 2), 2},
      {"five-byte form", "\xF8\x88\x80\x80\x80", Repeat(kFffd, 5), 5},
      {"lead byte interrupted by a lead byte", "\xE2\xC3\xA9", kFffd + "\xC3\xA9", 2},
      // The example of the Unicode Standard, chapter 3 (U+FFFD substitution of maximal subparts).
      {"standard's example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + Repeat(kFffd, 3) + "b" + kFffd + "c" + Repeat(kFffd, 2) + "d", 10},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::SanitizeUtf8(c.input), c.expected) << c.name;
    EXPECT_EQ(unicode::CodePointCount(c.input), c.code_points) << c.name;
  }
}

TEST(SimpleFold, FollowsSimpleCaseFolding) {
  const struct {
    char32_t in;
    char32_t out;
  } cases[] = {
      {U'A', U'a'},
      {U'a', U'a'},
      {U'1', U'1'},
      {U'\u212A', U'k'},       // KELVIN SIGN
      {U'\u017F', U's'},       // LATIN SMALL LETTER LONG S
      {U'\u00B5', U'\u03BC'},  // MICRO SIGN -> Greek mu
      {U'\u1E9E', U'\u00DF'},  // capital sharp s: status S, not the full "ss"
      {U'\u0130', U'\u0130'},  // capital I with dot: only full/Turkic foldings, left alone
      {U'\u03A3', U'\u03C3'},
      {U'\u03C2', U'\u03C3'},          // sigma and final sigma
      {U'\u01C5', U'\u01C6'},          // title-case Dz with caron
      {U'\uAB70', U'\u13A0'},          // Cherokee folds to upper case
      {U'\U00010400', U'\U00010428'},  // Deseret
      {U'\U0001E900', U'\U0001E922'},  // Adlam
      {U'\uFFFD', U'\uFFFD'},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<std::uint32_t>(unicode::SimpleFold(c.in)),
              static_cast<std::uint32_t>(c.out))
        << std::hex << static_cast<std::uint32_t>(c.in);
  }
}

TEST(SimpleFold, IsIdempotentOverAllCodePoints) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const char32_t once = unicode::SimpleFold(c);
    ASSERT_EQ(static_cast<std::uint32_t>(unicode::SimpleFold(once)),
              static_cast<std::uint32_t>(once))
        << std::hex << static_cast<std::uint32_t>(c);
  }
}

TEST(EqualFold, ComparesWholeStringsUnderSimpleFolding) {
  const struct {
    std::string a;
    std::string b;
    bool equal;
  } cases[] = {
      {"TeamViewer", "teamviewer", true},
      {"AnyDesk", "ANYDESK", true},
      {"AnyDesk ", "AnyDesk", false},  // no trimming
      {"AnyDesk", "AnyDes", false},    // no prefix match
      {"", "", true},
      {"", "a", false},
      {"\xC5\xBFhopname", "shopname", true},  // long s
      {"\xC5\xBFhopname", "ShopName", true},
      {"\xE2\x84\xAA"
       "ey",
       "key", true},  // Kelvin sign
      {"\xE2\x84\xAA", "K", true},
      {"stra\xC3\x9F"
       "e",
       "STRASSE", false},                  // full folding (ss) is not simple folding
      {"\xC3\x9F", "\xE1\xBA\x9E", true},  // sharp s and capital sharp s
      {"\xC4\xB0", "i", false},            // dotted capital I is not i
      {"\xCF\x82", "\xCE\xA3", true},      // final sigma and capital sigma
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9", true},
      {"\xD0\xB5", "e", false},        // Cyrillic e is not Latin e
      {"\xFF", "\xEF\xBF\xBD", true},  // invalid byte reads as U+FFFD
      {"\xFF", "\xFE", true},
      {"\xE2\x82", "\xFF", true},  // one maximal subpart, one U+FFFD
      {"\xE2\x82", "\xFF\xFF", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(unicode::EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(unicode::EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(ToLower, MapsEachCodePointBySimpleLowercase) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"HeLLo, World 42!", "hello, world 42!"},
      {"\x01\x7F"
       "AZ[`",
       "\x01\x7F"
       "az[`"},
      {"\xC3\x80\xC3\x89\xC3\x8E", "\xC3\xA0\xC3\xA9\xC3\xAE"},  // ÀÉÎ
      {"\xC4\xB0", "i"},                                         // İ: simple mapping is plain i
      {"\xCE\xA3\xCE\xA3", "\xCF\x83\xCF\x83"},                  // no final-sigma context rule
      {"\xE1\xBA\x9E", "\xC3\x9F"},                              // ẞ -> ß
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xC3\x9F", "\xC3\x9F"},                  // ß has no single lower-case form to change
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
      {"A\xFF"
       "B",
       "a" + kFffd + "b"},
      {"\xE2\x82"
       "X",
       kFffd + "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::ToLower(c.in), c.out) << c.in;
}

TEST(TrimSpace, RemovesUnicodeWhiteSpaceAtBothEnds) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"x", "x"},
      {"  a b  ", "a b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85x\xC2\xA0", "x"},                      // U+0085, U+00A0
      {"\xE3\x80\x80x\xE2\x80\xA8\xE2\x80\xA9", "x"},  // U+3000, U+2028, U+2029
      {"\xE1\x9A\x80\xE2\x80\x8A"
       "x\xE2\x80\xAF\xE2\x81\x9F",
       "x"},                                 // U+1680, U+200A, U+202F, U+205F
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},    // zero width space is not white space
      {"\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},    // nor the Mongolian vowel separator
      {" \xFFx\xE2\x82 ", "\xFFx\xE2\x82"},  // invalid bytes are kept, unrepaired
      {" \xE2\x80", "\xE2\x80"},             // a truncated U+2028 is not white space
      {"\x1C x", "\x1C x"},                  // file separator: not in the set
  };
  for (const auto& c : cases) EXPECT_EQ(unicode::TrimSpace(c.in), c.out) << c.in;
}

TEST(SplitLines, SplitsAtEachBreakAndKeepsTheEmptyPieces) {
  using Pieces = std::vector<std::string_view>;
  const std::pair<std::string_view, Pieces> cases[] = {
      {"", {""}},
      {"a", {"a"}},
      {"a\nb", {"a", "b"}},
      {"a\n", {"a", ""}},
      {"\n\na\r\n", {"", "", "a\r", ""}},  // only \n breaks a line
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(unicode::SplitLines(text), want) << text;
}

}  // namespace
