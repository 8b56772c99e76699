/*
 * Pins down the ASCII-only string helpers: case folding, blank trimming and hex digit values, with
 * plain inputs and with the bytes beside the accepted ranges.
 */
#include "base/strings.hpp"

#include <gtest/gtest.h>

namespace base {
namespace {

// Only A-Z fold: the neighbours of the letter ranges and non-ASCII bytes
// compare as they are.
TEST(StringsTest, FoldingIsASCIIOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-LENGTH", true},
      {"@", "`", false},
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é
      {"ab", "abc", false},
      {"", "", true},
  };
  for (const auto& c : cases) EXPECT_EQ(EqualFoldASCII(c.a, c.b), c.equal) << c.a << " / " << c.b;
  EXPECT_EQ(ToLowerASCII("X-Forwarded-\xc3\x89"), "x-forwarded-\xc3\x89");
  EXPECT_EQ(ToUpperASCII("patch{\xc3\xa9"), "PATCH{\xc3\xa9");
  EXPECT_TRUE(StartsWithFoldASCII("BYTES=0-1", "bytes="));
  EXPECT_FALSE(StartsWithFoldASCII("byte", "bytes="));
}

TEST(StringsTest, TrimBlanksLeavesOtherWhiteSpace) {
  EXPECT_EQ(TrimBlanks(" \t a b\t "), "a b");
  // Newline and carriage return are not blanks, so the space behind the newline stays too.
  EXPECT_EQ(TrimBlanks("\n a\r"), "\n a\r");
  EXPECT_EQ(TrimBlanks(" \t "), "");
}

TEST(StringsTest, HexDigitValues) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // The six ASCII characters sit right beside 0-9, A-F and a-f, so a bound off by one would give a
  // value instead of -1.
  for (char c : {'/', ':', '@', 'G', '`', 'g', '\xc3'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

}  // namespace
}  // namespace base
