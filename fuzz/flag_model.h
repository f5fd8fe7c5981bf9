// A second, deliberately plain reading of the command-line rules both programs document, for the
// argument-parser fuzz targets to hold flags::Parse against. It shares no code with the parser
// (only flags::Quote, which shapes a message value).
#pragma once

#include <algorithm>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags.h"

namespace flag_model {

struct FlagDef {
  std::string_view name;
  bool text = false;               // a text value; otherwise a boolean switch
  std::string_view owner;          // the entry whose value an alias writes; empty for an entry
  std::string_view default_value;  // text entries only
};

struct Reading {
  flags::Status status = flags::Status::kOk;
  std::string message;                        // kError only
  std::map<std::string, std::string> values;  // kOk: every name, booleans "true"/"false"
  std::vector<std::string> rest;              // kOk: the arguments after the flags
};

inline Reading Read(std::span<const FlagDef> defs, const std::vector<std::string>& args) {
  Reading r;
  auto owner = [](const FlagDef& s) { return s.owner.empty() ? s.name : s.owner; };
  for (const FlagDef& s : defs) {
    r.values[std::string(s.name)] = s.text ? std::string(s.default_value) : "false";
  }
  auto fail = [&r](std::string message) {
    r.status = flags::Status::kError;
    r.message = std::move(message);
    return r;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // "x", "-" and "" are not flags
    if (arg == "--") {
      ++i;
      break;
    }
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + arg);
    ++i;
    std::optional<std::string> value;
    if (const std::size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const auto def =
        std::find_if(defs.begin(), defs.end(), [&](const FlagDef& s) { return s.name == name; });
    if (def == defs.end()) {
      if (name == "h" || name == "help") {
        r.status = flags::Status::kHelp;
        return r;
      }
      return fail("flag provided but not defined: -" + name);
    }
    std::string stored;
    if (!def->text) {
      static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      stored = "true";
      if (value) {
        if (std::find(std::begin(kTrue), std::end(kTrue), *value) != std::end(kTrue)) {
          stored = "true";
        } else if (std::find(std::begin(kFalse), std::end(kFalse), *value) != std::end(kFalse)) {
          stored = "false";
        } else {
          return fail("invalid boolean value " + flags::Quote(*value) + " for -" + name +
                      ": parse error");
        }
      }
    } else if (value) {
      stored = *value;
    } else {
      if (i == args.size()) return fail("flag needs an argument: -" + name);
      stored = args[i++];
    }
    for (const FlagDef& other : defs) {
      if (owner(other) == owner(*def)) r.values[std::string(other.name)] = stored;
    }
  }
  r.rest.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return r;
}

}  // namespace flag_model
