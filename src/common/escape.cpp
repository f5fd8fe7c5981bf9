/*
 * Turns arbitrary bytes into visible text in one pass from left to right: ASCII is judged byte by
 * byte, while anything higher must first prove to be a whole UTF-8 sequence. Bytes that fail are
 * shown as escapes, not dropped. The two string functions share this loop and differ only in
 * whether a tab survives; the stream operator uses the stricter one.
 */
#include "common/escape.h"

#include <ostream>

namespace escape {
namespace {

void AppendHex(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xf];
}

// Length of the valid UTF-8 sequence at the start of `text`, or 0 when it is not one.
size_t ValidSequence(std::string_view text) {
  // Byte 0 is read at once, so `text` must not be empty.
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  size_t length = 0;
  unsigned min = 0;
  unsigned code = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, code = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, code = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, code = lead & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3f);
  }
  // Refuses overlong forms and surrogates: e0 80 80 decodes to 0, below 0x800, and ed a0 80 to
  // 0xd800.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

std::string Escaped(std::string_view text, bool keep_tab) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if ((c < 0x20 && !(keep_tab && c == '\t')) || c == 0x7f) {
        AppendHex(out, "\\x", c, 2);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t length = ValidSequence(text.substr(i));
    if (length == 0) {
      AppendHex(out, "\\x", c, 2);
      // Steps over one byte only, so valid text behind a broken lead survives: c3 41 gives \xc3
      // and then A.
      ++i;
      continue;
    }
    // U+0080-U+009F: two bytes, C2 80 to C2 9F.
    const auto second = static_cast<unsigned char>(text[i + 1]);
    if (length == 2 && c == 0xc2 && second <= 0x9f) {
      // After lead C2 the second byte equals the code point: C2 85 is U+0085.
      AppendHex(out, "\\u", second, 4);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string ForTerminal(std::string_view text) { return Escaped(text, true); }

std::string ForLine(std::string_view text) { return Escaped(text, false); }

std::ostream& operator<<(std::ostream& out, const Untrusted& untrusted) {
  return out << ForLine(untrusted.text);
}

}  // namespace escape
