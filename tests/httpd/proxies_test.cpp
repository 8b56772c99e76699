#include "httpd/proxies.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "httpd/router.hpp"
#include "httpd/server.hpp"
#include "tests/httpd/test_client.hpp"

namespace httpd {
namespace {

TEST(TrustedProxies, ParseAndContains) {
  auto p = TrustedProxies::Parse(" 127.0.0.1 ,10.0.0.0/8,, 2001:db8::/32, ::1 ");
  ASSERT_TRUE(p) << p.error().Text();
  struct Case {
    const char* addr;
    bool want;
  } cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.2", false},
      {"10.200.3.4", true},
      {"11.0.0.1", false},
      {"::ffff:10.1.2.3", true},
      {"2001:db8:ffff::1", true},
      {"2001:db9::1", false},
      {"::1", true},
      {"::2", false},
      {"", false},
      {"not an address", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p->Contains(c.addr), c.want) << c.addr;

  auto none = TrustedProxies::Parse("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->Empty());
  EXPECT_FALSE(none->Contains("127.0.0.1"));

  auto all = TrustedProxies::Parse("0.0.0.0/0");
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->Contains("203.0.113.9"));
  EXPECT_FALSE(all->Contains("2001:db8::1"));
}

TEST(TrustedProxies, RefusesWhatIsNotARange) {
  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "10.0.0.0/8x", "::/129", "example.com",
                          "10.0.0.0/-1", "1.2.3"}) {
    // A valid entry comes first, so one bad entry has to fail the whole list, and the error quotes
    // that entry alone.
    auto p = TrustedProxies::Parse(std::string("127.0.0.1,") + bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_EQ(p.error().Text(), std::string("\"") + bad + "\" is not an address or CIDR range");
  }
}

// Forwarded fields reach handlers only from a listed peer.
TEST(TrustedProxies, ServerDropsForwardedFieldsFromOthers) {
  auto router = std::make_shared<Router>();
  router->HandleFunc("/", [](Request& req, Response& res) {
    std::string seen;
    // Fields are written in order with their spelling kept, so the body shows what was dropped and
    // that the rest is unchanged.
    for (const auto& [k, v] : req.headers.Fields()) seen += k + "=" + v + ";";
    res.Text(200, seen);
  });
  const std::string request =
      "GET / HTTP/1.1\r\nHost: a.example\r\nX-Forwarded-Host: evil.example\r\n"
      "x-forwarded-proto: https\r\nX-Forwarded-For: 203.0.113.9\r\nForwarded: for=1.2.3.4\r\n"
      "X-Real-IP: 1.2.3.4\r\nX-Other: kept\r\n\r\n";
  struct Case {
    const char* trusted;
    const char* want;
  } cases[] = {
      {"", "Host=a.example;X-Other=kept;"},
      {"10.0.0.0/8", "Host=a.example;X-Other=kept;"},
      {"127.0.0.0/8",
       "Host=a.example;X-Forwarded-Host=evil.example;x-forwarded-proto=https;"
       "X-Forwarded-For=203.0.113.9;Forwarded=for=1.2.3.4;X-Real-IP=1.2.3.4;X-Other=kept;"},
  };
  for (const auto& c : cases) {
    ServerOptions opts;
    opts.threads = 1;
    opts.trustedProxies = *TrustedProxies::Parse(c.trusted);
    Server server("127.0.0.1:", router, opts);
    ASSERT_TRUE(server.Start());
    auto r = httpd_test::RoundTrip(server.Port(), request);
    ASSERT_TRUE(r) << c.trusted;
    EXPECT_EQ(r->body, c.want) << c.trusted;
  }
}

}  // namespace
}  // namespace httpd
