#include "fetch/async_client.hpp"

#include <gtest/gtest.h>

#include <future>
#include <latch>
#include <thread>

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

// Starts a request and hands back its answer to wait for.
std::future<base::Result<Response>> post(AsyncClient& client, const std::string& url,
                                         Options options, std::string body = "{}") {
  auto answer = std::make_shared<std::promise<base::Result<Response>>>();
  auto f = answer->get_future();
  client.PostJSON(url, std::move(body), std::move(options),
                  [answer](base::Result<Response> r) { answer->set_value(std::move(r)); });
  return f;
}

TEST(AsyncClientTest, ASlowServerHoldsUpNoRequestToAnother) {
  // The slow server takes the first request and keeps it; every request to
  // the fast one must be answered meanwhile, on the client's one thread.
  LocalServer* slowSelf = nullptr;
  LocalServer slow([&](const Request&) {
    slowSelf->Hold();
    return Answer(200);
  });
  slowSelf = &slow;
  LocalServer fast([](const Request& req) { return Answer(req.target == "/gone" ? 404 : 200); });
  AsyncClient client;
  Options o = local();
  o.timeout = std::chrono::seconds(30);
  auto held = post(client, slow.URL("/hook"), o);
  for (int i = 0; i < 200 && slow.Requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(slow.Requests().size(), 1u);

  std::vector<std::future<base::Result<Response>>> answers;
  for (int i = 0; i < 20; ++i)
    answers.push_back(post(client, fast.URL(i == 7 ? "/gone" : "/hook"), o,
                           R"({"n":)" + std::to_string(i) + "}"));
  for (int i = 0; i < 20; ++i) {
    auto r = answers[i].get();
    ASSERT_TRUE(r) << i << ": " << r.error().Text();
    EXPECT_EQ(r->status, i == 7 ? 404 : 200) << i;
  }
  EXPECT_EQ(fast.Requests().size(), 20u);
  EXPECT_EQ(held.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  slow.Release();
  auto r = held.get();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
}

TEST(AsyncClientTest, ChecksEveryHopLikeTheBlockingClient) {
  struct Case {
    std::string url;
    bool refused;                     // ErrRefusedAddress
    std::vector<std::string> dialed;  // what would have been contacted
  };
  LocalServer server([](const Request& req) {
    if (req.target == "/to-inside") return Answer(307, "", "Location: http://inside.example/\r\n");
    if (req.target == "/to-literal") return Answer(302, "", "Location: http://10.1.2.3/\r\n");
    if (req.target == "/to-other") return Answer(303, "", "Location: http://other.example/x\r\n");
    return Answer(200);
  });
  const Case cases[] = {
      {"http://127.0.0.1:" + std::to_string(server.Port()) + "/", true, {}},
      {"http://[::ffff:127.0.0.1]/", true, {}},
      {"http://mixed.example/", true, {}},
      {"http://inside.example/", true, {}},
      {"http://start.example/to-inside", true, {"93.184.216.34 80"}},
      {"http://start.example/to-literal", true, {"93.184.216.34 80"}},
      {"http://start.example/to-other", false, {"93.184.216.34 80", "2606:4700:4700::1111 80"}},
      // Checked when resolved, then resolving to loopback: the connection
      // still goes to the checked address.
      {"http://rebind.example/", false, {"93.184.216.34 80"}},
  };
  AsyncClient client;
  for (const Case& c : cases) {
    FakeNet net;
    net.server = &server;
    net.names["start.example"] = {{kPublicA}};
    net.names["other.example"] = {{kPublicB}};
    net.names["inside.example"] = {{*ParseAddress("192.168.0.10")}};
    net.names["mixed.example"] = {{kPublicA, *ParseAddress("10.9.8.7")}};
    net.names["rebind.example"] = {{kPublicA}, {*ParseAddress("127.0.0.1")}};
    auto r = post(client, c.url, net.Make()).get();
    EXPECT_EQ(net.dialed, c.dialed) << c.url;
    if (c.refused) {
      ASSERT_FALSE(r) << c.url;
      EXPECT_TRUE(r.error().Is(ErrRefusedAddress())) << c.url << ": " << r.error().Text();
    } else {
      ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
      EXPECT_EQ(r->status, 200) << c.url;
    }
  }
  // Only the hops through start.example reached the server.
  EXPECT_EQ(server.Requests().size(), 5u);
  auto r = post(client, "ftp://example.com/", local()).get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrScheme()));
}

TEST(AsyncClientTest, TheTimeBoundsTheLookupAndCancelEndsARequest) {
  AsyncClient client;
  // A look-up that outlasts the request's time: the request ends at its
  // deadline, not when the look-up comes back.
  std::latch lookupEnds(1);
  Options o;
  o.timeout = std::chrono::milliseconds(200);
  o.resolve = [&](const std::string&) -> base::Result<std::vector<Address>> {
    lookupEnds.wait();
    return std::vector<Address>{kPublicA};
  };
  auto r = post(client, "http://slow-dns.example/", o).get();
  lookupEnds.count_down();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "request to http://slow-dns.example/ timed out");

  // A request whose cancel flag goes up while the server holds it.
  LocalServer* self = nullptr;
  LocalServer server([&](const Request&) {
    self->Hold();
    return Answer(200);
  });
  self = &server;
  std::atomic<bool> cancel{false};
  Options c = local();
  c.timeout = std::chrono::seconds(30);
  c.cancel = &cancel;
  auto held = post(client, server.URL("/hang"), c);
  for (int i = 0; i < 200 && server.Requests().empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel = true;
  r = held.get();
  server.Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrCancelled())) << r.error().Text();
}

}  // namespace
}  // namespace fetch
