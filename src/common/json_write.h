// Writing JSON for fixed record shapes: a streaming writer that puts members in the order the
// caller writes them, in a compact form (no white space at all) or an indented form (two blanks
// per level, "key": value, an empty object or array written {} or [] on its member's line).
//
//   json::Writer w(json::Layout::kIndented);
//   w.BeginObject();
//   w.Key("TokenId").String(token);
//   w.Key("RAM_GB").Double(16);
//   w.Key("AllDrives").BeginArray().EndArray();
//   w.EndObject();
//   std::cout << w.text() << '\n';
//
// Strings: the escapes \" \\ \n \r \t, \u00XX (lower-case hex) for other bytes below 0x20,
// \u003c \u003e \u0026 for < > &, \u2028 \u2029 for those two separators; each invalid UTF-8
// sequence becomes U+FFFD itself (see unicode.h for how sequences are delimited).
// Numbers: integers in decimal; doubles in the shortest form that reads back to the same value,
// plain from 1e-6 up to below 1e21 (16, 11.1, 0, 0.000001), with an exponent outside that range
// (1e+21, 1e-7, 1.5e+300). NaN and infinities have no JSON form and are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

enum class Layout { kCompact, kIndented };

// The caller keeps the shape right: Key only inside an object and before each member's value,
// every Begin closed by its End. Misuse is a programming error, checked by assertions.
class Writer {
 public:
  explicit Writer(Layout layout = Layout::kCompact) : layout_(layout) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view text);
  Writer& Bool(bool value);
  Writer& Bool(const char*) = delete;  // a string literal would silently become true
  Writer& Int(std::int64_t value);
  Writer& Double(double value);
  Writer& Null();
  // null when empty.
  Writer& OptionalInt(const std::optional<std::int64_t>& value);
  Writer& OptionalDouble(const std::optional<double>& value);

  // The document so far; complete once every Begin has had its End. No final line break.
  const std::string& text() const { return out_; }

 private:
  struct Level {
    bool object;
    int count;
  };
  void BeforeValue();
  void NextEntry();
  void Open(char bracket, bool object);
  void Close(char bracket, bool object);

  Layout layout_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// A JSON string literal, quotes included, escaped as above.
std::string Quote(std::string_view text);
// The JSON text of a double, as above ("null" for NaN and infinities).
std::string FormatDouble(double value);

}  // namespace json
