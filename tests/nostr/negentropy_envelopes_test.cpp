// The reconciliation messages: which texts are recognised, what they decode
// to, and the exact texts they write.

#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "nostr/negentropy/envelopes.hpp"

namespace nostr::negentropy {
namespace {

struct ParseCase {
  const char* name;
  std::string text;
  int want;  // variant index, -1: no NEG message
};

TEST(NegEnvelopes, ParseNegMessageByCommaPosition) {
  const std::vector<ParseCase> cases = {
      {"open", R"(["NEG-OPEN","s",{"kinds":[1]},"6100000200"])", 0},
      {"msg", R"(["NEG-MSG","s","61"])", 1},
      {"close", R"(["NEG-CLOSE","s"])", 2},
      {"err", R"(["NEG-ERR","s","closed"])", 3},
      {"comma at 0", R"(,"NEG-MSG","s","61"])", -1},
      {"comma at 1", R"([,"NEG-MSG","s"])", -1},
      {"comma at 2", R"([",NEG-MSG","s"])", -1},
      {"no comma", R"(["NEG-CLOSE"])", -1},
      {"white space moves the comma", R"([ "NEG-MSG","s","61"])", -1},
      {"label of the wrong length for its comma", R"(["NEG-OPEN","s","61"])", -1},
      {"unknown label", R"(["NEG-XYZ","s","61"])", -1},
      {"bracket and quotes are not checked", R"({xNEG-MSGx,"s","61"])", -1},  // not JSON
      {"open of three elements", R"(["NEG-OPEN","s",{}])", -1},
      {"open of five elements", R"(["NEG-OPEN","s",{},"61","x"])", -1},
      {"open with a bad filter", R"(["NEG-OPEN","s",{"kinds":"x"},"61"])", -1},
      {"open with its filter in an array", R"(["NEG-OPEN","s",[{"kinds":[1]}],"61"])", 0},
      {"open with two filters in an array", R"(["NEG-OPEN","s",[{},{}],"61"])", -1},
      {"open with an empty array", R"(["NEG-OPEN","s",[],"61"])", -1},
      {"msg of two elements", R"(["NEG-MSG","s"])", -1},
      {"msg with extra elements", R"(["NEG-MSG","s","61",3])", 1},
      {"close of one element", R"(["NEG-CLOSE"])", -1},
      {"err of two elements", R"(["NEG-ERR","s"])", -1},
      {"not JSON", R"(["NEG-MSG","s","61")", -1},
      // The parser skips a nested object without matching its brackets;
      // the element reader ends it at the bracket, so this is three
      // elements, and no filter.
      {"not JSON: a bracket closes a brace", R"(["NEG-OPEN","s",{"x"::1]},"61"])", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ParseNegMessage(c.text);
    if (c.want < 0) {
      EXPECT_FALSE(got.has_value());
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(static_cast<int>(got->index()), c.want);
    }
  }
}

TEST(NegEnvelopes, DecodedFields) {
  auto open = ParseNegMessage(R"(["NEG-OPEN","a\"b",{"kinds":[1],"limit":5},"61"])");
  ASSERT_TRUE(open);
  const auto& o = std::get<OpenEnvelope>(*open);
  EXPECT_EQ(o.subscriptionID, "a\"b");
  EXPECT_EQ(o.filter.kinds, std::vector<Kind>{1});
  EXPECT_EQ(o.filter.limit, 5);
  EXPECT_EQ(o.message, "61");

  auto wrapped = ParseNegMessage(R"(["NEG-OPEN","s",[{"kinds":[7]}],"61"])");
  ASSERT_TRUE(wrapped);
  EXPECT_EQ(std::get<OpenEnvelope>(*wrapped).filter.kinds, std::vector<Kind>{7});

  // A non-string element reads as an empty string.
  auto msg = ParseNegMessage(R"(["NEG-MSG",7,"61"])");
  ASSERT_TRUE(msg);
  EXPECT_EQ(std::get<MessageEnvelope>(*msg).subscriptionID, "");

  auto err = ParseNegMessage(R"(["NEG-ERR","s","blocked: no"])");
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<ErrorEnvelope>(*err).reason, "blocked: no");
}

TEST(NegEnvelopes, DecodeErrors) {
  struct Case {
    std::string text;
    std::string want;
    base::Status (*decode)(std::string_view);
  };
  auto open = [](std::string_view t) { return OpenEnvelope{}.FromJSON(t); };
  auto msg = [](std::string_view t) { return MessageEnvelope{}.FromJSON(t); };
  auto close = [](std::string_view t) { return CloseEnvelope{}.FromJSON(t); };
  auto err = [](std::string_view t) { return ErrorEnvelope{}.FromJSON(t); };
  const std::vector<Case> cases = {
      {R"(["NEG-OPEN","s",{}])", "failed to decode NEG-OPEN envelope", open},
      {R"(["NEG-MSG","s"])", "failed to decode NEG-MSG envelope", msg},
      {R"(["NEG-CLOSE"])", "failed to decode NEG-CLOSE envelope", close},
      {R"(["NEG-ERR","s"])", "failed to decode NEG-ERROR envelope", err},
  };
  for (const auto& c : cases) {
    auto st = c.decode(c.text);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.want);
  }
}

TEST(NegEnvelopes, WireForms) {
  OpenEnvelope open;
  open.subscriptionID = "s";
  open.filter.kinds = std::vector<Kind>{1};
  open.message = "61";
  EXPECT_EQ(open.MarshalJSON(), R"(["NEG-OPEN","s",{"kinds":[1]},"61"])");
  EXPECT_EQ(MessageEnvelope({"q\"t", "61"}).MarshalJSON(), R"(["NEG-MSG","q\"t","61"])");
  EXPECT_EQ(CloseEnvelope({"s"}).MarshalJSON(), R"(["NEG-CLOSE","s"])");
  EXPECT_EQ(ErrorEnvelope({"s", "CLOSED"}).MarshalJSON(), R"(["NEG-ERR","s","CLOSED"])");
  // What is written reads back.
  auto back = ParseNegMessage(open.MarshalJSON());
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<OpenEnvelope>(*back), open);
}

}  // namespace
}  // namespace nostr::negentropy
