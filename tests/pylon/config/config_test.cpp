#include "pylon/config/config.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "nostr/event.hpp"
#include "nostr/keys.hpp"
#include "pylon/config/atomic_file.hpp"
#include "pylon/config/paths.hpp"

namespace fs = std::filesystem;

namespace pylon {
namespace {

// Public keys of the secrets 1, 2, 3 and 4 (x coordinates of kG).
constexpr std::string_view kPk1 =
    "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
constexpr std::string_view kPk2 =
    "c6047f9441ed7d6d3045406e95c07cd85c778e4b8cef3ca7abac09b95c709ee5";
constexpr std::string_view kPk3 =
    "f9308a019258c31049344f85f89d5229b531c845836f99b08601f113bce036f9";
constexpr std::string_view kPk4 =
    "e493dbf1c10d80f3581e4904930b1404cc6c13900ee0758474fa94abe8c4cd13";

nostr::PubKey pk(std::string_view hex) { return nostr::MustPubKeyFromHex(hex); }

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pylon-config-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  static std::string read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Every name in the folder, to catch leftover temporary files.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  static unsigned mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(ConfigTest, MinimalFileLoadsWithEverythingOff) {
  write("a.toml", "host = \"a.example\"\nschema = \"a\"\nsecret = \"1\"\n");
  auto c = LoadConfig(dir_, "a.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Host, "a.example");
  EXPECT_EQ(c->Schema, "a");
  EXPECT_EQ(c->Secret, "");  // the key lives only in parsed form
  EXPECT_EQ(c->Path(), dir_ + "/a.toml");
  EXPECT_EQ(c->Info, Config::InfoSection{});
  EXPECT_EQ(c->Policy, Config::PolicySection{});
  EXPECT_EQ(c->Groups, Config::GroupsSection{});
  EXPECT_EQ(c->Push, Config::PushSection{});
  EXPECT_EQ(c->Management, Config::ManagementSection{});
  EXPECT_FALSE(c->Management.Methods.has_value());
  EXPECT_EQ(c->Blossom, Config::BlossomSection{});
  EXPECT_TRUE(c->Roles.empty());
  EXPECT_EQ(c->GetSelf(), pk(kPk1));
}

TEST_F(ConfigTest, FullFileLoadsEveryField) {
  write("full.toml", std::string(R"(host = "h"
schema = "s"
secret = "02"
[info]
name = "N"
icon = "I"
pubkey = ")") + std::string(kPk3) +
                         R"("
description = "D"
[policy]
public_join = true
strip_signatures = true
[groups]
enabled = true
auto_join = true
[push]
enabled = true
[management]
enabled = true
methods = ["banpubkey", "allowpubkey"]
[blossom]
enabled = true
[roles.admin]
pubkeys = ["aa", "bb"]
can_invite = true
can_manage = true
)");
  auto c = LoadConfig(dir_, "full.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Info, (Config::InfoSection{"N", "I", std::string(kPk3), "D"}));
  EXPECT_EQ(c->Policy, (Config::PolicySection{true, true}));
  EXPECT_EQ(c->Groups, (Config::GroupsSection{true, true}));
  EXPECT_TRUE(c->Push.Enabled);
  EXPECT_TRUE(c->Management.Enabled);
  EXPECT_EQ(c->Management.Methods, (std::vector<std::string>{"banpubkey", "allowpubkey"}));
  EXPECT_TRUE(c->Blossom.Enabled);
  ASSERT_EQ(c->Roles.size(), 1u);
  EXPECT_EQ(c->Roles.at("admin"), (Role{{"aa", "bb"}, true, true}));
  EXPECT_EQ(c->GetSelf(), pk(kPk2));
  EXPECT_EQ(c->GetOwner(), pk(kPk3));
}

TEST_F(ConfigTest, LoadErrorsInOrder) {
  const std::string longSecret(65, 'a');
  const std::string nonHex = "zz0123456789abcdef";
  struct Case {
    std::string name;
    std::string text;
    std::string want;  // exact text; empty: the secret parser's error for `secret`
    std::string secret;
  } cases[] = {
      {"no host", "schema = \"s\"\nsecret = \"1\"\n", "host is required", ""},
      {"empty host before schema", "host = \"\"\n", "host is required", ""},
      {"no schema", "host = \"h\"\nsecret = \"1\"\n", "schema is required", ""},
      {"schema before secret", "host = \"h\"\nschema = \"\"\nsecret = \"\"\n", "schema is required",
       ""},
      {"empty secret", "host = \"h\"\nschema = \"s\"\nsecret = \"\"\n", "invalid secret key", ""},
      {"missing secret", "host = \"h\"\nschema = \"s\"\n", "invalid secret key", ""},
      {"zero secret", "host = \"h\"\nschema = \"s\"\nsecret = \"0000\"\n", "invalid secret key",
       ""},
      {"long secret", "host = \"h\"\nschema = \"s\"\nsecret = \"" + longSecret + "\"\n", "",
       longSecret},
      {"non-hex secret", "host = \"h\"\nschema = \"s\"\nsecret = \"" + nonHex + "\"\n", "", nonHex},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write("e.toml", tc.text);
    auto c = LoadConfig(dir_, "e.toml");
    ASSERT_FALSE(c);
    if (!tc.want.empty()) {
      EXPECT_EQ(c.error().Text(), tc.want);
    } else {
      auto parsed = nostr::SecretKeyFromHex(tc.secret);
      ASSERT_FALSE(parsed);
      EXPECT_EQ(c.error().Text(), parsed.error().Text());
      EXPECT_EQ(c.error().Text().find(tc.secret), std::string::npos);
    }
  }
}

TEST_F(ConfigTest, ParseErrorsNamePathAndCause) {
  const std::string secret = "deadbeef00112233445566778899aabbccddeeff";
  struct Case {
    std::string name;
    std::string text;  // empty: no file at all
  } cases[] = {
      {"missing file", ""},
      {"syntax", "host = \"h\"\nschema = \n"},
      {"duplicate key", "host = \"h\"\nhost = \"i\"\n"},
      {"wrong type", "host = 5\nschema = \"s\"\nsecret = \"1\"\n"},
      {"bool as string",
       "host = \"h\"\nschema = \"s\"\nsecret = \"1\"\n[push]\nenabled = \"yes\"\n"},
      {"role not a table", "host = \"h\"\nschema = \"s\"\nsecret = \"1\"\n[roles]\nadmin = 1\n"},
      {"pubkey not a string",
       "host = \"h\"\nschema = \"s\"\nsecret = \"1\"\n[roles.a]\npubkeys = [1]\n"},
      {"unquoted secret", "host = \"h\"\nschema = \"s\"\nsecret = " + secret + "\n"},
      {"secret of wrong type", "host = \"h\"\nschema = \"s\"\nsecret = [\"" + secret + "\"]\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove(dir_ + "/p.toml");
    if (!tc.text.empty()) write("p.toml", tc.text);
    auto c = LoadConfig(dir_, "p.toml");
    ASSERT_FALSE(c);
    const std::string prefix = "Failed to parse config file " + dir_ + "/p.toml: ";
    EXPECT_EQ(c.error().Text().rfind(prefix, 0), 0u) << c.error().Text();
    EXPECT_GT(c.error().Text().size(), prefix.size());
    ASSERT_NE(c.error().Cause(), nullptr);
    EXPECT_EQ(c.error().Text(), prefix + c.error().Cause()->Text());
    EXPECT_EQ(c.error().Text().find(secret), std::string::npos);
  }
}

TEST(ConfigKeys, UnknownKeysOfTheFileAreListedAndIgnored) {
  struct Case {
    const char* text;
    std::vector<std::string> want;
  } cases[] = {
      {"host = \"h\"\n", {}},
      {"host = \"h\"\nhots = \"x\"\n", {"hots"}},
      {"[polcy]\npublic_join = true\n", {"polcy"}},
      {"[policy]\nenabeld = true\npublic_join = true\n", {"policy.enabeld"}},
      {"[info]\nnmae = \"x\"\n[groups]\nauto-join = true\n", {"info.nmae", "groups.auto-join"}},
      {"[push]\non = true\n[management]\nmethod = []\n[blossom]\nenable = true\n",
       {"push.on", "management.method", "blossom.enable"}},
      {"[roles.mods]\npubkey = []\ncan_manage = true\n", {"roles.mods.pubkey"}},
      {"[roles.\"two words\"]\nx = 1\n", {"roles.\"two words\".x"}},
      {"\"a\\nb\" = 1\n", {"\"a\\x0ab\""}},
  };
  for (const auto& c : cases) {
    auto got = DecodeConfig(c.text);
    ASSERT_TRUE(got.has_value()) << c.text << got.error().Text();
    EXPECT_EQ(got->UnknownKeys, c.want) << c.text;
  }
  auto policy = DecodeConfig("[policy]\nenabeld = true\npublic_join = true\n");
  EXPECT_TRUE(policy->Policy.PublicJoin) << "the known keys beside it still count";
}

TEST(ConfigKeys, DescribeKeysNamesSixteenThenCounts) {
  std::vector<std::string> keys;
  EXPECT_EQ(DescribeKeys(keys), "");
  for (int i = 0; i < 18; ++i) keys.push_back("k" + std::to_string(i));
  EXPECT_EQ(DescribeKeys({"a", "b.c"}), "a, b.c");
  EXPECT_EQ(DescribeKeys(keys),
            "k0, k1, k2, k3, k4, k5, k6, k7, k8, k9, k10, k11, k12, k13, k14, k15 and 2 more");
  EXPECT_EQ(KeySegment(std::string(70, 'x') + "!"), "\"" + std::string(64, 'x') + "...\"");
  EXPECT_EQ(KeySegment("say \"hi\"\\"), "\"say \\\"hi\\\"\\\\\"");
}

TEST_F(ConfigTest, PathJoinsConfigDirectoryCleanly) {
  struct Case {
    std::string dir, name, want;
  } cases[] = {
      {"./config", "a.toml", "config/a.toml"},
      {"config/", "a.toml", "config/a.toml"},
      {"/etc//x/../y", "a", "/etc/y/a"},
      {"", "a.toml", "a.toml"},
      {".", "a.toml", "a.toml"},
      {"../c", "a", "../c/a"},
      {"/", "a", "/a"},
  };
  for (const auto& tc : cases) EXPECT_EQ(JoinPath(tc.dir, tc.name), tc.want) << tc.dir;

  // The parse error carries the joined path.
  auto c = LoadConfig(dir_ + "/./sub/..", "none.toml");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text().rfind("Failed to parse config file " + dir_ + "/none.toml: ", 0), 0u);
}

// SetName rewrites the whole file: fixed key order, two-space indentation per
// level, the secret padded to 64 characters, comments and unknown keys gone,
// strings escaped so that they read back unchanged.
TEST_F(ConfigTest, SetNameWritesExactLayout) {
  const std::string secret62 = std::string(31 * 2, 'a').replace(0, 2, "1b");
  ASSERT_EQ(secret62.size(), 62u);
  write("t.toml", std::string(R"(# tenant one
host = "relay.example.com"   # routed host
schema = "tenant_one"
secret = ")") + secret62 +
                      R"("
extra = "dropped"

[info]
name = "Old"
pubkey = ")" + std::string(kPk2) +
                      R"("

[policy]
public_join = true

[groups]
enabled = true

[management]
enabled = true

[roles.member]
can_invite = true

[roles.admin]
pubkeys = [")" + std::string(kPk3) +
                      R"("]
can_manage = true

[roles."ops team"]
pubkeys = []

[unknown]
x = 1
)");
  auto c = LoadConfig(dir_, "t.toml");
  ASSERT_TRUE(c) << c.error().Text();
  auto padded = nostr::SecretKeyFromHex("00" + secret62);
  ASSERT_TRUE(padded);
  EXPECT_EQ(c->GetSelf(), nostr::GetPublicKey(*padded));

  const std::string name = "Tenant \"One\" \\ \n\tx\x01\x7f\xc3\xa9";
  ASSERT_TRUE(c->SetName(name));
  EXPECT_EQ(c->Info.Name, name);
  EXPECT_EQ(c->Secret, "");

  const std::string want = std::string(R"(host = "relay.example.com"
schema = "tenant_one"
secret = "00)") + secret62 +
                           R"("

[info]
  name = "Tenant \"One\" \\ \n\tx\u0001\u007f)"
                           "\xc3\xa9"
                           R"("
  icon = ""
  pubkey = ")" + std::string(kPk2) +
                           R"("
  description = ""

[policy]
  public_join = true
  strip_signatures = false

[groups]
  enabled = true
  auto_join = false

[push]
  enabled = false

[management]
  enabled = true

[blossom]
  enabled = false

[roles]
  [roles.admin]
    pubkeys = [")" + std::string(kPk3) +
                           R"("]
    can_invite = false
    can_manage = true
  [roles.member]
    can_invite = true
    can_manage = false
  [roles."ops team"]
    can_invite = false
    can_manage = false
)";
  EXPECT_EQ(read(dir_ + "/t.toml"), want);
  EXPECT_EQ(mode(dir_ + "/t.toml"), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"t.toml"});

  // What was written reads back as the same configuration.
  auto again = LoadConfig(dir_, "t.toml");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(again->Info.Name, name);
  EXPECT_EQ(again->GetSelf(), c->GetSelf());
  EXPECT_EQ(again->Roles, c->Roles);
  EXPECT_EQ(again->Policy, c->Policy);
  EXPECT_FALSE(again->Management.Methods.has_value());
}

TEST_F(ConfigTest, MethodsListKeepsAbsentApartFromEmpty) {
  struct Case {
    std::string name;
    std::string management;  // the [management] body
    std::string wantLines;   // what Save writes under [management]
  } cases[] = {
      {"absent", "enabled = true\n", "  enabled = true\n"},
      {"empty", "methods = []\n", "  enabled = false\n  methods = []\n"},
      {"two", "methods = [\"a\", \"b\"]\n", "  enabled = false\n  methods = [\"a\", \"b\"]\n"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    write("m.toml", "host = \"h\"\nschema = \"s\"\nsecret = \"3\"\n[management]\n" + tc.management);
    auto c = LoadConfig(dir_, "m.toml");
    ASSERT_TRUE(c) << c.error().Text();
    ASSERT_TRUE(c->Save());
    std::string text = read(dir_ + "/m.toml");
    EXPECT_NE(text.find("[management]\n" + tc.wantLines + "\n[blossom]"), std::string::npos)
        << text;
  }
}

TEST_F(ConfigTest, SetDescriptionAndIconSaveAndReplaceTheFile) {
  std::string path = write("d.toml", "host = \"h\"\nschema = \"s\"\nsecret = \"1\"\n");
  ::chmod(path.c_str(), 0644);
  auto c = LoadConfig(dir_, "d.toml");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->SetDescription("about"));
  ASSERT_TRUE(c->SetIcon("https://example.com/i.png"));
  auto again = LoadConfig(dir_, "d.toml");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Info.Description, "about");
  EXPECT_EQ(again->Info.Icon, "https://example.com/i.png");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"d.toml"});

  // A file that vanished is created again.
  fs::remove(path);
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(mode(path), 0600u);
}

