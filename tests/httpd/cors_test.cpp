/*
 * Pins down the cross-origin policy, first through ApplyCors directly and then through the
 * WithCors wrapper around a handler. ApplyCors writes its headers into the response and returns
 * whether the request is thereby answered: true for a preflight, false when a handler still has to
 * run. The header sets are compared whole and in order, so an added, missing or moved field fails
 * a test.
 */
#include "httpd/cors.hpp"

#include <gtest/gtest.h>

namespace httpd {
namespace {

using Fields = std::vector<Headers::Field>;

// The path is fixed at "/", since these cases differ only in method and headers.
Request request(std::string method, Fields fields) {
  Request req;
  req.method = std::move(method);
  req.path = "/";
  for (auto& [k, v] : fields) req.headers.Add(k, v);
  return req;
}

TEST(Cors, PreflightIsAnsweredByThePolicy) {
  struct Case {
    const char* name;
    Fields request;
    Fields expected;  // the whole header set of the answer, in order
  };
  const std::string vary = "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";
  // An allowed method is echoed in upper case, and the allowed headers appear only if the client
  // asked for some. A refused preflight gets Vary alone; the missing Allow fields are what tells
  // the browser no.
  const Case cases[] = {
      {"with headers",
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "PUT"},
        {"Access-Control-Request-Headers", "authorization,x-sha-256"}},
       {{"Vary", vary},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "PUT"},
        {"Access-Control-Allow-Headers", "authorization,x-sha-256"},
        {"Access-Control-Max-Age", "86400"}}},
      {"lower-case method, no headers",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "delete"}},
       {{"Vary", vary},
        {"Access-Control-Allow-Origin", "*"},
        {"Access-Control-Allow-Methods", "DELETE"},
        {"Access-Control-Max-Age", "86400"}}},
      {"method not allowed",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "CONNECT"}},
       {{"Vary", vary}}},
      {"no origin", {{"Access-Control-Request-Method", "GET"}}, {{"Vary", vary}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = request("OPTIONS", c.request);
    Response res;
    // Refused preflights are answered here too, with the same 204, so they do not fall through to
    // a handler.
    EXPECT_TRUE(ApplyCors(req, res));
    EXPECT_EQ(res.status, 204);
    EXPECT_EQ(res.headers.Fields(), c.expected);
  }
}

TEST(Cors, OtherRequestsGetTheOriginHeader) {
  struct Case {
    const char* method;
    Fields request;
    Fields expected;
  };
  // Vary is present even without an Origin, so that a cache does not hand that answer to a
  // cross-origin request. TRACE is outside the allowed methods and gets no Allow-Origin.
  const Case cases[] = {
      {"GET",
       {{"Origin", "https://a"}},
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}},
      {"POST", {{"Origin", "null"}}, {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}},
      {"GET", {}, {{"Vary", "Origin"}}},
      {"OPTIONS",
       {{"Origin", "https://a"}},  // no request method: not a preflight
       {{"Vary", "Origin"}, {"Access-Control-Allow-Origin", "*"}}},
      {"TRACE", {{"Origin", "https://a"}}, {{"Vary", "Origin"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request req = request(c.method, c.request);
    Response res;
    EXPECT_FALSE(ApplyCors(req, res));
    EXPECT_EQ(res.headers.Fields(), c.expected);
  }
}

TEST(Cors, WrapperKeepsPreflightFromTheHandler) {
  int calls = 0;
  // The 77 is the inner handler's body limit, an unusual value that can be recognised when it
  // comes back through the wrapper.
  auto inner = HandlerOf(
      [&](Request&, Response& res) {
        ++calls;
        res.Text(200, "inner");
      },
      77);
  auto h = WithCors(inner);
  Request pre =
      request("OPTIONS", {{"Origin", "https://a"}, {"Access-Control-Request-Method", "GET"}});
  Response r1;
  h->ServeHTTP(pre, r1);
  EXPECT_EQ(r1.status, 204);
  // The counter proves that the inner handler was not run; the status alone would not.
  EXPECT_EQ(calls, 0);

  Request get = request("GET", {{"Origin", "https://a"}});
  Response r2;
  h->ServeHTTP(get, r2);
  EXPECT_EQ(r2.body, "inner");
  EXPECT_EQ(r2.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(calls, 1);
  // The wrapper has to pass the limit on, or the handler's own bound on request bodies would be
  // lost.
  EXPECT_EQ(h->BodyLimit(get), 77u);
}

}  // namespace
}  // namespace httpd
