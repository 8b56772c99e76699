/*
 * Checks which registered pattern answers a method and path, with no network involved: requests
 * are built by hand and passed straight to ServeHTTP. The handlers answer with their own names, so
 * the body tells which route was chosen. The second test puts one router behind another and also
 * checks the body limit found for a request.
 */
#include "httpd/router.hpp"

#include <gtest/gtest.h>

namespace httpd {
namespace {

// Each route answers with its own name so a case can tell which one matched.
std::shared_ptr<Handler> named(std::string name, size_t limit = kDefaultBodyLimit) {
  return HandlerOf([name](Request&, Response& res) { res.Text(200, name); }, limit);
}

Response serve(Router& r, std::string method, std::string path) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.target = req.path;
  Response res;
  r.ServeHTTP(req, res);
  return res;
}

TEST(Router, PicksExactThenLongestPrefix) {
  Router r;
  // {$} stands for the end of the path, so this route takes "/" alone and /nothing still gives
  // 404.
  r.Handle("/{$}", named("root"));
  r.Handle("/static/", named("static"));
  r.Handle("/static/img/", named("img"));
  r.Handle("/upload", named("upload-any"));
  r.Handle("PUT /upload", named("upload-put"));
  r.Handle("HEAD /upload", named("upload-head"));
  r.Handle("/static/exact", named("static-exact"));
  r.Handle("GET /only-get", named("only-get"));

  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  };
  // An exact pattern beats a prefix, but only for its own path: /static/exact/more goes back to
  // /static/. A trailing slash matters both ways, so /static and /upload/ find nothing. A pattern
  // with a method beats the same one without, a GET route does not answer HEAD, and "get" is not
  // GET.
  const Case cases[] = {
      {"GET", "/", 200, "root"},
      {"POST", "/", 200, "root"},
      {"GET", "/static/", 200, "static"},
      {"GET", "/static/a.css", 200, "static"},
      {"GET", "/static/img/x.png", 200, "img"},
      {"GET", "/static/exact", 200, "static-exact"},
      {"GET", "/static/exact/more", 200, "static"},
      {"GET", "/static", 404, "404 page not found\n"},
      {"GET", "/upload", 200, "upload-any"},
      {"PUT", "/upload", 200, "upload-put"},
      {"HEAD", "/upload", 200, "upload-head"},
      {"GET", "/upload/", 404, "404 page not found\n"},
      {"GET", "/only-get", 200, "only-get"},
      {"HEAD", "/only-get", 404, "404 page not found\n"},
      {"get", "/only-get", 404, "404 page not found\n"},
      {"GET", "/nothing", 404, "404 page not found\n"},
      {"GET", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    auto res = serve(r, c.method, c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(serve(r, "GET", "/nothing").headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Router, CatchAllFallbackAndLimits) {
  Router inner;
  inner.Handle("/{$}", named("home"));
  // A router in front of another: its only route "/" takes everything it
  // does not claim itself... here it claims /upload and passes the rest on.
  auto front = std::make_shared<Router>();
  front->Handle("PUT /upload", named("upload", 64 << 20));
  front->SetFallback(std::make_shared<Router>(inner));

  EXPECT_EQ(serve(*front, "PUT", "/upload").body, "upload");
  EXPECT_EQ(serve(*front, "GET", "/").body, "home");
  EXPECT_EQ(serve(*front, "GET", "/x").body, "404 page not found\n");

  Request up;
  up.method = "PUT";
  up.path = "/upload";
  // The limit comes from the matching route, 64 << 20 = 67108864 bytes; POST / is not claimed in
  // front and ends up with the default.
  EXPECT_EQ(front->BodyLimit(up), size_t{64} << 20);
  Request other;
  other.method = "POST";
  other.path = "/";
  EXPECT_EQ(front->BodyLimit(other), kDefaultBodyLimit);

  Router all;
  // Without {$} the slash is a prefix of every path, and without a method it takes DELETE too.
  all.Handle("/", named("all"));
  EXPECT_EQ(serve(all, "DELETE", "/any/path").body, "all");
}

}  // namespace
}  // namespace httpd
