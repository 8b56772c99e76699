/*
 * Builds errors as shared records and finds one in a cause chain by comparing record pointers, so
 * two errors made separately from equal text do not match.
 */
#include "base/error.hpp"

#include <cstring>

namespace base {

Error::Error(std::string text) : rep_(std::make_shared<Rep>(Rep{std::move(text), nullptr})) {}

// The cause is copied to the heap, but the copy shares its record, so Is() still finds the
// original.
Error::Error(std::string text, const Error& cause)
    : rep_(std::make_shared<Rep>(Rep{std::move(text), std::make_shared<const Error>(cause)})) {}

bool Error::Is(const Error& target) const {
  for (const Error* e = this; e != nullptr; e = e->Cause()) {
    if (e->rep_ == target.rep_) return true;
  }
  return false;
}

Error Wrap(std::string_view prefix, const Error& cause) {
  std::string text;
  text.reserve(prefix.size() + cause.Text().size());
  text.append(prefix);
  text.append(cause.Text());
  return Error(std::move(text), cause);
}

Error SystemError(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text));
}

}  // namespace base
