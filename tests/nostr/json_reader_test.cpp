/*
 * Exercises the JSON helpers built on simdjson's on-demand API. Strings are decoded from a raw
 * token without a document; objects and arrays are read through a Document, where Start must
 * succeed before Doc is walked. Values are consumed in input order during the walk, so the tests
 * copy keys and strings out as they go and keep the Document alive around the loop.
 */
#include "nostr/json_reader.hpp"

#include <gtest/gtest.h>

namespace nostr {
namespace {

TEST(JSONReader, DecodeStringToken) {
  struct Case {
    std::string_view token;
    bool ok;
    std::string_view text;
  };
  const Case cases[] = {
      {R"("plain")", true, "plain"},
      {"\"trailing space\" \n", true, "trailing space"},
      {R"("a\"b\\c\/d\b\f\n\r\t")", true, "a\"b\\c/d\b\f\n\r\t"},
      {R"("\u00e9\u65e5\ud83d\ude00")", true, "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {R"("\ud83d!")", true, "\xef\xbf\xbd!"},  // high surrogate alone
      {R"("\ude00")", true, "\xef\xbf\xbd"},    // low surrogate alone
      {R"("\\")", true, "\\"},
      {R"("")", true, ""},
      {R"("a" "b")", false, ""},  // two strings
      {R"("a\" )", false, ""},    // the closing quote is escaped
      {R"("\x")", false, ""},
      {R"("\u12")", false, ""},
      {R"(abc)", false, ""},
      {R"(")", false, ""},
  };
  for (const Case& c : cases) {
    std::string_view out;
    std::string scratch;
    EXPECT_EQ(jsonread::DecodeStringToken(c.token, out, scratch), c.ok) << c.token;
    // After a refusal just the return value counts; out has no promised content then.
    if (c.ok) {
      EXPECT_EQ(out, c.text) << c.token;
    }
  }
}

// A reader that starts another read while its own document is open (for
// example an event read from inside a filter read) gets a parser of its own.
TEST(JSONReader, NestedDocumentsDoNotDisturbEachOther) {
  namespace od = jsonread::od;
  jsonread::Document outer(R"({"a":"outer","b":2})");
  ASSERT_EQ(outer.Start(), simdjson::SUCCESS);
  od::object obj;
  ASSERT_EQ(outer.Doc().get_object().get(obj), simdjson::SUCCESS);
  std::vector<std::string> seen;
  for (auto field : obj) {
    od::field f;
    ASSERT_EQ(std::move(field).get(f), simdjson::SUCCESS);
    {
      // Opened between getting the outer field and reading its key: were the parser shared, this
      // read would overwrite the state that the outer key and the outer iteration still depend on.
      jsonread::Document inner(R"(["inner"])");
      ASSERT_EQ(inner.Start(), simdjson::SUCCESS);
      od::array arr;
      ASSERT_EQ(inner.Doc().get_array().get(arr), simdjson::SUCCESS);
      for (auto el : arr) {
        std::string s;
        od::value v;
        ASSERT_EQ(std::move(el).get(v), simdjson::SUCCESS);
        ASSERT_EQ(jsonread::GetString(v, s), simdjson::SUCCESS);
        seen.push_back(s);
      }
    }
    std::string_view key;
    ASSERT_EQ(f.unescaped_key().get(key), simdjson::SUCCESS);
    seen.emplace_back(key);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"inner", "a", "inner", "b"}));
}

TEST(JSONReader, ErrorsCarryOffsetAndExpectedType) {
  namespace od = jsonread::od;
  jsonread::Document d(R"({"n":  "x"})");
  ASSERT_EQ(d.Start(), simdjson::SUCCESS);
  od::object obj;
  ASSERT_EQ(d.Doc().get_object().get(obj), simdjson::SUCCESS);
  for (auto field : obj) {
    od::field f;
    ASSERT_EQ(std::move(field).get(f), simdjson::SUCCESS);
    int64_t n;
    simdjson::error_code ec = jsonread::GetInt64(f.value(), n);
    ASSERT_EQ(ec, simdjson::INCORRECT_TYPE);
    // Offsets count from zero: {"n": fills 0 to 4 and two spaces follow, so the value's opening
    // quote is at 7, and the excerpt runs from there.
    EXPECT_EQ(d.Error(ec, "integer").Text(),
              "parse error: expected integer near offset 7 of '\"x\"}'");
  }
}

}  // namespace
}  // namespace nostr
