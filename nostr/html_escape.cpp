#include "nostr/html_escape.hpp"

#include <cstring>

namespace nostr {

void AppendHTMLEscaped(std::string& out, std::string_view json) {
  out.reserve(out.size() + json.size() + 16);
  const char* p = json.data();
  const char* end = p + json.size();
  while (p < end) {
    // Copy the run up to the next byte that may need escaping.
    const char* q = p;
    while (q < end) {
      char c = *q;
      if (c == '<' || c == '>' || c == '&' || c == '\xE2') break;
      ++q;
    }
    out.append(p, q);
    if (q == end) break;
    switch (*q) {
      case '<':
        out.append("\\u003c");
        ++q;
        break;
      case '>':
        out.append("\\u003e");
        ++q;
        break;
      case '&':
        out.append("\\u0026");
        ++q;
        break;
      default:  // 0xE2: U+2028 and U+2029 are E2 80 A8 and E2 80 A9
        if (end - q >= 3 && q[1] == '\x80' && (q[2] == '\xA8' || q[2] == '\xA9')) {
          out.append(q[2] == '\xA8' ? "\\u2028" : "\\u2029");
          q += 3;
        } else {
          out.push_back(*q);
          ++q;
        }
    }
    p = q;
  }
}

}  // namespace nostr
