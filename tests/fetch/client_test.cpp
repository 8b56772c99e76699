#include "fetch/client.hpp"

#include <gtest/gtest.h>

#include "tests/fetch/fake_net.hpp"
#include "tests/support/local_http_server.hpp"

namespace fetch {
namespace {

using test_http::Answer;
using test_http::LocalServer;
using test_http::Request;

Options local() {
  Options o;
  o.allowPrivate = true;
  o.timeout = std::chrono::seconds(5);
  return o;
}

TEST(ClientTest, RefusesInternalAddressesWithoutConnecting) {
  LocalServer server([](const Request&) { return Answer(200, "secret"); });
  const std::string port = std::to_string(server.Port());
  // Loopback targets would reach the local server, so its accept count shows
  // that nothing connected.
  for (const std::string& url :
       {"http://127.0.0.1:" + port + "/", "http://localhost:" + port + "/",
        "http://[::ffff:127.0.0.1]:" + port + "/", "http://[::1]:" + port + "/",
        "http://127.1:" + port + "/", "http://0x7f000001:" + port + "/",
        "http://0.0.0.0:" + port + "/", "https://127.0.0.1:" + port + "/"}) {
    // No hooks are set here, so a URL that slipped through would really connect. 0x7f000001 and
    // 127.1 are other spellings of 127.0.0.1.
    Options o;
    o.allowPrivate = false;
    auto r = PostJSON(url, "{}", o);
    ASSERT_FALSE(r) << url;
    // The kind of error matters: a failed connection would also be an error, but would not show
    // that the address was refused.
    EXPECT_TRUE(r.error().Is(ErrRefusedAddress())) << url << ": " << r.error().Text();
  }
  EXPECT_EQ(server.Accepted(), 0);

  // Addresses elsewhere go through a dialer that refuses, so even a faulty
  // check could not send a packet off this machine.
  FakeNet net;
  for (const char* url :
       {"http://10.0.0.1/", "http://169.254.169.254/latest/meta-data/", "http://192.168.1.1:8080/",
        "http://100.64.0.1/", "http://[fe80::1%25lo]/", "http://[fd00::1]/",
        "http://[64:ff9b::a00:1]/", "http://224.0.0.1/", "http://198.51.100.1/"}) {
    auto r = Get(
        url, [](std::string_view) { return true; }, net.Make());
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Is(ErrRefusedAddress())) << url << ": " << r.error().Text();
  }
  EXPECT_TRUE(net.dialed.empty());
}

TEST(ClientTest, RefusesOtherSchemes) {
  FakeNet net;
  // The name resolves to a public address, so for the URLs on this host only the scheme can be the
  // reason to refuse.
  net.names["example.com"] = {{kPublicA}};
  for (const char* url : {"ftp://example.com/", "file:///etc/passwd", "gopher://example.com/",
                          "ws://example.com/", "example.com/x", "not a url"}) {
    auto r = PostJSON(url, "{}", net.Make());
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Is(ErrScheme())) << url << ": " << r.error().Text();
  }
  EXPECT_TRUE(net.dialed.empty());
}

TEST(ClientTest, RefusesANameWithAnyInternalAddress) {
  FakeNet net;
  // One internal address condemns the whole name. If the client merely skipped it and used the
  // public one, that address would appear in the dial log.
  net.names["mixed.example"] = {{kPublicA, *ParseAddress("10.9.8.7")}};
  net.names["mixed6.example"] = {{kPublicB, *ParseAddress("::1")}};
  for (const char* url : {"http://mixed.example/", "http://mixed6.example/"}) {
    auto r = PostJSON(url, "{}", net.Make());
    ASSERT_FALSE(r) << url;
    EXPECT_TRUE(r.error().Is(ErrRefusedAddress()));
  }
  EXPECT_EQ(net.dialed, std::vector<std::string>{});
  auto r = PostJSON("http://mixed.example/", "{}", net.Make());
  // The text names the offending address and the host it came from, not the public address listed
  // first.
  EXPECT_EQ(r.error().Text(), "refused address 10.9.8.7 of mixed.example: address is not public");
}

