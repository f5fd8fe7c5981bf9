#include "common/json_read.h"

#include <algorithm>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "common/unicode.h"

namespace json {
namespace {

// ---- Preparing the text for the strict parser ----
//
// nlohmann rejects invalid UTF-8 and lone surrogate escapes, which the reader rules repair;
// refuses numbers beyond double's range, which only a field of type number may refuse; reports
// integers by value, losing the literal; and takes a NUL byte for the end of the input. One pass
// over the text therefore repairs strings, notes every number literal as written, stands in
// for the huge ones and stops at a stray NUL, so that the parser accepts exactly what the rules
// accept.

struct NumberLiteral {
  std::string text;
  double value = 0;
};

// Where a repair changed the length of the text, so that error positions can be given in the
// caller's bytes: from `prepared` on, prepared offsets map to `original` plus the distance.
struct Checkpoint {
  std::size_t prepared;
  std::size_t original;
};

struct Prepared {
  Error error;  // a fault the parser would not report itself
  std::size_t error_offset = 0;
  std::string text;
  std::vector<NumberLiteral> numbers;  // in document order, one per number token
  std::vector<Checkpoint> checkpoints;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

std::string TooManyValues() {
  return "JSON document with more than " + std::to_string(kMaxValues) + " values";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at `at`, or -1.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexDigit(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool IsNumberLiteral(std::string_view s) {
  std::size_t i = 0;
  auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (digits() == 0) {
    return false;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

// The nearest double of a well-formed literal: +-infinity above double's range, +-0 or a
// subnormal below it. strtod rather than std::from_chars, which libc++ lacks for doubles; like
// the parser itself, it is handed the decimal point of the current C locale.
double LiteralValue(std::string_view literal) {
  std::string text(literal);
  const char point = *std::localeconv()->decimal_point;
  if (point != '.') std::replace(text.begin(), text.end(), '.', point);
  return std::strtod(text.c_str(), nullptr);
}

// Copies the string that starts after the opening quote at `at`, repairing it; returns the
// position after the closing quote (or the end of the text when it is unterminated).
std::size_t PrepareString(std::string_view text, std::size_t at, Prepared& out) {
  while (at < text.size()) {
    const std::size_t stop = std::min(text.find_first_of("\"\\", at), text.size());
    const std::string_view run = text.substr(at, stop - at);
    if (std::all_of(run.begin(), run.end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
      out.text.append(run);
    } else {
      const std::string repaired = unicode::SanitizeUtf8(run);
      out.text.append(repaired);
      if (repaired.size() != run.size()) out.checkpoints.push_back({out.text.size(), stop});
    }
    at = stop;
    if (at >= text.size()) break;
    if (text[at] == '"') {
      out.text += '"';
      return at + 1;
    }
    // A backslash: only \u escapes of surrogates need attention; all else goes to the parser.
    const int unit = EscapedUnit(text, at);
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int next = EscapedUnit(text, at + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.text.append(text.substr(at, 12));
        at += 12;
      } else {
        out.text.append("\\ufffd");  // the next escape, if any, is read on its own
        at += 6;
      }
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      out.text.append("\\ufffd");
      at += 6;
    } else {
      const std::size_t length = std::min<std::size_t>(2, text.size() - at);
      out.text.append(text.substr(at, length));
      at += length;
    }
  }
  return at;
}

Prepared Prepare(std::string_view text) {
  Prepared out;
  out.text.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    const char c = text[at];
    if (c == '"') {
      out.text += '"';
      at = PrepareString(text, at + 1, out);
    } else if (c == '-' || IsDigit(c)) {
      std::size_t end = at;
      while (end < text.size() &&
             (IsDigit(text[end]) ||
              std::string_view("+-.eE").find(text[end]) != std::string_view::npos)) {
        ++end;
      }
      const std::string_view literal = text.substr(at, end - at);
      if (IsNumberLiteral(literal)) {
        if (out.numbers.size() == kMaxValues) {
          out.error = TooManyValues();
          out.error_offset = at + 1;
          return out;
        }
        NumberLiteral& number = out.numbers.emplace_back();
        number.text = std::string(literal);
        number.value = LiteralValue(literal);
        if (std::isinf(number.value)) {
          // The parser would refuse it; a stand-in of the same length keeps positions right.
          out.text.append("0");
          out.text.append(literal.size() - 1, ' ');
        } else {
          out.text.append(literal);
        }
      } else {
        out.text.append(literal);  // malformed: left for the parser to report
      }
      at = end;
    } else if (c == '\0') {
      // The parser takes a NUL byte for the end of the input and would accept what precedes.
      out.error = "invalid character U+0000 outside a string";
      out.error_offset = at + 1;
      return out;
    } else {
      out.text += c;
      ++at;
    }
  }
  return out;
}

// ---- Building the document from the parser's events ----

using Nl = nlohmann::json;

struct Builder {
  struct Frame {
    Value value;
    std::string key;  // the pending key of an object
  };

  const Prepared* prepared = nullptr;
  std::size_t next_number = 0;
  std::size_t values = 0;
  int max_depth = kMaxDepth;
  std::vector<Frame> stack;
  Value root;
  Error error;

  bool Add(Value value) {
    if (++values > kMaxValues) {
      error = TooManyValues();
      return false;
    }
    if (stack.empty()) {
      root = std::move(value);
    } else if (Frame& top = stack.back(); top.value.kind == Value::Kind::kArray) {
      top.value.items.push_back(std::move(value));
    } else {
      top.value.members.push_back(Member{std::move(top.key), std::move(value)});
    }
    return true;
  }

  bool Number() {
    if (next_number >= prepared->numbers.size()) {
      error = "number literals out of step with the parser";
      return false;
    }
    const NumberLiteral& literal = prepared->numbers[next_number++];
    Value v;
    v.kind = Value::Kind::kNumber;
    v.text = literal.text;
    v.number = literal.value;
    v.integer = literal.text.find_first_of(".eE") == std::string::npos;
    return Add(std::move(v));
  }

  bool Open(Value::Kind kind) {
    if (stack.size() >= static_cast<std::size_t>(max_depth)) {
      error = "JSON nested deeper than " + std::to_string(max_depth) + " levels";
      return false;
    }
    Frame& frame = stack.emplace_back();
    frame.value.kind = kind;
    return true;
  }

  bool Close() {
    Value value = std::move(stack.back().value);
    stack.pop_back();
    return Add(std::move(value));
  }

  // The SAX interface of nlohmann::json.
  bool null() { return Add(Value{}); }
  bool boolean(bool b) {
    Value v;
    v.kind = Value::Kind::kBool;
    v.boolean = b;
    return Add(std::move(v));
  }
  bool number_integer(Nl::number_integer_t) { return Number(); }
  bool number_unsigned(Nl::number_unsigned_t) { return Number(); }
  bool number_float(Nl::number_float_t, const Nl::string_t&) { return Number(); }
  bool string(Nl::string_t& s) {
    Value v;
    v.kind = Value::Kind::kString;
    v.text = std::move(s);
    return Add(std::move(v));
  }
  bool binary(Nl::binary_t&) { return false; }  // never produced by the text parser
  bool start_object(std::size_t) { return Open(Value::Kind::kObject); }
  bool key(Nl::string_t& k) {
    stack.back().key = std::move(k);
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Value::Kind::kArray); }
  bool end_array() { return Close(); }
  bool parse_error(std::size_t position, const std::string&, const Nl::exception& ex) {
    // The parser's message starts with its own name and position; keep only the reason.
    std::string_view detail = ex.what();
    if (std::size_t column = detail.find(", column "); column != std::string_view::npos) {
      if (std::size_t colon = detail.find(": ", column); colon != std::string_view::npos) {
        detail.remove_prefix(colon + 2);
      }
    }
    error_position = position;
    error = std::string(detail);
    return false;
  }
  std::optional<std::size_t> error_position;  // in the prepared text, when the parser failed
};

// The offset in the caller's text of an offset in the prepared text.
std::size_t OriginalOffset(const Prepared& prepared, std::size_t offset) {
  const auto& marks = prepared.checkpoints;
  auto mark = std::upper_bound(marks.begin(), marks.end(), offset,
                               [](std::size_t p, const Checkpoint& c) { return p < c.prepared; });
  if (mark == marks.begin()) return offset;
  --mark;
  return mark->original + (offset - mark->prepared);
}

// "line 3, column 7: <detail>" for the byte that ends the first `read` bytes of `text` (the
// parser reports how far it read); lines and columns count from 1, columns in bytes.
std::string Located(std::string_view text, std::size_t read, std::string_view detail) {
  const std::size_t at = std::min(std::max<std::size_t>(read, 1), text.size() + 1) - 1;
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  const std::size_t line_start = before.rfind('\n') + 1;  // 0 when there is none
  return "line " + std::to_string(line) + ", column " + std::to_string(at - line_start + 1) + ": " +
         std::string(detail);
}

}  // namespace

Value::~Value() {
  if (items.empty() && members.empty()) return;
  // Children are moved onto a work list and dismantled one at a time, so that destroying a
  // deep tree uses heap, not stack.
  std::vector<Value> pending;
  auto adopt = [&pending](Value& v) {
    for (Value& item : v.items) pending.push_back(std::move(item));
    for (Member& member : v.members) pending.push_back(std::move(member.value));
    v.items.clear();
    v.members.clear();
  };
  adopt(*this);
  while (!pending.empty()) {
    Value v = std::move(pending.back());
    pending.pop_back();
    adopt(v);
  }
}

Result<Value> Parse(std::string_view text, int max_depth) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") {
    return Fail<Value>(Located(text, 1, "invalid character U+FEFF (byte order mark)"));
  }
  const Prepared prepared = Prepare(text);
  if (prepared.error) return Fail<Value>(Located(text, prepared.error_offset, *prepared.error));
  Builder builder;
  builder.prepared = &prepared;
  builder.max_depth = max_depth;
  bool parsed = false;
  try {
    parsed = Nl::sax_parse(prepared.text.begin(), prepared.text.end(), &builder,
                           Nl::input_format_t::json, /*strict=*/true);
  } catch (const Nl::exception& ex) {
    builder.error = ex.what();
  }
  if (!parsed || builder.error) {
    std::string message = builder.error.value_or("invalid JSON");
    if (builder.error_position) {
      message = Located(text, OriginalOffset(prepared, *builder.error_position), message);
    }
    return Fail<Value>(std::move(message));
  }
  return Ok(std::move(builder.root));
}

std::string_view KindName(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::kNull:
      return "null";
    case Value::Kind::kBool:
      return "boolean";
    case Value::Kind::kNumber:
      return "number";
    case Value::Kind::kString:
      return "string";
    case Value::Kind::kArray:
      return "array";
    case Value::Kind::kObject:
      return "object";
  }
  return "value";
}

// ---- Typed decoding ----

namespace {

std::string WithArticle(std::string_view noun) {
  if (noun == "null") return "null";
  const bool vowel = std::string_view("aeiou").find(noun.front()) != std::string_view::npos;
  return (vowel ? "an " : "a ") + std::string(noun);
}

std::string Mismatch(std::string_view expected, const Value& found) {
  return "expected " + WithArticle(expected) + ", found " + WithArticle(KindName(found.kind));
}

// Joins a key or index to the path its value's error starts with, if any.
std::string JoinPath(std::string_view step, const std::string& inner) {
  const bool continues = !inner.empty() && (inner.front() == '.' || inner.front() == '[');
  return std::string(step) + (continues ? "" : ": ") + inner;
}

const Field* Select(std::span<const Field> fields, std::string_view key) {
  for (const Field& field : fields) {
    if (field.name == key) return &field;
  }
  for (const Field& field : fields) {
    if (unicode::EqualFold(field.name, key)) return &field;
  }
  return nullptr;
}

}  // namespace

Error ExpectObject(const Value& value) {
  if (value.kind == Value::Kind::kObject) return std::nullopt;
  return Mismatch("object", value);
}

Error DecodeObject(const Value& object, std::span<const Field> fields) {
  if (Error e = ExpectObject(object)) return e;
  for (const Member& member : object.members) {
    const Field* field = Select(fields, member.key);
    if (field == nullptr) continue;
    if (Error e = field->apply(member.value)) return JoinPath(member.key, *e);
  }
  return std::nullopt;
}

Field StringField(std::string_view name, std::string* out) {
  return {name, [out](const Value& v) -> Error {
            if (v.kind == Value::Kind::kNull) return std::nullopt;
            if (v.kind != Value::Kind::kString) return Mismatch("string", v);
            *out = v.text;
            return std::nullopt;
          }};
}

Field BoolField(std::string_view name, bool* out) {
  return {name, [out](const Value& v) -> Error {
            if (v.kind == Value::Kind::kNull) return std::nullopt;
            if (v.kind != Value::Kind::kBool) return Mismatch("boolean", v);
            *out = v.boolean;
            return std::nullopt;
          }};
}

Field Int64Field(std::string_view name, std::int64_t* out) {
  return {name, [out](const Value& v) -> Error {
            if (v.kind == Value::Kind::kNull) return std::nullopt;
            if (v.kind != Value::Kind::kNumber) return Mismatch("integer", v);
            if (!v.integer) return "expected an integer, found the number " + v.text;
            std::int64_t parsed = 0;
            const char* end = v.text.data() + v.text.size();
            const auto [ptr, ec] = std::from_chars(v.text.data(), end, parsed);
            if (ec != std::errc() || ptr != end) {
              return "the number " + v.text + " does not fit a 64-bit integer";
            }
            *out = parsed;
            return std::nullopt;
          }};
}

Field DoubleField(std::string_view name, double* out) {
  return {name, [out](const Value& v) -> Error {
            if (v.kind == Value::Kind::kNull) return std::nullopt;
            if (v.kind != Value::Kind::kNumber) return Mismatch("number", v);
            if (!std::isfinite(v.number)) return "the number " + v.text + " is out of range";
            *out = v.number;
            return std::nullopt;
          }};
}

Field StringListField(std::string_view name, std::vector<std::string>* out) {
  return ListOf(
      name, [out] { out->clear(); },
      [out](const Value& v) -> Error {
        std::string& item = out->emplace_back();
        if (v.kind == Value::Kind::kNull) return std::nullopt;
        if (v.kind != Value::Kind::kString) return Mismatch("string", v);
        item = v.text;
        return std::nullopt;
      });
}

Field Nested(std::string_view name, std::function<Error(const Value&)> decode,
             std::function<void()> on_null) {
  return {name,
          [decode = std::move(decode), on_null = std::move(on_null)](const Value& v) -> Error {
            if (v.kind == Value::Kind::kNull) {
              if (on_null) on_null();
              return std::nullopt;
            }
            if (Error e = ExpectObject(v)) return e;
            if (Error e = decode(v)) return "." + *e;  // continues this member's path
            return std::nullopt;
          }};
}

Field ListOf(std::string_view name, std::function<void()> clear,
             std::function<Error(const Value&)> add) {
  return {name, [clear = std::move(clear), add = std::move(add)](const Value& v) -> Error {
            if (v.kind == Value::Kind::kNull) {
              clear();
              return std::nullopt;
            }
            if (v.kind != Value::Kind::kArray) return Mismatch("array", v);
            clear();
            for (std::size_t i = 0; i < v.items.size(); ++i) {
              if (Error e = add(v.items[i])) return JoinPath("[" + std::to_string(i) + "]", *e);
            }
            return std::nullopt;
          }};
}

}  // namespace json
