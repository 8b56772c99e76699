/*
 * Keeps header fields as a flat list searched linearly with ASCII case folded, so repeated names
 * can coexist and the earliest match wins. The rest supports handlers: percent-decoding,
 * plain-text answers that reuse the header replacement, and an adapter turning a function plus a
 * fixed limit into a Handler.
 */
#include "httpd/http.hpp"

#include "base/strings.hpp"

namespace httpd {

std::string_view Headers::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_)
    if (base::EqualFoldASCII(k, name)) return v;
  return {};
}

bool Headers::Has(std::string_view name) const {
  for (const auto& f : fields_)
    if (base::EqualFoldASCII(f.first, name)) return true;
  return false;
}

// Removing before appending leaves one field of that name, now last in the list whatever its
// earlier position.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  fields_.emplace_back(std::string(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return base::EqualFoldASCII(f.first, name); });
}

void Response::Text(int code, std::string_view text) {
  status = code;
  headers.Set("Content-Type", "text/plain; charset=utf-8");
  body.assign(text);
}

std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Two digits must follow the percent sign: "%4" fails here, while "%41" passes and gives 4 *
    // 16 + 1 = 65, "A".
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    // The loop's own increment skips the third character. Decoded output is not scanned again, so
    // "%2541" becomes "%41".
    i += 2;
  }
  return out;
}

void NotFound(Response& res) { res.Text(404, "404 page not found\n"); }

namespace {

class FuncHandler final : public Handler {
 public:
  FuncHandler(HandlerFunc fn, size_t limit) : fn_(std::move(fn)), limit_(limit) {}
  void ServeHTTP(Request& req, Response& res) override { fn_(req, res); }
  size_t BodyLimit(const Request&) const override { return limit_; }

 private:
  HandlerFunc fn_;
  size_t limit_;
};

}  // namespace

std::shared_ptr<Handler> HandlerOf(HandlerFunc fn, size_t bodyLimit) {
  return std::make_shared<FuncHandler>(std::move(fn), bodyLimit);
}

}  // namespace httpd
