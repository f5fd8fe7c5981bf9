// Error values shared by every module: functions that can fail return their outcome beside
// their result instead of throwing across module borders. Both types are [[nodiscard]]: a caller
// that drops one gets a compiler warning (an error in our warning-free build), because a failure
// nobody looks at ends as a success line on the user's screen. An error dropped on purpose goes
// through IgnoreError, which names the reason at the call.
#pragma once

#include <compare>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

// An empty Error means success; otherwise it holds the text shown to a user. It reads like the
// optional text it wraps: `if (Error e = Step()) return e;`, `*e`, `e->find(...)`.
class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullopt_t /*success*/) {
  }  // NOLINT(google-explicit-constructor): `return std::nullopt;`
  Error(std::string text) : text_(std::move(text)) {}  // NOLINT(google-explicit-constructor)
  Error(const char* text) : text_(text) {}             // NOLINT(google-explicit-constructor)

  bool has_value() const { return text_.has_value(); }
  explicit operator bool() const { return text_.has_value(); }

  const std::string& operator*() const& { return *text_; }
  std::string& operator*() & { return *text_; }
  std::string&& operator*() && { return std::move(*text_); }
  const std::string* operator->() const { return &*text_; }
  const std::string& value() const& { return text_.value(); }
  std::string value_or(std::string fallback) const { return text_.value_or(std::move(fallback)); }

  friend bool operator==(const Error&, const Error&) = default;
  friend bool operator==(const Error& error, std::nullopt_t) { return !error.has_value(); }
  // For test failure messages: the text, or "(no error)".
  friend std::ostream& operator<<(std::ostream& out, const Error& error) {
    return out << (error ? *error : std::string("(no error)"));
  }

 private:
  std::optional<std::string> text_;
};

template <typename T>
struct [[nodiscard]] Result {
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

// Drops an error on purpose. Use it only where the failure changes nothing the user is told or
// relies on (a best-effort step whose outcome is reported by a later check, or a clean-up after
// a failure that is already being reported); `why` states that reason at the call, so a reader
// never has to guess whether the drop was an oversight.
inline void IgnoreError(const Error& /*error*/, std::string_view /*why*/) {}
template <typename T>
void IgnoreError(const Result<T>& /*result*/, std::string_view /*why*/) {}
