// Error values shared by every module: functions that can fail return their outcome beside
// their result instead of throwing across module borders.
#pragma once

#include <optional>
#include <string>
#include <utility>

// An empty Error means success; otherwise it holds the text shown to a user.
using Error = std::optional<std::string>;

template <typename T>
struct Result {
  T value{};
  Error error;

  bool ok() const { return !error.has_value(); }
};

template <typename T>
Result<T> Ok(T value) {
  return Result<T>{std::move(value), std::nullopt};
}

template <typename T>
Result<T> Fail(std::string text) {
  return Result<T>{T{}, std::move(text)};
}
