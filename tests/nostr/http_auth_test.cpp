#include "nostr/http_auth.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.hpp"
#include "nostr/keys.hpp"

namespace nostr::http_auth {
namespace {

TEST(NIP98, Base64DecodesStrictStandardText) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
    const char* error;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"Zg==", "f", nullptr},
      {"Zm8=", "fo", nullptr},
      {"Zm9v", "foo", nullptr},
      {"Zm9vYg==", "foob", nullptr},
      {"+/+/", "\xfb\xff\xbf", nullptr},
      {"Zg", nullptr, "illegal base64 data at input byte 0"},
      {"Zm9vY", nullptr, "illegal base64 data at input byte 4"},
      {"Zg=a", nullptr, "illegal base64 data at input byte 3"},
      {"Zg==Zg==", nullptr, "illegal base64 data at input byte 4"},
      {"Z===", nullptr, "illegal base64 data at input byte 1"},
      {"Zm-v", nullptr, "illegal base64 data at input byte 2"},
      {"Zm9v\n", nullptr, "illegal base64 data at input byte 4"},
      // The bits that padding drops must be zero.
      {"Zh==", nullptr, "illegal base64 data at input byte 1"},
      {"Zm9=", nullptr, "illegal base64 data at input byte 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = DecodeBase64(c.in);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << got.error().Text();
      EXPECT_EQ(*got, c.want);
      EXPECT_EQ(EncodeBase64(*got), c.in);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Text(), c.error);
    }
  }
}

// Both bounds are inclusive: 30 seconds old and 60 seconds ahead pass.
TEST(NIP98, AgeBoundsAreThirtySecondsBackAndSixtyAhead) {
  const Timestamp now = 1'800'000'000;
  struct Case {
    Timestamp offset;
    Age want;
  };
  const Case cases[] = {{0, Age::kFresh},    {-30, Age::kFresh}, {-31, Age::kTooOld},
                        {60, Age::kFresh},   {61, Age::kTooNew}, {-100000, Age::kTooOld},
                        {3600, Age::kTooNew}};
  for (const auto& c : cases) {
    Event ev;
    ev.createdAt = now + c.offset;
    EXPECT_EQ(CheckAge(ev, now), c.want) << c.offset;
  }
}

