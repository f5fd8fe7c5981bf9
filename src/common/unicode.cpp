#include "common/unicode.h"

#include <algorithm>
#include <cstdint>

namespace unicode::tables {
// Defined in the generated unicode_fold_table.cpp.
extern const char32_t kSimpleFold[][2];
extern const std::size_t kSimpleFoldCount;
extern const char32_t kSimpleLower[][2];
extern const std::size_t kSimpleLowerCount;
extern const char32_t kWhiteSpace[][2];
extern const std::size_t kWhiteSpaceCount;
extern const char32_t kPrintable[][2];
extern const std::size_t kPrintableCount;
}  // namespace unicode::tables

namespace unicode {
namespace {

// Well-formed UTF-8 by lead byte (Unicode Table 3-7): the number of continuation bytes and the
// allowed range of the first one; the later ones are always 80..BF.
struct LeadRule {
  unsigned char first_low;
  unsigned char first_high;
  int continuations;
};

constexpr LeadRule RuleFor(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return {0x80, 0xBF, 1};
  if (lead == 0xE0) return {0xA0, 0xBF, 2};
  if (lead == 0xED) return {0x80, 0x9F, 2};  // ED A0..BF would be a surrogate
  if (lead >= 0xE1 && lead <= 0xEF) return {0x80, 0xBF, 2};
  if (lead == 0xF0) return {0x90, 0xBF, 3};
  if (lead == 0xF4) return {0x80, 0x8F, 3};  // beyond F4 8F lies above U+10FFFF
  if (lead >= 0xF1 && lead <= 0xF3) return {0x80, 0xBF, 3};
  return {0, 0, -1};  // never a lead byte
}

void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Looks a code point up in a sorted {from, to} table; absent code points map to themselves.
char32_t MapThrough(const char32_t (*table)[2], std::size_t count, char32_t c) {
  const auto* end = table + count;
  const auto* it = std::lower_bound(
      table, end, c, [](const char32_t(&row)[2], char32_t key) { return row[0] < key; });
  return it != end && (*it)[0] == c ? (*it)[1] : c;
}

// Whether `c` lies in one of the sorted {first, last} ranges.
bool InRanges(const char32_t (*table)[2], std::size_t count, char32_t c) {
  const auto* end = table + count;
  const auto* it = std::upper_bound(
      table, end, c, [](char32_t key, const char32_t(&range)[2]) { return key < range[0]; });
  return it != table && c <= (*(it - 1))[1];
}

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
}

}  // namespace

Decoded DecodeAt(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  if (lead < 0x80) return {lead, 1, true};
  const LeadRule rule = RuleFor(lead);
  if (rule.continuations < 0) return {kReplacement, 1, false};
  char32_t code_point = lead & (0x3F >> rule.continuations);
  std::size_t length = 1;
  for (int i = 0; i < rule.continuations; ++i, ++length) {
    if (at + length >= text.size()) return {kReplacement, length, false};
    const auto byte = static_cast<unsigned char>(text[at + length]);
    const unsigned char low = i == 0 ? rule.first_low : 0x80;
    const unsigned char high = i == 0 ? rule.first_high : 0xBF;
    // The maximal subpart ends before the first byte that does not fit; that byte is read anew.
    if (byte < low || byte > high) return {kReplacement, length, false};
    code_point = (code_point << 6) | (byte & 0x3F);
  }
  return {code_point, length, true};
}

bool IsSpace(char32_t c) { return InRanges(tables::kWhiteSpace, tables::kWhiteSpaceCount, c); }

bool IsPrint(char32_t c) {
  return c == ' ' || InRanges(tables::kPrintable, tables::kPrintableCount, c);
}

std::string SanitizeUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = DecodeAt(text, at);
    if (d.valid) {
      out.append(text.substr(at, d.length));
    } else {
      AppendUtf8(out, kReplacement);
    }
    at += d.length;
  }
  return out;
}

char32_t SimpleFold(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
  return MapThrough(tables::kSimpleFold, tables::kSimpleFoldCount, c);
}

bool EqualFold(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    const Decoded x = DecodeAt(a, i);
    const Decoded y = DecodeAt(b, j);
    if (x.code_point != y.code_point && SimpleFold(x.code_point) != SimpleFold(y.code_point)) {
      return false;
    }
    i += x.length;
    j += y.length;
  }
  return i == a.size() && j == b.size();
}

std::string ToLower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (IsAscii(text)) {
    for (char ch : text) out += ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch;
    return out;
  }
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = DecodeAt(text, at);
    AppendUtf8(out, MapThrough(tables::kSimpleLower, tables::kSimpleLowerCount, d.code_point));
    at += d.length;
  }
  return out;
}

std::size_t CodePointCount(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t at = 0; at < text.size(); at += DecodeAt(text, at).length) ++count;
  return count;
}

std::string TrimSpace(std::string_view text) {
  // One pass from the front, so that the text splits into code points exactly as a reader
  // would; `end` follows the last step that is not white space.
  std::size_t begin = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Decoded d = DecodeAt(text, at);
    if (!d.valid || !IsSpace(d.code_point)) {
      begin = std::min(begin, at);
      end = at + d.length;
    }
    at += d.length;
  }
  return begin < end ? std::string(text.substr(begin, end - begin)) : std::string();
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('\n', start);
    if (end == std::string_view::npos) {
      pieces.push_back(text.substr(start));
      return pieces;
    }
    pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
}

}  // namespace unicode
