#pragma once
// The last encoding step of JSON text that leaves the relay: "<", ">" and
// "&" become \u003c, \u003e and \u0026, and U+2028 / U+2029 become \u2028 /
// \u2029. Applied to compact JSON produced by our writers, where these
// characters can only stand inside strings, so a plain byte scan is exact.

#include <string>
#include <string_view>

namespace nostr {

void AppendHTMLEscaped(std::string& out, std::string_view json);

inline std::string HTMLEscaped(std::string_view json) {
  std::string out;
  AppendHTMLEscaped(out, json);
  return out;
}

}  // namespace nostr
