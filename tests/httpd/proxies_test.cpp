#include "httpd/proxies.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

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

// The client is the right-most reported hop that is not one of our
// proxies: what lies left of it the client wrote itself.
TEST(TrustedProxies, ClientAddressWalksFromTheRightOverListedProxies) {
  auto p = TrustedProxies::Parse("127.0.0.1, 10.0.0.0/8, 2001:db8:1::/48");
  ASSERT_TRUE(p) << p.error().Text();
  struct Case {
    const char* name;
    const char* peer;
    std::vector<const char*> forwardedFor;  // one X-Forwarded-For field each
    std::vector<const char*> forwarded;     // one Forwarded field each
    const char* want;
  };
  const Case cases[] = {
      {"a peer not listed is the client", "203.0.113.7", {"198.51.100.9"}, {}, "203.0.113.7"},
      {"a listed peer without fields", "127.0.0.1", {}, {}, "127.0.0.1"},
      {"one proxy", "127.0.0.1", {"198.51.100.9"}, {}, "198.51.100.9"},
      {"two proxies, a forged left-most entry",
       "127.0.0.1",
       {"6.6.6.6, 198.51.100.9, 10.0.0.2"},
       {},
       "198.51.100.9"},
      {"the same over two fields",
       "127.0.0.1",
       {"6.6.6.6", "198.51.100.9, 10.0.0.2"},
       {},
       "198.51.100.9"},
      {"a forged proxy address on the left",
       "127.0.0.1",
       {"10.9.9.9, 198.51.100.9"},
       {},
       "198.51.100.9"},
      {"every entry a proxy: the left-most", "127.0.0.1", {"10.0.0.3, 10.0.0.2"}, {}, "10.0.0.3"},
      {"no address after a proxy: that proxy",
       "127.0.0.1",
       {"198.51.100.9, unknown, 10.0.0.2"},
       {},
       "10.0.0.2"},
      {"no address at once: the peer", "127.0.0.1", {"6.6.6.6, garbage"}, {}, "127.0.0.1"},
      {"ports",
       "127.0.0.1",
       {"6.6.6.6, 198.51.100.9:4711, [2001:db8:1::5]:80"},
       {},
       "198.51.100.9"},
      {"an IPv6 client", "127.0.0.1", {"2001:db8:2::7, 2001:db8:1::5"}, {}, "2001:db8:2::7"},
      {"an IPv4-mapped client", "127.0.0.1", {"::ffff:198.51.100.9"}, {}, "198.51.100.9"},
      {"blanks and empty entries",
       "127.0.0.1",
       {" 198.51.100.9 ,, 10.0.0.2 , "},
       {},
       "198.51.100.9"},
      {"Forwarded, two proxies, a forged left-most",
       "127.0.0.1",
       {},
       {"for=6.6.6.6, for=198.51.100.9;proto=https, for=10.0.0.2;by=127.0.0.1"},
       "198.51.100.9"},
      {"Forwarded over two fields",
       "127.0.0.1",
       {},
       {"for=6.6.6.6", "For=198.51.100.9, FOR=10.0.0.2"},
       "198.51.100.9"},
      {"Forwarded, quoted IPv6 with a port",
       "127.0.0.1",
       {},
       {R"(for="[2001:db8:2::7]:4711", for="10.0.0.2:80")"},
       "2001:db8:2::7"},
      {"Forwarded, a hidden hop after a proxy",
       "127.0.0.1",
       {},
       {"for=198.51.100.9, for=_hidden, for=10.0.0.2"},
       "10.0.0.2"},
      {"Forwarded, an element without for",
       "127.0.0.1",
       {},
       {"for=6.6.6.6, proto=https"},
       "127.0.0.1"},
      {"Forwarded, a quoted comma",
       "127.0.0.1",
       {},
       {R"(for=198.51.100.9;x="a,b")"},
       "198.51.100.9"},
      {"X-Forwarded-For before Forwarded",
       "127.0.0.1",
       {"198.51.100.9"},
       {"for=6.6.6.6"},
       "198.51.100.9"},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const char* v : c.forwardedFor) h.Add("X-Forwarded-For", v);
    for (const char* v : c.forwarded) h.Add("Forwarded", v);
    EXPECT_EQ(p->ClientAddress(c.peer, h), c.want) << c.name;
  }

  // Trusting no one, the peer is the client whatever the fields say.
  Headers h;
  h.Add("X-Forwarded-For", "198.51.100.9");
  EXPECT_EQ(TrustedProxies().ClientAddress("127.0.0.1", h), "127.0.0.1");
}

// Forwarded fields reach handlers only from a listed peer.
TEST(TrustedProxies, ServerDropsForwardedFieldsFromOthers) {
  auto router = std::make_shared<Router>();
  router->HandleFunc("/", [](Request& req, Response& res) {
    std::string seen = "client=" + req.clientAddr + ";";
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
      {"", "client=127.0.0.1;Host=a.example;X-Other=kept;"},
      {"10.0.0.0/8", "client=127.0.0.1;Host=a.example;X-Other=kept;"},
      {"127.0.0.0/8",
       "client=203.0.113.9;Host=a.example;X-Forwarded-Host=evil.example;x-forwarded-proto=https;"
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
