#include "pylon/store/query.hpp"

#include <gtest/gtest.h>

#include "nostr/keys.hpp"

namespace pylon {
namespace {

using Params = std::vector<std::variant<int64_t, std::string>>;

const nostr::PubKey kAuthor =
    nostr::MustPubKeyFromHex("79be667ef9dcbbac55a06295ce870b07029bfcdb2dce28d959f2815b16f81798");

TEST(BuildQueryTest, AuthorKindsSinceLimit) {
  nostr::Filter f;
  f.authors = std::vector<nostr::PubKey>{kAuthor};
  f.kinds = std::vector<nostr::Kind>{1, 7};
  f.since = 1700000000;
  f.limit = 20;
  auto q = BuildQuery(Schema{"relay_one"}, f, f.limit);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->sql,
            "SELECT id, created_at, kind, pubkey, content, tags, sig FROM \"relay_one__events\" "
            "WHERE pubkey IN (?) "
            "AND kind IN (?,?) AND created_at >= ? ORDER BY created_at DESC LIMIT 20");
  EXPECT_EQ(q->params, (Params{nostr::Hex(kAuthor), int64_t{1}, int64_t{7}, int64_t{1700000000}}));
}

TEST(BuildQueryTest, EveryPartInOrder) {
  nostr::Filter f;
  f.search = "50%_off";
  f.ids = std::vector<nostr::ID>{nostr::ID{}};
  f.authors = std::vector<nostr::PubKey>{kAuthor};
  f.kinds = std::vector<nostr::Kind>{30023};
  f.since = 10;
  f.until = 20;
  f.tags["e"] = {"x", "y"};
  f.tags["emoji"] = {"z"};
  auto q = BuildQuery(Schema{"p"}, f, 0);
  ASSERT_TRUE(q);
  EXPECT_EQ(
      q->sql,
      "SELECT id, created_at, kind, pubkey, content, tags, sig FROM \"p__events\" WHERE content "
      "LIKE ? AND "
      "id IN (?) AND pubkey IN (?) AND kind IN (?) AND created_at >= ? AND created_at <= ? AND "
      "\"p__events\".rowid IN (SELECT event_rowid FROM \"p__event_tags\" WHERE key = ? AND "
      "value IN (?,?)) AND EXISTS (SELECT 1 FROM json_each(\"p__events\".tags) WHERE "
      "json_extract(value, '$[0]') = ? "
      "AND "
      "json_extract(value, '$[1]') IN (?)) ORDER BY created_at DESC");
  EXPECT_EQ(q->params,
            (Params{"%50%_off%", std::string(64, '0'), nostr::Hex(kAuthor), int64_t{30023},
                    int64_t{10}, int64_t{20}, "e", "x", "y", "emoji", "z"}));
}

// Without ids or authors a one-character tag condition leads: the tag
// rows in the order of their index, each joined to its event by rowid,
// one group per event.
TEST(BuildQueryTest, TagLed) {
  nostr::Filter f;
  f.kinds = std::vector<nostr::Kind>{1};
  f.since = 10;
  f.tags["e"] = {"x"};
  f.tags["p"] = {"y", "z"};
  auto q = BuildQuery(Schema{"p"}, f, 5);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->sql,
            "SELECT \"p__events\".id, \"p__events\".created_at, \"p__events\".kind, "
            "\"p__events\".pubkey, \"p__events\".content, \"p__events\".tags, \"p__events\".sig "
            "FROM \"p__event_tags\" AS t JOIN \"p__events\" ON \"p__events\".rowid = "
            "t.event_rowid WHERE t.key = ? AND t.value IN (?) AND kind IN (?) AND t.created_at >= "
            "? AND \"p__events\".rowid IN (SELECT event_rowid FROM \"p__event_tags\" WHERE key = "
            "? AND value IN (?,?)) GROUP BY t.created_at, t.event_rowid ORDER BY t.created_at "
            "DESC, t.event_rowid DESC LIMIT 5");
  EXPECT_EQ(q->params, (Params{"e", "x", int64_t{1}, int64_t{10}, "p", "y", "z"}));
  // The index's order is already the last stored first.
  EXPECT_EQ(BuildQuery(Schema{"p"}, f, 5, {.lastStoredFirst = true})->sql, q->sql);
}

TEST(BuildQueryTest, FullTextSearch) {
  nostr::Filter f;
  f.search = "it's";
  f.kinds = std::vector<nostr::Kind>{1};
  auto q = BuildQuery(Schema{"p"}, f, 5, {.fullText = true});
  ASSERT_TRUE(q);
  EXPECT_EQ(q->sql,
            "SELECT \"p__events\".id, \"p__events\".created_at, \"p__events\".kind, "
            "\"p__events\".pubkey, "
            "\"p__events\".content, \"p__events\".tags, \"p__events\".sig FROM \"p__events\" JOIN "
            "\"p__events_fts\" "
            "ON \"p__events\".rowid = \"p__events_fts\".rowid WHERE \"p__events_fts\" MATCH ? AND "
            "kind IN (?) "
            "ORDER BY created_at DESC LIMIT 5");
  EXPECT_EQ(q->params, (Params{"it's", int64_t{1}}));

  auto quoted = BuildQuery(Schema{"p"}, f, 5, {.fullText = true, .quoteSearchWords = true});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->params, (Params{"\"it's\"", int64_t{1}}));
}

TEST(BuildQueryTest, MatchesNothing) {
  auto none = [](auto&& set) {
    nostr::Filter f;
    set(f);
    return !BuildQuery(Schema{"p"}, f, 0).has_value();
  };
  EXPECT_TRUE(none([](nostr::Filter& f) { f.ids = std::vector<nostr::ID>{}; }));
  EXPECT_TRUE(none([](nostr::Filter& f) { f.authors = std::vector<nostr::PubKey>{}; }));
  EXPECT_TRUE(none([](nostr::Filter& f) { f.kinds = std::vector<nostr::Kind>{}; }));
  EXPECT_TRUE(none([](nostr::Filter& f) { f.tags["t"] = {}; }));
  EXPECT_TRUE(none([](nostr::Filter& f) { f.tags["topic"] = {}; }));
  EXPECT_FALSE(none([](nostr::Filter&) {}));
  EXPECT_EQ(BuildQuery(Schema{"p"}, nostr::Filter{}, 0)->sql,
            "SELECT id, created_at, kind, pubkey, content, tags, sig FROM \"p__events\" ORDER BY "
            "created_at DESC");
}

TEST(QuoteSearchWordsTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"hello", "\"hello\""},
      {"  two   words ", "\"two\" \"words\""},
      {"say \"hi", "\"say\" \"\"\"hi\""},
      {"-", "\"-\""},
      {"foo-bar", "\"foo-bar\""},
      {" \t ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteSearchWords(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace pylon
