// Shared by the fuzz targets: stopping on a broken property (libFuzzer then keeps the input as a
// crash), and the small JSON helpers several properties need. Everything here works without
// recursion, because the parser accepts documents thousands of levels deep.
#pragma once

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.h"
#include "common/json_write.h"
#include "common/unicode.h"

namespace fuzz_support {

[[noreturn]] inline void Broken(const char* file, int line, const char* condition,
                                std::string_view what) {
  (void)std::fprintf(stderr, "\n%s:%d: property broken: %.*s\n  check: %s\n", file, line,
                     static_cast<int>(what.size()), what.data(), condition);
  std::abort();
}

// A property that must hold for every input.
#define FUZZ_REQUIRE(condition, what)                                               \
  do {                                                                              \
    if (!(condition)) ::fuzz_support::Broken(__FILE__, __LINE__, #condition, what); \
  } while (0)

inline std::string_view Text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

inline bool IsValidUtf8(std::string_view text) { return unicode::SanitizeUtf8(text) == text; }

// The input cut into arguments at NUL bytes, as a command line would arrive.
inline std::vector<std::string> SplitAtNul(std::string_view text) {
  std::vector<std::string> args;
  if (text.empty()) return args;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  return args;
}

// Writes a parsed document back through json::Writer. Numbers go through Int when the literal is
// a 64-bit integer in canonical form, else Double; a literal beyond double's range has no JSON form
// and becomes null, as the writer documents.
inline void Rewrite(const json::Value& root, json::Writer& w) {
  using Kind = json::Value::Kind;
  struct Frame {
    const json::Value* value;
    std::size_t next;
  };
  std::vector<Frame> open;
  auto emit = [&](const json::Value& v) {
    switch (v.kind) {
      case Kind::kNull:
        w.Null();
        break;
      case Kind::kBool:
        w.Bool(v.boolean);
        break;
      case Kind::kNumber: {
        char* end = nullptr;
        errno = 0;
        const long long whole = std::strtoll(v.text.c_str(), &end, 10);
        // Only a literal in its own canonical form: "-0" must stay a (negative) zero.
        if (v.integer && errno == 0 && end == v.text.c_str() + v.text.size() &&
            std::to_string(whole) == v.text) {
          w.Int(whole);
        } else {
          w.Double(v.number);
        }
        break;
      }
      case Kind::kString:
        w.String(v.text);
        break;
      case Kind::kArray:
        w.BeginArray();
        open.push_back({&v, 0});
        break;
      case Kind::kObject:
        w.BeginObject();
        open.push_back({&v, 0});
        break;
    }
  };
  emit(root);
  while (!open.empty()) {
    Frame& top = open.back();
    const json::Value& v = *top.value;
    const std::size_t count = v.kind == Kind::kArray ? v.items.size() : v.members.size();
    if (top.next == count) {
      if (v.kind == Kind::kArray) {
        w.EndArray();
      } else {
        w.EndObject();
      }
      open.pop_back();
      continue;
    }
    const std::size_t i = top.next++;  // `top` may dangle once emit opens a container
    if (v.kind == Kind::kArray) {
      emit(v.items[i]);
    } else {
      w.Key(v.members[i].key);
      emit(v.members[i].value);
    }
  }
}

// Whether `back` is what Rewrite makes of `original` once read again: same shape, keys, texts and
// booleans; numbers of equal value; an out-of-range number read back as null.
inline bool SameDocument(const json::Value& original, const json::Value& back) {
  using Kind = json::Value::Kind;
  std::vector<std::pair<const json::Value*, const json::Value*>> pending{{&original, &back}};
  while (!pending.empty()) {
    const auto [a, b] = pending.back();
    pending.pop_back();
    if (a->kind == Kind::kNumber && !std::isfinite(a->number)) {
      if (b->kind != Kind::kNull) return false;
      continue;
    }
    if (a->kind != b->kind) return false;
    switch (a->kind) {
      case Kind::kNull:
        break;
      case Kind::kBool:
        if (a->boolean != b->boolean) return false;
        break;
      case Kind::kNumber:
        if (a->number != b->number) return false;
        break;
      case Kind::kString:
        if (a->text != b->text) return false;
        break;
      case Kind::kArray:
        if (a->items.size() != b->items.size()) return false;
        for (std::size_t i = 0; i < a->items.size(); ++i) {
          pending.push_back({&a->items[i], &b->items[i]});
        }
        break;
      case Kind::kObject:
        if (a->members.size() != b->members.size()) return false;
        for (std::size_t i = 0; i < a->members.size(); ++i) {
          if (a->members[i].key != b->members[i].key) return false;
          pending.push_back({&a->members[i].value, &b->members[i].value});
        }
        break;
    }
  }
  return true;
}

// The document's texts (keys and string values), for checks that every one of them is valid.
inline std::vector<const std::string*> AllTexts(const json::Value& root) {
  std::vector<const std::string*> texts;
  std::vector<const json::Value*> pending{&root};
  while (!pending.empty()) {
    const json::Value* v = pending.back();
    pending.pop_back();
    if (v->kind == json::Value::Kind::kString) texts.push_back(&v->text);
    for (const json::Value& item : v->items) pending.push_back(&item);
    for (const json::Member& member : v->members) {
      texts.push_back(&member.key);
      pending.push_back(&member.value);
    }
  }
  return texts;
}

}  // namespace fuzz_support
