#include "nostr/event.hpp"

#include <gtest/gtest.h>

#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace nostr {
namespace {

// The public key of the reference event below, also used alone as the author in the serialization
// tests.
constexpr std::string_view kPK = "dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659";

// Signed by an independent client library (not by this code) with the
// secret b7e1...cfef: it pins the canonical form, the id and the signature
// check to what other Nostr software computes.
constexpr std::string_view kReference =
    R"({"kind":30023,"created_at":1700000000,"tags":[["d","slug/with\"quote"],)"
    R"(["e","5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36","wss://relay.example.com/","root"],)"
    R"([],["t","tab\there"],["emoji","ü","ünïcödé 😀"]],)"
    R"("content":"line1\nline2\t\"quoted\" back\\slash \bbs \u000bvt \fff \u001fus \u007fdel <>& / é 日本 😀 \u2028 \u2029",)"
    R"("pubkey":"dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659",)"
    R"("id":"952c61f3a3109b5324f4e5e336143d29bc0dda7c25285c3ac05c333944b14455",)"
    R"("sig":"7135af793497d8f23cfe9335f5a6a307adc482df3e53b9e64b859c4e391eb8bf3d1c6e2d75a5cedfd5cf9a9ce6ee741a10f236147467333f813d705e6db6918b"})";

// Records a failure without stopping the test, and returns the event in whatever state the reader
// left it.
Event mustRead(std::string_view json) {
  Event e;
  auto st = UnmarshalJSON(e, json);
  EXPECT_TRUE(st.has_value()) << json << ": " << st.error().Text();
  return e;
}

// Returns "ok" on success, so a row that wrongly parses fails as a readable mismatch.
std::string readError(std::string_view json) {
  Event e;
  auto st = UnmarshalJSON(e, json);
  return st.has_value() ? "ok" : st.error().Text();
}

TEST(Event, ReferenceEventChecks) {
  Event e = mustRead(kReference);
  EXPECT_EQ(e.kind, 30023);
  EXPECT_EQ(e.createdAt, 1700000000);
  ASSERT_EQ(e.tags.size(), 5u);
  EXPECT_EQ(e.tags[0], (Tag{"d", "slug/with\"quote"}));
  // An empty tag is kept as an element; dropping it would change the canonical form and with it
  // the id.
  EXPECT_TRUE(e.tags[2].empty());
  EXPECT_EQ(e.tags[4][2], "ünïcödé 😀");
  // The literal is split after \x7f because a hex escape takes in each hex digit that follows, and
  // the "d" and "e" of "del" are hex digits.
  EXPECT_EQ(e.content,
            "line1\nline2\t\"quoted\" back\\slash \bbs \vvt \fff \x1fus \x7f"
            "del <>& / é 日本 😀 \u2028 \u2029");
  // The id is recomputed from the decoded fields, so a single wrongly decoded escape would make
  // this fail.
  EXPECT_TRUE(CheckID(e));
  EXPECT_TRUE(VerifySignature(e));
}

TEST(Event, SerializeExactBytes) {
  Event e;
  e.pubkey = MustPubKeyFromHex(kPK);
  // The serializer writes a negative time as it is, although the JSON reader refuses one.
  e.createdAt = -5;
  e.kind = 0;
  const std::string head = "[0,\"" + std::string(kPK) + "\",";
  EXPECT_EQ(Serialize(e), head + "-5,0,[],\"\"]");

  e.createdAt = 1700000000;
  e.kind = 65535;
  e.tags = {{"e", "x"}, {}, {"p"}};
  e.content = "a\nb\tc\"d\\e\x08\x0b\x0c\x1f<>&\xff";
  EXPECT_EQ(Serialize(e), head +
                              "1700000000,65535,[[\"e\",\"x\"],[],[\"p\"]],"
                              "\"a\\nb\\tc\\\"d\\\\e\\b\\u000b\\f\\u001f<>&\xff\"]");
  // The stored id and signature play no part.
  Event withId = e;
  withId.id.bytes[0] = 1;
  withId.sig[0] = 1;
  EXPECT_EQ(Serialize(withId), Serialize(e));
  EXPECT_EQ(GetID(withId), GetID(e));
}