TEST_F(ConfigTest, FailedSaveLeavesTheFileAlone) {
  const std::string original = "host = \"h\"\nschema = \"s\"\nsecret = \"1\"\n";
  std::string path = write("f.toml", original);
  auto c = LoadConfig(dir_, "f.toml");
  ASSERT_TRUE(c);

  // TOML cannot hold invalid UTF-8: nothing is written.
  auto st = c->SetName("bad \xff name");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("Failed to encode config file " + path + ": ", 0), 0u)
      << st.error().Text();
  EXPECT_EQ(read(path), original);
  EXPECT_EQ(names(), std::vector<std::string>{"f.toml"});

  // The folder is gone: the temporary file cannot be created.
  fs::remove_all(dir_);
  st = c->SetName("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Failed to open config file " + path +
                                   ": create temporary file: No such file or directory");
  fs::create_directory(dir_);
}

TEST_F(ConfigTest, WriteFileAtomicallyReplacesContentAndMode) {
  std::string path = write("w.toml", "old contents that are longer than the new ones\n");
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(WriteFileAtomically(path, "new\n"));
  EXPECT_EQ(read(path), "new\n");
  EXPECT_EQ(mode(path), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"w.toml"});

  // An abandoned writer leaves nothing behind.
  {
    auto w = AtomicFileWriter::Create(path);
    ASSERT_TRUE(w);
    EXPECT_EQ(names().size(), 2u);
    EXPECT_EQ(names()[0].front(), '.');
  }
  EXPECT_EQ(names(), std::vector<std::string>{"w.toml"});
  EXPECT_EQ(read(path), "new\n");

  // Renaming onto a directory fails and removes the temporary file.
  fs::create_directory(dir_ + "/sub.toml");
  auto st = WriteFileAtomically(dir_ + "/sub.toml", "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text().rfind("rename: ", 0), 0u) << st.error().Text();
  EXPECT_EQ(names(), (std::vector<std::string>{"sub.toml", "w.toml"}));
}

