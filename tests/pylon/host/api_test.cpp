// The administrative API in process: authentication, routes, the four
// operations with their statuses and bodies, and what they leave on disk.
#include "pylon/host/api.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/strings.hpp"

#include "nostr/http_auth.hpp"
#include "nostr/keys.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/config/config_json.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace fs = std::filesystem;

namespace pylon {
namespace {

namespace http_auth = nostr::http_auth;
using testing::Race;
using testing::secret;

constexpr int kOperator = 11;
constexpr int kStranger = 12;
const std::string kSecret(testing::kTenantSecret);

std::string hexKey(int n) { return nostr::Hex(nostr::GetPublicKey(secret(n))); }

struct Token {
  int signer = kOperator;
  nostr::Kind kind = 27235;
  std::string url;     // empty: the request's own URL
  std::string method;  // empty: the request's method
  nostr::Timestamp age = 0;
  std::optional<std::string> payload;
  std::string scheme = "Nostr";
};

class APITest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pylon-api-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    api_ = std::make_unique<APIHandler>(" " + hexKey(kOperator) + " ,, " + hexKey(13) + "\t", dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string token(const httpd::Request& req, const Token& t) {
    nostr::Event ev;
    ev.kind = t.kind;
    ev.createdAt = nostr::Now() - t.age;
    ev.tags = {{"u", t.url.empty() ? "http://" + req.host + req.path : t.url},
               {"method", t.method.empty() ? req.method : t.method}};
    if (t.payload) ev.tags.push_back({"payload", *t.payload});
    EXPECT_TRUE(nostr::Sign(ev, secret(t.signer)).has_value());
    return t.scheme + " " + http_auth::EncodeBase64(nostr::MarshalJSON(ev));
  }

  httpd::Response call(const std::string& method, const std::string& path,
                       const std::string& body = "", std::optional<Token> t = Token{},
                       std::initializer_list<std::pair<const char*, const char*>> headers = {}) {
    httpd::Request req;
    req.method = method;
    req.target = req.path = path;
    req.host = "admin.test";
    req.body = body;
    for (const auto& [k, v] : headers) req.headers.Add(k, v);
    if (t) req.headers.Add("Authorization", token(req, *t));
    httpd::Response res;
    api_->ServeHTTP(req, res);
    EXPECT_EQ(res.headers.Get("Content-Type"), "application/json");
    return res;
  }

  static std::string tenantJSON(const std::string& host, const std::string& schema,
                                const std::string& extra = "") {
    return R"({"host":")" + host + R"(","schema":")" + schema + R"(","secret":")" + kSecret + "\"" +
           extra + "}";
  }

