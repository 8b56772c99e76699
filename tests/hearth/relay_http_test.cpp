// The relay's HTTP entry without a network: which handler a request reaches,
// the information document it gets, and the base URL it is told about.

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "hearth/relay.hpp"
#include "httpd/http.hpp"

namespace hearth {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Fills in a request as if it had been parsed from the wire, with the host both in its field and
// in the Host header. The path is copied into target before it is moved from, so those two lines
// can't trade places.
httpd::Request makeRequest(std::string method, std::string path, std::string host,
                           const Fields& fields) {
  httpd::Request req;
  req.method = std::move(method);
  req.target = path;
  req.path = std::move(path);
  req.host = std::move(host);
  req.headers.Set("Host", req.host);
  for (const auto& [k, v] : fields) req.headers.Add(k, v);
  req.remoteAddr = "127.0.0.1:40000";
  return req;
}

httpd::Response serve(Relay& relay, httpd::Request req) {
  httpd::Response res;
  relay.ServeHTTP(req, res);
  return res;
}

// The Accept value has to be exactly this media type; a list or a parameter would send the request
// to the router. The extra fields come after it, which lets a case add forwarding or origin
// headers.
httpd::Response getDocument(Relay& relay, std::string host = "relay.example.com",
                            std::string path = "/", const Fields& extra = {}) {
  Fields fields{{"Accept", "application/nostr+json"}};
  fields.insert(fields.end(), extra.begin(), extra.end());
  return serve(relay, makeRequest("GET", std::move(path), std::move(host), fields));
}

// Parsing throws on a malformed body, which fails the running test. The line feed at the end is
// whitespace to the parser.
boost::json::object documentOf(const httpd::Response& res) {
  return boost::json::parse(res.body).as_object();
}

// Turns numbers and strings alike into text, so 9 and "9" look the same here; the test on number
// form reads the raw body instead. Order is kept, and a document without the member gives an empty
// list.
std::vector<std::string> nipsOf(const httpd::Response& res) {
  std::vector<std::string> out;
  auto doc = documentOf(res);
  if (auto* v = doc.if_contains("supported_nips"))
    for (const auto& n : v->as_array())
      out.push_back(n.is_string() ? std::string(n.as_string()) : boost::json::serialize(n));
  return out;
}

// A missing member and an empty string both give an empty result, so a test that needs the member
// to be absent must look at the body too.
std::string stringField(const httpd::Response& res, std::string_view key) {
  auto doc = documentOf(res);
  auto* v = doc.if_contains(key);
  return v ? std::string(v->as_string()) : std::string();
}

// What a new relay lists before hooks and options add to it. Written as text because that is how
// SupportedNIPs and nipsOf hold the entries.
const std::vector<std::string> kDefaultNIPs = {"1", "11", "42", "70", "86"};

// Which handler answered: told apart by what each one leaves on the response.
enum class Reached { Document, Router, Upgrade, Preflight, Management };

const char* nameOf(Reached r) {
  switch (r) {
    case Reached::Document:
      return "document";
    case Reached::Router:
      return "router";
    case Reached::Upgrade:
      return "upgrade";
    case Reached::Preflight:
      return "preflight";
    case Reached::Management:
      return "management";
  }
  return "?";
}

// One request and the handler it should reach. An empty serviceURL means that relay requests are
// taken on any path.
struct RouteCase {
  const char* name;
  std::string serviceURL;
  std::string method;
  std::string path;
  Fields fields;
  Reached want;
};

// Each case runs on a relay of its own. The handler is worked out from the response, compared with
// the wanted one, and then the traits of that handler's answer are checked.
TEST(RelayHTTP, RequestsReachTheRightHandler) {
  const Fields nip11{{"Accept", "application/nostr+json"}};
  const Fields upgrade{{"Upgrade", "websocket"}, {"Connection", "Upgrade"}};
  const std::string svc = "https://relay.example.com/relay/";
  // Upgrade and preflight both win over the document when a request fits two of them. A service
  // path limits upgrade, document and management, but a preflight is answered off that path as
  // well.
  const std::vector<RouteCase> cases = {
      {"document on the root", "", "GET", "/", nip11, Reached::Document},
      {"document on any path", "", "GET", "/any/where", nip11, Reached::Document},
      {"document for HEAD too", "", "HEAD", "/", nip11, Reached::Document},
      {"a list of media types is not the document",
       "",
       "GET",
       "/",
       {{"Accept", "application/nostr+json, */*"}},
       Reached::Router},
      {"a media type with a parameter is not the document",
       "",
       "GET",
       "/",
       {{"Accept", "application/nostr+json; charset=utf-8"}},
       Reached::Router},
      {"no Accept goes to the router", "", "GET", "/", {}, Reached::Router},
      {"lower-case upgrade", "", "GET", "/", upgrade, Reached::Upgrade},
      {"capitalised upgrade",
       "",
       "GET",
       "/",
       {{"Upgrade", "WebSocket"}, {"Connection", "keep-alive, Upgrade"}},
       Reached::Upgrade},
      {"another protocol is no upgrade",
       "",
       "GET",
       "/",
       {{"Upgrade", "h2c"}, {"Accept", "application/nostr+json"}},
       Reached::Document},
      {"upgrade wins over the document",
       "",
       "GET",
       "/",
       {{"Upgrade", "websocket"}, {"Accept", "application/nostr+json"}},
       Reached::Upgrade},
      {"preflight",
       "",
       "OPTIONS",
       "/",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"}},
       Reached::Preflight},
      {"preflight on the document path",
       "",
       "OPTIONS",
       "/",
       {{"Origin", "https://app.example"},
        {"Access-Control-Request-Method", "GET"},
        {"Accept", "application/nostr+json"}},
       Reached::Preflight},
      {"OPTIONS without a requested method is no preflight",
       "",
       "OPTIONS",
       "/",
       {{"Origin", "https://app.example"}, {"Accept", "application/nostr+json"}},
       Reached::Document},
      {"management content type",
       "",
       "POST",
       "/",
       {{"Content-Type", "application/nostr+json+rpc"}},
       Reached::Management},
      {"management content type with a parameter",
       "",
       "POST",
       "/",
       {{"Content-Type", "application/nostr+json+rpc; charset=utf-8"}},
       Reached::Router},
      // A service URL limits relay requests to its path, one trailing slash
      // aside on either side.
      {"service path without slash", svc, "GET", "/relay", nip11, Reached::Document},
      {"service path with slash", svc, "GET", "/relay/", nip11, Reached::Document},
      {"two trailing slashes are another path", svc, "GET", "/relay//", nip11, Reached::Router},
      {"off the service path", svc, "GET", "/", nip11, Reached::Router},
      {"below the service path", svc, "GET", "/relay/x", nip11, Reached::Router},
      {"upgrade off the service path", svc, "GET", "/", upgrade, Reached::Router},
      {"upgrade on the service path", svc, "GET", "/relay", upgrade, Reached::Upgrade},
      {"management off the service path",
       svc,
       "POST",
       "/other",
       {{"Content-Type", "application/nostr+json+rpc"}},
       Reached::Router},
      {"preflight off the service path",
       svc,
       "OPTIONS",
       "/other",
       {{"Origin", "https://app.example"}, {"Access-Control-Request-Method", "GET"}},
       Reached::Preflight},
      {"service URL without a path serves the root", "https://relay.example.com", "GET", "/", nip11,
       Reached::Document},
      {"service URL without a path and another path", "https://relay.example.com", "GET", "/x",
       nip11, Reached::Router},
      {"unparsable service URL serves every path", "https://relay.example.com/%zz", "GET",
       "/anything", nip11, Reached::Document},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = Relay::NewRelay();
    relay->Options.ServiceURL = c.serviceURL;
    // Counted and not just flagged, so the upgrade cases can also assert that the hook ran once.
    int rejected = 0;
    // Refusing the upgrade shows that the request reached the upgrade path
    // without needing a socket to take over.
    relay->Hooks.RejectConnection = [&](const httpd::Request&) {
      ++rejected;
      return true;
    };
    auto res = serve(*relay, makeRequest(c.method, c.path, "relay.example.com", c.fields));

    // Router is the fallback when no mark is found, and its 404 text is confirmed below. The hook
    // count is looked at first because the hook's call shows an upgrade attempt, whatever the
    // response holds.
    Reached got = Reached::Router;
    if (rejected)
      got = Reached::Upgrade;
    else if (res.headers.Get("Content-Type") == "application/nostr+json")
      got = Reached::Document;
    else if (res.headers.Get("Content-Type") == "application/nostr+json+rpc")
      got = Reached::Management;
    else if (res.status == 204)
      got = Reached::Preflight;
    // One side is a std::string so that the characters are compared; two const char pointers would
    // be compared by address.
    EXPECT_EQ(nameOf(got), std::string(nameOf(c.want)));

    switch (c.want) {
      case Reached::Document:
        EXPECT_EQ(res.status, 200);
        // The HEAD case passes here too: at this level its response still carries the document as
        // a body.
        EXPECT_TRUE(res.body.starts_with("{") && res.body.ends_with("}\n")) << res.body;
        break;
      case Reached::Router:
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body, "404 page not found\n");
        break;
      case Reached::Upgrade:
        // The refusal carries no body and no cross-origin headers: upgrades
        // bypass the policy.
        EXPECT_EQ(rejected, 1);
        EXPECT_EQ(res.status, 429);
        EXPECT_EQ(res.body, "");
        EXPECT_FALSE(res.headers.Has("Vary"));
        break;
      case Reached::Preflight:
        EXPECT_EQ(res.status, 204);
        EXPECT_EQ(res.body, "");
        EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
        // The preflight cases ask for GET, and the answer names that method.
        EXPECT_EQ(res.headers.Get("Access-Control-Allow-Methods"), "GET");
        EXPECT_EQ(res.headers.Get("Access-Control-Max-Age"), "86400");
        EXPECT_EQ(res.headers.Get("Vary"),
                  "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
        break;
      case Reached::Management:
        // No case sends a token, yet the status is 200: the management handler reports a refusal
        // in its body.
        EXPECT_EQ(res.status, 200);
        break;
    }
  }
}

TEST(RelayHTTP, DocumentIsCompactEscapedJSONWithALineFeed) {
  auto relay = Relay::NewRelay();
  relay->Info.Name = "<b>Tom & Jerry</b>";
  relay->Info.Description = "line\nbreak \"quoted\"";
  auto res = getDocument(*relay, "relay.example.com", "/", {{"Origin", "https://app.example"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/nostr+json");
  EXPECT_EQ(res.headers.Get("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(
      res.body,
      "{\"name\":\"\\u003cb\\u003eTom \\u0026 Jerry\\u003c/b\\u003e\","
      "\"description\":\"line\\nbreak \\\"quoted\\\"\","
      "\"supported_nips\":[1,11,42,70,86],"
      "\"software\":\"https://github.com/pylon-relay/hearth\",\"version\":\"n/a\","
      "\"limitation\":{\"max_message_length\":512000,\"max_subscriptions\":50,\"max_filters\":20,"
      "\"created_at_lower_limit\":0,\"created_at_upper_limit\":9007199254740991,\"auth_required\":"
      "false,"
      "\"payment_required\":false,\"restricted_writes\":false}}\n");
}

// NIP-11 lists integers: a strict reader throws the whole list away for one
// string, so an entry that is no plain decimal number is left out.
TEST(RelayHTTP, SupportedNIPsAreIntegersOnly) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"1", "11", "42"}, "[1,11,42]"},
      {{"29", "9a", "77"}, "[29,77]"},
      {{"0", "07", "B0", "-1", "", "1.5"}, "[0]"},
  };
  for (const auto& [nips, want] : cases) {
    auto relay = Relay::NewRelay();
    relay->Info.SupportedNIPs = nips;
    auto body = getDocument(*relay).body;
    auto at = body.find("\"supported_nips\":");
    ASSERT_NE(at, std::string::npos) << body;
    auto from = body.find('[', at);
    EXPECT_EQ(body.substr(from, body.find(']', from) + 1 - from), want);
  }
  // Nothing left: no list at all.
  auto relay = Relay::NewRelay();
  relay->Info.SupportedNIPs = {"9a"};
  EXPECT_EQ(getDocument(*relay).body.find("supported_nips"), std::string::npos);
}

// The push NIP has a field of its own; "negentropy": 1 goes with
// reconciliation, for clients that read it rather than the list.
TEST(RelayHTTP, PushNIPAndNegentropyFields) {
  auto relay = Relay::NewRelay();
  relay->Info.SupportedNIPs = {"1"};
  EXPECT_NE(getDocument(*relay).body.find("\"supported_nips\":[1],\"software\":"),
            std::string::npos);
  relay->Info.PushNIP = "9a";
  relay->Options.Negentropy = true;
  const std::string body = getDocument(*relay).body;
  EXPECT_NE(body.find("\"supported_nips\":[1,77],\"push_nip\":\"9a\",\"negentropy\":1,"),
            std::string::npos)
      << body;
  // Only the answer carries it: Info itself is not changed.
  EXPECT_EQ(relay->Info.Negentropy, 0);
}

// A relay with a blob server names its address; one without says nothing.
TEST(RelayHTTP, BlossomField) {
  auto relay = Relay::NewRelay();
  EXPECT_EQ(getDocument(*relay).body.find("blossom"), std::string::npos);
  relay->Info.PushNIP = "9a";
  relay->Info.Blossom = "https://relay.example.com";
  const std::string body = getDocument(*relay).body;
  EXPECT_NE(body.find("\"push_nip\":\"9a\",\"blossom\":\"https://relay.example.com\","),
            std::string::npos)
      << body;
}

struct NIPCase {
  const char* name;
  std::vector<std::string> initial;
  bool deleteEvent, count, negentropy;
  std::vector<std::string> want;
  bool search = false;
};

TEST(RelayHTTP, SupportedNIPsFollowTheHooks) {
  const std::vector<NIPCase> cases = {
      {"nothing set", kDefaultNIPs, false, false, false, kDefaultNIPs},
      {"deletion", kDefaultNIPs, true, false, false, {"1", "11", "42", "70", "86", "9"}},
      {"counting", kDefaultNIPs, false, true, false, {"1", "11", "42", "70", "86", "45"}},
      {"reconciliation", kDefaultNIPs, false, false, true, {"1", "11", "42", "70", "86", "77"}},
      {"all three, in a fixed order",
       kDefaultNIPs,
       true,
       true,
       true,
       {"1", "11", "42", "70", "86", "9", "45", "77"}},
      {"already listed ones are not repeated",
       {"77", "1", "9"},
       true,
       false,
       true,
       {"77", "1", "9"}},
      {"an empty list", {}, true, false, false, {"9"}},
      {"search, last of all",
       kDefaultNIPs,
       true,
       true,
       true,
       {"1", "11", "42", "70", "86", "9", "45", "77", "50"},
       true},
      {"search alone",
       kDefaultNIPs,
       false,
       false,
       false,
       {"1", "11", "42", "70", "86", "50"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = Relay::NewRelay();
    relay->Info.SupportedNIPs = c.initial;
    if (c.deleteEvent)
      relay->Hooks.DeleteEvent = [](const Context&, const nostr::ID&) -> base::Status {
        return {};
      };
    if (c.count)
      relay->Hooks.Count = [](const Context&, const nostr::Filter&) -> base::Result<uint32_t> {
        return 0u;
      };
    relay->Options.Negentropy = c.negentropy;
    relay->Options.Search = c.search;
    // Asked twice: the additions are made to a copy each time.
    EXPECT_EQ(nipsOf(getDocument(*relay)), c.want);
    EXPECT_EQ(nipsOf(getDocument(*relay)), c.want);
    EXPECT_EQ(relay->Info.SupportedNIPs, c.initial);
  }
}

// 40 stands before 9 and 77 because starting the manager writes it into the relay's own list,
// whereas the other two are appended to the copy made for each request. The loop asks twice to
// show that the copy does not leak back.
TEST(RelayHTTP, DocumentOfATenantWithDeletionReconciliationAndExpiration) {
  auto relay = Relay::NewRelay();
  relay->Hooks.DeleteEvent = [](const Context&, const nostr::ID&) -> base::Status { return {}; };
  relay->Options.Negentropy = true;
  relay->StartExpirationManager();
  for (int i = 0; i < 2; ++i) {
    auto nips = nipsOf(getDocument(*relay));
    EXPECT_EQ(nips, (std::vector<std::string>{"1", "11", "42", "70", "86", "40", "9", "77"}));
  }
  relay->DisableExpirationManager();
}

struct IconCase {
  const char* name;
  std::string serviceURL;
  std::string icon;
  std::string host;
  std::string path;
  Fields fields;
  std::string want;
};

// A relative value loses one leading slash and is appended to the base URL. With path /sub/ the
// base ends in /sub/, so /x.png ends up as /sub/x.png; with two leading slashes the second one
// stays and doubles the slash. A value with an http or https scheme is left alone.
TEST(RelayHTTP, IconAndBannerPathsBecomeURLs) {
  const std::vector<IconCase> cases = {
      {"plain host", "", "/x.png", "relay.example.com", "/", {}, "https://relay.example.com/x.png"},
      {"no leading slash",
       "",
       "x.png",
       "relay.example.com",
       "/",
       {},
       "https://relay.example.com/x.png"},
      {"only one leading slash is dropped",
       "",
       "//x.png",
       "relay.example.com",
       "/",
       {},
       "https://relay.example.com//x.png"},
      {"localhost", "", "/x.png", "localhost", "/", {}, "http://localhost/x.png"},
      {"IPv4 address", "", "/x.png", "127.0.0.1", "/", {}, "http://127.0.0.1/x.png"},
      {"host with a port",
       "",
       "/x.png",
       "relay.example.com:8080",
       "/",
       {},
       "http://relay.example.com:8080/x.png"},
      {"forwarded scheme",
       "",
       "/x.png",
       "localhost",
       "/",
       {{"X-Forwarded-Proto", "https"}},
       "https://localhost/x.png"},
      {"forwarded host",
       "",
       "/x.png",
       "localhost",
       "/",
       {{"X-Forwarded-Host", "relay.example.com"}},
       "https://relay.example.com/x.png"},
      {"forwarded host and scheme",
       "",
       "/x.png",
       "localhost",
       "/",
       {{"X-Forwarded-Host", "relay.example.com"}, {"X-Forwarded-Proto", "http"}},
       "http://relay.example.com/x.png"},
      {"request path is part of the base",
       "",
       "/x.png",
       "relay.example.com",
       "/sub/",
       {},
       "https://relay.example.com/sub/x.png"},
      {"service URL is the base",
       "https://relay.example.com/r/",
       "/x.png",
       "localhost",
       "/r",
       {},
       "https://relay.example.com/r/x.png"},
      {"https URL unchanged",
       "",
       "https://cdn.example.com/x.png",
       "localhost",
       "/",
       {},
       "https://cdn.example.com/x.png"},
      {"http URL unchanged",
       "",
       "http://cdn.example.com/x.png",
       "relay.example.com",
       "/",
       {},
       "http://cdn.example.com/x.png"},
      {"empty stays absent", "", "", "relay.example.com", "/", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = Relay::NewRelay();
    relay->Options.ServiceURL = c.serviceURL;
    relay->Info.Icon = c.icon;
    // Both members get the same value, so one table covers the two.
    relay->Info.Banner = c.icon;
    auto res = getDocument(*relay, c.host, c.path, c.fields);
    ASSERT_EQ(res.status, 200);
    EXPECT_EQ(stringField(res, "icon"), c.want);
    EXPECT_EQ(stringField(res, "banner"), c.want);
    if (c.want.empty()) {
      // stringField can't tell absent from empty, so the body is searched for the member's name.
      EXPECT_EQ(res.body.find("icon"), std::string::npos);
    }
    // The absolute URL belongs to one request's host and must not be stored in the relay, or a
    // request for another host would get it.
    EXPECT_EQ(relay->Info.Icon, c.icon);
  }
}

TEST(RelayHTTP, OverwriteHookHasTheLastWord) {
  auto relay = Relay::NewRelay();
  relay->Info.Icon = "/x.png";
  relay->Hooks.OverwriteRelayInformation = [](const Context&, const httpd::Request& req,
                                              nostr::RelayInformationDocument doc) {
    // It sees the finished copy: icon made absolute, NIPs added.
    doc.Name =
        doc.Icon + " " + std::string(req.host) + " " + std::to_string(doc.SupportedNIPs.size());
    doc.SupportedNIPs = {"1"};
    return doc;
  };
  relay->Options.Negentropy = true;
  auto res = getDocument(*relay, "relay.example.com");
  EXPECT_EQ(stringField(res, "name"), "https://relay.example.com/x.png relay.example.com 6");
  EXPECT_EQ(nipsOf(res), (std::vector<std::string>{"1"}));
}

struct BaseURLCase {
  std::string serviceURL;
  std::string host;
  std::string path;
  Fields fields;
  std::string want;
};

// A service URL is returned as it stands and beats path, host and forwarded headers. Otherwise
// X-Forwarded-Host replaces the host, and the scheme is X-Forwarded-Proto if given, else http for
// localhost, a host with a port or an IPv4 address, and https for the rest. The all-digit "1234"
// is treated like an address, while "..." and "1.2.3.example" are not.
TEST(RelayHTTP, BaseURL) {
  const std::vector<BaseURLCase> cases = {
      {"", "relay.example.com", "/", {}, "https://relay.example.com/"},
      {"", "relay.example.com", "/p/q", {}, "https://relay.example.com/p/q"},
      {"", "localhost", "/", {}, "http://localhost/"},
      {"", "localhost:3334", "/", {}, "http://localhost:3334/"},
      {"", "127.0.0.1", "/", {}, "http://127.0.0.1/"},
      {"", "10.1.2.3", "/", {}, "http://10.1.2.3/"},
      {"", "1234", "/", {}, "http://1234/"},
      {"", "[::1]:3334", "/", {}, "http://[::1]:3334/"},
      {"", "1.2.3.example", "/", {}, "https://1.2.3.example/"},
      {"", "...", "/", {}, "https://.../"},
      {"", "localhost.example.com", "/", {}, "https://localhost.example.com/"},
      {"", "relay.example.com", "/", {{"X-Forwarded-Proto", "http"}}, "http://relay.example.com/"},
      {"", "localhost", "/", {{"X-Forwarded-Proto", "https"}}, "https://localhost/"},
      {"",
       "localhost",
       "/",
       {{"X-Forwarded-Host", "public.example.com"}},
       "https://public.example.com/"},
      {"", "relay.example.com", "/", {{"X-Forwarded-Host", "127.0.0.1"}}, "http://127.0.0.1/"},
      {"",
       "localhost",
       "/x",
       {{"X-Forwarded-Host", "public.example.com"}, {"X-Forwarded-Proto", "http"}},
       "http://public.example.com/x"},
      {"wss://relay.example.com/",
       "localhost",
       "/other",
       {{"X-Forwarded-Proto", "http"}},
       "wss://relay.example.com/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + c.path + " " + c.serviceURL);
    auto relay = Relay::NewRelay();
    relay->Options.ServiceURL = c.serviceURL;
    EXPECT_EQ(relay->getBaseURL(makeRequest("GET", c.path, c.host, c.fields)), c.want);
  }
}

// The list before the manager starts, while it runs and after it is disabled; the last need not
// equal the first.
struct ExpirationCase {
  const char* name;
  std::vector<std::string> initial;
  std::vector<std::string> afterStart;
  std::vector<std::string> afterDisable;
};

// Unlike the additions for hooks, 40 is written to the relay's own information, so the snapshot is
// checked next to the document at each step.
TEST(RelayHTTP, ExpirationManagerListsAndUnlistsNIP40) {
  const std::vector<ExpirationCase> cases = {
      {"default list", kDefaultNIPs, {"1", "11", "42", "70", "86", "40"}, kDefaultNIPs},
      // Removal moves the last entry into the freed place.
      {"already listed in the middle",
       {"1", "40", "11", "42"},
       {"1", "40", "11", "42"},
       {"1", "42", "11"}},
      {"alone", {}, {"40"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto relay = Relay::NewRelay();
    relay->Info.SupportedNIPs = c.initial;
    relay->StartExpirationManager();
    EXPECT_NE(relay->expirationManager(), nullptr);
    // A list that already holds 40 stays as it was, with no second entry.
    EXPECT_EQ(relay->InfoSnapshot().SupportedNIPs, c.afterStart);
    EXPECT_EQ(nipsOf(getDocument(*relay)), c.afterStart);
    relay->DisableExpirationManager();
    EXPECT_EQ(relay->expirationManager(), nullptr);
    // 40 goes even if it was listed before the start: 1, 40, 11, 42 ends as 1, 42, 11.
    EXPECT_EQ(relay->InfoSnapshot().SupportedNIPs, c.afterDisable);
    EXPECT_EQ(nipsOf(getDocument(*relay)), c.afterDisable);
    relay->DisableExpirationManager();  // a second call changes nothing
    EXPECT_EQ(relay->InfoSnapshot().SupportedNIPs, c.afterDisable);
  }
}

}  // namespace
}  // namespace hearth
