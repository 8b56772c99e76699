#include "nostr/json.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/core.h>

#include "base/utf8.hpp"

namespace nostr {
namespace {

// One entry per byte: the text that replaces it, or length 0 to copy the
// byte as it is. kCheckUTF8 marks a lead byte whose sequence must be
// validated first (event JSON form only).
struct Escape {
  uint8_t len = 0;
  char text[7] = {};
};
constexpr uint8_t kCheckUTF8 = 0xFF;
using EscapeTable = std::array<Escape, 256>;

constexpr Escape make(const char* s) {
  Escape e;
  while (s[e.len] != '\0') {
    e.text[e.len] = s[e.len];
    ++e.len;
  }
  return e;
}

constexpr Escape unicodeEscape(int b) {
  constexpr char digits[] = "0123456789abcdef";
  Escape e = make("\\u00..");
  e.text[4] = digits[b >> 4];
  e.text[5] = digits[b & 0x0F];
  return e;
}

// Control bytes as \u00xx, with \n \r \t and the quote and backslash.
constexpr EscapeTable plainTable() {
  EscapeTable t{};
  for (int b = 0; b < 0x20; ++b) t[b] = unicodeEscape(b);
  t['\n'] = make("\\n");
  t['\r'] = make("\\r");
  t['\t'] = make("\\t");
  t['"'] = make("\\\"");
  t['\\'] = make("\\\\");
  return t;
}

// The id hash input also writes 0x08 and 0x0C in their short forms.
constexpr EscapeTable canonicalTable() {
  EscapeTable t = plainTable();
  t[0x08] = make("\\b");
  t[0x0C] = make("\\f");
  return t;
}

constexpr EscapeTable eventTable() {
  EscapeTable t = plainTable();
  for (int b = 0x80; b < 0x100; ++b) t[b].len = kCheckUTF8;
  return t;
}

constexpr EscapeTable kPlain = plainTable();
constexpr EscapeTable kCanonical = canonicalTable();
constexpr EscapeTable kEvent = eventTable();

// One byte per entry: whether the byte needs attention at all. Scanning this
// small table keeps the common run of plain bytes tight.
using SpecialTable = std::array<bool, 256>;
constexpr SpecialTable specials(const EscapeTable& t) {
  SpecialTable out{};
  for (int b = 0; b < 256; ++b) out[b] = t[b].len != 0;
  return out;
}
constexpr SpecialTable kPlainSpecial = specials(kPlain);
constexpr SpecialTable kCanonicalSpecial = specials(kCanonical);
constexpr SpecialTable kEventSpecial = specials(kEvent);

// True when none of the eight bytes is below 0x20, a quote or a backslash
// (nor, with `highSpecial`, 0x80 or above). The bit tricks detect whether
// any byte matches, not which one; the byte loop finds it.
bool plainBlock(const char* p, bool highSpecial) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighs = 0x8080808080808080ULL;
  uint64_t x;
  std::memcpy(&x, p, 8);
  uint64_t below20 = (x - kOnes * 0x20) & ~x;
  uint64_t q = x ^ (kOnes * '"');
  uint64_t quote = (q - kOnes) & ~q;
  uint64_t b = x ^ (kOnes * '\\');
  uint64_t backslash = (b - kOnes) & ~b;
  uint64_t hit = (below20 | quote | backslash) & kHighs;
  if (highSpecial) hit |= x & kHighs;
  return hit == 0;
}

void appendEscaped(std::string& out, std::string_view s, const EscapeTable& table,
                   const SpecialTable& special) {
  const bool highSpecial = special[0x80];
  out.push_back('"');
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  while (i < s.size()) {
    if (!special[static_cast<uint8_t>(s[i])]) {
      ++i;
      while (i + 8 <= s.size() && plainBlock(s.data() + i, highSpecial)) i += 8;
      continue;
    }
    const Escape& e = table[static_cast<uint8_t>(s[i])];
    std::string_view replacement;
    size_t consumed = 1;
    if (e.len != kCheckUTF8) {
      replacement = std::string_view(e.text, e.len);
    } else {
      size_t n = base::UTF8SequenceLength(s, i);
      if (n == 0) {
        replacement = "\\ufffd";  // one per invalid byte
      } else if (n == 3 && s[i] == '\xE2' && s[i + 1] == '\x80' &&
                 (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
        replacement = s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        consumed = 3;
      } else {
        i += n;  // valid: stays in the run
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    out.append(replacement);
    run = i += consumed;
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

bool isContinuation(char c) { return (static_cast<uint8_t>(c) & 0xC0) == 0x80; }

constexpr size_t kExcerptBytes = 32;

}  // namespace

void AppendCanonicalString(std::string& out, std::string_view s) {
  appendEscaped(out, s, kCanonical, kCanonicalSpecial);
}
void AppendEventJSONString(std::string& out, std::string_view s) {
  appendEscaped(out, s, kEvent, kEventSpecial);
}
void AppendPlainJSONString(std::string& out, std::string_view s) {
  appendEscaped(out, s, kPlain, kPlainSpecial);
}

base::Error ParseError(std::string_view reason, size_t offset, std::string_view input) {
  // The excerpt starts at the offset (or ends at the input's end when the
  // offset is there) and never splits a UTF-8 sequence: the text may be sent
  // to a client inside a text frame.
  offset = std::min(offset, input.size());
  size_t begin = offset;
  size_t end = std::min(input.size(), offset + kExcerptBytes);
  if (begin == end) begin = input.size() > kExcerptBytes ? input.size() - kExcerptBytes : 0;
  while (begin < end && isContinuation(input[begin])) ++begin;
  if (end < input.size()) {
    while (end > begin && isContinuation(input[end])) --end;
  }
  return base::Error(fmt::format("parse error: {} near offset {} of '{}'", reason, offset,
                                 input.substr(begin, end - begin)));
}

}  // namespace nostr
