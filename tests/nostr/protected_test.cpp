#include "nostr/protected.hpp"

#include <gtest/gtest.h>

namespace nostr {
namespace {

TEST(Nip70Test, IsProtected) {
  struct Case {
    Tags tags;
    bool want;
  } cases[] = {
      {{{"-"}}, true},   {{{"p", "x"}, {"-"}}, true}, {{{"-", ""}}, false},
      {{{"- "}}, false}, {{{"-", "x"}}, false},       {{{}}, false},
      {{}, false},
  };
  for (const auto& c : cases) {
    Event e;
    e.tags = c.tags;
    EXPECT_EQ(IsProtected(e), c.want);
  }
}

TEST(Nip70Test, HasEmbeddedProtected) {
  const std::string protectedRepost =
      R"({"id":"aa","kind":1,"tags":[["-"],["p","x"]],"content":"hi"})";
  struct Case {
    Kind kind;
    std::string content;
    bool want;
  } cases[] = {
      {6, protectedRepost, true},
      {16, protectedRepost, true},
      {1, protectedRepost, false},
      {16, R"({"kind":1,"tags":[["p","x"]],"content":"see [\"-\"]"})", false},
      {16, R"({"kind":1,"tags":[["p","x"]],"content":"[\"-\"]"} ["-"])", false},
      {6, R"({"kind":1,"content":"[\"-\"]"})", false},
      {6, R"(["-"] {"tags":[["p","x"]]})", false},
      {6, R"({"tags":[["-"]})", false},
      {6, "", false},
  };
  for (const auto& c : cases) {
    Event e;
    e.kind = c.kind;
    e.content = c.content;
    EXPECT_EQ(HasEmbeddedProtected(e), c.want) << c.kind << " " << c.content;
  }
}

}  // namespace
}  // namespace nostr
