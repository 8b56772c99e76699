// The Blossom authorization header and the descriptor's wire form.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <optional>
#include <string>

#include "nostr/blossom/authorization.hpp"
#include "nostr/blossom/descriptor.hpp"
#include "nostr/event.hpp"
#include "nostr/keys.hpp"

namespace nostr::blossom {
namespace {

constexpr Timestamp kNow = 1'800'000'000;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The URL-safe alphabet, padding dropped.
std::string urlSafe(std::string b64) {
  for (char& c : b64) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return b64;
}

const SecretKey& key() {
  static const SecretKey sk =
      *SecretKeyFromHex("0000000000000000000000000000000000000000000000000000000000000003");
  return sk;
}

Event signedAuth(Tags tags, Kind kind = 24242) {
  Event e;
  e.kind = kind;
  e.createdAt = kNow - 10;
  e.tags = std::move(tags);
  e.content = "Upload pic";
  EXPECT_TRUE(Sign(e, key()));
  return e;
}

std::string header(const Event& e) { return "Nostr " + base64(MarshalJSON(e)); }

TEST(BlossomAuthorization, Table) {
  const std::string until = std::to_string(kNow);
  const Event good = signedAuth({{"t", "upload"}, {"expiration", until}});
  Event badID = good;
  badID.content = "changed";  // id no longer matches
  Event badSig = good;
  badSig.sig[0] ^= 1;
  struct Case {
    const char* name;
    std::string header;
    const char* error;  // nullptr: accepted (or none, see `none`)
    bool none = false;
  };
  const Case cases[] = {
      {"absent", "", nullptr, true},
      {"five characters", "Nostr", nullptr, true},
      {"scheme in lower case", "nostr " + base64(MarshalJSON(good)), nullptr, true},
      {"other scheme", "Bearer " + base64(MarshalJSON(good)), nullptr, true},
      {"accepted at its expiration second", header(good), nullptr},
      {"not base64", "Nostr !!!!", "invalid base64 token"},
      {"url-safe without padding", "Nostr " + urlSafe(base64(MarshalJSON(good))), nullptr},
      {"a dangling character", "Nostr " + base64(MarshalJSON(good)).substr(0, 9),
       "invalid base64 token"},
      {"padding inside", "Nostr QQ==QQ==", "invalid base64 token"},
      {"padding of a partial group", "Nostr QQ=", "invalid base64 token"},
      {"stray bits", "Nostr QR", "invalid base64 token"},
      {"white space", "Nostr " + base64(MarshalJSON(good)).insert(8, " "), "invalid base64 token"},
      {"not an event", "Nostr " + base64("[1,2]"), "broken event"},
      {"another kind", header(signedAuth({{"expiration", until}}, 27235)), "invalid event"},
      {"id does not match", header(badID), "invalid event"},
      {"signature does not verify", header(badSig), "invalid signature"},
      {"no expiration", header(signedAuth({{"t", "upload"}})), "missing \"expiration\" tag"},
      {"expiration without value", header(signedAuth({{"expiration"}})),
       "missing \"expiration\" tag"},
      {"one second late", header(signedAuth({{"expiration", std::to_string(kNow - 1)}})),
       "event expired"},
      {"unparsable expiration", header(signedAuth({{"expiration", "soon"}})), "event expired"},
      {"the first expiration counts",
       header(signedAuth({{"expiration"}, {"expiration", "1"}, {"expiration", until}})),
       "event expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ReadAuthorization(c.header, kNow);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().Text(), c.error);
    } else {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->has_value(), !c.none);
      if (!c.none) {
        EXPECT_EQ(**got, good);
      }
    }
  }
}

TEST(BlossomAuthorization, TagsMatchNameAndValueExactly) {
  const Event e = signedAuth({{"t", "get", "extra"}, {"x"}, {"X", "abc"}, {"server", "https://h"}});
  struct Case {
    const char* name;
    const char* value;
    bool has;
  };
  const Case cases[] = {
      {"t", "get", true},
      {"t", "GET", false},
      {"x", "abc", false},
      {"server", "https://h", true},
      {"server", "https://h/", false},
  };
  for (const auto& c : cases) EXPECT_EQ(HasTag(e, c.name, c.value), c.has) << c.name << c.value;
}

TEST(BlobDescriptor, WireForm) {
  BlobDescriptor d{"https://h/ab.png", "ab", 12, "image/png", 1700000000};
  EXPECT_EQ(MarshalJSON(d),
            R"({"url":"https://h/ab.png","sha256":"ab","size":12,"type":"image/png",)"
            R"("uploaded":1700000000})");
  // In a response, HTML-significant characters are escaped and a line ends it.
  d.Type = "text/<b>&";
  std::string out;
  AppendResponseJSON(out, d);
  EXPECT_EQ(
      out, R"({"url":"https://h/ab.png","sha256":"ab","size":12,"type":"text/\u003cb\u003e\u0026",)"
           R"("uploaded":1700000000})"
           "\n");
}

}  // namespace
}  // namespace nostr::blossom
