// The management endpoint's checks in their order, each with its exact text.
#include "hearth/nip86.hpp"

#include <gtest/gtest.h>

#include "hearth/auth.hpp"
#include "hearth/relay.hpp"
#include "nostr/http_auth.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"

namespace hearth {
namespace {

namespace http_auth = nostr::http_auth;

// Signs the tokens of these tests; the ban handler compares the caller it sees with this key's
// public half.
const nostr::SecretKey kAdmin =
    *nostr::SecretKeyFromHex("0000000000000000000000000000000000000000000000000000000000000003");

// The defaults describe a token the endpoint accepts for the request built below, so a case names
// just the field it changes, as in {.age = 31}.
struct Token {
  nostr::Kind kind = 27235;
  std::string u = "https://relay.example.com/";
  std::optional<std::string> payload;  // default: the body's hash
  // Seconds taken off the present time: 31 dates the event 31 seconds back, -120 puts it two
  // minutes ahead.
  nostr::Timestamp age = 0;
  bool breakSig = false;
};

std::string header(const Token& t, const std::string& body) {
  nostr::Event ev;
  ev.kind = t.kind;
  ev.createdAt = nostr::Now() - t.age;
  if (!t.u.empty()) ev.tags.push_back({"u", t.u});
  ev.tags.push_back({"method", "POST"});
  ev.tags.push_back({"payload", t.payload.value_or(http_auth::PayloadHash(body))});
  EXPECT_TRUE(nostr::Sign(ev, kAdmin).has_value());
  if (t.breakSig) ev.sig[0] ^= 1;
  return "Nostr " + http_auth::EncodeBase64(nostr::MarshalJSON(ev));
}

// The content type is what routes the request to the management handler, and the expected u value
// comes from host, as no service URL is set. With nullopt no Authorization header is added at all.
httpd::Request request(const std::string& body, std::optional<std::string> auth) {
  httpd::Request req;
  req.method = "POST";
  req.target = req.path = "/";
  req.host = "relay.example.com";
  req.headers.Add("Content-Type", "application/nostr+json+rpc");
  if (auth) req.headers.Add("Authorization", *auth);
  req.body = body;
  return req;
}

// Refusals travel in the body: status and content type are the same for errors and results, so
// both are checked here for each call.
std::string serve(Relay& relay, httpd::Request req) {
  httpd::Response res;
  relay.ServeHTTP(req, res);
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.headers.Get("Content-Type"), "application/nostr+json+rpc");
  return res.body;
}

std::shared_ptr<Relay> relayWithTable() {
  auto relay = Relay::NewRelay();
  auto& api = relay->ManagementAPI;
  api.OnAPICall = [](const Context& ctx, const management::MethodParams& p) {
    if (std::holds_alternative<management::AllowPubKey>(p))
      return Verdict::Reject("blocked: no <you>");
    return GetAuthed(ctx) ? Verdict::Accept() : Verdict::Reject("no key");
  };
  api.Entry<management::BanPubKey>() = [](const Context& ctx,
                                          const management::BanPubKey& p) -> base::Status {
    // The handler sees the signer as the authenticated key.
    if (GetAuthed(ctx) != nostr::GetPublicKey(kAdmin)) return base::Fail("wrong caller");
    if (p.Reason == "fail") return base::Fail("store failed");
    return {};
  };
  api.Entry<management::ListBannedEvents>() =
      [](const Context&,
         const management::ListBannedEvents&) -> base::Result<std::vector<management::IDReason>> {
    return std::vector<management::IDReason>{};
  };
  api.Entry<management::Stats>() = [](const Context&,
                                      const management::Stats&) -> base::Result<std::string> {
    return std::string("{\"events\":3}");
  };
  return relay;
}

TEST(NIP86Endpoint, ChecksRunInOrderWithTheirTexts) {
  auto relay = relayWithTable();
  const std::string key = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
  const std::string ban = R"({"method":"banpubkey","params":[")" + key + R"("]})";
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> auth;  // nullopt: no header
    std::string want;
  };
  auto tok = [&](Token t, const std::string& body) { return header(t, body); };
  const Case cases[] = {
      {"no header", ban, std::nullopt, R"({"error":"missing auth"})"},
      {"two tokens", ban, tok({}, ban) + " Nostr x", R"({"error":"missing auth"})"},
      {"lower-case scheme", ban, "nostr abc", R"({"error":"missing auth"})"},
      {"not base64", ban, "Nostr !!!!", R"({"error":"invalid base64 auth"})"},
      {"not an event", ban, "Nostr " + http_auth::EncodeBase64("[1]"),
       R"({"error":"invalid auth event json"})"},
      {"bad signature", ban, tok({.breakSig = true}, ban), R"({"error":"invalid auth event"})"},
      {"another kind", ban, tok({.kind = 1}, ban), R"({"error":"invalid auth event"})"},
      {"no u tag", ban, tok({.u = ""}, ban), R"({"error":"missing \"u\" tag"})"},
      {"other host", ban, tok({.u = "https://other.example/"}, ban),
       R"({"error":"invalid \"u\" tag, expected 'wss://relay.example.com', got 'wss://other.example'"})"},
      {"normalised u matches", ban, tok({.u = "wss://RELAY.example.com"}, ban),
       R"({"result":true})"},
      {"upper-case payload", ban,
       tok({.payload = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855"}, ""),
       R"({"error":"invalid auth event payload hash"})"},
      {"payload of another body", ban, tok({}, "{}"),
       R"({"error":"invalid auth event payload hash"})"},
      {"31 seconds old", ban, tok({.age = 31}, ban), R"({"error":"auth event is too old"})"},
      {"far ahead", ban, tok({.age = -120}, ban),
       R"({"error":"auth event is too far in the future"})"},
      {"empty body", "", tok({}, ""), R"({"error":"invalid json body"})"},
      {"unknown method", R"({"method":"nope"})", tok({}, R"({"method":"nope"})"),
       R"({"error":"invalid params: unknown method 'nope'"})"},
      {"no params", R"({"method":"banpubkey","params":[]})",
       tok({}, R"({"method":"banpubkey","params":[]})"),
       R"({"error":"invalid params: invalid number of params for 'banpubkey'"})"},
      {"access hook refuses, escaped", R"({"method":"allowpubkey","params":[")" + key + R"("]})",
       tok({}, R"({"method":"allowpubkey","params":[")" + key + R"("]})"),
       R"({"error":"blocked: no \u003cyou\u003e"})"},
      {"empty entry", R"({"method":"listallowedkinds"})",
       tok({}, R"({"method":"listallowedkinds"})"),
       R"({"error":"method listallowedkinds not supported"})"},
      {"handler error", R"({"method":"banpubkey","params":[")" + key + R"(","fail"]})",
       tok({}, R"({"method":"banpubkey","params":[")" + key + R"(","fail"]})"),
       R"({"error":"store failed"})"},
      {"action", ban, tok({}, ban), R"({"result":true})"},
      {"empty listing", R"({"method":"listbannedevents"})",
       tok({}, R"({"method":"listbannedevents"})"), R"({"result":[]})"},
      {"stats value", R"({"method":"stats"})", tok({}, R"({"method":"stats"})"),
       R"({"result":{"events":3}})"},
      {"supported methods in table order", R"({"method":"supportedmethods"})",
       tok({}, R"({"method":"supportedmethods"})"),
       R"({"result":["banpubkey","listbannedevents","stats"]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(serve(*relay, request(c.body, c.auth)), c.want + "\n");
  }
}

TEST(NIP86Endpoint, AnEmptyTableSupportsNothing) {
  auto relay = Relay::NewRelay();
  const std::string body = R"({"method":"supportedmethods"})";
  EXPECT_EQ(serve(*relay, request(body, header({}, body))), "{\"result\":[]}\n");
  const std::string allow =
      R"({"method":"allowpubkey","params":["79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798"]})";
  // With no OnAPICall set the call passes on to the table, where the empty entry answers.
  EXPECT_EQ(serve(*relay, request(allow, header({}, allow))),
            "{\"error\":\"method allowpubkey not supported\"}\n");
  // Authentication still comes first.
  EXPECT_EQ(serve(*relay, request(body, std::nullopt)), "{\"error\":\"missing auth\"}\n");
}

}  // namespace
}  // namespace hearth