TEST(Event, IdIsSha256OfCanonicalForm) {
  // SHA-256 of [0,"<pk>",0,0,[],""], computed with another tool.
  Event e;
  e.pubkey = MustPubKeyFromHex(kPK);
  EXPECT_EQ(Hex(GetID(e)), "5b9cf1f2cc490ccb0dde5ff0e3bf23195534684e43879c46b888cc4ee0a704cc");
  e.id = GetID(e);
  EXPECT_TRUE(CheckID(e));
  // The stored id is now stale: CheckID compares it with a fresh hash, and one added space is
  // enough to break the match.
  e.content = " ";
  EXPECT_FALSE(CheckID(e));
}

TEST(Event, MarshalJSONKeyOrderAndOmissions) {
  Event e = mustRead(kReference);
  // The keys come out in a fixed order that differs from the reference text, and the control
  // characters are escaped differently. The data is the same, so only the spelling changes. 0x7f
  // is written raw, while U+2028 and U+2029 are escaped.
  EXPECT_EQ(
      MarshalJSON(e),
      R"({"kind":30023,"id":"952c61f3a3109b5324f4e5e336143d29bc0dda7c25285c3ac05c333944b14455",)"
      R"("pubkey":"dff1d77f2a671c5f36183726db2341be58feae1da2deced843240f7b502ba659","created_at":1700000000,)"
      R"("tags":[["d","slug/with\"quote"],["e","5c83da77af1dec6d7289834998ad7aafbd9e2191396d75ec3cc27f5a77226f36",)"
      R"("wss://relay.example.com/","root"],[],["t","tab\there"],["emoji","ü","ünïcödé 😀"]],)"
      R"("content":"line1\nline2\t\"quoted\" back\\slash \u0008bs \u000bvt \u000cff \u001fus )"
      "\x7f"
      R"(del <>& / é 日本 😀 \u2028 \u2029",)"
      R"("sig":"7135af793497d8f23cfe9335f5a6a307adc482df3e53b9e64b859c4e391eb8bf3d1c6e2d75a5cedfd5cf9a9ce6ee741a10f236147467333f813d705e6db6918b"})");
  EXPECT_EQ(String(e), MarshalJSON(e));

  Event bare;
  bare.kind = 1;
  bare.createdAt = -1;
  bare.content = "\xff";
  EXPECT_EQ(MarshalJSON(bare), R"({"kind":1,"created_at":-1,"tags":[],"content":"\ufffd"})");
}

