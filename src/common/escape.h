// Text from files other accounts can write or from servers, made harmless for a terminal.
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>

namespace escape {

// The text with every control character except tab shown as a visible escape: bytes 0x00-0x1f
// and 0x7f as \xNN (so ESC reads \x1b), the C1 controls U+0080-U+009F as \u0080-\u009f, and
// bytes that are not valid UTF-8 as \xNN. Everything else, line breaks excepted, passes as is,
// so nothing in the text can move the cursor, retitle the terminal or clear the screen.
std::string ForTerminal(std::string_view text);

// The same for one line of a log or a message: tab is escaped too (as \x09), so the text can
// neither break the line nor shift its columns.
std::string ForLine(std::string_view text);

// Text someone else controls (a server's answer, an address, a client's error that quotes
// them) on its way to the console: `out << escape::Untrusted(text)` writes ForLine(text), so a
// call site that marks its text cannot forget the escaping. Lives only within the expression
// that writes it.
struct Untrusted {
  explicit Untrusted(std::string_view shown) : text(shown) {}
  std::string_view text;
};
std::ostream& operator<<(std::ostream& out, const Untrusted& untrusted);

}  // namespace escape
