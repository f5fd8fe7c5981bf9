// Command-line flags of both programs: a flag table the program gives, one pass over the
// arguments, and the usage text. The rules are the classic single-dash ones our users and the
// LaunchAgent already rely on:
//   - one or two leading dashes name a flag; `-name=value` or, for text flags, `-name value`
//     (the next argument is the value even when it begins with a dash);
//   - a boolean alone is true; `-name=word` takes 1 t T TRUE true True / 0 f F FALSE false False;
//     a boolean never takes the next argument;
//   - parsing stops at the first argument that is not a flag ("x", "-", "") and after a lone
//     "--", which is consumed; the later of two occurrences wins;
//   - -h, -help, --h, --help (unless the table defines them) ask for the usage text.
// The parser never exits: it reports what happened and the program picks its exit status.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace flags {

enum class Kind { kBool, kText };

// One entry of a program's flag table. An entry whose `shares` names another entry is an alias:
// both names write one value, so whichever comes later on the command line wins.
struct Flag {
  std::string_view name;           // without dashes
  Kind kind = Kind::kBool;         // a boolean switch or a text value
  std::string_view default_value;  // text entries only; booleans always start false
  std::string_view help;           // the usage line of the entry
  std::string_view shares;         // empty, or the name of the entry whose value this one writes
};

// A program's flags together with the order its usage text lists them in.
struct Table {
  std::span<const Flag> flags;
  std::span<const std::string_view> usage_order;  // every name of `flags`, each once
};

enum class Status {
  kOk,     // the values are ready; run the program
  kHelp,   // help was asked for and the usage text printed; the program exits 0
  kError,  // a message line and the usage text printed; the program exits 2
};

struct Outcome {
  Status status = Status::kOk;
  std::string message;  // the line printed for kError, without its line break
  // Every entry's value by name (an alias holds the same value as the entry it shares);
  // booleans read "true" or "false".
  std::map<std::string, std::string, std::less<>> values;
  std::vector<std::string> rest;  // the arguments after the flags

  // The value of the named entry; empty/false for a name the table does not have.
  std::string_view Text(std::string_view name) const;
  bool Bool(std::string_view name) const;
};

// Parses `args` (the arguments after the program path). On kHelp and kError the usage text
// (after the message line for kError) goes to `err`; on kOk nothing is written.
Outcome Parse(const Table& table, std::span<const std::string> args, std::string_view program,
              std::ostream& err);

// "Usage of <program>:" and one two-line entry per flag in the table's usage order.
std::string Usage(const Table& table, std::string_view program);

// `text` in double quotes with \" \\ \a \b \f \n \r \t \v escaped, other non-printable runes
// as \uXXXX or \UXXXXXXXX and bytes that are not valid UTF-8 as \xNN, as messages show values.
std::string Quote(std::string_view text);

// The names of `flags` in byte order, for tables whose usage lists them that way.
template <std::size_t N>
constexpr std::array<std::string_view, N> ByteOrder(const Flag (&flags)[N]) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = flags[i].name;
  std::sort(names.begin(), names.end());
  return names;
}
template <std::size_t N>
constexpr std::array<std::string_view, N> ByteOrder(const std::array<Flag, N>& flags) {
  std::array<std::string_view, N> names{};
  for (std::size_t i = 0; i < N; ++i) names[i] = flags[i].name;
  std::sort(names.begin(), names.end());
  return names;
}

// Whether a table is usable, for a static_assert next to each program's table: names non-empty,
// unique, without a leading dash or '='; booleans without a default; an alias names an entry that
// is not itself an alias, of the same kind and default; the usage order lists every name once.
constexpr bool WellFormed(const Table& table) {
  auto find = [&](std::string_view name) -> const Flag* {
    for (const Flag& flag : table.flags) {
      if (flag.name == name) return &flag;
    }
    return nullptr;
  };
  for (std::size_t i = 0; i < table.flags.size(); ++i) {
    const Flag& flag = table.flags[i];
    if (flag.name.empty() || flag.name.front() == '-' ||
        flag.name.find('=') != std::string_view::npos) {
      return false;
    }
    for (std::size_t j = 0; j < i; ++j) {
      if (table.flags[j].name == flag.name) return false;
    }
    if (flag.kind == Kind::kBool && !flag.default_value.empty()) return false;
    if (!flag.shares.empty()) {
      const Flag* owner = find(flag.shares);
      if (owner == nullptr || owner == &flag || !owner->shares.empty() ||
          owner->kind != flag.kind || owner->default_value != flag.default_value) {
        return false;
      }
    }
  }
  if (table.usage_order.size() != table.flags.size()) return false;
  for (std::size_t i = 0; i < table.usage_order.size(); ++i) {
    if (find(table.usage_order[i]) == nullptr) return false;
    for (std::size_t j = 0; j < i; ++j) {
      if (table.usage_order[j] == table.usage_order[i]) return false;
    }
  }
  return true;
}

}  // namespace flags
