#include "pylon/store/slug.hpp"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>

#include <memory>
#include <string>

#include "base/mutex.hpp"

namespace pylon {
namespace {

// Building a transliterator parses its rules, which takes milliseconds, so
// one is made once and shared; ICU transliterators are not safe for
// concurrent use, hence the lock.
struct Transliteration {
  base::Mutex mu;
  std::unique_ptr<icu::Transliterator> toAscii PT_GUARDED_BY(mu);

  Transliteration() {
    UErrorCode status = U_ZERO_ERROR;
    toAscii.reset(
        icu::Transliterator::createInstance("Any-Latin; Latin-ASCII", UTRANS_FORWARD, status));
    if (U_FAILURE(status)) toAscii.reset();
  }
};

Transliteration& transliteration() {
  static auto* t = new Transliteration();
  return *t;
}

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Step 2 of the slug rule, done on UTF-8 bytes before transliteration.
std::string replaceSpecials(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\'') continue;
    if (c == '&') {
      out += "and";
      continue;
    }
    if (c == '@') {
      out += "at";
      continue;
    }
    // U+2012..U+2015 are E2 80 92..95; U+2019 is E2 80 99.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      unsigned char c3 = static_cast<unsigned char>(s[i + 2]);
      if (c3 >= 0x92 && c3 <= 0x95) {
        out += '-';
        i += 2;
        continue;
      }
      if (c3 == 0x99) {
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out;
}

std::string toAsciiLower(const std::string& s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(s);
  auto& t = transliteration();
  if (t.toAscii != nullptr) {
    base::MutexLock lock(t.mu);
    t.toAscii->transliterate(u);
  }
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

}  // namespace

std::string Slugify(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;

  std::string ascii = toAsciiLower(replaceSpecials(text.substr(b, e - b)));

  std::string out;
  out.reserve(ascii.size());
  for (char c : ascii) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_';
    char put = keep ? c : '-';
    if (put == '-' && !out.empty() && out.back() == '-') continue;
    out += put;
  }
  size_t first = out.find_first_not_of("-_");
  if (first == std::string::npos) return {};
  size_t last = out.find_last_not_of("-_");
  return out.substr(first, last - first + 1);
}

}  // namespace pylon