TEST(ClientTest, ConnectsOnlyToTheAddressItChecked) {
  // Resolves to a public address when checked and to loopback on any later
  // lookup: the connection must still go to the checked address.
  LocalServer server([](const Request&) { return Answer(200, "ok"); });
  FakeNet net;
  net.server = &server;
  net.names["rebind.example"] = {{kPublicA}, {*ParseAddress("127.0.0.1")}};
  auto r = PostJSON("http://rebind.example/hook", R"({"id":"x"})", net.Make());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  // A second lookup would add the name again and would have been answered with loopback.
  EXPECT_EQ(net.asked, std::vector<std::string>{"rebind.example"});
  EXPECT_EQ(net.dialed, std::vector<std::string>{"93.184.216.34 80"});
  ASSERT_EQ(server.Requests().size(), 1u);
  // The connection goes to a bare address, but the Host field still carries the name from the URL.
  EXPECT_EQ(server.Requests()[0].Header("host"), "rebind.example");
}

TEST(ClientTest, ChecksEveryRedirectAgain) {
  struct Case {
    const char* location;
    bool refused;
    std::vector<std::string> dialed;
  };
  const Case cases[] = {
      // To a name that resolves inward.
      {"http://inside.example/x", true, {"93.184.216.34 80"}},
      // To literals, plain and disguised.
      {"http://127.0.0.1/x", true, {"93.184.216.34 80"}},
      {"http://[::ffff:10.0.0.1]:8080/x", true, {"93.184.216.34 80"}},
      {"http://2130706433/x", true, {"93.184.216.34 80"}},
      // To another scheme.
      {"ftp://other.example/x", true, {"93.184.216.34 80"}},
      // To another public host: checked and dialed in turn.
      {"https://other.example:8443/x", false, {"93.184.216.34 80", "2606:4700:4700::1111 8443"}},
  };
  for (const Case& c : cases) {
    const std::string location = c.location;
    // Both public hosts are routed to this server, so the target tells the first hop from the
    // redirected one.
    LocalServer server([&](const Request& req) {
      if (req.target == "/start") return Answer(302, "", "Location: " + location + "\r\n");
      return Answer(200, "final");
    });
    FakeNet net;
    net.server = &server;
    net.names["start.example"] = {{kPublicA}};
    net.names["inside.example"] = {{*ParseAddress("192.168.0.10")}};
    net.names["other.example"] = {{kPublicB}};
    // https to the plain local server cannot complete a handshake; the
    // dial log still shows the second hop was checked and allowed.
    Options o = net.Make();
    // Keeps the case with the https hop from waiting long for a handshake that cannot finish.
    o.timeout = std::chrono::milliseconds(500);
    auto r = Get(
        "http://start.example/start", [](std::string_view) { return true; }, o);
    EXPECT_EQ(net.dialed, c.dialed) << c.location;
    if (c.refused) {
      ASSERT_FALSE(r) << c.location;
      // The ftp redirect fails on its scheme, the others on their address.
      EXPECT_TRUE(r.error().Is(ErrRefusedAddress()) || r.error().Is(ErrScheme()))
          << c.location << ": " << r.error().Text();
      // Only /start arrived; the redirect's target was never requested.
      EXPECT_EQ(server.Requests().size(), 1u) << c.location;
    }
  }
}

TEST(ClientTest, GetStreamsTheFinalBodyAfterRedirects) {
  LocalServer server([](const Request& req) {
    if (req.target == "/a") return Answer(301, "moved", "Location: /b\r\n");
    if (req.target == "/b") return Answer(302, "", "Location: /c?x=1\r\n");
    return Answer(200, "hello world", "X-Kind: final\r\n");
  });
  std::string body;
  auto r = Get(
      server.URL("/a"),
      [&](std::string_view chunk) {
        // The 301 has a body of its own, "moved", which would end up ahead of "hello world" if the
        // bodies of redirects reached the sink.
        body.append(chunk);
        return true;
      },
      local());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(body, "hello world");
  // The result holds the last URL, with the relative Location resolved against the server's
  // address and its query kept.
  EXPECT_EQ(r->url, server.URL("/c?x=1"));
  ASSERT_TRUE(r->Find("x-kind"));
  EXPECT_EQ(*r->Find("x-kind"), "final");
  // The fields are those of the final answer alone, so the Location of the earlier hops is gone. A
  // missing field gives null.
  EXPECT_EQ(r->Find("location"), nullptr);
}