  std::string file(const std::string& name) {
    std::ifstream in(dir_ + "/" + name);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Config stored(const std::string& name) {
    auto c = DecodeConfigFile(dir_ + "/" + name);
    EXPECT_TRUE(c.has_value()) << c.error().Text();
    return c ? *c : Config{};
  }

  std::string dir_;
  std::unique_ptr<APIHandler> api_;
};

#define EXPECT_ANSWER(res, code, text)            \
  do {                                            \
    auto r_ = (res);                              \
    EXPECT_EQ(r_.status, code);                   \
    EXPECT_EQ(r_.body, std::string(text) + "\n"); \
  } while (0)

TEST_F(APITest, WhitelistHoldsTheTrimmedPieces) {
  EXPECT_EQ(api_->whitelist(), (std::set<std::string, std::less<>>{hexKey(kOperator), hexKey(13)}));
  APIHandler upper(base::ToUpperASCII(hexKey(kOperator)), dir_);
  httpd::Request req;
  req.method = "DELETE";
  req.target = req.path = "/relay/x";
  req.host = "admin.test";
  req.headers.Add("Authorization", token(req, {}));
  httpd::Response res;
  upper.ServeHTTP(req, res);
  EXPECT_EQ(res.status, 403);
  EXPECT_EQ(res.body, "{\"error\":\"pubkey not in whitelist\"}\n");
}

TEST_F(APITest, AuthenticationChecksRunInOrder) {
  const std::string body = tenantJSON("a.test", "a");
  struct Case {
    const char* name;
    std::optional<Token> token;
    std::string want;
  };
  const Case cases[] = {
      {"no header", std::nullopt, "missing authorization header"},
      {"another scheme", Token{.scheme = "Bearer"}, "invalid authorization header format"},
      {"kind", Token{.kind = 1}, "invalid event kind: expected 27235, got 1"},
      {"query in u", Token{.url = "http://admin.test/relay/a?x=1"},
       "event missing or invalid u tag"},
      {"https behind no proxy", Token{.url = "https://admin.test/relay/a"},
       "event missing or invalid u tag"},
      {"method", Token{.method = "PUT"}, "event missing or invalid method tag"},
      {"old", Token{.age = 31}, "auth event is too old"},
      {"ahead", Token{.age = -61}, "auth event is too far in the future"},
      {"payload of another body", Token{.payload = http_auth::PayloadHash("{}")},
       "event payload tag does not match the request body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_ANSWER(call("POST", "/relay/a", body, c.token), 401, "{\"error\":\"" + c.want + "\"}");
  }
  EXPECT_FALSE(fs::exists(dir_ + "/a.toml"));

  // Authentication comes before the route and the method.
  EXPECT_ANSWER(call("GET", "/elsewhere", "", std::nullopt), 401,
                R"({"error":"missing authorization header"})");
  EXPECT_ANSWER(call("POST", "/relay/a", body, Token{.signer = kStranger}), 403,
                R"({"error":"pubkey not in whitelist"})");

  // The method tag is compared upper-cased; a matching payload passes; a
  // trusted proxy's https is the scheme.
  EXPECT_ANSWER(call("POST", "/relay/a", body,
                     Token{.method = "post", .payload = http_auth::PayloadHash(body)}),
                201, R"({"message":"relay created successfully"})");
  EXPECT_ANSWER(call("DELETE", "/relay/a", "", Token{.url = "https://admin.test/relay/a"},
                     {{"X-Forwarded-Proto", "https"}}),
                200, R"({"message":"relay deleted successfully"})");
  EXPECT_ANSWER(call("DELETE", "/relay/a", "", Token{.url = "http://admin.test/relay/a"},
                     {{"X-Forwarded-Proto", "https"}}),
                401, R"({"error":"event missing or invalid u tag"})");
}

TEST_F(APITest, RoutesAndMethods) {
  EXPECT_ANSWER(call("POST", "/relay"), 404, R"({"error":"not found"})");
  EXPECT_ANSWER(call("POST", "/relays/a"), 404, R"({"error":"not found"})");
  EXPECT_ANSWER(call("POST", "/relay/"), 400, R"({"error":"relay id is required"})");
  EXPECT_ANSWER(call("GET", "/relay/abc"), 405, R"({"error":"method not allowed"})");
  EXPECT_ANSWER(call("DELETE", "/relay/abc"), 404, R"({"error":"relay not found"})");
  EXPECT_ANSWER(call("PUT", "/relay/abc", tenantJSON("a.test", "a")), 404,
                R"({"error":"relay not found"})");
  EXPECT_ANSWER(call("PATCH", "/relay/abc", "{}"), 404, R"({"error":"relay not found"})");
  // Further segments are ignored.
  EXPECT_ANSWER(call("POST", "/relay/abc/extra", tenantJSON("a.test", "a")), 201,
                R"({"message":"relay created successfully"})");
  EXPECT_TRUE(fs::exists(dir_ + "/abc.toml"));
}

// An id that cannot name a file here is the client's mistake, for every
// method, and leaves nothing behind; the longest id that can is taken.
TEST_F(APITest, IdsThatCannotNameAFileAre400) {
  const std::string badChars =
      R"({"error":"invalid relay id: letters, digits, '-', '_' and '.' only, not starting with '.'"})";
  const std::string tooLong = R"({"error":"invalid relay id: at most 242 characters"})";
  struct Case {
    std::string id;
    const std::string& want;
  };
  const Case cases[] = {
      {std::string(243, 'a'), tooLong},
      {std::string(300, 'a'), tooLong},
      {std::string(256, '.'), badChars},
      {".hidden", badChars},
      {"..", badChars},
      {"a b", badChars},
      {"a\\b", badChars},
      {"x\x01", badChars},
      {std::string("a\0b", 3), badChars},
      {"caf\xc3\xa9", badChars},
  };
  for (const auto& c : cases) {
    for (const char* method : {"POST", "PUT", "PATCH", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + c.id.substr(0, 20));
      EXPECT_ANSWER(call(method, "/relay/" + c.id, tenantJSON("a.test", "a")), 400, c.want);
    }
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);

  const std::string longest(242, 'b');
  EXPECT_ANSWER(call("POST", "/relay/" + longest, tenantJSON("b.test", "b")), 201,
                R"({"message":"relay created successfully"})");
  EXPECT_ANSWER(call("PATCH", "/relay/" + longest, R"({"info":{"name":"B"}})"), 200,
                R"({"message":"relay patched successfully"})");
  EXPECT_EQ(stored(longest + ".toml").Info.Name, "B");
  EXPECT_ANSWER(call("DELETE", "/relay/" + longest), 200,
                R"({"message":"relay deleted successfully"})");
}

TEST_F(APITest, CreateValidatesAndWritesTheFile) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string want;
  };
  const Case cases[] = {
      {"not json", "{", 400, "invalid json config: "},
      {"wrong type", R"({"host":5})", 400,
       "invalid json config: field host: expected a string, got number"},
      {"no host", R"({"schema":"a","secret":"x"})", 400, "host is required"},
      {"no schema", R"({"host":"a.test","secret":"x"})", 400, "schema is required"},
      {"no secret", R"({"host":"a.test","schema":"a"})", 400, "secret is required"},
      {"bad secret", R"({"host":"a.test","schema":"a","secret":"zz"})", 400,
       "invalid secret key: "},
      {"bad owner", tenantJSON("a.test", "a", R"(,"info":{"pubkey":"abc"})"), 400,
       "invalid info.pubkey: "},
      {"too long", std::string(kAPIMaxBody + 1, ' '), 400, "failed to read body: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = call("POST", "/relay/a", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with("{\"error\":\"" + c.want)) << res.body;
    EXPECT_FALSE(fs::exists(dir_ + "/a.toml"));
  }

