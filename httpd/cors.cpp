/*
 * Answers CORS preflights and marks other responses as readable from any origin. A handler wrapped
 * by WithCors first passes each request to ApplyCors; a true result ends the request there, and
 * otherwise the inner handler fills in a response that already carries the CORS headers.
 */
#include "httpd/cors.hpp"

#include <array>
#include <string>
#include <string_view>

#include "base/strings.hpp"

namespace httpd {
namespace {

constexpr std::array<std::string_view, 6> kAllowedMethods = {"HEAD", "GET",   "POST",
                                                             "PUT",  "PATCH", "DELETE"};
constexpr std::string_view kMaxAge = "86400";
constexpr std::string_view kPreflightVary =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

// Methods compare without case.
bool methodAllowed(std::string_view method) {
  // OPTIONS is accepted here but is not among the six listed methods.
  if (base::EqualFoldASCII(method, "OPTIONS")) return true;
  for (auto allowed : kAllowedMethods)
    if (base::EqualFoldASCII(method, allowed)) return true;
  return false;
}

// Every Access-Control-Request-Headers field, joined as one list.
std::string requestedHeaders(const Request& req) {
  std::string out;
  for (const auto& [k, v] : req.headers.Fields()) {
    if (!base::EqualFoldASCII(k, "Access-Control-Request-Headers")) continue;
    // Skipping empty values keeps stray separators out of the joined list.
    if (v.empty()) continue;
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

class CorsHandler final : public Handler {
 public:
  explicit CorsHandler(std::shared_ptr<Handler> next) : next_(std::move(next)) {}
  void ServeHTTP(Request& req, Response& res) override {
    if (ApplyCors(req, res)) return;
    next_->ServeHTTP(req, res);
  }
  // Forwarded so that wrapping a handler does not change its body limit.
  size_t BodyLimit(const Request& req) const override { return next_->BodyLimit(req); }

 private:
  std::shared_ptr<Handler> next_;
};

}  // namespace

bool ApplyCors(const Request& req, Response& res) {
  std::string_view origin = req.headers.Get("Origin");
  // OPTIONS without the request-method field is an ordinary request and reaches the inner handler.
  if (req.method == "OPTIONS" && req.headers.Has("Access-Control-Request-Method")) {
    res.status = 204;
    res.body.clear();
    // Added before the refusal below, so that caches keep apart the answers to different
    // preflights in both cases.
    res.headers.Add("Vary", kPreflightVary);
    std::string_view method = req.headers.Get("Access-Control-Request-Method");
    // A refused preflight is still a 204; the missing allow headers are what make the browser
    // block the request.
    if (origin.empty() || !methodAllowed(method)) return true;
    res.headers.Set("Access-Control-Allow-Origin", "*");
    res.headers.Set("Access-Control-Allow-Methods", base::ToUpperASCII(method));
    if (std::string hdrs = requestedHeaders(req); !hdrs.empty())
      res.headers.Set("Access-Control-Allow-Headers", hdrs);
    res.headers.Set("Access-Control-Max-Age", kMaxAge);
    return true;
  }
  res.headers.Add("Vary", "Origin");
  if (!origin.empty() && methodAllowed(req.method))
    res.headers.Set("Access-Control-Allow-Origin", "*");
  return false;
}

std::shared_ptr<Handler> WithCors(std::shared_ptr<Handler> next) {
  return std::make_shared<CorsHandler>(std::move(next));
}

}  // namespace httpd
