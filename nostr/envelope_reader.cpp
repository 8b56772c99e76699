#include "nostr/envelope_reader.hpp"

#include <cstring>

#include "nostr/json_reader.hpp"

namespace nostr::envelope {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

ArrayElements::ArrayElements(std::string_view text) : text_(trim(text)) {
  if (text_.empty() || text_ == "null") {
    pos_ = text_.size();
  } else if (text_.front() != '[') {
    single_ = true;
  } else {
    pos_ = 1;
  }
}

bool ArrayElements::Next(std::string_view& out) {
  if (single_) {
    single_ = false;
    out = text_;
    pos_ = text_.size();
    return true;
  }
  while (pos_ < text_.size() && isSpace(text_[pos_])) ++pos_;
  if (pos_ >= text_.size() || text_[pos_] == ']') {
    pos_ = text_.size();
    return false;
  }
  size_t start = pos_;
  size_t i = pos_;
  int depth = 0;
  for (; i < text_.size(); ++i) {
    char c = text_[i];
    if (c == '"') {
      i = stringEnd(i);
    } else if (c == '[' || c == '{') {
      ++depth;
    } else if (c == ']' || c == '}') {
      if (depth == 0) break;  // the array's own closing bracket
      --depth;
    } else if (c == ',' && depth == 0) {
      break;
    }
  }
  out = trim(text_.substr(start, i - start));
  if (i < text_.size() && text_[i] == ',') {
    pos_ = i + 1;
  } else {
    pos_ = text_.size();  // closing bracket or end of text
  }
  return true;
}

bool ArrayElements::Skip(size_t n) {
  std::string_view ignored;
  for (size_t k = 0; k < n; ++k)
    if (!Next(ignored)) return false;
  return true;
}

bool ArrayElements::AtEnd() {
  std::string_view ignored;
  return !Next(ignored);
}

// Index of the quote that closes the string opening at `open`, or the last
// index when it is not closed.
size_t ArrayElements::stringEnd(size_t open) const {
  size_t i = open + 1;
  while (i < text_.size()) {
    const void* q = std::memchr(text_.data() + i, '"', text_.size() - i);
    if (q == nullptr) break;
    size_t at = static_cast<const char*>(q) - text_.data();
    size_t backslashes = 0;
    while (at - backslashes > open + 1 && text_[at - backslashes - 1] == '\\') ++backslashes;
    if (backslashes % 2 == 0) return at;
    i = at + 1;
  }
  return text_.size() - 1;
}

bool IsArray(std::string_view text) {
  namespace od = jsonread::od;
  jsonread::Document d(text);
  od::array arr;
  if (d.Start() || d.Doc().get_array().get(arr)) return false;
  for (auto element : arr) {
    od::value v;
    if (element.get(v)) return false;
    od::json_type type;
    if (v.type().get(type)) return false;
    // Objects and arrays are read to their end so that the next element
    // starts where the parser says it does.
    std::string_view raw;
    simdjson::error_code ec = simdjson::SUCCESS;
    if (type == od::json_type::object) {
      od::object o;
      ec = v.get_object().get(o);
      if (!ec) ec = o.raw_json().get(raw);
    } else if (type == od::json_type::array) {
      od::array a;
      ec = v.get_array().get(a);
      if (!ec) ec = a.raw_json().get(raw);
    }
    if (ec) return false;
  }
  return true;
}

std::string StringValue(std::string_view element) {
  std::string_view view;
  std::string scratch;
  if (!jsonread::DecodeStringToken(element, view, scratch)) return {};
  if (view.data() == scratch.data()) return scratch;
  return std::string(view);
}

}  // namespace nostr::envelope
