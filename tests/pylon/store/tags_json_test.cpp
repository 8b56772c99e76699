#include "pylon/store/tags_json.hpp"

#include <gtest/gtest.h>

namespace pylon {
namespace {

// The stored form must give back the very bytes, or a stored event would no
// longer match its id.
TEST(TagsJSONTest, RoundTrip) {
  const nostr::Tags cases[] = {
      {},
      {{}},
      {{"e", "abc", "wss://relay", "reply"}, {"p"}},
      {{"q", "quote \" and backslash \\"}},
      {{"c", std::string("\x01\x08\x0c\n\r\t\x1f\x7f", 8)}},
      {{"u", "\xE2\x80\xA8 line separator, <tag> & \xF0\x9F\x98\x80"}},
      {{"bad", "\xff\xfe invalid \xC3"}},
      {{"nul", std::string("a\0b", 3)}},
  };
  for (const auto& tags : cases) {
    std::string text = EncodeTags(tags);
    nostr::Tags back = {{"stale", "values"}, {"more"}};
    auto st = DecodeTags(text, back);
    ASSERT_TRUE(st.has_value()) << text << ": " << st.error().Text();
    EXPECT_EQ(back, tags) << text;
  }
}

TEST(TagsJSONTest, Encoding) {
  EXPECT_EQ(EncodeTags({}), "[]");
  EXPECT_EQ(EncodeTags({{"e", "x"}, {}, {"p"}}), R"([["e","x"],[],["p"]])");
}

// Rows written by other JSON writers: escapes of every kind, white space.
TEST(TagsJSONTest, ReadsForeignEscapes) {
  nostr::Tags tags;
  ASSERT_TRUE(DecodeTags(
      R"( [ ["a", "\u003cb\u003e\u0026" , "\/"] , ["\ud83d\ude00", "\ud800x"] ] )", tags));
  EXPECT_EQ(tags, (nostr::Tags{{"a", "<b>&", "/"}, {"\xF0\x9F\x98\x80", "\xEF\xBF\xBDx"}}));
}

TEST(TagsJSONTest, Rejects) {
  for (const char* text : {"", "[", "[[", "[[\"a\"]", "[[1]]", "[[\"a\",]]", "{}", "[[\"a\"]] x",
                           "[\"a\"]", "[[\"\\x\"]]", "[[\"\\u12\"]]"}) {
    nostr::Tags tags;
    EXPECT_FALSE(DecodeTags(text, tags).has_value()) << text;
  }
}

}  // namespace
}  // namespace pylon
