// json::Writer fed with arbitrary text (and numbers made of the input's first bytes):
//   - every string it writes parses back to the text with each invalid UTF-8 sequence as U+FFFD
//     (unicode::SanitizeUtf8), as a key and as a value, in both layouts;
//   - its output is valid UTF-8 without raw control characters, < > & or U+2028/U+2029, so that
//     it can sit inside HTML or a script;
//   - the compact form is the indented form without its white space between tokens;
//   - a double reads back to the very same value and is written plainly exactly from 1e-6 up to
//     below 1e21; NaN and infinities become null; an integer is written in plain decimal.
#include <bit>
#include <cstring>

#include "fuzz_support.h"

namespace {

// The document without the white space between tokens (strings kept as they are).
std::string WithoutLayout(std::string_view text) {
  std::string out;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      out += c;
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c != ' ' && c != '\n') {
      out += c;
      in_string = c == '"';
    }
  }
  return out;
}

bool SafeForHtml(std::string_view out) {
  for (char c : out) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 && c != '\n') return false;  // '\n' only as indentation
    if (c == '<' || c == '>' || c == '&') return false;
  }
  return out.find("\xE2\x80\xA8") == std::string_view::npos &&
         out.find("\xE2\x80\xA9") == std::string_view::npos;
}

std::string Document(json::Layout layout, std::string_view text, double number,
                     std::int64_t whole) {
  json::Writer w(layout);
  w.BeginObject();
  w.Key(text).String(text);
  w.Key("list").BeginArray().String(text).Double(number).Int(whole).EndArray();
  w.Key("empty").BeginObject().EndObject();
  w.EndObject();
  return w.text();
}

void CheckDouble(double number) {
  const std::string written = json::FormatDouble(number);
  if (!std::isfinite(number)) {
    FUZZ_REQUIRE(written == "null", "NaN or infinity not written as null");
    return;
  }
  const Result<json::Value> back = json::Parse(written);
  FUZZ_REQUIRE(back.ok() && back.value.kind == json::Value::Kind::kNumber,
               "a written double does not parse as a number");
  // Bit for bit, so that -0 stays -0.
  FUZZ_REQUIRE(
      std::bit_cast<std::uint64_t>(back.value.number) == std::bit_cast<std::uint64_t>(number),
      "a written double reads back as another value");
  const double magnitude = std::fabs(number);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  FUZZ_REQUIRE(plain == (written.find('e') == std::string::npos),
               "a double written in the wrong notation");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);
  const std::string expected = unicode::SanitizeUtf8(text);

  const std::string quoted = json::Quote(text);
  FUZZ_REQUIRE(fuzz_support::IsValidUtf8(quoted), "the writer produced invalid UTF-8");
  FUZZ_REQUIRE(SafeForHtml(quoted), "a string written with a raw character it must escape");
  const Result<json::Value> string = json::Parse(quoted);
  FUZZ_REQUIRE(string.ok(), "a written string does not parse");
  FUZZ_REQUIRE(string.value.kind == json::Value::Kind::kString && string.value.text == expected,
               "a written string does not read back as the sanitised text");

  double number = 0;
  std::int64_t whole = 0;
  if (size >= sizeof number) {
    std::memcpy(&number, data, sizeof number);
    std::memcpy(&whole, data, sizeof whole);
  }
  CheckDouble(number);
  CheckDouble(static_cast<double>(whole));

  const std::string compact = Document(json::Layout::kCompact, text, number, whole);
  const std::string indented = Document(json::Layout::kIndented, text, number, whole);
  FUZZ_REQUIRE(compact == WithoutLayout(indented), "compact and indented forms differ in content");
  FUZZ_REQUIRE(SafeForHtml(compact) && SafeForHtml(indented), "a document with a raw character");
  for (const std::string* out : {&compact, &indented}) {
    const Result<json::Value> doc = json::Parse(*out);
    FUZZ_REQUIRE(doc.ok(), "a written document does not parse");
    const json::Value& v = doc.value;
    FUZZ_REQUIRE(v.kind == json::Value::Kind::kObject && v.members.size() == 3,
                 "a written document has another shape");
    FUZZ_REQUIRE(v.members[0].key == expected && v.members[0].value.text == expected,
                 "a key or value does not read back as the sanitised text");
    const json::Value& list = v.members[1].value;
    FUZZ_REQUIRE(list.items.size() == 3 && list.items[0].text == expected,
                 "an array element does not read back");
    FUZZ_REQUIRE(list.items[2].kind == json::Value::Kind::kNumber && list.items[2].integer &&
                     list.items[2].text == std::to_string(whole),
                 "an integer is not written in plain decimal");
    FUZZ_REQUIRE(
        v.members[2].value.kind == json::Value::Kind::kObject && v.members[2].value.members.empty(),
        "an empty object does not read back empty");
  }
  return 0;
}