TEST(ClientTest, PostSendsJsonAndFollowsRedirectsLikeBrowsers) {
  LocalServer server([](const Request& req) {
    // A 307 must repeat the method and body, while a 303 turns the POST into a GET without a body.
    if (req.target == "/307") return Answer(307, "", "Location: /keep\r\n");
    if (req.target == "/303") return Answer(303, "", "Location: /get\r\n");
    if (req.target == "/missing") return Answer(404, "not here");
    return Answer(200, std::string(100000, 'x'));  // a body nobody reads
  });
  const std::string body = R"({"id":"abc","relay":"wss://h/"})";
  auto r = PostJSON(server.URL("/307"), body, local());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  r = PostJSON(server.URL("/303"), body, local());
  ASSERT_TRUE(r) << r.error().Text();
  r = PostJSON(server.URL("/missing"), body, local());
  ASSERT_TRUE(r) << r.error().Text();
  // An HTTP error status is still a successful call: the caller has to look at the status.
  EXPECT_EQ(r->status, 404);

  auto reqs = server.Requests();
  // In order: /307, /keep, /303, /get and /missing, at indexes 0 to 4.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].body, body);
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // Without an Expect field the client does not ask for an interim 100 answer before the body.
  EXPECT_EQ(reqs[0].Header("expect"), "");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].target, "/keep");
  EXPECT_EQ(reqs[1].body, body);
  EXPECT_EQ(reqs[3].method, "GET");
  EXPECT_EQ(reqs[3].target, "/get");
  EXPECT_EQ(reqs[3].body, "");
}

TEST(ClientTest, StopsAfterTenRedirects) {
  LocalServer server([](const Request& req) {
    // Each target n redirects to n + 1, so the chain has no end and only the client's limit stops
    // it. The requests run from /0 to /10, and the redirect to /11 is not followed.
    int n = std::stoi(req.target.substr(1));
    return Answer(302, "", "Location: /" + std::to_string(n + 1) + "\r\n");
  });
  auto r = PostJSON(server.URL("/0"), "{}", local());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooManyRedirects()));
  EXPECT_EQ(r.error().Text(), "stopped after 10 redirects: too many redirects");
  EXPECT_EQ(server.Requests().size(), 11u);  // the first request and ten redirects
}

TEST(ClientTest, BoundsBodyTimeAndCancellation) {
  LocalServer server([&](const Request& req) {
    if (req.target == "/big") return Answer(200, std::string(5000, 'b'));
    return Answer(200, "small");
  });
  Options o = local();
  // The 5000 bytes of /big exceed this limit, the 5 bytes of /small do not.
  o.maxBodyBytes = 4096;
  std::string body;
  auto sink = [&](std::string_view c) {
    body.append(c);
    return true;
  };
  auto r = Get(server.URL("/big"), sink, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTooLarge()));
  // The sink may have received part of the body before the failure, but never more than the limit.
  // That is why the body is cleared before the next request.
  EXPECT_LE(body.size(), 4096u);
  body.clear();
  ASSERT_TRUE(Get(server.URL("/small"), sink, o));
  EXPECT_EQ(body, "small");

  // Already set when the request starts, so even a small, quick answer must end in cancellation.
  // The options keep only a pointer, so the flag must outlive the call.
  std::atomic<bool> cancel{true};
  o.cancel = &cancel;
  r = Get(server.URL("/small"), sink, o);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled()));
}

TEST(ClientTest, WholeRequestTimeOut) {
  // The handler needs the server that is being constructed with it, so it goes through a pointer
  // that is set before the first request is sent.
  LocalServer* self = nullptr;
  LocalServer server([&](const Request&) {
    self->Hold();
    return Answer(200);
  });
  self = &server;
  Options o = local();
  o.timeout = std::chrono::milliseconds(300);
  auto r = PostJSON(server.URL("/hang"), "{}", o);
  // Lets the held handler go before the assertions, since a failing ASSERT returns at once and
  // would leave it held while the server is destroyed.
  server.Release();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("timed out"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace fetch
