#include "base/utf8.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace base {
namespace {

TEST(Utf8Test, Prefixes) {
  struct Case {
    std::string s;
    std::optional<size_t> prefix;
  };
  const Case cases[] = {
      {"plain", 5},
      {"\xc3\xa9", 2},
      {"a\xc3", 1},
      {"a\xf0\x9f\x98", 1},
      {"\xf0\x9f\x98\x80", 4},
      {"\xf4\x90\x80\x80", std::nullopt},
      {"\xe0\x80", std::nullopt},
      {"\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8Prefix(c.s), c.prefix) << c.s;
}

// The edges of the rule, each just inside and just outside.
TEST(Utf8Test, SequenceEdges) {
  struct Case {
    std::string s;
    size_t want;
  };
  const Case cases[] = {
      {"\xc1\xbf", 0},                               // overlong two-byte form
      {"\xc2\x80", 2},         {"\xe0\x9f\xbf", 0},  // overlong three-byte form
      {"\xe0\xa0\x80", 3},     {"\xed\x9f\xbf", 3},     {"\xed\xa0\x80", 0},  // surrogate
      {"\xf0\x8f\xbf\xbf", 0},                                            // overlong four-byte form
      {"\xf4\x8f\xbf\xbf", 4}, {"\xf5\x80\x80\x80", 0}, {"\xe2\x82", 0},  // cut off
      {"\xe2\x82\x41", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(UTF8SequenceLength(c.s, 0), c.want) << testing::PrintToString(c.s);
}

// A text cut inside a sequence is a prefix of valid UTF-8 only when the
// bytes it has could still be completed.
TEST(Utf8Test, CutOffSequences) {
  struct Case {
    std::string s;
    std::optional<size_t> prefix;
  };
  const Case cases[] = {
      {"x\xe0", 1},
      {"x\xe0\xa0", 1},
      {"x\xe0\x9f", std::nullopt},  // overlong already
      {"x\xed\x9f", 1},
      {"x\xed\xa0", std::nullopt},  // surrogate already
      {"x\xf0\x90", 1},
      {"x\xf0\x8f", std::nullopt},
      {"x\xf4\x8f\xbf", 1},
      {"x\xf4\x90", std::nullopt},
      {"x\xf0\x41", std::nullopt},
      {"x\xc3\xa9\xc3", 3},
      {"x\xc0", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ValidUTF8Prefix(c.s), c.prefix) << testing::PrintToString(c.s);
}

TEST(Utf8Test, AppendedCodePointsReadBack) {
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendUTF8(s, cp);
    if (cp >= 0x80) {
      EXPECT_EQ(UTF8SequenceLength(s, 0), s.size()) << cp;
    }
    EXPECT_TRUE(ValidUTF8(s)) << cp;
  }
  std::string e;
  AppendUTF8(e, 0xE9);
  EXPECT_EQ(e, "\xc3\xa9");
}

}  // namespace
}  // namespace base