TEST(Event, ReaderFieldRules) {
  const std::string id64(64, 'a');
  struct Case {
    std::string json;
    std::function<void(const Event&)> check;
  };
  const Case cases[] = {
      {R"({"kind":65535})", [](const Event& e) { EXPECT_EQ(e.kind, 65535); }},
      {R"({"id":")" + std::string(63, 'a') + R"("})",
       [](const Event& e) {
         EXPECT_TRUE(e.id.IsZero());
         EXPECT_EQ(MarshalJSON(e).find("\"id\""), std::string::npos);
       }},
      {R"({"id":")" + std::string(64, 'A') + R"("})",
       [](const Event& e) { EXPECT_EQ(e.id.bytes[31], 0xaa); }},
      {R"({"sig":")" + std::string(127, 'b') + R"("})",
       [](const Event& e) { EXPECT_EQ(e.sig, Signature{}); }},
      {R"({"sig":")" + std::string(128, 'b') + R"("})",
       [](const Event& e) { EXPECT_EQ(e.sig[63], 0xbb); }},
      // A repeated key overrides; a null value is skipped.
      {R"({"content":"a","content":"b","kind":null,"tags":[["x"]],"tags":[]})",
       [](const Event& e) {
         EXPECT_EQ(e.content, "b");
         EXPECT_EQ(e.kind, 0);
         EXPECT_TRUE(e.tags.empty());
       }},
      {R"({"created_at":9007199254740991})",
       [](const Event& e) { EXPECT_EQ(e.createdAt, 9007199254740991); }},
      // Times before 1970 are times too, down to the mirror of the top.
      {R"({"created_at":-1})", [](const Event& e) { EXPECT_EQ(e.createdAt, -1); }},
      {R"({"created_at":-9007199254740991})",
       [](const Event& e) { EXPECT_EQ(e.createdAt, -9007199254740991); }},
      // Escapes: BMP, surrogate pair, a lone surrogate, an escaped slash.
      {R"({"content":"\u00e9\ud83d\ude00\ud83dx\/"})",
       [](const Event& e) { EXPECT_EQ(e.content, "é😀\xef\xbf\xbdx/"); }},
      {R"({"content":"a\u0000b"})",
       [](const Event& e) { EXPECT_EQ(e.content, std::string("a\0b", 3)); }},
      // Escaped keys are compared after decoding.
      {R"({"\u006bind":7})", [](const Event& e) { EXPECT_EQ(e.kind, 7); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    c.check(mustRead(c.json));
  }
}

TEST(Event, UnknownKeysAreSkippedWhateverTheirType) {
  const std::string base = R"("kind":1,"content":"x","tags":[["p","y"]])";
  const Event want = mustRead("{" + base + "}");
  // The extras hold brackets and braces inside strings, and a nested "tags" key. Skipping must go
  // by structure: the inner key must not reach the event's own tags.
  const char* extras[] = {R"("extra":[1,[2,{"a":"]"}]])", R"("extra":{"tags":5,"x":{"y":[]}})",
                          R"("extra":-12.5e3)", R"("extra":"}\"{")", R"("extra":true)"};
  for (const char* extra : extras) {
    // Tried before and after the known keys, since skipping one value wrongly would also derail
    // what follows it.
    EXPECT_EQ(mustRead("{" + std::string(extra) + "," + base + "}"), want) << extra;
    EXPECT_EQ(mustRead("{" + base + "," + std::string(extra) + "}"), want) << extra;
  }
}

TEST(Event, NullAndBadHexLeaveFieldsAlone) {
  Event e = mustRead(kReference);
  const Event before = e;
  // A null document succeeds and changes nothing, so reading into a filled event does not clear it
  // first.
  ASSERT_TRUE(UnmarshalJSON(e, "null").has_value());
  EXPECT_EQ(e, before);
  ASSERT_TRUE(UnmarshalJSON(e, R"({"id":null,"content":null,"tags":null})").has_value());
  EXPECT_EQ(e, before);

  // Pairs before the first bad digit are decoded, the rest keep their bytes.
  std::string id = "00112233" + std::string(1, 'z') + std::string(55, '0');
  // The text has 8 + 1 + 55 = 64 characters, so it passes the length rule and fails only at the
  // fifth pair, "z0". Bytes 0 to 3 are new, bytes 4 to 31 are old, and the read still reports
  // success.
  ASSERT_TRUE(UnmarshalJSON(e, R"({"id":")" + id + R"("})").has_value());
  EXPECT_EQ(e.id.bytes[0], 0x00);
  EXPECT_EQ(e.id.bytes[3], 0x33);
  EXPECT_TRUE(std::equal(e.id.bytes.begin() + 4, e.id.bytes.end(), before.id.bytes.begin() + 4));
  // The mixed id no longer matches the content, so CheckID is what exposes a malformed id after a
  // successful read.
  EXPECT_FALSE(CheckID(e));
}

