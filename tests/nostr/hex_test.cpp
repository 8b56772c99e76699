/*
 * Pins down the hex codec: encoding writes lowercase, decoding takes either case, and the 32-byte
 * check accepts lowercase alone. HexDecodeString is all or nothing, returning the bytes or an
 * error, while HexDecodeInto fills a caller's buffer and reports how many bytes it wrote.
 */
#include "nostr/hex.hpp"

#include <gtest/gtest.h>

namespace nostr {
namespace {

TEST(Hex, EncodeIsLowercasePairs) {
  std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
  EXPECT_EQ(HexEncodeToString(bytes), "000fa0ff5c");
  EXPECT_EQ(HexEncodeToString({}), "");
}

TEST(Hex, DecodeAcceptsBothCases) {
  auto got = HexDecodeString("00aAfF9b");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, (std::vector<uint8_t>{0x00, 0xaa, 0xff, 0x9b}));
  EXPECT_TRUE(HexDecodeString("")->empty());
}

TEST(Hex, DecodeErrors) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // A bad digit is reported as its byte value taken as a code point, so 0xFF shows as U+00FF. The
  // NUL case passes its length, since a string_view made from the literal alone would stop at the
  // NUL and hold just "0".
  const Case cases[] = {
      {"abc", "hex string has odd length"},
      {"0g", "invalid hex byte: U+0067 'g'"},
      {"zz00", "invalid hex byte: U+007A 'z'"},
      {"abz", "invalid hex byte: U+007A 'z'"},  // a bad last digit beats the odd length
      {"a\xff", "invalid hex byte: U+00FF '\xc3\xbf'"},
      {std::string_view("0\0", 2), "invalid hex byte: U+0000"},
  };
  for (const Case& c : cases) {
    auto got = HexDecodeString(c.text);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_EQ(got.error().Text(), c.error);
  }
}

TEST(Hex, DecodeIntoStopsAtFirstBadPair) {
  // The nines are sentinels: the pair "x3" fails after 01 and 02 are stored, so the last two must
  // survive.
  std::array<uint8_t, 4> out = {9, 9, 9, 9};
  EXPECT_EQ(HexDecodeInto("0102x304", out), 2u);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{1, 2, 9, 9}));
  // Never writes past the buffer.
  EXPECT_EQ(HexDecodeInto("aabbccddeeff", out), 4u);
  EXPECT_EQ(out, (std::array<uint8_t, 4>{0xaa, 0xbb, 0xcc, 0xdd}));
}

TEST(Hex, IsValid32ByteHex) {
  const std::string ok(64, 'a');
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {ok, true},
      {"0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef", true},
      {std::string(63, 'a'), false},
      {std::string(65, 'a'), false},
      {std::string(64, 'A'), false},  // uppercase refused
      {std::string(63, 'a') + "g", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValid32ByteHex(c.text), c.valid) << c.text;
}

}  // namespace
}  // namespace nostr