  // Keys in any case; a role in the record's field names.
  const std::string body = R"({"HOST":"a.test","Schema":"a","secret":")" + kSecret +
                           R"(","info":{"Name":"A <one>"},"policy":{"public_join":true},)"
                           R"("roles":{"mods":{"pubkeys":[")" +
                           hexKey(5) + R"("],"CanManage":true}},"unknown":1})";
  EXPECT_ANSWER(call("POST", "/relay/a", body), 201, R"({"message":"relay created successfully"})");
  EXPECT_EQ(fs::status(dir_ + "/a.toml").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  Config c = stored("a.toml");
  EXPECT_EQ(c.Host, "a.test");
  EXPECT_EQ(c.Info.Name, "A <one>");
  EXPECT_TRUE(c.Policy.PublicJoin);
  EXPECT_EQ(c.Roles["mods"], (Role{.Pubkeys = {hexKey(5)}, .CanManage = true}));
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);

  // The id's file exists: 409 before the body is read.
  EXPECT_ANSWER(call("POST", "/relay/a", "not json"), 409,
                R"({"error":"relay with this id already exists"})");
}

TEST_F(APITest, SchemasAreUniqueAsTablePrefixesAndHostsAsText) {
  ASSERT_EQ(call("POST", "/relay/one", tenantJSON("one.test", "Relay One")).status, 201);
  EXPECT_ANSWER(call("POST", "/relay/two", tenantJSON("two.test", "relay-one")), 409,
                R"({"error":"schema \"relay-one\" is already in use"})");
  EXPECT_ANSWER(call("POST", "/relay/two", tenantJSON("one.test", "two")), 409,
                R"({"error":"host \"one.test\" is already in use"})");
  // Its own schema and host are no conflict for a replacement.
  EXPECT_ANSWER(call("PUT", "/relay/one", tenantJSON("one.test", "Relay One")), 200,
                R"({"message":"relay updated successfully"})");
  ASSERT_EQ(call("POST", "/relay/two", tenantJSON("two.test", "two")).status, 201);
  EXPECT_ANSWER(call("PUT", "/relay/two", tenantJSON("one.test", "two")), 409,
                R"({"error":"host \"one.test\" is already in use"})");
  // Files that are not tenant files take no part.
  std::ofstream(dir_ + "/notes.txt") << "host = \"three.test\"\nschema = \"three\"\n";
  EXPECT_EQ(call("POST", "/relay/three", tenantJSON("three.test", "three")).status, 201);
}

