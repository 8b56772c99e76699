/*
 * Keeps routes in a flat list and picks one by scanning the whole list. ServeHTTP and BodyLimit
 * each repeat that scan, so they agree on the handler only while the request's method and path
 * stay unchanged.
 */
#include "httpd/router.hpp"

namespace httpd {

void Router::Handle(std::string_view pattern, std::shared_ptr<Handler> handler) {
  Route r;
  if (auto space = pattern.find(' '); space != std::string_view::npos) {
    r.method = std::string(pattern.substr(0, space));
    pattern.remove_prefix(space + 1);
    while (!pattern.empty() && pattern.front() == ' ') pattern.remove_prefix(1);
  }
  if (pattern.ends_with("{$}")) {
    // "/a/{$}" is stored as "/a/" but exact.
    r.path = std::string(pattern.substr(0, pattern.size() - 3));
    r.prefix = false;
  } else {
    r.path = std::string(pattern);
    r.prefix = !r.path.empty() && r.path.back() == '/';
  }
  r.handler = std::move(handler);
  // A later route with the same method and path replaces the earlier one.
  for (auto& old : routes_) {
    // Comparing prefix too lets "/a/" and "/a/{$}" coexist, though both store "/a/".
    if (old.method == r.method && old.path == r.path && old.prefix == r.prefix) {
      old = std::move(r);
      return;
    }
  }
  routes_.push_back(std::move(r));
}

void Router::HandleFunc(std::string_view pattern, HandlerFunc fn, size_t bodyLimit) {
  Handle(pattern, HandlerOf(std::move(fn), bodyLimit));
}

Handler* Router::Match(const Request& req) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    // Another method's route is passed over, so a POST can still reach a prefix route or the
    // fallback.
    if (!r.method.empty() && r.method != req.method) continue;
    if (!r.prefix) {
      if (req.path != r.path) continue;
      // Exact beats prefix; among exact routes one with a method beats any.
      if (!best || best->prefix || (best->method.empty() && !r.method.empty())) best = &r;
      continue;
    }
    if (!req.path.starts_with(r.path)) continue;
    if (best && !best->prefix) continue;
    // Length decides first and method only breaks ties: for GET "/a/b/c", "/a/b/" beats "GET /a/".
    if (!best || r.path.size() > best->path.size() ||
        (r.path.size() == best->path.size() && best->method.empty() && !r.method.empty()))
      best = &r;
  }
  // The router keeps ownership; replacing the route can destroy the handler.
  return best ? best->handler.get() : fallback_.get();
}

void Router::ServeHTTP(Request& req, Response& res) {
  if (Handler* h = Match(req)) return h->ServeHTTP(req, res);
  NotFound(res);
}

size_t Router::BodyLimit(const Request& req) const {
  // A nested Router answers with its own match's limit.
  if (Handler* h = Match(req)) return h->BodyLimit(req);
  return kDefaultBodyLimit;
}

}  // namespace httpd
