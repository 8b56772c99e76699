#pragma once
// Errors are values. An Error is a shared, immutable record of a text and an
// optional cause. Copies share the record, so a shared error value (a
// constant that callers compare against) keeps its identity through copies
// and through wrapping: `err.Is(kDuplicate)` walks the cause chain.
//
// An Error's text is always complete: wrapping "Failed to x: %w" produces the
// full text "Failed to x: <cause text>" and keeps the cause attached.

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  // A new error with the given text and no cause.
  explicit Error(std::string text);
  // A new error whose text is `text` (normally containing cause.Text()) and
  // whose cause is `cause`.
  Error(std::string text, const Error& cause);

  const std::string& Text() const { return rep_->text; }

  // True when this error, or any error in its cause chain, is `target`
  // itself (the same record, not merely the same text).
  bool Is(const Error& target) const;

  // The directly wrapped error, or nullptr.
  const Error* Cause() const { return rep_->cause.get(); }

 private:
  struct Rep {
    std::string text;
    std::shared_ptr<const Error> cause;
  };
  std::shared_ptr<const Rep> rep_;
};

// Wraps `cause` as "prefix" + cause text, keeping the cause for Is().
Error Wrap(std::string_view prefix, const Error& cause);

// "what: " and the system's text for the errno value `err`.
Error SystemError(std::string_view what, int err);

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected<Error>(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Error& err) { return std::unexpected<Error>(err); }

// A string literal as a template argument, for FixedError.
template <size_t N>
struct FixedText {
  constexpr FixedText(const char (&text)[N]) {
    for (size_t i = 0; i < N; ++i) chars[i] = text[i];
  }
  char chars[N];
};

// The one error of the process with this text and no cause, made on first
// use: FixedError<"unknown label">() is the same record at every call, in
// every file, so that callers may compare with it by identity.
template <FixedText text>
const Error& FixedError() {
  static const Error err{std::string(text.chars, sizeof(text.chars) - 1)};
  return err;
}

}  // namespace base