TEST(Event, ReaderErrors) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {R"({"content":5})", "parse error: expected string near offset 11 of '5}'"},
      {R"({"kind":"1"})", "parse error: expected integer near offset 8 of '\"1\"}'"},
      {R"({"kind":1.5})", "parse error: expected integer near offset 8 of '1.5}'"},
      // A kind or time out of range is refused, never folded into range.
      {R"({"kind":65537})",
       "parse error: kind must be an integer from 0 to 65535 near offset 8 of '65537}'"},
      {R"({"kind":-1})",
       "parse error: kind must be an integer from 0 to 65535 near offset 8 of '-1}'"},
      {R"({"kind":99999999999999999999})",
       "parse error: kind must be an integer from 0 to 65535 near offset 8 of "
       "'99999999999999999999}'"},
      {R"({"created_at":99999999999999999999})",
       "parse error: created_at must be an integer from -9007199254740991 to 9007199254740991 "
       "near offset 14 of '99999999999999999999}'"},
      {R"({"created_at":9007199254740992})",
       "parse error: created_at must be an integer from -9007199254740991 to 9007199254740991 "
       "near offset 14 of '9007199254740992}'"},
      {R"({"created_at":-9007199254740992})",
       "parse error: created_at must be an integer from -9007199254740991 to 9007199254740991 "
       "near offset 14 of '-9007199254740992}'"},
      {R"({"created_at":-99999999999999999999})",
       "parse error: created_at must be an integer from -9007199254740991 to 9007199254740991 "
       "near offset 14 of '-99999999999999999999}'"},
      {R"({"created_at":1e9})", "parse error: expected integer near offset 14 of '1e9}'"},
      {R"({"tags":[["e",1]]})", "parse error: expected string near offset 14 of '1]]}'"},
      {R"({"tags":["e"]})", "parse error: expected array near offset 9 of '\"e\"]}'"},
      {R"({"tags":{}})", "parse error: expected array near offset 8 of '{}}'"},
      {R"({"tags":[[null]]})", "parse error: expected string near offset 10 of 'null]]}'"},
      {R"({"pubkey":true})", "parse error: expected string near offset 10 of 'true}'"},
      {R"([1,2])", "parse error: expected object near offset 0 of '[1,2]'"},
      {R"({"kind":1)", "parse error: unterminated array or object near offset 0 of '{\"kind\":1'"},
      {"", "parse error: empty input near offset 0 of ''"},
  };
  for (const Case& c : cases) EXPECT_EQ(readError(c.json), c.error) << c.json;

  // Syntax errors all fail; their reasons are the parser's.
  for (const char* bad :
       {R"({"kind" 1})", R"({"kind":1,})", R"({kind:1})", "{\"content\":\"a\x01\"}",
        R"({"content":"\x"})", "{\"content\":\"\xff\"}"}) {
    EXPECT_EQ(readError(bad).rfind("parse error: ", 0), 0u) << bad;
  }
}

TEST(Event, SignedEventRoundTripsThroughJSON) {
  auto sk = SecretKeyFromHex("3");
  ASSERT_TRUE(sk.has_value());
  Event e;
  e.kind = 1;
  e.createdAt = 1234;
  e.tags = {{"t", "x\ny"}, {"-"}};
  e.content = "hello \"world\"";
  ASSERT_TRUE(Sign(e, *sk).has_value());
  EXPECT_EQ(e.pubkey, GetPublicKey(*sk));
  EXPECT_TRUE(CheckID(e));
  EXPECT_TRUE(VerifySignature(e));
  Event back = mustRead(MarshalJSON(e));
  EXPECT_EQ(back, e);
  EXPECT_TRUE(VerifySignature(back));

  // A time before 1970 keeps its sign in the JSON and in the id.
  e.createdAt = -86400;
  ASSERT_TRUE(Sign(e, *sk).has_value());
  const std::string json = MarshalJSON(e);
  EXPECT_NE(json.find(R"("created_at":-86400,)"), std::string::npos) << json;
  back = mustRead(json);
  EXPECT_EQ(back.createdAt, -86400);
  EXPECT_TRUE(CheckID(back));
  EXPECT_TRUE(VerifySignature(back));
}

}  // namespace
}  // namespace nostr
