/*
 * Builds JSON text by appending to one string, without holding a document tree. Each value first
 * passes through BeforeValue, which adds the comma and line break an array element needs. For an
 * object member Key does that instead and sets after_key_, so that the value after it adds
 * nothing. A stack of open containers carries entry counts and nesting depth between calls. Quote
 * and FormatDouble use none of that state.
 */
#include "common/json_write.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cmath>

#include "common/unicode.h"

namespace json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

bool IsAscii(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Needs valid UTF-8, since bytes from 0x80 up are copied unchecked. Inside the switch, continue
// goes to the next byte, while break leads to the tests below it.
void AppendEscaped(std::string& out, std::string_view valid) {
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '<':
      case '>':
      case '&':
        // Kept out of the text so that the JSON can sit inside HTML unharmed.
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else if (c == 0xE2 && i + 2 < valid.size() && valid[i + 1] == '\x80' &&
               (valid[i + 2] == '\xA8' || valid[i + 2] == '\xA9')) {
      // U+2028 and U+2029 end lines in JavaScript; in valid UTF-8 these bytes are only them.
      out += valid[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  if (IsAscii(text)) {
    AppendEscaped(out, text);
  } else {
    AppendEscaped(out, unicode::SanitizeUtf8(text));
  }
  out += '"';
  return out;
}

std::string FormatDouble(double value) {
  if (!std::isfinite(value)) return "null";
  // The shortest digits that read back to the same double, as d.ddde+XX.
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  assert(ec == std::errc());
  const std::string_view scientific(buffer, end - buffer);
  const double magnitude = std::fabs(value);
  // Zero lies below 1e-6 too, but takes the plain form and prints as 0.
  if (magnitude != 0 && (magnitude < 1e-6 || magnitude >= 1e21)) {
    std::string text(scientific);
    // Two exponent digits only where needed: 1e-07 becomes 1e-7, 1e+21 stays.
    const std::size_t n = text.size();
    // Only a two-digit exponent has its 'e' four characters from the end; 1e-10 passes that test
    // but has no leading zero to drop.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
    return text;
  }
  // Plain notation built from those digits, so that 1e20-ish values print as their shortest
  // digits padded with zeros rather than the exact binary value.
  const std::size_t e_at = scientific.find('e');
  // The digits without sign and point; the exponent tells where the point goes. 11.1 arrives as
  // 1.11e+01 and gives 111 and 1.
  std::string digits;
  for (char c : scientific.substr(0, e_at)) {
    if (c >= '0' && c <= '9') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but not a plus, so a plus is stepped over.
  std::from_chars(scientific.data() + e_at + 1 + (scientific[e_at + 1] == '+'),
                  scientific.data() + scientific.size(), exponent);
  // signbit also sees the sign of negative zero, which prints as -0.
  std::string text = std::signbit(value) ? "-" : "";
  if (exponent < 0) {
    text += "0.";
    text.append(static_cast<std::size_t>(-exponent - 1), '0');
    text += digits;
  } else {
    // How many digits stand before the point. For 11.1 it is 2, splitting 111 into 11 and 1; for
    // 1e20 it is 21, so the single digit gets 20 zeros.
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    if (digits.size() <= whole) {
      text += digits;
      text.append(whole - digits.size(), '0');
    } else {
      text += digits.substr(0, whole);
      text += '.';
      text += digits.substr(whole);
    }
  }
  return text;
}

void Writer::NextEntry() {
  Level& level = levels_.back();
  if (level.count++ > 0) out_ += ',';
  if (layout_ == Layout::kIndented) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
}

void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  assert(levels_.empty() || !levels_.back().object);  // an object member needs its Key first
  if (!levels_.empty()) NextEntry();
}

void Writer::Open(char bracket, bool object) {
  // Must precede the push: the comma and indentation belong to the parent, and a pending key is
  // used up here.
  BeforeValue();
  out_ += bracket;
  levels_.push_back({object, 0});
}

void Writer::Close(char bracket, bool object) {
  assert(!levels_.empty() && levels_.back().object == object && !after_key_);
  (void)object;
  // Read before the pop discards the level. The pop in turn precedes the indentation, so the
  // bracket lines up with the line that opened it; an empty container closes on the same line.
  const bool had_entries = levels_.back().count > 0;
  levels_.pop_back();
  if (had_entries && layout_ == Layout::kIndented) {
    out_ += '\n';
    out_.append(2 * levels_.size(), ' ');
  }
  out_ += bracket;
}

Writer& Writer::BeginObject() {
  Open('{', true);
  return *this;
}

Writer& Writer::EndObject() {
  Close('}', true);
  return *this;
}

Writer& Writer::BeginArray() {
  Open('[', false);
  return *this;
}

Writer& Writer::EndArray() {
  Close(']', false);
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  assert(!levels_.empty() && levels_.back().object && !after_key_);
  NextEntry();
  out_ += Quote(key);
  out_ += layout_ == Layout::kIndented ? ": " : ":";
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view text) {
  BeforeValue();
  out_ += Quote(text);
  return *this;
}

Writer& Writer::Bool(bool value) {
  BeforeValue();
  out_ += value ? "true" : "false";
  return *this;
}

Writer& Writer::Int(std::int64_t value) {
  BeforeValue();
  out_ += std::to_string(value);
  return *this;
}

Writer& Writer::Double(double value) {
  BeforeValue();
  out_ += FormatDouble(value);
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::OptionalInt(const std::optional<std::int64_t>& value) {
  return value ? Int(*value) : Null();
}

Writer& Writer::OptionalDouble(const std::optional<double>& value) {
  return value ? Double(*value) : Null();
}

}  // namespace json