TEST(NIP98, PayloadHashAndTagLookups) {
  EXPECT_EQ(PayloadHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(PayloadHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  Event ev;
  ev.tags = {{"u"}, {"u", "first"}, {"u", "second"}, {"method", "GET"}};
  EXPECT_EQ(FirstTagValue(ev, "u"), "first");
  EXPECT_EQ(FirstTagValue(ev, "payload"), std::nullopt);
  EXPECT_TRUE(HasTagValue(ev, "u", "second"));
  EXPECT_FALSE(HasTagValue(ev, "method", "get"));
}

// The verifier under both rule sets: one table, a token changed one way per
// row, and the check that fails (nullopt: the token passes) under the
// request rules (the administrative API) and the management rules.
const SecretKey kSigner =
    *SecretKeyFromHex("0000000000000000000000000000000000000000000000000000000000000003");
constexpr Timestamp kNow = 1'800'000'000;
constexpr std::string_view kURL = "http://admin.test/relay/a";
constexpr std::string_view kBody = "{}";

struct Token {
  Event event;
  bool breakSig = false;
  // The header's value for the encoded event; default "Nostr <token>".
  std::function<std::string(const std::string&)> header;
};

Token defaultToken() {
  Token t;
  t.event.kind = kKindHTTPAuth;
  t.event.createdAt = kNow;
  t.event.tags = {{"u", std::string(kURL)}, {"method", "POST"}, {"payload", PayloadHash(kBody)}};
  return t;
}

std::string headerOf(Token t) {
  EXPECT_TRUE(Sign(t.event, kSigner).has_value());
  if (t.breakSig) t.event.sig[0] ^= 1;
  const std::string encoded = EncodeBase64(MarshalJSON(t.event));
  return t.header ? t.header(encoded) : "Nostr " + encoded;
}

// Sets tag `name` to `value`, or removes it for nullopt.
void setTag(Event& ev, const std::string& name, std::optional<std::string> value) {
  std::erase_if(ev.tags, [&](const Tag& tag) { return tag[0] == name; });
  if (value) ev.tags.push_back({name, *value});
}

TEST(HTTPAuth, OneVerifierUnderBothRuleSets) {
  using C = std::optional<Check>;
  const C ok = std::nullopt;
  struct Case {
    const char* name;
    std::function<void(Token&)> change;
    C request;     // kRequestRules
    C management;  // kManagementRules
  };
  auto header = [](std::function<std::string(const std::string&)> h) {
    return [h](Token& t) { t.header = h; };
  };
  auto tag = [](std::string name, std::optional<std::string> value) {
    return [name, value](Token& t) { setTag(t.event, name, value); };
  };
  const std::vector<Case> cases = {
      {"everything signed", [](Token&) {}, ok, ok},
      {"no header", header([](auto&) { return ""; }), Check::kNoHeader, Check::kNoHeader},
      {"lower-case scheme", header([](auto& e) { return "nostr " + e; }), ok, Check::kHeader},
      {"marker inside the value", header([](auto& e) { return "xNostr " + e; }), Check::kHeader,
       ok},
      {"two markers", header([](auto& e) { return "Nostr " + e + " Nostr x"; }), Check::kBase64,
       Check::kHeader},
      {"another scheme", header([](auto& e) { return "Bearer " + e; }), Check::kHeader,
       Check::kHeader},
      {"not Base64", header([](auto&) { return "Nostr !!!!"; }), Check::kBase64, Check::kBase64},
      {"not an event", header([](auto&) { return "Nostr " + EncodeBase64("[1]"); }),
       Check::kEventJSON, Check::kEventJSON},
      {"another kind", [](Token& t) { t.event.kind = 1; }, Check::kKind, Check::kKind},
      {"broken signature", [](Token& t) { t.breakSig = true; }, Check::kSignature,
       Check::kSignature},
      {"no u tag", tag("u", std::nullopt), Check::kNoURL, Check::kNoURL},
      {"u in another spelling", tag("u", "ws://ADMIN.test/relay/a/"), Check::kURL, ok},
      {"u of another host", tag("u", "http://other.test/relay/a"), Check::kURL, Check::kURL},
      {"only the second u tag matches",
       [](Token& t) {
         t.event.tags.insert(t.event.tags.begin(), {"u", "http://other.test/"});
       },
       ok, Check::kURL},
      {"a u tag of one element", [](Token& t) { t.event.tags.insert(t.event.tags.begin(), {"u"}); },
       ok, ok},
      {"no method tag", tag("method", std::nullopt), Check::kMethod, ok},
      {"method in lower case", tag("method", "post"), ok, ok},
      {"another method", tag("method", "PUT"), Check::kMethod, ok},
      {"no payload tag", tag("payload", std::nullopt), ok, Check::kPayload},
      {"payload of another body", tag("payload", PayloadHash("[]")), Check::kPayload,
       Check::kPayload},
      {"payload in upper-case hex", tag("payload", base::ToUpperASCII(PayloadHash(kBody))),
       Check::kPayload, Check::kPayload},
      {"30 seconds old", [](Token& t) { t.event.createdAt = kNow - 30; }, ok, ok},
      {"31 seconds old", [](Token& t) { t.event.createdAt = kNow - 31; }, Check::kTooOld,
       Check::kTooOld},
      {"61 seconds ahead", [](Token& t) { t.event.createdAt = kNow + 61; }, Check::kTooNew,
       Check::kTooNew},
      {"old, and the payload of another body",
       [](Token& t) {
         t.event.createdAt = kNow - 31;
         setTag(t.event, "payload", PayloadHash("[]"));
       },
       Check::kTooOld, Check::kPayload},
      {"old, and another method",
       [](Token& t) {
         t.event.createdAt = kNow - 31;
         setTag(t.event, "method", "GET");
       },
       Check::kMethod, Check::kTooOld},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Token t = defaultToken();
    c.change(t);
    const std::string value = headerOf(t);
    const Request req{.authorization = value, .url = kURL, .method = "POST", .body = kBody};
    for (const auto& [rules, want] :
         {std::pair{kRequestRules, c.request}, std::pair{kManagementRules, c.management}}) {
      auto got = Verify(req, rules, kNow);
      if (!want) {
        ASSERT_TRUE(got.has_value()) << static_cast<int>(got.error().check);
        EXPECT_EQ(*got, GetPublicKey(kSigner));
      } else {
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().check, *want);
      }
    }
  }
}

// What a failure carries for the caller's text.
TEST(HTTPAuth, FailuresCarryTheirDetail) {
  auto verify = [](const Token& t, const Rules& rules, std::string_view url = kURL) {
    const std::string value = headerOf(t);
    return Verify({.authorization = value, .url = url, .method = "POST", .body = kBody}, rules,
                  kNow);
  };
  Token other = defaultToken();
  setTag(other.event, "u", "https://Other.example/x/");
  auto url = verify(other, kManagementRules);
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().expectedURL, "ws://admin.test/relay/a");
  EXPECT_EQ(url.error().gotURL, "wss://other.example/x");
  // A base URL that normalises to nothing matches no tag, not even an
  // empty one.
  Token empty = defaultToken();
  setTag(empty.event, "u", "");
  auto none = verify(empty, kManagementRules, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().check, Check::kURL);

  Token note = defaultToken();
  note.event.kind = 1;
  EXPECT_EQ(verify(note, kRequestRules).error().kind, 1);

  Token bad = defaultToken();
  bad.header = [](auto&) { return "Nostr Zg"; };
  auto base64 = verify(bad, kRequestRules);
  ASSERT_TRUE(base64.error().cause);
  EXPECT_EQ(base64.error().cause->Text(), "illegal base64 data at input byte 0");
}

}  // namespace
}  // namespace nostr::http_auth