TEST_F(ConfigTest, EncodeConfigWritesTheSecretInFullLength) {
  // The admin API builds a Config from JSON, the secret as the client wrote it.
  Config c;
  c.Host = "h";
  c.Schema = "s";
  c.Secret = "ab";
  c.Roles["x"] = Role{{"k"}, true, false};
  auto text = EncodeConfig(c);
  ASSERT_TRUE(text);
  const std::string full = std::string(62, '0') + "ab";
  EXPECT_EQ(text->rfind("host = \"h\"\nschema = \"s\"\nsecret = \"" + full + "\"\n\n[info]\n", 0),
            0u)
      << *text;
  EXPECT_NE(text->find("\n[roles]\n  [roles.x]\n    pubkeys = [\"k\"]\n    can_invite = true\n"),
            std::string::npos);

  auto decoded = DecodeConfig(*text);
  ASSERT_TRUE(decoded) << decoded.error().Text();
  EXPECT_EQ(decoded->Secret, full);
  EXPECT_EQ(decoded->Roles, c.Roles);

  // Upper-case digits come out lower-case; a text that is no key stays as it
  // is, for the loader to refuse.
  for (auto [given, written] : {std::pair{"AB", full.c_str()}, {"zz", "zz"}, {"", ""}}) {
    c.Secret = given;
    text = EncodeConfig(c);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("\nsecret = \"" + std::string(written) + "\"\n"), std::string::npos)
        << given;
  }
}

