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
      {"plain", 5},       {"\xc3\xa9", 2},      {"a\xc3", 1},          {"a\xf0\x9f\x98", 1},
      {"\xf0\x9f\x98\x80", 4}, {"\xf4\x90\x80\x80", std::nullopt}, {"\xe0\x80", std::nullopt},
      {"\x80", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ValidUTF8Prefix(c.s), c.prefix) << c.s;
}

// The edges of the rule, each just inside and just outside.
TEST(Utf8Test, SequenceEdges) {
  struct Case {
    std::string s;
    int want;
  };
  const Case cases[] = {
      {"\x7f", 1},
      {"\xc1\xbf", kUTF8Invalid},  // overlong two-byte form
      {"\xc2\x80", 2},
      {"\xe0\x9f\xbf", kUTF8Invalid},  // overlong three-byte form
      {"\xe0\xa0\x80", 3},
      {"\xed\x9f\xbf", 3},
      {"\xed\xa0\x80", kUTF8Invalid},  // surrogate
      {"\xf0\x8f\xbf\xbf", kUTF8Invalid},  // overlong four-byte form
      {"\xf4\x8f\xbf\xbf", 4},
      {"\xf5\x80\x80\x80", kUTF8Invalid},
      {"\xe2\x82", kUTF8Truncated},
      {"\xe2\x82\x41", kUTF8Invalid},
      {"\xf0\x41", kUTF8Invalid},  // a bad second byte is invalid, not truncated
  };
  for (const auto& c : cases) EXPECT_EQ(UTF8SequenceAt(c.s, 0), c.want) << testing::PrintToString(c.s);
}

TEST(Utf8Test, AppendedCodePointsReadBack) {
  for (uint32_t cp : {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string s;
    AppendUTF8(s, cp);
    EXPECT_EQ(UTF8SequenceAt(s, 0), static_cast<int>(s.size())) << cp;
    EXPECT_TRUE(ValidUTF8(s)) << cp;
  }
  std::string e;
  AppendUTF8(e, 0xE9);
  EXPECT_EQ(e, "\xc3\xa9");
}

}  // namespace
}  // namespace base