TEST_F(APITest, ReplaceResetsAbsentFieldsAndPatchMerges) {
  ASSERT_EQ(
      call("POST", "/relay/a",
           tenantJSON("a.test", "a",
                      R"(,"info":{"name":"A","icon":"i.png"},"policy":{"strip_signatures":true},)"
                      R"("management":{"enabled":true,"methods":["x"]},)"
                      R"("roles":{"member":{"Pubkeys":[")" +
                          hexKey(5) + R"("]},"mods":{"CanInvite":true}})"))
          .status,
      201);

  EXPECT_ANSWER(
      call("PATCH", "/relay/a", R"({"policy":{"public_join":true},"info":{"icon":null}})"), 200,
      R"({"message":"relay patched successfully"})");
  Config c = stored("a.toml");
  EXPECT_TRUE(c.Policy.PublicJoin);
  EXPECT_TRUE(c.Policy.StripSignatures);
  EXPECT_EQ(c.Info.Name, "A");
  EXPECT_EQ(c.Info.Icon, "");
  EXPECT_EQ(c.Secret, kSecret);

  EXPECT_EQ(
      call("PATCH", "/relay/a",
           R"({"roles":{"member":{"CanInvite":true},"mods":null},"management":{"methods":[]}})")
          .status,
      200);
  c = stored("a.toml");
  EXPECT_EQ(c.Roles.size(), 1u);
  EXPECT_EQ(c.Roles["member"], (Role{.Pubkeys = {hexKey(5)}, .CanInvite = true}));
  EXPECT_EQ(c.Management.Methods, std::vector<std::string>{});

  const std::string before = file("a.toml");
  EXPECT_ANSWER(call("PATCH", "/relay/a", R"({"host":""})"), 400,
                R"({"error":"host is required"})");
  EXPECT_EQ(call("PATCH", "/relay/a", R"({"policy":{"public_join":"yes"}})").status, 500);
  EXPECT_EQ(call("PATCH", "/relay/a", "[1]").status, 400);
  EXPECT_EQ(file("a.toml"), before);

  EXPECT_ANSWER(call("PUT", "/relay/a", tenantJSON("a.test", "a")), 200,
                R"({"message":"relay updated successfully"})");
  c = stored("a.toml");
  EXPECT_EQ(c.Info.Name, "");
  EXPECT_TRUE(c.Roles.empty());
  EXPECT_FALSE(c.Policy.StripSignatures);

  EXPECT_ANSWER(call("DELETE", "/relay/a", "ignored"), 200,
                R"({"message":"relay deleted successfully"})");
  EXPECT_FALSE(fs::exists(dir_ + "/a.toml"));
}

// The file holds the secret in its full 64-character form, however short
// the request or the file before it wrote it.
TEST_F(APITest, WritesTheSecretInFullLength) {
  const std::string secret62 = "1b" + std::string(60, 'c');
  const std::string full = "00" + secret62;
  const std::string body = R"({"host":"a.test","schema":"a","secret":")" + secret62 + "\"}";
  ASSERT_EQ(call("POST", "/relay/a", body).status, 201);
  EXPECT_EQ(stored("a.toml").Secret, full);
  ASSERT_EQ(call("PUT", "/relay/a", body).status, 200);
  EXPECT_EQ(stored("a.toml").Secret, full);

  // A file written by hand, patched.
  std::ofstream(dir_ + "/b.toml") << "host = \"b.test\"\nschema = \"b\"\nsecret = \"" << secret62
                                  << "\"\n";
  ASSERT_EQ(call("PATCH", "/relay/b", R"({"info":{"name":"B"}})").status, 200);
  EXPECT_EQ(stored("b.toml").Secret, full);
  EXPECT_EQ(stored("b.toml").Info.Name, "B");
}

// A write that fails answers 500 and leaves nothing half-written behind.
TEST_F(APITest, AFailedWriteAnswers500AndLeavesNoTemporaryFile) {
  fs::create_directories(dir_ + "/a.toml");
  auto res = call("PUT", "/relay/a", tenantJSON("a.test", "a"));
  EXPECT_EQ(res.status, 500);
  EXPECT_TRUE(
      res.body.starts_with(R"({"error":"failed to write config: failed to write file: rename: )"))
      << res.body;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::is_directory(dir_ + "/a.toml"));
}