// Every rewrite of a file, not only Save, writes the secret as Save does.
TEST_F(ConfigTest, EditConfigFileWritesTheSecretInFullLength) {
  const std::string secret62 = "1b" + std::string(60, 'a');
  const std::string path =
      write("e.toml", "host = \"h\"\nschema = \"s\"\nsecret = \"" + secret62 + "\"\n");
  ASSERT_TRUE(EditConfigFile(path, [](Config& c) { c.Info.Name = "renamed"; }));
  const std::string text = read(path);
  EXPECT_NE(text.find("\nsecret = \"00" + secret62 + "\"\n"), std::string::npos) << text;
  auto c = LoadConfig(dir_, "e.toml");
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Info.Name, "renamed");
  EXPECT_EQ(c->GetSelf(), nostr::GetPublicKey(*nostr::SecretKeyFromHex(secret62)));
}

TEST_F(ConfigTest, RoleQuestions) {
  const std::string lower5 = "2f8bde4d1a07209355b4a7250a5c5128e88b84bddc619ab7cba8d569b240efe4";
  std::string upper5 = lower5;
  for (char& ch : upper5) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  write("r.toml", std::string(R"(host = "h"
schema = "s"
secret = "1"
[info]
pubkey = ")") + std::string(kPk2) +
                      R"("
[roles.member]
can_invite = true
[roles.admin]
pubkeys = [")" + std::string(kPk3) +
                      R"("]
can_manage = true
[roles.mod]
pubkeys = [")" + std::string(kPk3) +
                      R"(", ")" + std::string(kPk4) + R"("]
can_invite = true
[roles.shouting]
pubkeys = [")" + upper5 +
                      R"("]
can_manage = true
)");
  auto c = LoadConfig(dir_, "r.toml");
  ASSERT_TRUE(c) << c.error().Text();
  nostr::PubKey stranger = pk("ab" + std::string(62, '0'));
  struct Case {
    std::string who;
    nostr::PubKey key;
    bool owner, self, invite, manage;
    size_t assigned, all;
  } cases[] = {
      {"self", pk(kPk1), false, true, true, true, 0, 1},
      {"owner", pk(kPk2), true, false, true, true, 0, 1},
      {"in two roles, one managing", pk(kPk3), false, false, true, true, 2, 3},
      {"in one inviting role", pk(kPk4), false, false, true, false, 1, 2},
      {"listed in capitals only", pk(lower5), false, false, true, false, 0, 1},
      {"member without roles", stranger, false, false, true, false, 0, 1},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.who);
    EXPECT_EQ(c->IsOwner(tc.key), tc.owner);
    EXPECT_EQ(c->IsSelf(tc.key), tc.self);
    EXPECT_EQ(c->CanInvite(tc.key), tc.invite);
    EXPECT_EQ(c->CanManage(tc.key), tc.manage);
    EXPECT_EQ(c->GetAssignedRoles(tc.key).size(), tc.assigned);
    EXPECT_EQ(c->GetAllRoles(tc.key).size(), tc.all);
  }
  EXPECT_EQ(c->GetAllRoles(stranger), std::vector<Role>{c->Roles.at("member")});
  auto assigned = c->GetAssignedRoles(pk(kPk4));
  EXPECT_EQ(assigned, std::vector<Role>{c->Roles.at("mod")});
}

