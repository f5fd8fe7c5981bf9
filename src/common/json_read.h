// Reading JSON documents: a parser into a document model that keeps every member in document
// order (duplicates included), and typed decoding of objects through per-record field tables.
//
// Parse accepts strict JSON (RFC 8259) with two repairs inside strings: each invalid UTF-8
// sequence becomes U+FFFD (see unicode.h for how sequences are delimited), and an escaped
// surrogate without its partner (\ud800 not followed by \udc00-\udfff, or a lone \udc00)
// becomes U+FFFD. Anything else is an error: a syntax error, empty input, a byte order mark
// (a format that allows one at the start drops it before parsing), anything but white space
// after the top value, nesting deeper than kMaxDepth, more than kMaxValues values.
//
// Decoding rules (DecodeObject): the value must be an object; its members are applied in
// document order, so of duplicate keys the last wins; a key selects the field of that exact
// name, else the first field in table order whose name is equal under unicode::EqualFold
// (shopname and ſhopname both select "ShopName"); keys that select no field are ignored. null
// leaves a text, number, boolean or record field unchanged, empties a list and resets an
// optional record. A value of another type, a fraction or out-of-range number for an integer,
// a number beyond double's range: an error for the whole document.
//
//   Error DecodeTool(const json::Value& v, AuthorizedTool& t) {
//     const json::Field fields[] = {json::StringField("Name", &t.Name),
//                                   json::StringListField("ProcessNames", &t.ProcessNames)};
//     return json::DecodeObject(v, fields);
//   }
//   Result<RatWhitelist> r = json::DecodeDocument<RatWhitelist>(text, DecodeWhitelist);
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace json {

struct Member;

// One JSON value. Move-only; destroying even a very deep tree does not recurse.
struct Value {
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  Kind kind = Kind::kNull;
  bool boolean = false;
  // kNumber: the literal as written in `text`, its nearest double (+-infinity when the literal
  // lies beyond double's range), and whether it has neither fraction nor exponent.
  double number = 0;
  bool integer = false;
  std::string text;             // kString: the content, valid UTF-8; kNumber: the literal
  std::vector<Value> items;     // kArray
  std::vector<Member> members;  // kObject, in document order, duplicate keys kept

  Value() = default;
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value();
};

struct Member {
  std::string key;
  Value value;
};

inline constexpr int kMaxDepth = 10000;
// Every document we read is a small configuration file or answer. A tree costs about a hundred
// bytes per value, so a hostile file of tiny values ("[0,0,0,...") would cost a hundred times
// its size; past this many values it is refused instead. Long strings are not limited.
inline constexpr std::size_t kMaxValues = 100000;

// The document in `text`, or an error describing the first problem. A reader of outside input
// may set a lower nesting limit than kMaxDepth.
Result<Value> Parse(std::string_view text, int max_depth = kMaxDepth);

// "null", "boolean", "number", "string", "array" or "object", for messages.
std::string_view KindName(Value::Kind kind);

// ---- Typed decoding ----

// One entry of a record's field table: the JSON key and what to do with a member's value.
// `apply` reports a wrong value; DecodeObject adds the key to the message.
struct Field {
  std::string_view name;
  std::function<Error(const Value&)> apply;
};

// Applies the members of `object` to the fields by the rules above. Stops at the first error,
// so a caller that must not use a half-decoded record decodes into a fresh one. The message
// leads with the member's path: "AuthorizedTools[1].Name: expected a string, found a number".
Error DecodeObject(const Value& object, std::span<const Field> fields);

Field StringField(std::string_view name, std::string* out);
Field BoolField(std::string_view name, bool* out);
Field Int64Field(std::string_view name, std::int64_t* out);
Field DoubleField(std::string_view name, double* out);
// null elements read as empty strings.
Field StringListField(std::string_view name, std::vector<std::string>* out);

// Building blocks of the record helpers below. Nested: null runs `on_null` (may be empty),
// another non-object is an error, an object goes to `decode`, whose error (a DecodeObject
// message) is joined to this key's path. ListOf: null runs `clear`; an array runs `clear` and
// then `add` for each element, null elements included.
Field Nested(std::string_view name, std::function<Error(const Value&)> decode,
             std::function<void()> on_null);
Field ListOf(std::string_view name, std::function<void()> clear,
             std::function<Error(const Value&)> add);
// The error for a value that is not an object, else nothing.
Error ExpectObject(const Value& value);

// A nested record decoded in place by `decode(const Value&, T&) -> Error`, which builds T's
// field table and returns DecodeObject's result. A repeated key decodes over the same record.
template <typename T, typename Decode>
Field ObjectField(std::string_view name, T* out, Decode decode) {
  return Nested(name, [out, decode](const Value& v) -> Error { return decode(v, *out); }, {});
}

// Like ObjectField for a record that may be absent: created on first use, reset by null.
template <typename T, typename Decode>
Field OptionalObjectField(std::string_view name, std::optional<T>* out, Decode decode) {
  return Nested(
      name,
      [out, decode](const Value& v) -> Error {
        if (!out->has_value()) out->emplace();
        return decode(v, **out);
      },
      [out] { out->reset(); });
}

// A list of records, each decoded into a fresh T; a null element gives a default T.
template <typename T, typename Decode>
Field ObjectListField(std::string_view name, std::vector<T>* out, Decode decode) {
  return ListOf(
      name, [out] { out->clear(); },
      [out, decode](const Value& v) -> Error {
        T& item = out->emplace_back();
        if (v.kind == Value::Kind::kNull) return std::nullopt;
        if (Error e = ExpectObject(v)) return e;
        if (Error e = decode(v, item)) return "." + *e;  // continues the element's path
        return std::nullopt;
      });
}

// Parses `text` and decodes its top-level object over `target`. A top-level value that is not
// an object is an error.
template <typename T, typename Decode>
Error DecodeDocumentInto(std::string_view text, T& target, Decode decode) {
  Result<Value> doc = Parse(text);
  if (!doc.ok()) return doc.error;
  if (Error e = ExpectObject(doc.value)) return "top level: " + *e;
  return decode(doc.value, target);
}

// Parses `text` and decodes its top-level object into a fresh T.
template <typename T, typename Decode>
Result<T> DecodeDocument(std::string_view text, Decode decode) {
  T target{};
  if (Error e = DecodeDocumentInto(text, target, decode)) return Fail<T>(std::move(*e));
  return Ok(std::move(target));
}

}  // namespace json
