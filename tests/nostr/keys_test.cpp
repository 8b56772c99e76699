/*
 * Checks the conversions between hex text, quoted JSON and the 32-byte id, public key and secret
 * key types. The types differ in strictness: ids take arbitrary bytes, public keys must be an x
 * coordinate on secp256k1, and secret keys read from hex may be short but must not be zero modulo
 * the group order. Error texts are matched exactly, so rewording one breaks these tests.
 */
#include "nostr/keys.hpp"

#include <gtest/gtest.h>

#include "nostr/hex.hpp"

namespace nostr {
namespace {

// The generator's x coordinate: the public key of secret 1.
constexpr std::string_view kG = "79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798";
// The group order n. As a secret it reduces to 0, which has no public key, so SecretKeyFromHex
// refuses it.
constexpr std::string_view kOrder =
    "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141";

// Zeros are padded on the left, so "1" is the number 1 and not a leading byte 0x10.
TEST(SecretKeyFromHex, PadsShortTexts) {
  auto sk = SecretKeyFromHex("1");
  ASSERT_TRUE(sk.has_value()) << sk.error().Text();
  EXPECT_EQ(Hex(*sk), std::string(63, '0') + "1");
  EXPECT_EQ(Hex(GetPublicKey(*sk)), kG);
  EXPECT_EQ(Hex(Public(*sk)), kG);
}

TEST(SecretKeyFromHex, Errors) {
  // Each text is distinctive so that a leak into the error would show.
  struct Case {
    std::string text;
    std::string error;
  };
  // The third text has 6 + 59 = 65 digits, one too many. In the last, the error may name the
  // single bad character but not the text around it.
  const Case cases[] = {
      {"", "invalid secret key"},
      {std::string(kOrder), "invalid secret key"},  // 0 modulo n
      {"5ec7e7" + std::string(59, '1'), "secret key should be at most 64-char hex"},
      {"5ec7e7q9", "secret key is not valid hex: invalid hex byte: U+0071 'q'"},
  };
  for (const Case& c : cases) {
    auto got = SecretKeyFromHex(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
    // Searching for an empty string finds it at 0, not npos, so the empty case would fail this
    // check without any leak.
    if (!c.text.empty()) {
      EXPECT_EQ(got.error().Text().find(c.text), std::string::npos);
    }
  }
}

TEST(GetPublicKey, ReducesModuloTheOrder) {
  // n + 1 is the secret 1.
  SecretKey sk;
  HexDecodeInto("fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364142", sk.bytes);
  EXPECT_EQ(Hex(GetPublicKey(sk)), kG);
  // The zero secret has no public key, and GetPublicKey returns a plain key with no room for an
  // error, so it answers ZeroPK.
  EXPECT_EQ(GetPublicKey(SecretKey{}), ZeroPK);
}

TEST(PubKeyFromHex, AcceptsValidKeys) {
  auto pk = PubKeyFromHex(kG);
  ASSERT_TRUE(pk.has_value());
  EXPECT_EQ(Hex(*pk), kG);
  EXPECT_EQ(MustPubKeyFromHex(kG), *pk);
  EXPECT_TRUE(IsValidPubKey(*pk));
}

TEST(PubKeyFromHex, Errors) {
  const std::string notOnCurve = "eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34";
  // Larger than the field prime, so it can't be a coordinate at all; notOnCurve is below the prime
  // but belongs to no point.
  const std::string aboveP(64, 'f');
  // Keeps the length at 64 so that the length check passes and the bad digit in the last pair,
  // "9x", is what gets reported.
  const std::string badHex = std::string(kG.substr(0, 63)) + "x";
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {"abc", "pubkey should be 64-char hex, got 'abc'"},
      {std::string(kG) + "0", "pubkey should be 64-char hex, got '" + std::string(kG) + "0'"},
      {badHex, "'" + badHex + "' is not valid hex: invalid hex byte: U+0078 'x'"},
      {aboveP, "'" + aboveP + "' is not a valid pubkey"},
      {notOnCurve, "'" + notOnCurve + "' is not a valid pubkey"},
  };
  for (const Case& c : cases) {
    auto got = PubKeyFromHex(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(IDFromHex, NoCurveCheckAndErrors) {
  // The same text is refused as a public key above; an id is accepted as bare bytes.
  const std::string allF(64, 'f');
  auto id = IDFromHex(allF);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(Hex(*id), allF);

  auto shortErr = IDFromHex("abcd");
  ASSERT_FALSE(shortErr.has_value());
  EXPECT_EQ(shortErr.error().Text(), "event id should be 64-char hex, got 'abcd'");

  const std::string bad = std::string(63, '0') + "g";
  auto badErr = IDFromHex(bad);
  ASSERT_FALSE(badErr.has_value());
  EXPECT_EQ(badErr.error().Text(), "'" + bad + "' is not valid hex: invalid hex byte: U+0067 'g'");
}

TEST(Keys, TextForms) {
  ID id;
  // Marking the first and the last byte makes a reversed or shifted rendering show.
  id.bytes[0] = 0xab;
  id.bytes[31] = 0x01;
  const std::string hex = "ab" + std::string(60, '0') + "01";
  EXPECT_EQ(Hex(id), hex);
  EXPECT_EQ(String(id), "id::" + hex);
  EXPECT_EQ(String(MustPubKeyFromHex(kG)), "pk::" + std::string(kG));
  EXPECT_EQ(String(SecretKeyFromHex("1").value()), "sk::" + std::string(63, '0') + "1");
  EXPECT_EQ(MarshalJSON(id), "\"" + hex + "\"");
  EXPECT_EQ(MarshalJSON(MustPubKeyFromHex(kG)), "\"" + std::string(kG) + "\"");
}

TEST(Keys, JSONReaders) {
  const std::string quotedG = "\"" + std::string(kG) + "\"";
  ID id;
  ASSERT_TRUE(UnmarshalJSON(id, quotedG).has_value());
  EXPECT_EQ(Hex(id), kG);
  PubKey pk;
  ASSERT_TRUE(UnmarshalJSON(pk, quotedG).has_value());
  EXPECT_EQ(Hex(pk), kG);
  SecretKey sk;
  ASSERT_TRUE(UnmarshalJSON(sk, quotedG).has_value());
  EXPECT_EQ(Hex(sk), kG);
  // The quotes themselves are not examined.
  ASSERT_TRUE(UnmarshalJSON(id, "x" + std::string(kG) + "x").has_value());

  // Turns success into "ok", so an unexpected success fails as a plain text mismatch.
  auto text = [](const base::Status& s) {
    return s.has_value() ? std::string("ok") : s.error().Text();
  };
  EXPECT_EQ(text(UnmarshalJSON(id, "\"abc\"")), "must be a quoted hex string of 64 characters");
  EXPECT_EQ(text(UnmarshalJSON(pk, "\"abc\"")), "must be a hex string of 64 characters");
  // Without its quotes the text has 64 characters where the reader wants 66, so the length alone
  // refuses it.
  EXPECT_EQ(text(UnmarshalJSON(sk, std::string(kG))), "must be a hex string of 64 characters");
  EXPECT_EQ(text(UnmarshalJSON(id, "\"" + std::string(63, '0') + "z\"")),
            "invalid hex byte: U+007A 'z'");
  EXPECT_EQ(text(UnmarshalJSON(pk, "\"" + std::string(64, 'f') + "\"")),
            "pubkey is not valid invalid public key: x >= field prime");
  EXPECT_EQ(text(UnmarshalJSON(
                pk, "\"eefdea4cdb677750a420fee807eacf21eb9898ae79b9768766e4faa04a2d4a34\"")),
            "pubkey is not valid invalid public key: x coordinate is not on the secp256k1 curve");
  // A failed read leaves the value alone.
  EXPECT_EQ(Hex(pk), kG);
}

}  // namespace
}  // namespace nostr
