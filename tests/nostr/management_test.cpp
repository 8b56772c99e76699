#include "nostr/management.hpp"

#include <gtest/gtest.h>

#include "nostr/keys.hpp"

namespace nostr::management {
namespace {

constexpr const char* kKey = "\"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798\"";

// Every decoding error, with the exact text the caller is told.
TEST(NIP86, DecodeRequestRefusesBadParams) {
  struct Case {
    const char* method;
    std::vector<std::string> params;
    const char* error;
  };
  const Case cases[] = {
      {"nosuchmethod", {}, "unknown method 'nosuchmethod'"},
      {"BanPubKey", {kKey}, "unknown method 'BanPubKey'"},
      {"banpubkey", {}, "invalid number of params for 'banpubkey'"},
      {"banpubkey", {"5"}, "missing pubkey param for 'banpubkey'"},
      {"allowpubkey", {"\"abc\""}, "invalid pubkey param for 'allowpubkey'"},
      {"banevent", {"null"}, "missing id param for 'banevent'"},
      {"allowevent", {"\"zz\""}, "invalid id param for 'allowevent'"},
      {"allowkind", {"1.5"}, "invalid kind '1.5' for 'allowkind'"},
      {"disallowkind", {"\"7\""}, "invalid kind '7' for 'disallowkind'"},
      {"allowkind", {"-1"}, "invalid kind '-1' for 'allowkind'"},
      {"allowkind", {"65536"}, "invalid kind '65536' for 'allowkind'"},
      {"allowkind", {"true"}, "invalid kind 'true' for 'allowkind'"},
      {"blockip", {"\"1.2.3\""}, "invalid ip param for 'blockip'"},
      {"unblockip", {"7"}, "invalid ip param for 'unblockip'"},
      {"grantadmin", {kKey}, "invalid number of params for 'grantadmin'"},
      {"revokeadmin", {kKey, "\"x\""}, "invalid method names param for 'revokeadmin'"},
      {"grantadmin", {kKey, "[1]"}, "invalid method names param for 'grantadmin'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto got = DecodeRequest(c.method, c.params);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(NIP86, DecodeRequestFillsTheRecordOfEachMethod) {
  const PubKey key =
      MustPubKeyFromHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

  auto ban = DecodeRequest("banpubkey", {kKey});
  ASSERT_TRUE(ban.has_value());
  EXPECT_EQ(std::get<BanPubKey>(*ban).PubKey, key);
  EXPECT_EQ(std::get<BanPubKey>(*ban).Reason, "");
  EXPECT_EQ(MethodName(*ban), "banpubkey");

  auto reasoned = DecodeRequest("banpubkey", {kKey, "\"spam\"", "\"surplus\""});
  EXPECT_EQ(std::get<BanPubKey>(*reasoned).Reason, "spam");
  auto numberReason = DecodeRequest("allowpubkey", {kKey, "3"});
  EXPECT_EQ(std::get<AllowPubKey>(*numberReason).Reason, "");

  // A name that is not a string sets the empty name.
  auto name = DecodeRequest("changerelayname", {"42"});
  EXPECT_EQ(std::get<ChangeRelayName>(*name).Name, "");
  auto icon = DecodeRequest("changerelayicon", {"\"https://x/i.png\""});
  EXPECT_EQ(std::get<ChangeRelayIcon>(*icon).IconURL, "https://x/i.png");

  auto kind = DecodeRequest("allowkind", {"1e3"});
  ASSERT_TRUE(kind.has_value());
  EXPECT_EQ(std::get<AllowKind>(*kind).Kind, 1000);

  auto ip6 = DecodeRequest("blockip", {"\"2001:db8::1\"", "\"abuse\""});
  ASSERT_TRUE(ip6.has_value());
  EXPECT_EQ(std::get<BlockIP>(*ip6).IP, "2001:db8::1");

  auto grant = DecodeRequest("grantadmin", {kKey, "[\"banpubkey\",\"stats\"]"});
  ASSERT_TRUE(grant.has_value());
  EXPECT_EQ(std::get<GrantAdmin>(*grant).AllowMethods,
            (std::vector<std::string>{"banpubkey", "stats"}));

  // Methods without parameters ignore any.
  auto listing = DecodeRequest("listbannedevents", {"1", "2"});
  ASSERT_TRUE(listing.has_value());
  EXPECT_TRUE(std::holds_alternative<ListBannedEvents>(*listing));
}

TEST(NIP86, ParseRequestMatchesKeysInAnyCase) {
  auto r = ParseRequest(R"({"METHOD":"banpubkey","Params":[1,"a",{"b":null}],"x":0})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Method, "banpubkey");
  EXPECT_EQ(r->Params, (std::vector<std::string>{"1", "\"a\"", "{\"b\":null}"}));

  auto noParams = ParseRequest(R"({"method":"stats"})");
  ASSERT_TRUE(noParams.has_value());
  EXPECT_TRUE(noParams->Params.empty());

  for (const char* bad : {"", "[]", "{\"method\":5}", "{\"params\":{}}", "{\"method\":\"x\""})
    EXPECT_FALSE(ParseRequest(bad).has_value()) << bad;
}

TEST(NIP86, ResponsesEscapeHTMLCharactersAndEndInALineFeed) {
  EXPECT_EQ(MarshalResponse({.Error = "method <a>&b not supported"}),
            "{\"error\":\"method \\u003ca\\u003e\\u0026b not supported\"}\n");
  EXPECT_EQ(MarshalResponse({.Result = ResultJSON(true)}), "{\"result\":true}\n");
  EXPECT_EQ(MarshalResponse({.Result = ResultJSON(std::vector<std::string>{})}),
            "{\"result\":[]}\n");
  const PubKey key =
      MustPubKeyFromHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");
  EXPECT_EQ(ResultJSON(std::vector<PubKeyReason>{{key, "a\"<b"}}),
            "[{\"pubkey\":\"79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798\","
            "\"reason\":\"a\\\"<b\"}]");
  EXPECT_EQ(ResultJSON(std::vector<IPReason>{{"::1", ""}}), "[{\"ip\":\"::1\",\"reason\":\"\"}]");
  EXPECT_EQ(ResultJSON(std::vector<Kind>{1, 30023}), "[1,30023]");
}

}  // namespace
}  // namespace nostr::management
