#include "nostr/json.hpp"

#include <gtest/gtest.h>

namespace nostr {
namespace {

std::string canonical(std::string_view s) {
  std::string out;
  AppendCanonicalString(out, s);
  return out;
}
std::string eventForm(std::string_view s) {
  std::string out;
  AppendEventJSONString(out, s);
  return out;
}
std::string plain(std::string_view s) {
  std::string out;
  AppendPlainJSONString(out, s);
  return out;
}

TEST(JSONStrings, ThreeForms) {
  struct Case {
    std::string_view in;
    std::string_view canonical, event, plain;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"a\nb\tc\"d\\e", "a\\nb\\tc\\\"d\\\\e", "a\\nb\\tc\\\"d\\\\e", "a\\nb\\tc\\\"d\\\\e"},
      {"\r", "\\r", "\\r", "\\r"},
      {"\x08", "\\b", "\\u0008", "\\u0008"},
      {"\x0c", "\\f", "\\u000c", "\\u000c"},
      {"\x0b", "\\u000b", "\\u000b", "\\u000b"},
      {"\x1f", "\\u001f", "\\u001f", "\\u001f"},
      {std::string_view("\0\x01\x07\x0e", 4), "\\u0000\\u0001\\u0007\\u000e",
       "\\u0000\\u0001\\u0007\\u000e", "\\u0000\\u0001\\u0007\\u000e"},
      {"<>&/\x7f", "<>&/\x7f", "<>&/\x7f", "<>&/\x7f"},
      {"\xff", "\xff", "\\ufffd", "\xff"},
      // Valid UTF-8 of two, three and four bytes is copied.
      {"\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80",
       "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80", "\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", "\xe2\x80\xa8|\xe2\x80\xa9", "\\u2028|\\u2029",
       "\xe2\x80\xa8|\xe2\x80\xa9"},
      // One replacement per invalid byte: a cut sequence, an overlong form,
      // an encoded surrogate, a code point above U+10FFFF, a stray
      // continuation byte.
      {"\xe6\x97x", "\xe6\x97x", "\\ufffd\\ufffdx", "\xe6\x97x"},
      {"\xc0\xaf", "\xc0\xaf", "\\ufffd\\ufffd", "\xc0\xaf"},
      {"\xed\xa0\x80", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", "\xed\xa0\x80"},
      {"\xf4\x90\x80\x80", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd", "\xf4\x90\x80\x80"},
      {"a\x80", "a\x80", "a\\ufffd", "a\x80"},
      {"\xf0\x9f\x98", "\xf0\x9f\x98", "\\ufffd\\ufffd\\ufffd", "\xf0\x9f\x98"},
      {"", "", "", ""},
  };
  for (const Case& c : cases) {
    auto quoted = [](std::string_view s) { return "\"" + std::string(s) + "\""; };
    EXPECT_EQ(canonical(c.in), quoted(c.canonical)) << c.in;
    EXPECT_EQ(eventForm(c.in), quoted(c.event)) << c.in;
    EXPECT_EQ(plain(c.in), quoted(c.plain)) << c.in;
  }
}

TEST(JSONStrings, AppendKeepsWhatIsThere) {
  std::string out = "[1,";
  AppendPlainJSONString(out, "x");
  EXPECT_EQ(out, "[1,\"x\"");
}

TEST(ParseError, FormatAndExcerpt) {
  EXPECT_EQ(ParseError("expected string", 11, R"({"content":5})").Text(),
            "parse error: expected string near offset 11 of '5}'");
  // At the end of the input the excerpt shows its last bytes.
  EXPECT_EQ(ParseError("unterminated array or object", 9, R"({"kind":1)").Text(),
            "parse error: unterminated array or object near offset 9 of '{\"kind\":1'");
  // The excerpt is bounded and never cuts a UTF-8 sequence.
  std::string longText = "x" + std::string(30, 'a') + "\xc3\xa9" + "tail";
  EXPECT_EQ(ParseError("r", 0, longText).Text(),
            "parse error: r near offset 0 of 'x" + std::string(30, 'a') + "'");
  EXPECT_EQ(ParseError("r", 1, "\xc3\xa9z").Text(), "parse error: r near offset 1 of 'z'");
}

}  // namespace
}  // namespace nostr
