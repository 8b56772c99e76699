/*
 * Tests BIP-340 signatures on two levels. The vectors from a CSV file run directly against
 * libsecp256k1 and check that the project's key helpers agree with it. The event tests go through
 * Sign, VerifySignature and CheckID, starting from the event that signedEvent builds and altering
 * copies of it. The last test records which fields Sign has already changed when it fails.
 */
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <secp256k1_extrakeys.h>
#include <secp256k1_schnorrsig.h>

#include "nostr/curve.hpp"
#include "nostr/event.hpp"
#include "nostr/hex.hpp"
#include "nostr/keys.hpp"

namespace nostr {
namespace {

// One row of the CSV file. The hex columns stay text because an empty secretKey has a meaning:
// such a row is verified but not signed.
struct Vector {
  int index;
  std::string secretKey, publicKey, auxRand, message, signature;
  bool valid;
  std::string comment;
};

std::vector<Vector> loadVectors() {
  std::ifstream in(std::string(TESTDATA_DIR) + "/bip340-test-vectors.csv");
  std::vector<Vector> out;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    // With CRLF line ends getline leaves the carriage return on the line, where it would stick to
    // the last cell.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string cell;
    // Seven cells are split at commas and the rest of the line is then read whole, so a comment
    // that contains commas stays in one piece.
    for (int i = 0; i < 7 && std::getline(ss, cell, ','); ++i) f.push_back(cell);
    std::getline(ss, cell);
    f.push_back(cell);
    if (f.size() < 7) continue;
    out.push_back({std::stoi(f[0]), f[1], f[2], f[3], f[4], f[5], f[6] == "TRUE", f[7]});
  }
  return out;
}

std::vector<uint8_t> bytes(std::string_view hex) { return HexDecodeString(hex).value(); }

std::string lower(std::string s) {
  // std::tolower is undefined for negative values, which a plain char can have, hence the step
  // through unsigned char.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST(BIP340, TestVectors) {
  const std::vector<Vector> vectors = loadVectors();
  // A file that cannot be opened gives an empty list, and without this floor the loop below would
  // pass without testing anything.
  ASSERT_GE(vectors.size(), 19u);
  const secp256k1_context* ctx = curve::Context();
  for (const Vector& v : vectors) {
    SCOPED_TRACE("vector " + std::to_string(v.index) + " " + v.comment);
    std::vector<uint8_t> msg = bytes(v.message);  // not always 32 bytes
    std::vector<uint8_t> sig = bytes(v.signature);
    PubKey pk;
    HexDecodeInto(v.publicKey, pk.bytes);

    secp256k1_xonly_pubkey parsed;
    // The library's parser is the reference here: IsValidPubKey and PubKeyFromHex have to accept
    // and refuse the same keys as it does.
    bool keyOK = secp256k1_xonly_pubkey_parse(ctx, &parsed, pk.data()) == 1;
    EXPECT_EQ(IsValidPubKey(pk), keyOK);
    EXPECT_EQ(PubKeyFromHex(lower(v.publicKey)).has_value(), keyOK);
    // The && keeps the verifier from being handed a key object whose parse failed. A refused key
    // then counts as a failed verification, which is what such a vector expects.
    bool verified =
        keyOK && secp256k1_schnorrsig_verify(ctx, sig.data(), msg.data(), msg.size(), &parsed) == 1;
    EXPECT_EQ(verified, v.valid);

    if (v.secretKey.empty()) continue;
    auto sk = SecretKeyFromHex(v.secretKey);
    ASSERT_TRUE(sk.has_value());
    EXPECT_EQ(GetPublicKey(*sk), pk);
    // With the vector's auxiliary randomness the signature is deterministic.
    secp256k1_keypair keypair;
    ASSERT_EQ(secp256k1_keypair_create(ctx, &keypair, sk->data()), 1);
    std::vector<uint8_t> aux = bytes(v.auxRand);
    secp256k1_schnorrsig_extraparams params = SECP256K1_SCHNORRSIG_EXTRAPARAMS_INIT;
    // ndata is a bare pointer to the auxiliary bytes, so aux has to stay alive until the signing
    // call returns.
    params.ndata = aux.data();
    uint8_t mine[64];
    ASSERT_EQ(
        secp256k1_schnorrsig_sign_custom(ctx, mine, msg.data(), msg.size(), &keypair, &params), 1);
    EXPECT_EQ(HexEncodeToString(mine), lower(v.signature));
  }
}

// Uses EXPECT_TRUE because the ASSERT macros return without a value and so do not compile in a
// function that returns an Event.
Event signedEvent() {
  Event e;
  e.kind = 1;
  e.createdAt = 1700000000;
  e.tags = {{"e", std::string(64, 'a')}, {"p", std::string(64, 'b')}};
  e.content = "signed content";
  EXPECT_TRUE(
      Sign(e, SecretKeyFromHex("c904a278bf522267c5355a1b05b105089036d75769f977527f0aad3b5eb8ec38")
                  .value()));
  return e;
}

// Adds a 32-byte big-endian value to the one at `at`; false on overflow.
bool add32(uint8_t* at, std::string_view hex) {
  std::vector<uint8_t> b = bytes(hex);
  int carry = 0;
  for (int i = 31; i >= 0; --i) {
    // The sum is at most 255 + 255 + 1 = 511, so the carry is 0 or 1. For example 0xff + 0x41 =
    // 320 stores 64 and carries 1.
    int s = at[i] + b[i] + carry;
    at[i] = static_cast<uint8_t>(s);
    carry = s >> 8;
  }
  return carry == 0;
}

TEST(VerifySignature, AcceptsOwnSignatureAndRejectsTampering) {
  const Event good = signedEvent();
  ASSERT_TRUE(VerifySignature(good));
  ASSERT_TRUE(CheckID(good));

  struct Case {
    const char* name;
    std::function<bool(Event&)> tamper;  // false: case not applicable
  };
  const Case cases[] = {
      {"content", [](Event& e) { return e.content += "!", true; }},
      {"tag", [](Event& e) { return e.tags[0][1][0] = 'b', true; }},
      {"kind", [](Event& e) { return ++e.kind, true; }},
      {"created_at", [](Event& e) { return ++e.createdAt, true; }},
      {"r bit", [](Event& e) { return e.sig[5] ^= 1, true; }},
      {"s bit", [](Event& e) { return e.sig[40] ^= 1, true; }},
      // s + n equals s modulo n but is not below n.
      {"s + n",
       [](Event& e) {
         // The second half of the signature is s. Adding n can exceed 32 bytes for a large s;
         // add32 then returns false and the loop skips the case.
         return add32(e.sig.data() + 32,
                      "fffffffffffffffffffffffffffffffebaaedce6af48a03bbfd25e8cd0364141");
       }},
      {"r = p",
       [](Event& e) {
         // r has to be below the field prime p, so p itself is the smallest value out of range.
         HexDecodeInto("fffffffffffffffffffffffffffffffffffffffffffffffffffffffefffffc2f",
                       {e.sig.data(), 32});
         return true;
       }},
      {"pubkey >= p", [](Event& e) { return e.pubkey.bytes.fill(0xff), true; }},
      {"other pubkey",
       [](Event& e) { return e.pubkey = GetPublicKey(SecretKeyFromHex("1").value()), true; }},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up, also after an add32 that
    // overflowed and has already rewritten the bytes.
    Event e = good;
    if (!c.tamper(e)) continue;
    EXPECT_FALSE(VerifySignature(e)) << c.name;
  }
}

TEST(VerifySignature, DoesNotConsultTheStoredId) {
  Event e = signedEvent();
  // XOR with 0xff changes the byte whatever it was. The signature still verifies because the id
  // field takes no part in that check; CheckID is the one that notices.
  e.id.bytes[0] ^= 0xff;
  EXPECT_TRUE(VerifySignature(e));
  EXPECT_FALSE(CheckID(e));
}

TEST(Sign, FailureSetsKeyAndIdButKeepsSig) {
  Event e;
  e.content = "x";
  // Key and signature start with non-zero bytes, so the checks below can tell a field that Sign
  // overwrote from one it left alone.
  e.pubkey.bytes[0] = 7;
  e.sig.fill(0x11);
  auto st = Sign(e, SecretKey{});
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "invalid secret key");
  EXPECT_EQ(e.pubkey, ZeroPK);
  // The id matches the event as it is now, with the zero key, so it was computed after the key had
  // been replaced.
  EXPECT_EQ(e.id, GetID(e));
  EXPECT_EQ(e.sig[0], 0x11);
}

}  // namespace
}  // namespace nostr
