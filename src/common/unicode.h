// Unicode helpers over UTF-8 text, the only UTF-8 reader of both programs: decoding, repair of
// invalid bytes, simple case folding and lower-casing, code point counting, white-space trimming
// and the printable characters. The character data are generated from one version of the
// Unicode character database by scripts/gen_fold_table.py.
//
// Invalid UTF-8 is read the way the Unicode Standard recommends (the "maximal subpart" practice
// of its chapter 3, also the WHATWG/W3C decoder): a lead byte followed by the longest run of
// bytes that could still begin a well-formed sequence is one invalid sequence and stands for one
// U+FFFD; a byte that can never start a sequence (80..BF, C0, C1, F5..FF) stands for one U+FFFD
// by itself. So "\xE2\x82" is one U+FFFD, "\xC0\xAF" is two. Surrogates written in UTF-8
// (ED A0..BF ..) and code points above U+10FFFF are invalid. Every function below reads
// invalid input this same way.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// One step of reading: the code point (U+FFFD when invalid), the bytes it spans (the maximal
// subpart when invalid) and whether it was well formed.
struct Decoded {
  char32_t code_point;
  std::size_t length;
  bool valid;
};

// The step that starts at byte `at`, which must be below text.size().
Decoded DecodeAt(std::string_view text, std::size_t at);

// Unicode white space (the White_Space property).
bool IsSpace(char32_t c);

// Letters, marks, numbers, punctuation, symbols (general categories L, M, N, P, S) and the ASCII
// blank: the characters that show as themselves where a value is quoted.
bool IsPrint(char32_t c);

// The text with each invalid sequence replaced by U+FFFD (EF BF BD); valid text is returned
// unchanged.
std::string SanitizeUtf8(std::string_view text);

// Simple case folding of one code point (CaseFolding.txt status C and S); a code point without
// a folding is returned unchanged. 'A' -> 'a', U+212A KELVIN SIGN -> 'k', U+017F LONG S -> 's'.
char32_t SimpleFold(char32_t c);

// True when both texts have the same number of code points and each pair folds to the same
// code point. No substring, trimming or normalisation; invalid sequences read as U+FFFD.
bool EqualFold(std::string_view a, std::string_view b);

// Each code point replaced by its simple lowercase mapping (UnicodeData.txt); invalid sequences
// become U+FFFD. Pure ASCII text takes a fast path.
std::string ToLower(std::string_view text);

// The number of code points, an invalid sequence counting as one (the length of SanitizeUtf8).
std::size_t CodePointCount(std::string_view text);

// The text without Unicode white space at both ends: ASCII \t \n \v \f \r and blank, U+0085,
// U+00A0 and the rest of the White_Space property (U+2028, U+3000, ...). Bytes in between,
// valid or not, are kept as they are.
std::string TrimSpace(std::string_view text);

// The pieces of `text` between line breaks (\n), in order, views into `text`: "a\nb" gives "a",
// "b"; a final break leaves an empty last piece ("a\n" gives "a", ""), and "" gives one empty
// piece. Callers that want lines only skip the empty ones.
std::vector<std::string_view> SplitLines(std::string_view text);

}  // namespace unicode