TEST_F(ConfigTest, OwnerAndSelfNeedNoRoles) {
  write("o.toml", "host = \"h\"\nschema = \"s\"\nsecret = \"1\"\n[info]\npubkey = \"" +
                      std::string(kPk2) + "\"\n");
  auto c = LoadConfig(dir_, "o.toml");
  ASSERT_TRUE(c);
  for (auto key : {pk(kPk1), pk(kPk2)}) {
    EXPECT_TRUE(c->CanInvite(key));
    EXPECT_TRUE(c->CanManage(key));
  }
  EXPECT_FALSE(c->CanInvite(pk(kPk3)));
  EXPECT_FALSE(c->CanManage(pk(kPk3)));
  EXPECT_TRUE(c->GetAllRoles(pk(kPk3)).empty());

  // No usable owner key: nobody is the owner, not even the zero key.
  c->Info.Pubkey = "";
  EXPECT_EQ(c->GetOwner(), nostr::ZeroPK);
  EXPECT_FALSE(c->IsOwner(nostr::ZeroPK));
  c->Info.Pubkey = std::string(kPk2).substr(1);
  EXPECT_FALSE(c->IsOwner(pk(kPk2)));
}

TEST_F(ConfigTest, SignUsesTheTenantKey) {
  write("k.toml", "host = \"h\"\nschema = \"s\"\nsecret = \"3\"\n");
  auto c = LoadConfig(dir_, "k.toml");
  ASSERT_TRUE(c);
  nostr::Event ev;
  ev.kind = 13534;
  ev.createdAt = 1700000000;
  ev.content = "members";
  ASSERT_TRUE(c->Sign(ev));
  EXPECT_EQ(ev.pubkey, pk(kPk3));
  EXPECT_EQ(ev.id, nostr::GetID(ev));
  EXPECT_TRUE(nostr::VerifySignature(ev));
}

}  // namespace
}  // namespace pylon