// Concurrent patches of one tenant each keep the other's change.
TEST_F(APITest, ConcurrentPatchesAndEditsLoseNothing) {
  ASSERT_EQ(call("POST", "/relay/a", tenantJSON("a.test", "a")).status, 201);
  Race(8, [&](int i) {
    if (i % 2 == 0) {
      EXPECT_EQ(call("PATCH", "/relay/a",
                     R"({"roles":{"r)" + std::to_string(i) + R"(":{"CanInvite":true}}})")
                    .status,
                200);
    } else {
      // The management RPC's edits go through the same file lock.
      auto st = EditConfigFile(dir_ + "/a.toml", [&](Config& c) {
        c.Roles["r" + std::to_string(i)] = Role{.CanManage = true};
      });
      EXPECT_TRUE(st.has_value());
    }
  });
  EXPECT_EQ(stored("a.toml").Roles.size(), 8u);
}

TEST(ConfigJSON, UnknownKeysAreListedAsWritten) {
  struct Case {
    const char* json;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"host":"h","Schema":"s"})", {}},
      {R"({"hots":"h"})", {"hots"}},
      {R"({"info":{"Name":"n","nmae":"x"},"polcy":{}})", {"info.nmae", "polcy"}},
      {R"({"policy":{"enabeld":true},"groups":{"auto-join":true},"push":{"on":1}})",
       {"policy.enabeld", "groups.auto-join", "push.on"}},
      {R"({"management":{"method":[]},"blossom":{"enable":true}})",
       {"management.method", "blossom.enable"}},
      {R"({"roles":{"mods":{"pubkeys":[],"can_manage":true}}})", {"roles.mods.can_manage"}},
      {R"({"roles":{"a b":{"x":1}}})", {R"(roles."a b".x)"}},
  };
  for (const auto& c : cases) {
    auto got = ParseConfigJSON(c.json);
    ASSERT_TRUE(got.has_value()) << c.json << got.error().Text();
    EXPECT_EQ(got->UnknownKeys, c.want) << c.json;
  }
}

TEST(ConfigJSON, PatchPathsNameWhatAPatchSets) {
  struct Case {
    const char* patch;
    std::vector<std::string> want;
  } cases[] = {
      {R"({"policy":{"public_join":true}})", {"policy.public_join"}},
      {R"({"info":{"icon":null,"name":"x"},"secret":"00ff"})",
       {"info.icon removed", "info.name", "secret"}},
      {R"({"roles":{"member":{"CanInvite":true},"old":null}})",
       {"roles.member.CanInvite", "roles.old removed"}},
      {R"({"management":{"methods":[]},"groups":{}})", {"management.methods", "groups"}},
      {R"([1])", {}},
      {R"(not json)", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(PatchPaths(c.patch), c.want) << c.patch;
}

TEST(DeepMerge, NullRemovesObjectsMergeTheRestReplaces) {
  struct Case {
    const char* base;
    const char* patch;
    const char* want;
  };
  const Case cases[] = {
      {R"({"a":1,"b":2})", R"({"b":null})", R"({"a":1})"},
      {R"({"a":{"x":1,"y":2}})", R"({"a":{"y":3,"z":4}})", R"({"a":{"x":1,"y":3,"z":4}})"},
      {R"({"a":[1,2]})", R"({"a":[3]})", R"({"a":[3]})"},
      {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":5})"},
      {R"({"a":5})", R"({"a":{"x":null}})", R"({"a":{"x":null}})"},
      {R"({"A":1})", R"({"a":2})", R"({"A":1,"a":2})"},
      {R"({})", R"({"missing":null})", R"({})"},
  };
  for (const auto& c : cases) {
    auto got = MergeJSON(c.base, c.patch);
    ASSERT_TRUE(got.has_value()) << c.patch;
    EXPECT_EQ(*got, c.want) << c.patch;
  }
  EXPECT_FALSE(MergeJSON("{}", "[1]").has_value());
}

}  // namespace
}  // namespace pylon
