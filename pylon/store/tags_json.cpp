#include "pylon/store/tags_json.hpp"

#include <cstdint>

#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "nostr/json.hpp"

namespace pylon {
namespace {

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  base::Status Tags(nostr::Tags& tags) {
    size_t count = 0;
    skipSpace();
    if (!eat('[')) return fail("expected '['");
    skipSpace();
    if (!eat(']')) {
      for (;;) {
        if (count == tags.size()) tags.emplace_back();
        if (auto st = tag(tags[count]); !st) return st;
        ++count;
        skipSpace();
        if (eat(',')) continue;
        if (eat(']')) break;
        return fail("expected ',' or ']'");
      }
    }
    skipSpace();
    if (pos_ != s_.size()) return fail("trailing text");
    tags.resize(count);
    return {};
  }

 private:
  base::Status tag(nostr::Tag& tag) {
    size_t count = 0;
    skipSpace();
    if (!eat('[')) return fail("expected '['");
    skipSpace();
    if (!eat(']')) {
      for (;;) {
        skipSpace();
        if (count == tag.size()) tag.emplace_back();
        if (auto st = string(tag[count]); !st) return st;
        ++count;
        skipSpace();
        if (eat(',')) continue;
        if (eat(']')) break;
        return fail("expected ',' or ']'");
      }
    }
    tag.resize(count);
    return {};
  }

  base::Status string(std::string& out) {
    out.clear();
    if (!eat('"')) return fail("expected a string");
    for (;;) {
      size_t start = pos_;
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\') ++pos_;
      out.append(s_, start, pos_ - start);
      if (pos_ >= s_.size()) return fail("unterminated string");
      if (s_[pos_++] == '"') return {};
      if (pos_ >= s_.size()) return fail("unterminated escape");
      char c = s_[pos_++];
      switch (c) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return fail("bad \\u escape");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t low;
            size_t save = pos_;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' &&
                (pos_ += 2, hex4(low)) && low >= 0xDC00 && low <= 0xDFFF) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            } else {
              pos_ = save;
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = 0xFFFD;
          }
          base::AppendUTF8(out, cp);
          break;
        }
        default:
          return fail("bad escape");
      }
    }
  }

  bool hex4(uint32_t& v) {
    if (pos_ + 4 > s_.size()) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      int d = base::HexDigitValue(c);
      if (d < 0) return false;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    pos_ += 4;
    return true;
  }

  void skipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\n' || s_[pos_] == '\r' || s_[pos_] == '\t'))
      ++pos_;
  }
  bool eat(char c) {
    if (pos_ < s_.size() && s_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  base::Status fail(std::string_view reason) {
    return base::Fail(nostr::ParseError(reason, pos_, s_));
  }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace

void EncodeTagsTo(std::string& out, const nostr::Tags& tags) {
  out += '[';
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ',';
    out += '[';
    for (size_t j = 0; j < tags[i].size(); ++j) {
      if (j > 0) out += ',';
      nostr::AppendCanonicalString(out, tags[i][j]);
    }
    out += ']';
  }
  out += ']';
}

std::string EncodeTags(const nostr::Tags& tags) {
  std::string out;
  out.reserve(2 + tags.size() * 80);
  EncodeTagsTo(out, tags);
  return out;
}

base::Status DecodeTags(std::string_view text, nostr::Tags& tags) {
  return Reader(text).Tags(tags);
}

}  // namespace pylon
