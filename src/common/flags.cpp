/*
 * Reads a command line against a table of flags and keeps each value as text under its name.
 * Parsing first fills in the defaults, then walks the arguments once, overwriting values as flags
 * appear, and hands back whatever follows the flags. Aliases stay equal because every write goes
 * to all names with the same owner. Errors and help requests end the walk early and print the
 * usage text, which is built from the same table.
 */
#include "common/flags.h"

#include <algorithm>
#include <cstdint>

#include "common/unicode.h"

namespace flags {
namespace {

const Flag* Find(const Table& table, std::string_view name) {
  for (const Flag& flag : table.flags) {
    if (flag.name == name) return &flag;
  }
  return nullptr;
}

// The name whose value an entry writes: its own, or the one it shares.
std::string_view Owner(const Flag& flag) { return flag.shares.empty() ? flag.name : flag.shares; }

// Writes `value` to `flag` and every other entry sharing its value.
void Store(const Table& table, const Flag& flag, std::string_view value, Outcome& out) {
  for (const Flag& other : table.flags) {
    if (Owner(other) == Owner(flag)) out.values.insert_or_assign(std::string(other.name), value);
  }
}

// The boolean words the flag syntax has always accepted; nothing else (no "yes", no blanks).
constexpr std::string_view kTrueWords[] = {"1", "t", "T", "TRUE", "true", "True"};
constexpr std::string_view kFalseWords[] = {"0", "f", "F", "FALSE", "false", "False"};

// Returns false for an unknown word and leaves `value` as it was; the match is exact, so "tRUE" is
// refused.
bool ParseBoolWord(std::string_view word, bool& value) {
  if (std::find(std::begin(kTrueWords), std::end(kTrueWords), word) != std::end(kTrueWords)) {
    value = true;
    return true;
  }
  if (std::find(std::begin(kFalseWords), std::end(kFalseWords), word) != std::end(kFalseWords)) {
    value = false;
    return true;
  }
  return false;
}

void AppendHex(std::string& out, std::string_view prefix, std::uint32_t value, int digits) {
  constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// `encoded` holds the original bytes of `rune`, so a printable character is copied without being
// encoded again. The quote and the backslash are handled first because they are printable and
// would otherwise pass unescaped.
void AppendEscaped(std::string& out, char32_t rune, std::string_view encoded) {
  switch (rune) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (unicode::IsPrint(rune)) {
    out += encoded;
  } else if (rune < 0x20 || rune == 0x7F) {
    AppendHex(out, "\\x", rune, 2);
  } else if (rune < 0x10000) {
    AppendHex(out, "\\u", rune, 4);
  } else {
    AppendHex(out, "\\U", rune, 8);
  }
}

Outcome Fail(Outcome out, std::string message, const Table& table, std::string_view program,
             std::ostream& err) {
  // The message is printed before it is moved into the outcome. Values stored before the error
  // stay in `out`, so callers must look at `status` first.
  err << message << '\n' << Usage(table, program);
  out.status = Status::kError;
  out.message = std::move(message);
  return out;
}

}  // namespace

// The view points into `values` and is good only while this Outcome lives and the entry is
// unchanged.
std::string_view Outcome::Text(std::string_view name) const {
  const auto it = values.find(name);
  return it == values.end() ? std::string_view() : std::string_view(it->second);
}

bool Outcome::Bool(std::string_view name) const { return Text(name) == "true"; }

Outcome Parse(const Table& table, std::span<const std::string> args, std::string_view program,
              std::ostream& err) {
  Outcome out;
  for (const Flag& flag : table.flags) {
    if (flag.kind == Kind::kBool) {
      out.values.insert_or_assign(std::string(flag.name), "false");
    } else {
      // An alias starts with its owner's default, so both names agree even when neither is given.
      const Flag* owner = Find(table, Owner(flag));
      out.values.insert_or_assign(std::string(flag.name),
                                  std::string((owner ? owner : &flag)->default_value));
    }
  }

  std::size_t next = 0;
  while (next < args.size()) {
    const std::string& arg = args[next];
    if (arg.size() < 2 || arg[0] != '-') break;
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // a lone "--" ends the flags and is dropped
        ++next;
        break;
      }
    }
    std::string_view name = std::string_view(arg).substr(dashes);
    // Catches "---x", "-=v" and "--=v", none of which has a usable name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(std::move(out), "bad flag syntax: " + arg, table, program, err);
    }
    // Moves on before the value is looked for, so `next` already points at the argument a text
    // flag may take.
    ++next;

    bool has_value = false;
    std::string_view value;
    // Only the first '=' splits: "-a=b=c" sets a to "b=c".
    if (const auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }

    const Flag* flag = Find(table, name);
    // The table is searched before the built-in help names, so a program can define its own "h" or
    // "help".
    if (flag == nullptr) {
      if (name == "help" || name == "h") {
        err << Usage(table, program);
        out.status = Status::kHelp;
        return out;
      }
      return Fail(std::move(out), "flag provided but not defined: -" + std::string(name), table,
                  program, err);
    }

    if (flag->kind == Kind::kBool) {
      bool on = true;
      // A bare switch keeps `on` true. "-x=" does carry a value, the empty one, and fails here
      // because it is no boolean word.
      if (has_value && !ParseBoolWord(value, on)) {
        return Fail(std::move(out),
                    "invalid boolean value " + Quote(value) + " for -" + std::string(name) +
                        ": parse error",
                    table, program, err);
      }
      // All accepted spellings are stored as one of two words, since Bool compares with "true"
      // exactly.
      Store(table, *flag, on ? "true" : "false", out);
      continue;
    }
    // "-name=" counts as having a value, so a text flag can be set to empty without taking the
    // next argument.
    if (!has_value) {
      if (next == args.size()) {
        return Fail(std::move(out), "flag needs an argument: -" + std::string(name), table, program,
                    err);
      }
      value = args[next++];
    }
    Store(table, *flag, value, out);
  }
  out.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(next), args.end());
  return out;
}

std::string Usage(const Table& table, std::string_view program) {
  std::string text = "Usage of " + std::string(program) + ":\n";
  for (std::string_view name : table.usage_order) {
    const Flag* flag = Find(table, name);
    if (flag == nullptr) continue;
    text += "  -";
    text += flag->name;
    if (flag->kind == Kind::kText) text += " string";
    text += "\n    \t";
    text += flag->help;
    if (flag->kind == Kind::kText && !flag->default_value.empty()) {
      text += " (default " + Quote(flag->default_value) + ")";
    }
    text += '\n';
  }
  return text;
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  for (std::size_t at = 0; at < text.size();) {
    // Decodes one character at a time so that a broken byte costs only itself and the text after
    // it is still read normally.
    const unicode::Decoded step = unicode::DecodeAt(text, at);
    if (step.valid) {
      AppendEscaped(out, step.code_point, text.substr(at, step.length));
      at += step.length;
    } else {
      // Each byte of an invalid sequence is shown on its own.
      AppendHex(out, "\\x", static_cast<unsigned char>(text[at]), 2);
      ++at;
    }
  }
  out += '"';
  return out;
}

}  // namespace flags
