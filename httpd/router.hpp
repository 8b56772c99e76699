#pragma once
// A request router of exact-path and prefix routes.
//
// Patterns are "[METHOD ]PATH":
//   "/upload"       the path "/upload" exactly;
//   "/static/"      every path starting with "/static/" (a path ending in "/"
//                   is a prefix; "/" alone matches everything);
//   "/{$}"          the path "/" exactly (a trailing "{$}" makes a path that
//                   ends in "/" exact);
//   "PUT /upload"   only the method PUT (compared case-sensitively; a HEAD
//                   request does not match "GET").
// A request goes to the exact route of its path if one matches its method,
// else to the longest matching prefix route, else to the fallback (the plain
// 404 "404 page not found\n" unless SetFallback replaced it). Wildcard
// segments ("{id}") are not supported: handlers split such paths themselves.
//
// Thread-safety: routes are added before the router serves; once serving,
// every const member and ServeHTTP may be called from many threads.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/http.hpp"

namespace httpd {

class Router final : public Handler {
 public:
  void Handle(std::string_view pattern, std::shared_ptr<Handler> handler);
  void HandleFunc(std::string_view pattern, HandlerFunc fn, size_t bodyLimit = kDefaultBodyLimit);

  // What requests that match no route get.
  void SetFallback(std::shared_ptr<Handler> handler) { fallback_ = std::move(handler); }

  // The handler that would serve the request (the fallback when no route
  // matches; nullptr when there is none).
  Handler* Match(const Request& req) const;

  void ServeHTTP(Request& req, Response& res) override;
  // The matched route's limit, so that one upload route can take large bodies.
  size_t BodyLimit(const Request& req) const override;

 private:
  struct Route {
    std::string method;  // empty: any
    std::string path;
    bool prefix;
    std::shared_ptr<Handler> handler;
  };
  std::vector<Route> routes_;
  std::shared_ptr<Handler> fallback_;
};

}  // namespace httpd
