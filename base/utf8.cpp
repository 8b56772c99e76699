#include "base/utf8.hpp"

namespace base {
namespace {

// Whether `tail` (one to three bytes) is the start of a valid sequence that
// more bytes could complete: filled up with 0x80 bytes, or with 0x90 or 0xA0
// as the second byte (the lowest that F0 and E0 allow), it must read as one
// sequence longer than itself. This runs only where a piece of text ends.
bool cutOff(std::string_view tail) {
  for (char second : {'\x80', '\x90', '\xA0'}) {
    char whole[4] = {tail[0], second, '\x80', '\x80'};
    for (size_t k = 1; k < tail.size(); ++k) whole[k] = tail[k];
    if (UTF8SequenceLength(std::string_view(whole, 4), 0) > tail.size()) return true;
  }
  return false;
}

}  // namespace

std::optional<size_t> ValidUTF8Prefix(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<uint8_t>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t n = UTF8SequenceLength(s, i);
    if (n == 0) {
      if (s.size() - i < 4 && cutOff(s.substr(i))) return i;
      return std::nullopt;
    }
    i += n;
  }
  return i;
}

bool ValidUTF8(std::string_view s) { return ValidUTF8Prefix(s) == s.size(); }

void AppendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace base
